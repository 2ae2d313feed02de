' VantorOPCAutomation sample: creates the component's classes and shows them as a script sees them.
Option Explicit

Dim progIds, p
progIds = Array("Vantor.OPC.Automation", "Vantor.OPC.Automation.Activator", _
                "Vantor.OPC.Automation.Groups", "Vantor.OPC.Automation.Group")
For Each p In progIds
    WScript.Echo p & " -> " & TypeName(CreateObject(p))
Next
