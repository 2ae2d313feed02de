// Batch members called from JScript: its array objects in; out arrays cannot come back to
// JScript, so placeholders stand in for them and the results are read through the collection.
var passed = 0, failed = 0;
function check(label, actual, expected) {
    if (actual === expected) { passed++; }
    else { failed++; WScript.Echo("FAIL " + label + ": got '" + actual + "', expected '" + expected + "'"); }
}

var server = new ActiveXObject("Vantor.OPC.Automation");
server.Connect("OPCSim.DA20");
var items = server.OPCGroups.Add("script arrays").OPCItems;
var serverHandles, errors;

items.AddItems(3, ["Static.Int4", "Writable.Real8", "Static.String"], [1, 2, 3], serverHandles, errors);
check("Count after AddItems", items.Count, 3);
check("client handle of the second item", items.Item(2).ClientHandle, 2);

var refused = false;
try { items.Remove(1, ["not a handle"], errors); } catch (e) { refused = true; }
check("Remove with a text handle refused", refused, true);
check("Count after refused Remove", items.Count, 3);

items.Remove(2, [items.Item(1).ServerHandle, String(items.Item(3).ServerHandle)], errors);
check("Count after Remove", items.Count, 1);
check("the item left", items.Item(1).ItemID, "Writable.Real8");

server.Disconnect();
WScript.Echo(passed + " passed, " + failed + " failed");
