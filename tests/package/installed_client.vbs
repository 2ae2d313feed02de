' A user's first script against the installed component: create the server object, connect to
' the simulation server (the ProgID is the argument, OPCSim.DA20 without one; the mixed-width test
' names the other width's local server), read an item, write one and read it back, disconnect.
' Must end with "N passed, 0 failed".
Option Explicit
Dim passed, failed : passed = 0 : failed = 0
Sub Check(label, actual, expected)
    If actual = expected Then
        passed = passed + 1
    Else
        failed = failed + 1
        WScript.Echo "FAIL " & label & ": got '" & actual & "', expected '" & expected & "'"
    End If
End Sub

Dim server : Set server = CreateObject("Vantor.OPC.Automation")
Check "TypeName", TypeName(server), "IOPCAutoServer"
Dim progId : progId = "OPCSim.DA20"
If WScript.Arguments.Count > 0 Then progId = WScript.Arguments(0)
server.Connect progId
Check "ServerState", server.ServerState, 1
Check "VendorInfo", server.VendorInfo, "Vantor Simulation Server"
Dim group : Set group = server.OPCGroups.Add("Installed")
Dim handles, errors, values
group.OPCItems.AddItems 2, Array("Static.Int4", "Writable.Int4"), Array(1, 2), handles, errors
Check "AddItems errors", errors(0) & " " & errors(1), "0 0"
group.SyncRead 2, 1, handles, values, errors
Check "Static.Int4", values(0), 123456
Dim handle(0)
handle(0) = handles(1)
group.SyncWrite 1, handle, Array(4711), errors
Check "SyncWrite", errors(0), 0
group.SyncRead 2, 1, handle, values, errors
Check "read back", values(0), 4711
server.Disconnect
Check "ServerState after Disconnect", server.ServerState, 6
WScript.Echo passed & " passed, " & failed & " failed"
