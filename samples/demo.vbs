' VantorOPCAutomation sample: connect to an OPC DA server, add a group and items, read and
' write them, print their properties, and disconnect.
'   cscript //nologo demo.vbs [ProgID]      (default: the simulation server "OPCSim.DA20")
Option Explicit

Dim progId : progId = "OPCSim.DA20"
If WScript.Arguments.Count > 0 Then progId = WScript.Arguments(0)

Dim server : Set server = CreateObject("Vantor.OPC.Automation")
WScript.Echo "Created " & TypeName(server) & "; connecting to " & progId
server.Connect progId
WScript.Echo "Connected to " & server.ServerName & " (locale 0x" & Hex(server.LocaleID) & ")"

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

WScript.Echo "Groups: " & server.OPCGroups.Count & ", items in 'Demo': " & group.OPCItems.Count
server.Disconnect
WScript.Echo "Disconnected; groups left: " & server.OPCGroups.Count
