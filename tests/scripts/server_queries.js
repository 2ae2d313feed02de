// Browsing, status, error strings and item properties as a JScript user meets them. (Wine's
// JScript cannot take the typed arrays that GetOPCServers and the queries return: those are
// checked from VBScript and C++.)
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
check("ServerState disconnected", server.ServerState, 6);
check("GetErrorString server-only code, disconnected",
      hresultOf(function () { server.GetErrorString(0xC0041000 | 0); }), "80004002");

server.Connect("OPCSim.DA20");
check("ServerState", server.ServerState, 1);
check("VendorInfo", server.VendorInfo, "Vantor Simulation Server");
check("GetErrorString", server.GetErrorString(0xC0041000 | 0), "The simulated device did not answer.");
check("PublicGroupNames", hresultOf(function () { return server.PublicGroupNames; }), "80004001");
check("LookupItemIDs beyond the array",
      hresultOf(function () { server.LookupItemIDs("Static.UInt4", 5, [2], null, null); }), "80070057");

var browser = server.CreateBrowser();
browser.ShowBranches();
check("Count", browser.Count, 5);
check("Item(0)", browser.Item(0), "Static");
browser.MoveDown("Deep");
check("CurrentPosition", browser.CurrentPosition, "Deep");
check("GetItemID", browser.GetItemID("A"), "Deep.A");
browser.MoveToRoot();
check("CurrentPosition at the root", browser.CurrentPosition, "");
browser.ShowLeafs(true);
check("flat", browser.Count, 22);
check("Item(-1)", hresultOf(function () { browser.Item(-1); }), "80070057");

server.Disconnect();
WScript.Echo(passed + " passed, " + failed + " failed");
