// A long real session for the 100,000-row page: OPCItem.Value read over and over, each read
// traced with its IN, VALUE and OUT rows (the entry limit ends the page at 100,000 rows).
var server = new ActiveXObject("Vantor.OPC.Automation");
server.Connect("OPCSim.DA20");
var item = server.OPCGroups.Add("large").OPCItems.AddItem("Static.Real8", 1);
item.Read(2);
var value;
for (var i = 0; i < 34000; i++) value = item.Value;
server.Disconnect();
WScript.Echo((typeof value === "number" ? "1 passed, 0 failed" : "0 passed, 1 failed"));
