' Browsing, status, discovery, error strings and item properties as a VBScript user meets them.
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

' Discovery works without a connection; the Node is checked, otherwise unused.
Dim list, name, found : found = False
list = server.GetOPCServers()
Check "GetOPCServers is an array", IsArray(list), True
list = server.GetOPCServers("SomeOtherNode")
Check "GetOPCServers with a node", IsArray(list), True
On Error Resume Next
list = server.GetOPCServers(5)
Check "GetOPCServers with a numeric node", Hex(Err.Number), "80070057"
Err.Clear
On Error GoTo 0

' Status: disconnected only ServerState answers (6 = OPCDisconnected).
Check "ServerState disconnected", server.ServerState, 6
On Error Resume Next
Dim v : v = server.VendorInfo
Check "VendorInfo disconnected", Err.Number, &H80004005
Err.Clear
On Error GoTo 0

' Error strings: the local table first, no connection needed.
Check "GetErrorString local", Len(server.GetErrorString(&H8007000E)) > 0, True
On Error Resume Next
v = server.GetErrorString(&HC0041000)
Check "GetErrorString server-only code, disconnected", Hex(Err.Number), "80004002"   ' E_NOINTERFACE
Err.Clear
On Error GoTo 0

server.Connect "OPCSim.DA20"
Check "ServerState", server.ServerState, 1
Check "VendorInfo", server.VendorInfo, "Vantor Simulation Server"
Check "version", server.MajorVersion & "." & server.MinorVersion & "." & server.BuildNumber, "2.1.7"
Check "StartTime is a date", VarType(server.StartTime), vbDate
Check "GetErrorString from the server", server.GetErrorString(&HC0041000), "The simulated device did not answer."
Check "QueryAvailableLocaleIDs", IsArray(server.QueryAvailableLocaleIDs()), True
On Error Resume Next
v = server.PublicGroupNames
Check "PublicGroupNames", Hex(Err.Number), "80004001"   ' E_NOTIMPL
Err.Clear
On Error GoTo 0

' Item properties through script arrays.
Dim count, ids, descriptions, types, values, errors
server.QueryAvailableProperties "Static.UInt4", count, ids, descriptions, types
Check "QueryAvailableProperties count", count, 8
Check "QueryAvailableProperties arrays", IsArray(ids) And IsArray(descriptions) And IsArray(types), True
server.GetItemProperties "Static.UInt4", 2, Array(2, 5), values, errors
Check "GetItemProperties arrays", IsArray(values) And IsArray(errors), True
Check "UInt4 value widened", values(0), 4294967295
Check "UInt4 value type", VarType(values(0)), vbDouble
Check "access rights", values(1), 1
Dim newIds
server.LookupItemIDs "Static.UInt4", 1, Array(2), newIds, errors
Check "LookupItemIDs", IsArray(newIds), True
On Error Resume Next
server.LookupItemIDs "Static.UInt4", 5, Array(2), newIds, errors
Check "LookupItemIDs with a Count beyond the array", Hex(Err.Number), "80070057"
Err.Clear
On Error GoTo 0

' Browsing: a tree walk, the list read by index (from 0) and by For Each.
Dim browser : Set browser = server.CreateBrowser()
Check "Organization", browser.Organization, 1
browser.ShowBranches
Check "root branches", browser.Count, 5
Check "Item(0)", browser.Item(0), "Static"
Check "Item(4)", browser.Item(4), "Deep"
Dim names : names = ""
For Each name In browser
    names = names & name & ";"
Next
Check "For Each", names, "Static;Dynamic;Writable;ReadOnly;Deep;"
browser.MoveDown "Deep"
Check "moves empty the list", browser.Count, 0
browser.MoveTo Array("Deep", "A", "B", "C")
Check "CurrentPosition", browser.CurrentPosition, "Deep.A.B.C"
browser.ShowLeafs
Check "leaf", browser.Item(0), "Leaf"
Check "GetItemID", browser.GetItemID("Leaf"), "Deep.A.B.C.Leaf"
browser.MoveToRoot
browser.Filter = "Writable*"
browser.ShowLeafs True
Check "flat, filtered", browser.Count, 3
Check "AccessPaths", IsArray(browser.GetAccessPaths("Static.Int4")), True
Check "no AccessPaths", IsEmpty(browser.GetAccessPaths("Static.Int2")), True
On Error Resume Next
v = browser.Item(3)
Check "Item beyond the list", Hex(Err.Number), "80070057"
Err.Clear
browser.ShowLeafs "flat"
Check "ShowLeafs with a string", Hex(Err.Number), "80070057"
Err.Clear
On Error GoTo 0

server.Disconnect
Check "ServerState after Disconnect", server.ServerState, 6
WScript.Echo passed & " passed, " & failed & " failed"
