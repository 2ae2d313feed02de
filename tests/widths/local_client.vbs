' A script client of one width against the simulation's local server of the other (the ProgID
' is the argument): connect, read, write and read back through the server's proxy/stub.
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

Dim server, group, handles, errors, values
Set server = CreateObject("Vantor.OPC.Automation")
server.Connect WScript.Arguments(0)
Check "ServerState", server.ServerState, 1
Set group = server.OPCGroups.Add("widths")
group.OPCItems.AddItems 2, Array("Static.Int4", "Writable.Int4"), Array(1, 2), handles, errors
Check "AddItems errors", errors(0) & " " & errors(1), "0 0"
group.SyncRead 2, 2, handles, values, errors
Check "SyncRead", values(0), 123456
Dim handle(0)
handle(0) = handles(1)
group.SyncWrite 1, handle, Array(4711), errors
Check "SyncWrite", errors(0), 0
group.SyncRead 2, 1, handle, values, errors
Check "read back", values(0), 4711
server.Disconnect
Check "ServerState after Disconnect", server.ServerState, 6
WScript.Echo passed & " passed, " & failed & " failed"
