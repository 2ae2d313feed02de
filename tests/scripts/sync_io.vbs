' Group SyncRead and SyncWrite from VBScript: script arrays in, variables out. Typed result
' arrays that Wine's VBScript cannot index (Qualities, TimeStamps) are checked with IsArray.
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

Dim server, group, items, serverHandles, errors, values, qualities, timeStamps
Set server = CreateObject("Vantor.OPC.Automation")
server.Connect "OPCSim.DA20"
Set group = server.OPCGroups.Add("sync io")
Set items = group.OPCItems
items.AddItems 3, Array("Static.Int4", "Static.UInt2", "Writable.Int4"), Array(1, 2, 3), serverHandles, errors

' From the device, with qualities and timestamps.
group.SyncRead 2, 3, serverHandles, values, errors, qualities, timeStamps
Check "SyncRead Errors", errors(0) & " " & errors(1) & " " & errors(2), "0 0 0"
Check "SyncRead Int4", values(0), 123456
Check "SyncRead UInt2 widened", values(1), 65535
Check "SyncRead UInt2 type", VarType(values(1)), vbLong
Check "SyncRead Qualities", IsArray(qualities), True
Check "SyncRead TimeStamps", IsArray(timeStamps), True

' From the cache, the optional arguments left out.
group.SyncRead 1, 1, Array(serverHandles(0)), values, errors
Check "SyncRead from cache", values(0), 123456

' Write, then read back; the item's Value follows the read, not the write.
Dim handle(0)
handle(0) = serverHandles(2)
group.SyncWrite 1, handle, Array(4711), errors
Check "SyncWrite Errors", errors(0), 0
group.SyncRead 2, 1, handle, values, errors
Check "read back", values(0), 4711
Check "item Value after the read", items.GetOPCItem(serverHandles(2)).Value, 4711

' A handle that names no item: its own error, the call succeeds.
group.SyncRead 2, 2, Array(serverHandles(0), 12345), values, errors
Check "unknown handle", Hex(errors(1)), "C0040001"
Check "unknown handle value", IsEmpty(values(1)), True

' More positions than values: refused (error 5), nothing written.
On Error Resume Next
group.SyncWrite 2, Array(serverHandles(2), serverHandles(2)), Array(1), errors
Check "SyncWrite with too few values", Hex(Err.Number), "80070057"
Err.Clear
group.SyncRead 2, -1, serverHandles, values, errors
Check "SyncRead with a negative count", Hex(Err.Number), "80070057"
Err.Clear
On Error GoTo 0
group.SyncRead 2, 1, handle, values, errors
Check "value unchanged", values(0), 4711

server.Disconnect
WScript.Echo passed & " passed, " & failed & " failed"
