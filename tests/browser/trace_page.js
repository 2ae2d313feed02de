// A short real session that fills the trace page: a connect, a group, a good item, an item ID
// that is markup and one in non-ASCII text (both refused by the server, both traced as values).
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

// "Wärme 水 €" and "Grüße": Wine's script hosts read the script file as ANSI, so no literal.
var nonAscii = "W" + String.fromCharCode(0xE4) + "rme " + String.fromCharCode(0x6C34) + " " + String.fromCharCode(0x20AC);
var markup = "<img src=x onerror=\"document.title='injected'\">";

var server = new ActiveXObject("Vantor.OPC.Automation");
server.Connect("OPCSim.DA20");
var group = server.OPCGroups.Add("Gr" + String.fromCharCode(0xFC) + String.fromCharCode(0xDF) + "e");
var items = group.OPCItems;
var item = items.AddItem("Static.String", 1);
item.Read(2);
check("Value", item.Value, "hello");
check("markup item ID refused", hresultOf(function () { items.AddItem(markup, 2); }) !== "none", true);
check("non-ASCII item ID refused", hresultOf(function () { items.AddItem(nonAscii, 3); }) !== "none", true);
server.Disconnect();
WScript.Echo(passed + " passed, " + failed + " failed");
