' The four creatable classes, created by ProgID as a script does, carry their type names.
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

Check "server", TypeName(CreateObject("Vantor.OPC.Automation")), "IOPCAutoServer"
Check "server.1", TypeName(CreateObject("Vantor.OPC.Automation.1")), "IOPCAutoServer"
Check "activator", TypeName(CreateObject("Vantor.OPC.Automation.Activator")), "IOPCActivator"
Check "groups", TypeName(CreateObject("Vantor.OPC.Automation.Groups")), "IOPCGroups"
Check "group", TypeName(CreateObject("Vantor.OPC.Automation.Group")), "IOPCGroup"
WScript.Echo passed & " passed, " & failed & " failed"
