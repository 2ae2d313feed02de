// Group SyncRead and SyncWrite from JScript: array objects in. Out arrays cannot come back to
// JScript, so the results are read through the items the reads refresh. (The optional
// Qualities and TimeStamps are left out: Wine's type information refuses a JScript placeholder
// for an out VARIANT.)
var passed = 0, failed = 0;
function check(label, actual, expected) {
    if (actual === expected) { passed++; }
    else { failed++; WScript.Echo("FAIL " + label + ": got '" + actual + "', expected '" + expected + "'"); }
}

var server = new ActiveXObject("Vantor.OPC.Automation");
server.Connect("OPCSim.DA20");
var group = server.OPCGroups.Add("sync io");
var items = group.OPCItems;
var serverHandles, errors, values;
items.AddItems(2, ["Static.UInt2", "Writable.Int4"], [1, 2], serverHandles, errors);
var h1 = items.Item(1).ServerHandle, h2 = items.Item(2).ServerHandle;

group.SyncRead(2, 2, [h1, h2], values, errors);
check("UInt2 widened in the item", items.Item(1).Value, 65535);
check("quality", items.Item(1).Quality, 192);

group.SyncWrite(1, [h2], [31337], errors);
check("SyncWrite leaves the item", items.Item(2).Value !== 31337, true);
group.SyncRead(2, 1, [h2], values, errors);
check("read back through the item", items.Item(2).Value, 31337);

var refused = false;
try { group.SyncWrite(2, [h2, h2], [1], errors); } catch (e) { refused = true; }
check("SyncWrite with too few values refused", refused, true);
group.SyncRead(2, 1, [h2], values, errors);
check("value unchanged", items.Item(2).Value, 31337);

server.Disconnect();
WScript.Echo(passed + " passed, " + failed + " failed");
