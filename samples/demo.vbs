' VantorOPCAutomation sample, the whole tour: list the OPC servers of this machine, connect,
' show the server's status, browse its address space as a tree, add a group and items, read and
' write them, show item properties and error texts, and disconnect.
'   cscript //nologo demo.vbs [ProgID]      (default: the simulation server "OPCSim.DA20")
Option Explicit

Dim progId : progId = "OPCSim.DA20"
If WScript.Arguments.Count > 0 Then progId = WScript.Arguments(0)

Dim server : Set server = CreateObject("Vantor.OPC.Automation")

' Every key of HKEY_CLASSES_ROOT with an "OPC" subkey is an OPC server a client may connect to.
Dim name, list : list = ""
For Each name In server.GetOPCServers()
    list = list & " " & name
Next
WScript.Echo "OPC servers on this machine:" & list

WScript.Echo "Created " & TypeName(server) & "; connecting to " & progId
server.Connect progId
WScript.Echo "Connected to " & server.ServerName & " (locale 0x" & Hex(server.LocaleID) & ")"
WScript.Echo "  vendor '" & server.VendorInfo & "', version " & server.MajorVersion & "." & _
             server.MinorVersion & "." & server.BuildNumber & ", state " & server.ServerState & _
             " (1 = running), started " & server.StartTime & " (UTC)"

' The address space as a tree: branches, then the leaves of each with their item IDs.
Sub ShowTree(browser, indent)
    Dim branches(), n, b, leaf
    browser.ShowLeafs
    For Each leaf In browser
        WScript.Echo indent & leaf & "  (" & browser.GetItemID(leaf) & ")"
    Next
    browser.ShowBranches
    n = browser.Count
    If n = 0 Then Exit Sub
    ReDim branches(n - 1)
    For b = 0 To n - 1
        branches(b) = browser.Item(b)      ' counts from 0; the list changes with every move
    Next
    For b = 0 To n - 1
        WScript.Echo indent & branches(b) & "/"
        browser.MoveDown branches(b)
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
