' VantorOPCAutomation sample, the whole tour: list the OPC servers of this machine, connect,
' show the server's status, browse its address space as a tree, add a group and items, read and
' write them, show item properties and error texts, and disconnect.
'   cscript //nologo demo.vbs [ProgID]      (default: the simulation server "OPCSim.DA20")
Option Explicit

Dim progId : progId = "OPCSim.DA20"
If WScript.Arguments.Count > 0 Then progId = WScript.Arguments(0)

Dim server : Set server = CreateObject("Vantor.OPC.Automation")

' Every key of HKEY_CLASSES_ROOT with an "OPC" subkey is an OPC server a client may connect to.
' The names come as an array of strings; Wine's script engines read only arrays of Variants, so
' there the list is left to the C++ sample list_servers.exe, which scripts/demo.sh runs first.
Dim servers, list : servers = server.GetOPCServers()
On Error Resume Next
list = Join(servers, ", ")
If Err.Number = 0 Then WScript.Echo "OPC servers on this machine: " & list
On Error GoTo 0

WScript.Echo "Created " & TypeName(server) & "; connecting to " & progId
server.Connect progId
WScript.Echo "Connected to " & server.ServerName & " (locale 0x" & Hex(server.LocaleID) & ")"
WScript.Echo "  vendor '" & server.VendorInfo & "', version " & server.MajorVersion & "." & _
             server.MinorVersion & "." & server.BuildNumber & ", state " & server.ServerState & _
             " (1 = running), started " & server.StartTime & " (UTC)"

' The address space as a tree: branches, then the leaves of each with their item IDs.
Sub ShowTree(browser, indent)
    Dim branches, branch, leaf
    browser.ShowLeafs
    For Each leaf In browser
        WScript.Echo indent & leaf & "  (" & browser.GetItemID(leaf) & ")"
    Next
    ' The list changes with every move: keep the branch names first.
    browser.ShowBranches
    branches = ""
    For Each branch In browser
        branches = branches & vbTab & branch
    Next
    If branches = "" Then Exit Sub
    For Each branch In Split(Mid(branches, 2), vbTab)
        WScript.Echo indent & branch & "/"
        browser.MoveDown branch
        ShowTree browser, indent & "  "
        browser.MoveUp
    Next
End Sub
Dim browser : Set browser = server.CreateBrowser()
WScript.Echo "Address space (organization " & browser.Organization & " = hierarchical):"
ShowTree browser, "  "

' A group with the collection's defaults; the name is optional.
Dim group : Set group = server.OPCGroups.Add("Demo")
WScript.Echo "Group '" & group.Name & "': update rate " & group.UpdateRate & " ms, active " & group.IsActive

' Items are added in one batch with ordinary script arrays; the results come back as arrays.
Dim ids : ids = Array("Static.Int4", "Static.String", "Writable.Real8", "No.Such.Item")
Dim serverHandles, errors, i
group.OPCItems.AddItems 4, ids, Array(1, 2, 3, 4), serverHandles, errors
For i = 0 To 3
    If errors(i) = 0 Then
        WScript.Echo "  added " & ids(i)
    Else
        WScript.Echo "  refused " & ids(i) & ": 0x" & Hex(errors(i))
    End If
Next

' Write one item, then read every item from the device and show what an item knows.
Dim writable : Set writable = group.OPCItems.Item("Writable.Real8")
writable.Write 21.5

Dim item, value, quality, stamp
For Each item In group.OPCItems
    item.Read 2, value, quality, stamp      ' 2 = OPCDevice
    WScript.Echo "  " & item.ItemID & " = " & CStr(item.Value) & _
                 "  quality " & item.Quality & "  canonical type " & item.CanonicalDataType & _
                 "  rights " & item.AccessRights & "  server handle " & item.ServerHandle
Next

' Several items in one call: SyncWrite, then SyncRead from the device (2 = OPCDevice).
Dim values
group.SyncWrite 1, Array(serverHandles(2)), Array(42.25), errors
group.SyncRead 2, 2, Array(serverHandles(0), serverHandles(2)), values, errors
WScript.Echo "SyncRead: Static.Int4 = " & values(0) & ", Writable.Real8 = " & values(1) & _
             " (errors " & errors(0) & ", " & errors(1) & ")"

' Item properties: what the server offers for an item, then two of them by ID.
Dim count, propertyIds, descriptions, dataTypes, propertyValues
server.QueryAvailableProperties "Static.Int4", count, propertyIds, descriptions, dataTypes
WScript.Echo "Static.Int4 has " & count & " properties, the first '" & descriptions(0) & "'"
server.GetItemProperties "Static.Int4", 2, Array(2, 100), propertyValues, errors
WScript.Echo "  value " & propertyValues(0) & ", EU units '" & propertyValues(1) & "'"

' Error texts: the refused item's code, and a code that only the server itself knows.
WScript.Echo "0x" & Hex(&HC0040007) & ": " & server.GetErrorString(&HC0040007)
WScript.Echo "0x" & Hex(&HC0041000) & ": " & server.GetErrorString(&HC0041000)

WScript.Echo "Groups: " & server.OPCGroups.Count & ", items in 'Demo': " & group.OPCItems.Count
server.Disconnect
WScript.Echo "Disconnected; groups left: " & server.OPCGroups.Count & ", state " & server.ServerState & _
             " (6 = disconnected)"

' Everything above is in the trace log when a trace level is set for the script host
' (HKLM\SOFTWARE\Quillmark\VantorOPCAutomation\Trace\cscript, value TraceLevel).
WScript.Echo "Trace log: cscript_VantorOPCAutomation_LOG.htm in the current folder"
