// The error object of failing members as JScript sees it: e.number, e.description and
// e.message (words, not only a code). One row per kind of failure.
var passed = 0, failed = 0;
function check(label, actual, expected) {
    if (actual === expected) { passed++; }
    else { failed++; WScript.Echo("FAIL " + label + ": got '" + actual + "', expected '" + expected + "'"); }
}
// Runs call, which must throw; checks the error's code and words.
function expect(label, call, number, description) {
    try {
        call();
        check(label + " throws", false, true);
    } catch (e) {
        check(label + " number", (e.number >>> 0).toString(16).toUpperCase(), number);
        check(label + " description", e.description, description);
        check(label + " message", e.message, description);
    }
}

var server = new ActiveXObject("Vantor.OPC.Automation");
server.Connect("OPCSim.DA20");
var group = server.OPCGroups.Add("errors");
var items = group.OPCItems;
var readOnly = items.AddItem("ReadOnly.Int4", 1);
var writable = items.AddItem("Writable.String", 2);
var errors;

expect("unknown item", function () { items.AddItem("No.Such.Item", 3); },
       "C0040007", "The item is no longer available in the server address space.");
expect("write refused", function () { readOnly.Write(5); },
       "C0040006", "The item's access rights do not allow the operation.");
expect("the server's own code", function () { writable.Write("<no answer>"); },
       "C0041000", "The simulated device did not answer.");
expect("argument check", function () { items.Remove(3, [readOnly.ServerHandle], errors); },
       "80070057", "OPCItems.Remove: NumItems (3) exceeds the 1 elements of ppServerHandles.");
var thrown = false;
try { writable.Write("fine"); } catch (e) { thrown = true; }
check("success after a failure", thrown, false);

server.OPCGroups.Remove("errors");
expect("removed group", function () { return group.UpdateRate; },
       "80004005", "OPCGroup.UpdateRate: the group was removed, or its server was disconnected.");
server.Disconnect();
expect("disconnected", function () { server.OPCGroups.Add("later"); },
       "80004005", "OPCGroups.Add: the server object is not connected to an OPC server (call Connect first).");

WScript.Echo(passed + " passed, " + failed + " failed");
