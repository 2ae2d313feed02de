' Batch members called as a new user would: ordinary VBScript arrays in, variables out.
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

Dim server, items, serverHandles, errors, ids
Set server = CreateObject("Vantor.OPC.Automation")
server.Connect "OPCSim.DA20"
Set items = server.OPCGroups.Add("script arrays").OPCItems

' Array() by value in, variables out: the out arrays come back as arrays a script can index.
items.AddItems 2, Array("Static.Int4", "Writable.Real8"), Array(1, 2), serverHandles, errors
Check "AddItems ServerHandles", IsArray(serverHandles), True
Check "AddItems ServerHandles bounds", LBound(serverHandles) & ".." & UBound(serverHandles), "0..1"
Check "AddItems Errors", errors(0) & " " & errors(1), "0 0"
Check "AddItems handles", serverHandles(0) <> 0 And serverHandles(1) <> serverHandles(0), True
Check "Count after AddItems", items.Count, 2

' A Dim'd array in a variable, elements of several types that convert.
Dim mixed(1)
mixed(0) = "Static.Int4"
mixed(1) = "No.Such.Item"
items.Validate 2, mixed, errors
Check "Validate known", errors(0), 0
Check "Validate unknown", errors(1) <> 0, True

' Elements that do not convert: a type mismatch (error 13), the member is not reached.
On Error Resume Next
items.Remove 1, Array("not a handle"), errors
Check "Remove with a text handle", Err.Number, 13
Err.Clear
On Error GoTo 0
Check "Count after refused Remove", items.Count, 2

' The out array of one call is the in array of the next.
items.Remove 2, serverHandles, errors
Check "Remove Errors", errors(0) & " " & errors(1), "0 0"
Check "Count after Remove", items.Count, 0

server.Disconnect
WScript.Echo passed & " passed, " & failed & " failed"
