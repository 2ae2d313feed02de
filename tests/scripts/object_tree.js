// The late-bound surface as a JScript user meets it: members, default members, optional
// arguments left out, and errors caught with their HRESULTs.
var passed = 0, failed = 0;
function check(label, actual, expected) {
    if (actual === expected) { passed++; return; }
    failed++;
    WScript.Echo("FAIL " + label + ": got '" + actual + "', expected '" + expected + "'");
}
function hresultOf(f) {
    try { f(); } catch (e) { return (e.number >>> 0).toString(16).toUpperCase(); }
    return "none";
}

var server = new ActiveXObject("Vantor.OPC.Automation");
check("Connect with a numeric node", hresultOf(function () { server.Connect("OPCSim.DA20", 5); }), "80070057");
server.Connect("OPCSim.DA20");                 // Node left out
check("ServerName", server.ServerName, "OPCSim.DA20");

var groups = server.OPCGroups;
var first = groups.Add("First");
var second = groups.Add();                     // Name left out
check("Count", groups.Count, 2);
check("groups(1)", groups(1).Name, "First");
check("groups.Item('First')", groups.Item("First").Name, "First");
check("second has a name", second.Name.length > 0, true);
check("Item(99)", hresultOf(function () { groups.Item(99); }), "80070057");

var items = first.OPCItems;
var item = items.AddItem("Static.String", 5);
check("AddItem ItemID", item.ItemID, "Static.String");
check("items(1)", items(1).ItemID, "Static.String");
check("first.OPCItems.Count", first.OPCItems.Count, 1);
item.Read(2);                                  // optional outs left out
check("Value", item.Value, "hello");
check("unknown item", hresultOf(function () { items.AddItem("No.Such.Item", 6); }), "C0040007");

groups.Remove("First");
check("removed group answers E_FAIL", hresultOf(function () { return first.Name; }), "80004005");
server.Disconnect();
check("Count after Disconnect", groups.Count, 0);
WScript.Echo(passed + " passed, " + failed + " failed");
