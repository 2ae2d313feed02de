' The late-bound surface of the server, groups and items as a VBScript user meets it:
' default members, optional arguments left out, For Each, and errors as script errors.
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

' Errors surface with their numbers: a Node that is no string is E_INVALIDARG (error 5); an
' unknown ProgID is the server list's "class not registered" (error 429).
On Error Resume Next
server.Connect "OPCSim.DA20", 5
Check "Connect with a numeric node", Hex(Err.Number), "80070057"
Err.Clear
server.Connect "No.Such.Server"
Check "Connect to an unknown ProgID", Hex(Err.Number), "80040154"
Err.Clear
On Error GoTo 0

' Node left out, then given as localhost: both are local connections.
server.Connect "OPCSim.DA20"
Check "ServerName", server.ServerName, "OPCSim.DA20"
server.Connect "OPCSim.DA20", "LOCALHOST"
Check "ServerNode for localhost", IsEmpty(server.ServerNode) Or server.ServerNode = "", True

' Default member of the server: OPCGroups.
Dim groups : Set groups = server.OPCGroups
Check "groups TypeName", TypeName(groups), "IOPCGroups"
Dim g
Dim first : Set first = groups.Add("First")
Dim second : Set second = groups.Add()          ' name left out: the server names it
Check "generated name", Len(second.Name) > 0, True
Check "Count", groups.Count, 2

' Default member of the groups collection: Item, by 1-based position and by name.
Check "groups(1)", groups(1).Name, "First"
Check "groups(""First"")", groups("First").Name, "First"
Check "GetOPCGroup by handle", groups.GetOPCGroup(first.ServerHandle).Name, "First"

Dim names : names = ""
For Each g In groups
    names = names & g.Name & ";"
Next
Check "For Each over groups", names, "First;" & second.Name & ";"

' Default member of a group: OPCItems; of the items collection: Item; of an item: Value.
Dim items : Set items = first.OPCItems
Dim item : Set item = items.AddItem("Static.Int4", 7)
Check "AddItem ClientHandle", item.ClientHandle, 7
items.AddItem "Static.String", 8
Check "items(1)", items(1).ItemID, "Static.Int4"
Check "items(""Static.String"")", items("Static.String").ItemID, "Static.String"
Check "first.OPCItems(2) through the default member", first.OPCItems(2).ItemID, "Static.String"

Dim v, q, t
item.Read 2, v, q, t
Check "Read value", v, 123456
Check "item default member is Value", item, 123456
item.Read 2                                     ' optional outs left out
Check "Quality", item.Quality, 192

Dim ids : ids = ""
For Each item In items
    ids = ids & item.ItemID & ";"
Next
Check "For Each over items", ids, "Static.Int4;Static.String;"

' Errors from the items: an unknown item and a write to a read-only item.
On Error Resume Next
items.AddItem "No.Such.Item", 9
Check "AddItem of an unknown item", Hex(Err.Number), "C0040007"
Err.Clear
Set item = items.AddItem("ReadOnly.Int4", 10)
item.Write 1
Check "Write to a read-only item", Hex(Err.Number), "C0040006"
Err.Clear
Set g = groups.Item(99)
Check "groups.Item(99) is E_INVALIDARG", Hex(Err.Number), "80070057"
Err.Clear
' Wine's VBScript hands the HRESULT of a default-member call through unmapped.
Set g = groups(99)
Check "groups(99) fails", Hex(Err.Number) = "80070057" Or Err.Number = 5, True
Err.Clear
On Error GoTo 0

groups.Remove "First"
Check "Count after Remove", groups.Count, 1
On Error Resume Next
Dim removedName : removedName = first.Name
Check "a removed group answers E_FAIL", Hex(Err.Number), "80004005"
Err.Clear
On Error GoTo 0

server.Disconnect
Check "Count after Disconnect", groups.Count, 0
WScript.Echo passed & " passed, " & failed & " failed"
