' The error object of failing members as VBScript sees it: Err.Number, Err.Description (words,
' not only a code) and Err.Source ("Object.Member"). One row per kind of failure; a member that
' succeeds after a failure raises nothing.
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
' The error the last statement raised, then cleared.
Sub Expect(label, number, description, source)
    Check label & " number", Hex(Err.Number), number
    Check label & " description", Err.Description, description
    Check label & " source", Err.Source, source
    Err.Clear
End Sub

Dim server, group, items, item, readOnly, writable, errors, x
Set server = CreateObject("Vantor.OPC.Automation")
server.Connect "OPCSim.DA20"
Set group = server.OPCGroups.Add("errors")
Set items = group.OPCItems
Set readOnly = items.AddItem("ReadOnly.Int4", 1)
Set writable = items.AddItem("Writable.String", 2)

On Error Resume Next
Set item = items.AddItem("No.Such.Item", 3)
Expect "unknown item", "C0040007", "The item is no longer available in the server address space.", "OPCItems.AddItem"
readOnly.Write 5
Expect "write refused", "C0040006", "The item's access rights do not allow the operation.", "OPCItem.Write"
writable.Write "<no answer>"
Expect "the server's own code", "C0041000", "The simulated device did not answer.", "OPCItem.Write"
items.Remove 3, Array(readOnly.ServerHandle), errors
Expect "argument check", "80070057", "OPCItems.Remove: NumItems (3) exceeds the 1 elements of ppServerHandles.", "OPCItems.Remove"

' A success after a failure: no error, and the next failure brings its own text.
writable.Write "<no answer>"
Err.Clear
writable.Write "fine"
Expect "success after a failure", "0", "", ""
group.SyncRead 2, -1, Array(readOnly.ServerHandle), x, errors
Expect "the next failure's own text", "80070057", "OPCGroup.SyncRead: NumItems is negative.", "OPCGroup.SyncRead"

server.OPCGroups.Remove "errors"
x = group.UpdateRate
Expect "removed group", "80004005", "OPCGroup.UpdateRate: the group was removed, or its server was disconnected.", "OPCGroup.UpdateRate"
readOnly.Read 2
Expect "item of a removed group", "80004002", "OPCItem.Read: the group was removed, or its server was disconnected.", "OPCItem.Read"

server.Disconnect
server.OPCGroups.Add "later"
Expect "disconnected", "80004005", "OPCGroups.Add: the server object is not connected to an OPC server (call Connect first).", "OPCGroups.Add"
x = server.QueryAvailableLocaleIDs()
Expect "disconnected server", "80004005", "OPCServer.QueryAvailableLocaleIDs: the server object is not connected to an OPC server (call Connect first).", "OPCServer.QueryAvailableLocaleIDs"
On Error GoTo 0

WScript.Echo passed & " passed, " & failed & " failed"
