' A user's first script against the installed component: create the server object, connect to
' the simulation server, read an item, disconnect. Must end with "N passed, 0 failed".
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
server.Connect "OPCSim.DA20"
Check "ServerState", server.ServerState, 1
Check "VendorInfo", server.VendorInfo, "Vantor Simulation Server"
Dim group : Set group = server.OPCGroups.Add("Installed")
Dim handles, errors, values
group.OPCItems.AddItems 1, Array("Static.Int4"), Array(1), handles, errors
Check "AddItems error", errors(0), 0
group.SyncRead 2, 1, handles, values, errors
Check "Static.Int4", values(0), 123456
server.Disconnect
Check "ServerState after Disconnect", server.ServerState, 6
WScript.Echo passed & " passed, " & failed & " failed"
