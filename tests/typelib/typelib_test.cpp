// Reads the built Automation type library back through oleaut32, from the .tlb file and from the
// DLL's TYPELIB resource, and compares every type, member, parameter and help string with the
// published tables below. Late-bound clients call by name and DISPID and object browsers show the
// help strings, so every entry here is part of the contract.
#include <windows.h>
#include <oleauto.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "module/com_ptr.h"
#include "module/owners.h"
#include "VantorOPCAutomation.h"

namespace {

// Short names for the parameter flags, so that each row of kMembers fits on one line. They are
// combined with | and compared as a whole with the flags in the library, so an additional flag
// there is a mismatch too.
constexpr USHORT PF_IN = PARAMFLAG_FIN;
constexpr USHORT PF_OUT = PARAMFLAG_FOUT;
constexpr USHORT PF_RETVAL = PARAMFLAG_FRETVAL;
constexpr USHORT PF_OPT = PARAMFLAG_FOPT;

// A dual interface is listed by its dispatch half; oleautomation shows on its interface half.
constexpr WORD kDual = TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE;
// Expected on the interface half, which CheckInterface reaches through the dispatch half. kTypes
// uses kDual instead, because GetTypeInfo hands out the dispatch half and its flags lack
// oleautomation.
constexpr WORD kDualInterface = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
// Used both in kTypes and in CheckInterface, since a plain dispinterface has no second half.
// Nonextensible tells clients that no members beyond the described ones are added at run time.
constexpr WORD kDispinterface = TYPEFLAG_FDISPATCHABLE | TYPEFLAG_FNONEXTENSIBLE;
// Creatable and nothing else. The flags are compared for equality, so a class that was also marked
// hidden or licensed would fail.
constexpr WORD kCoclass = TYPEFLAG_FCANCREATE;

// Expected attributes of one type. The identifier is compared as text with what StringFromGUID2
// returns, so it has to be written in braces and with capital hexadecimal digits. A null help
// pointer stands for no help string at all, which Str keeps apart from an empty one.
struct TypeRow {
    const wchar_t* name;
    TYPEKIND kind;          // as the library lists it: duals appear as TKIND_DISPATCH
    WORD flags;
    const wchar_t* guid;    // nullptr: GUID_NULL
    const wchar_t* help;
};

// Index in the library = position in this table.
const TypeRow kTypes[] = {
    {L"OPCNamespaceTypes", TKIND_ENUM, 0, nullptr, nullptr},
    {L"OPCDataSource", TKIND_ENUM, 0, nullptr, nullptr},
    {L"OPCAccessRights", TKIND_ENUM, 0, nullptr, nullptr},
    {L"OPCServerState", TKIND_ENUM, 0, nullptr, nullptr},
    {L"OPCErrors", TKIND_ENUM, 0, nullptr, nullptr},
    {L"OPCQuality", TKIND_ENUM, 0, nullptr, nullptr},
    {L"OPCQualityStatus", TKIND_ENUM, 0, nullptr, nullptr},
    {L"OPCQualityLimits", TKIND_ENUM, 0, nullptr, nullptr},
    {L"IOPCAutoServer", TKIND_DISPATCH, kDual, L"{632A01FD-638D-4B53-8D67-F1B9D676A0BF}", L"OPCServer Object"},
    {L"VantorOPCGroups", TKIND_COCLASS, kCoclass, L"{654C9EA9-5944-499F-A0BB-3BD4B732FF85}", L"Vantor OPC Automation Groups Collection"},
    {L"IOPCGroups", TKIND_DISPATCH, kDual, L"{E0A26C58-7507-4D26-A61C-696362D28DBF}", L"Collection of OPC Group objects"},
    {L"VantorOPCGroup", TKIND_COCLASS, kCoclass, L"{07453CEB-13BD-4402-9606-0AC6813036AE}", L"Vantor OPC Automation Group"},
    {L"IOPCGroup", TKIND_DISPATCH, kDual, L"{189FEB49-39E7-4554-AFB4-BDFD5620CB85}", L"OPC Group Object"},
    {L"OPCItems", TKIND_DISPATCH, kDual, L"{104D41A0-0D02-4FB1-B961-9119C4799625}", L"Collection of OPC Item objects"},
    {L"OPCItem", TKIND_DISPATCH, kDual, L"{A4013909-A26B-4861-98CB-4BF8B5BD55EC}", L"OPC Item object"},
    {L"IOPCGroupEvent", TKIND_DISPATCH, kDual, L"{ECD71768-3EF4-4256-B947-9DDDCED248F5}", L"OPCGroup Events"},
    {L"DIOPCGroupEvent", TKIND_DISPATCH, kDispinterface, L"{9F0C292D-629D-4187-BD94-10416EED0197}", L"OPC Group Events"},
    {L"IOPCGroupsEvent", TKIND_DISPATCH, kDual, L"{EAD40862-0004-47FA-94DF-528B50B27CE8}", L"OPCGroups Event"},
    {L"DIOPCGroupsEvent", TKIND_DISPATCH, kDispinterface, L"{2982BC7E-C401-4674-836C-024435407F1A}", L"OPC Groups Event"},
    {L"OPCBrowser", TKIND_DISPATCH, kDual, L"{F13D1142-BB2A-4613-8E7D-6378EDE3E595}", L"OPC Browser"},
    {L"DIOPCServerEvent", TKIND_DISPATCH, kDispinterface, L"{C909CB33-88D5-4543-AAB5-AD7EAD1EA5C6}", L"OPC Server Event"},
    {L"IOPCActivator", TKIND_DISPATCH, kDual, L"{25BC1543-3BAE-4CC6-B2C1-3B51CB9F08FA}", L"Used to associate existing COM servers with a OPCAutoServer object."},
    {L"VantorOPCActivator", TKIND_COCLASS, kCoclass, L"{C72F9452-590C-45DF-9EFA-A8A53F3B4337}", L"Vantor OPC Automation Server Activator"},
    {L"VantorOPCServer", TKIND_COCLASS, kCoclass, L"{147FE986-2A0E-4C94-8EC6-4505C48BE847}", L"Vantor OPC Automation Server"},
    {L"IOPCServerEvent", TKIND_DISPATCH, kDual, L"{5A762BBB-E7F3-497C-A6BA-4B8EE6050CC6}", L"OPCServer Events"},
};

// The generated header's identifiers must name the same types (QueryInterface and the class
// objects use them).
const std::pair<const wchar_t*, const GUID*> kHeaderGuids[] = {
    {L"IOPCAutoServer", &IID_IOPCAutoServer}, {L"IOPCGroups", &IID_IOPCGroups},
    {L"IOPCGroup", &IID_IOPCGroup}, {L"OPCItems", &IID_OPCItems}, {L"OPCItem", &IID_OPCItem},
    {L"OPCBrowser", &IID_OPCBrowser}, {L"IOPCActivator", &IID_IOPCActivator},
    {L"IOPCServerEvent", &IID_IOPCServerEvent}, {L"IOPCGroupEvent", &IID_IOPCGroupEvent},
    {L"IOPCGroupsEvent", &IID_IOPCGroupsEvent}, {L"DIOPCServerEvent", &DIID_DIOPCServerEvent},
    {L"DIOPCGroupEvent", &DIID_DIOPCGroupEvent}, {L"DIOPCGroupsEvent", &DIID_DIOPCGroupsEvent},
    {L"VantorOPCServer", &CLSID_VantorOPCServer}, {L"VantorOPCActivator", &CLSID_VantorOPCActivator},
    {L"VantorOPCGroups", &CLSID_VantorOPCGroups}, {L"VantorOPCGroup", &CLSID_VantorOPCGroup},
};

// One constant of an enumeration. The rows of a type must stand in the order of the library,
// because EnumerationConstants uses the position within the type as the variable index.
struct EnumRow {
    const wchar_t* type;
    const wchar_t* name;
    // Signed, as the library stores it. Error codes with the top bit set therefore appear
    // negative: 0xC0040001 is listed as -1073479679.
    LONG value;
};

// Values may repeat within a type, as 192 does for both the mask and the good quality, so entries
// are matched by position and name and not by value. Each type needs its full list, since the
// number of rows is compared with the number of variables in the library.
const EnumRow kConstants[] = {
    {L"OPCNamespaceTypes", L"OPCHierarchical", 1},
    {L"OPCNamespaceTypes", L"OPCFlat", 2},
    {L"OPCDataSource", L"OPCCache", 1},
    {L"OPCDataSource", L"OPCDevice", 2},
    {L"OPCAccessRights", L"OPCReadable", 1},
    {L"OPCAccessRights", L"OPCWritable", 2},
    {L"OPCServerState", L"OPCRunning", 1},
    {L"OPCServerState", L"OPCFailed", 2},
    {L"OPCServerState", L"OPCNoconfig", 3},
    {L"OPCServerState", L"OPCSuspended", 4},
    {L"OPCServerState", L"OPCTest", 5},
    {L"OPCServerState", L"OPCDisconnected", 6},
    {L"OPCErrors", L"OPCInvalidHandle", -1073479679},
    {L"OPCErrors", L"OPCBadType", -1073479676},
    {L"OPCErrors", L"OPCPublic", -1073479675},
    {L"OPCErrors", L"OPCBadRights", -1073479674},
    {L"OPCErrors", L"OPCUnknownItemID", -1073479673},
    {L"OPCErrors", L"OPCInvalidItemID", -1073479672},
    {L"OPCErrors", L"OPCInvalidFilter", -1073479671},
    {L"OPCErrors", L"OPCUnknownPath", -1073479670},
    {L"OPCErrors", L"OPCRange", -1073479669},
    {L"OPCErrors", L"OPCDuplicateName", -1073479668},
    {L"OPCErrors", L"OPCUnsupportedRate", 262157},
    {L"OPCErrors", L"OPCClamp", 262158},
    {L"OPCErrors", L"OPCInuse", 262159},
    {L"OPCErrors", L"OPCInvalidConfig", -1073479664},
    {L"OPCErrors", L"OPCNotFound", -1073479663},
    {L"OPCErrors", L"OPCInvalidPID", -1073479165},
    {L"OPCQuality", L"OPCQualityMask", 192},
    {L"OPCQuality", L"OPCQualityBad", 0},
    {L"OPCQuality", L"OPCQualityUncertain", 64},
    {L"OPCQuality", L"OPCQualityGood", 192},
    {L"OPCQualityStatus", L"OPCStatusMask", 252},
    {L"OPCQualityStatus", L"OPCStatusConfigError", 4},
    {L"OPCQualityStatus", L"OPCStatusNotConnected", 8},
    {L"OPCQualityStatus", L"OPCStatusDeviceFailure", 12},
    {L"OPCQualityStatus", L"OPCStatusSensorFailure", 16},
    {L"OPCQualityStatus", L"OPCStatusLastKnown", 20},
    {L"OPCQualityStatus", L"OPCStatusCommFailure", 24},
    {L"OPCQualityStatus", L"OPCStatusOutOfService", 28},
    {L"OPCQualityStatus", L"OPCStatusLastUsable", 68},
    {L"OPCQualityStatus", L"OPCStatusSensorCal", 80},
    {L"OPCQualityStatus", L"OPCStatusEGUExceeded", 84},
    {L"OPCQualityStatus", L"OPCStatusSubNormal", 88},
    {L"OPCQualityStatus", L"OPCStatusLocalOverride", 216},
    {L"OPCQualityLimits", L"OPCLimitMask", 3},
    {L"OPCQualityLimits", L"OPCLimitOk", 0},
    {L"OPCQualityLimits", L"OPCLimitLow", 1},
    {L"OPCQualityLimits", L"OPCLimitHigh", 2},
    {L"OPCQualityLimits", L"OPCLimitConst", 3},
};

// One parameter as the function record describes it, including the return value, which on a vtable
// method is a trailing pointer parameter marked out and retval.
struct ParamRow {
    const wchar_t* name;    // nullptr: unnamed (the value of a property put)
    USHORT flags;
    // Must match the output of TypeString character for character. A by-reference array is
    // "SAFEARRAY(long)*", and a returned IUnknown is "IUnknown**", because VT_UNKNOWN by itself
    // already prints one asterisk.
    const wchar_t* type;    // C notation; SAFEARRAY(x) for arrays, IUnknown* for VT_UNKNOWN
};

// One function record. A property with both accessors takes two rows, the get directly followed by
// the put, and CheckMember depends on that adjacency.
struct MemberRow {
    const wchar_t* type;
    // Where no explicit DISPID is given, the number is 0x60020000 plus the position in the
    // interface. A put shares the DISPID of its get but still uses up a position: ClientName has
    // 0x6002000A twice, and LocaleID after it has 0x6002000C. The special values are 0 for the
    // default member and -4 for the enumerator.
    MEMBERID id;
    INVOKEKIND kind;
    const wchar_t* name;
    const wchar_t* help;    // nullptr: none
    // True for the _NewEnum rows, which Basic uses behind For Each but which users do not call by
    // name. It maps to FUNCFLAG_FRESTRICTED; any other function flag counts as a mismatch.
    bool restricted;
    // In declaration order. Empty for methods without parameters, such as Disconnect.
    std::vector<ParamRow> params;
};

// One row per member, in virtual-table order within each interface.
const MemberRow kMembers[] = {
    {L"IOPCAutoServer", 0x60020000, INVOKE_PROPERTYGET, L"StartTime", L"Gets the start time of the OPC server.", false, {{L"StartTime", PF_OUT|PF_RETVAL, L"DATE*"}}},
    {L"IOPCAutoServer", 0x60020001, INVOKE_PROPERTYGET, L"CurrentTime", L"Gets the current time of the OPC server.", false, {{L"CurrentTime", PF_OUT|PF_RETVAL, L"DATE*"}}},
    {L"IOPCAutoServer", 0x60020002, INVOKE_PROPERTYGET, L"LastUpdateTime", L"Gets the last time the OPC server sent a data update.", false, {{L"LastUpdateTime", PF_OUT|PF_RETVAL, L"DATE*"}}},
    {L"IOPCAutoServer", 0x60020003, INVOKE_PROPERTYGET, L"MajorVersion", L"Gets the major version number for the OPC server.", false, {{L"MajorVersion", PF_OUT|PF_RETVAL, L"short*"}}},
    {L"IOPCAutoServer", 0x60020004, INVOKE_PROPERTYGET, L"MinorVersion", L"Gets the minor version number for the OPC server.", false, {{L"MinorVersion", PF_OUT|PF_RETVAL, L"short*"}}},
    {L"IOPCAutoServer", 0x60020005, INVOKE_PROPERTYGET, L"BuildNumber", L"Gets the build number for the OPC server.", false, {{L"BuildNumber", PF_OUT|PF_RETVAL, L"short*"}}},
    {L"IOPCAutoServer", 0x60020006, INVOKE_PROPERTYGET, L"VendorInfo", L"Gets an identifier for the OPC server's vendor.", false, {{L"VendorInfo", PF_OUT|PF_RETVAL, L"BSTR*"}}},
    {L"IOPCAutoServer", 0x60020007, INVOKE_PROPERTYGET, L"ServerState", L"Gets the current OPC server state.", false, {{L"ServerState", PF_OUT|PF_RETVAL, L"long*"}}},
    {L"IOPCAutoServer", 0x60020008, INVOKE_PROPERTYGET, L"ServerName", L"Gets the OPC server name.", false, {{L"ServerName", PF_OUT|PF_RETVAL, L"BSTR*"}}},
    {L"IOPCAutoServer", 0x60020009, INVOKE_PROPERTYGET, L"ServerNode", L"Gets the OPC server node name.", false, {{L"ServerNode", PF_OUT|PF_RETVAL, L"BSTR*"}}},
    {L"IOPCAutoServer", 0x6002000A, INVOKE_PROPERTYGET, L"ClientName", L"Gets the current client name.", false, {{L"ClientName", PF_OUT|PF_RETVAL, L"BSTR*"}}},
    {L"IOPCAutoServer", 0x6002000A, INVOKE_PROPERTYPUT, L"ClientName", L"Sets the current client name.", false, {{nullptr, PF_IN, L"BSTR"}}},
    {L"IOPCAutoServer", 0x6002000C, INVOKE_PROPERTYGET, L"LocaleID", L"Gets the current language/locale setting.", false, {{L"LocaleID", PF_OUT|PF_RETVAL, L"long*"}}},
    {L"IOPCAutoServer", 0x6002000C, INVOKE_PROPERTYPUT, L"LocaleID", L"Sets the current language/locale setting.", false, {{nullptr, PF_IN, L"long"}}},
    {L"IOPCAutoServer", 0x6002000E, INVOKE_PROPERTYGET, L"Bandwidth", L"Gets an estimate of current OPC server utilization as a percentage.", false, {{L"Bandwidth", PF_OUT|PF_RETVAL, L"long*"}}},
    {L"IOPCAutoServer", 0, INVOKE_PROPERTYGET, L"OPCGroups", L"The collection of OPCGroup Objects", false, {{L"ppGroups", PF_OUT|PF_RETVAL, L"VantorOPCGroups**"}}},
    {L"IOPCAutoServer", 0x60020010, INVOKE_PROPERTYGET, L"PublicGroupNames", L"Gets a list of public group names.", false, {{L"PublicGroups", PF_OUT|PF_RETVAL, L"VARIANT*"}}},
    {L"IOPCAutoServer", 0x60020011, INVOKE_FUNC, L"GetOPCServers", L"Returns an array of Server names on the specified node", false, {{L"Node", PF_IN|PF_OPT, L"VARIANT"}, {L"OPCServers", PF_OUT|PF_RETVAL, L"VARIANT*"}}},
    {L"IOPCAutoServer", 0x60020012, INVOKE_FUNC, L"Connect", L"Connects to an OPC Server with the specified name and node", false, {{L"ProgID", PF_IN, L"BSTR"}, {L"Node", PF_IN|PF_OPT, L"VARIANT"}}},
    {L"IOPCAutoServer", 0x60020013, INVOKE_FUNC, L"Disconnect", L"Terminate the connection with the OPC Server", false, {}},
    {L"IOPCAutoServer", 0x60020014, INVOKE_FUNC, L"CreateBrowser", L"Create a new OPCBrowser Object", false, {{L"ppBrowser", PF_OUT|PF_RETVAL, L"OPCBrowser**"}}},
    {L"IOPCAutoServer", 0x60020015, INVOKE_FUNC, L"GetErrorString", L"Convert an error code to a descriptive string", false, {{L"ErrorCode", PF_IN, L"long"}, {L"ErrorString", PF_OUT|PF_RETVAL, L"BSTR*"}}},
    {L"IOPCAutoServer", 0x60020016, INVOKE_FUNC, L"QueryAvailableLocaleIDs", L"Returns the LocaleIDs supported by this server", false, {{L"LocaleIDs", PF_OUT|PF_RETVAL, L"VARIANT*"}}},
    {L"IOPCAutoServer", 0x60020017, INVOKE_FUNC, L"QueryAvailableProperties", L"Returns the properties available for the specified item.", false, {{L"ItemID", PF_IN, L"BSTR"}, {L"Count", PF_OUT, L"long*"}, {L"PropertyIDs", PF_OUT, L"SAFEARRAY(long)*"}, {L"Descriptions", PF_OUT, L"SAFEARRAY(BSTR)*"}, {L"DataTypes", PF_OUT, L"SAFEARRAY(short)*"}}},
    {L"IOPCAutoServer", 0x60020018, INVOKE_FUNC, L"GetItemProperties", L"Returns the properties for the specified item.", false, {{L"ItemID", PF_IN, L"BSTR"}, {L"Count", PF_IN, L"long"}, {L"PropertyIDs", PF_IN, L"SAFEARRAY(long)*"}, {L"PropertyValues", PF_OUT, L"SAFEARRAY(VARIANT)*"}, {L"Errors", PF_OUT, L"SAFEARRAY(long)*"}}},
    {L"IOPCAutoServer", 0x60020019, INVOKE_FUNC, L"LookupItemIDs", L"Returns the item ids for the specified properties.", false, {{L"ItemID", PF_IN, L"BSTR"}, {L"Count", PF_IN, L"long"}, {L"PropertyIDs", PF_IN, L"SAFEARRAY(long)*"}, {L"NewItemIDs", PF_OUT, L"SAFEARRAY(BSTR)*"}, {L"Errors", PF_OUT, L"SAFEARRAY(long)*"}}},
    {L"IOPCGroups", 0x60020000, INVOKE_PROPERTYGET, L"Parent", L"Returns the parent OPCServer", false, {{L"ppParent", PF_OUT|PF_RETVAL, L"IOPCAutoServer**"}}},
    {L"IOPCGroups", 0x60020001, INVOKE_PROPERTYGET, L"DefaultGroupIsActive", L"Gets the default active state for the collection.", false, {{L"DefaultGroupIsActive", PF_OUT|PF_RETVAL, L"VARIANT_BOOL*"}}},
    {L"IOPCGroups", 0x60020001, INVOKE_PROPERTYPUT, L"DefaultGroupIsActive", L"Sets the default active state for the collection.", false, {{nullptr, PF_IN, L"VARIANT_BOOL"}}},
    {L"IOPCGroups", 0x60020003, INVOKE_PROPERTYGET, L"DefaultGroupUpdateRate", L"Gets the default update rate for the collection.", false, {{L"DefaultGroupUpdateRate", PF_OUT|PF_RETVAL, L"long*"}}},
    {L"IOPCGroups", 0x60020003, INVOKE_PROPERTYPUT, L"DefaultGroupUpdateRate", L"Sets the default update rate for the collection.", false, {{nullptr, PF_IN, L"long"}}},
    {L"IOPCGroups", 0x60020005, INVOKE_PROPERTYGET, L"DefaultGroupDeadband", L"Gets the default deadband for the collection.", false, {{L"DefaultGroupDeadband", PF_OUT|PF_RETVAL, L"float*"}}},
    {L"IOPCGroups", 0x60020005, INVOKE_PROPERTYPUT, L"DefaultGroupDeadband", L"Sets the default deadband for the collection.", false, {{nullptr, PF_IN, L"float"}}},
    {L"IOPCGroups", 0x60020007, INVOKE_PROPERTYGET, L"DefaultGroupLocaleID", L"Gets the default locale setting for the collection.", false, {{L"DefaultGroupLocaleID", PF_OUT|PF_RETVAL, L"long*"}}},
    {L"IOPCGroups", 0x60020007, INVOKE_PROPERTYPUT, L"DefaultGroupLocaleID", L"Sets the default locale setting for the collection.", false, {{nullptr, PF_IN, L"long"}}},
    {L"IOPCGroups", 0x60020009, INVOKE_PROPERTYGET, L"DefaultGroupTimeBias", L"Gets the default time bias for the collection.", false, {{L"DefaultGroupTimeBias", PF_OUT|PF_RETVAL, L"long*"}}},
    {L"IOPCGroups", 0x60020009, INVOKE_PROPERTYPUT, L"DefaultGroupTimeBias", L"Sets the default time bias for the collection.", false, {{nullptr, PF_IN, L"long"}}},
    {L"IOPCGroups", 0x6002000B, INVOKE_PROPERTYGET, L"Count", L"Gets number of groups in the collection.", false, {{L"Count", PF_OUT|PF_RETVAL, L"long*"}}},
    {L"IOPCGroups", -4, INVOKE_PROPERTYGET, L"_NewEnum", nullptr, true, {{L"ppUnk", PF_OUT|PF_RETVAL, L"IUnknown**"}}},
    {L"IOPCGroups", 0, INVOKE_FUNC, L"Item", L"Returns an OPCGroup by index (starts at 0) or name", false, {{L"ItemSpecifier", PF_IN, L"VARIANT"}, {L"ppGroup", PF_OUT|PF_RETVAL, L"VantorOPCGroup**"}}},
    {L"IOPCGroups", 0x6002000E, INVOKE_FUNC, L"Add", L"Adds an OPCGroup to the collection", false, {{L"Name", PF_IN|PF_OPT, L"VARIANT"}, {L"ppGroup", PF_OUT|PF_RETVAL, L"VantorOPCGroup**"}}},
    {L"IOPCGroups", 0x6002000F, INVOKE_FUNC, L"GetOPCGroup", L"Returns an OPCGroup specified by server handle or name", false, {{L"ItemSpecifier", PF_IN, L"VARIANT"}, {L"ppGroup", PF_OUT|PF_RETVAL, L"VantorOPCGroup**"}}},
    {L"IOPCGroups", 0x60020010, INVOKE_FUNC, L"RemoveAll", L"Remove all groups and their items", false, {}},
    {L"IOPCGroups", 0x60020011, INVOKE_FUNC, L"Remove", L"Removes an OPCGroup specified by server handle or name", false, {{L"ItemSpecifier", PF_IN, L"VARIANT"}}},
    {L"IOPCGroups", 0x60020012, INVOKE_FUNC, L"ConnectPublicGroup", L"Adds an existing public OPCGroup to the collection", false, {{L"Name", PF_IN, L"BSTR"}, {L"ppGroup", PF_OUT|PF_RETVAL, L"VantorOPCGroup**"}}},
    {L"IOPCGroups", 0x60020013, INVOKE_FUNC, L"RemovePublicGroup", L"Removes a public OPCGroup specified by server handle or name", false, {{L"ItemSpecifier", PF_IN, L"VARIANT"}}},
    {L"IOPCGroup", 0x60020000, INVOKE_PROPERTYGET, L"Parent", L"Gets the parent OPCServer", false, {{L"ppParent", PF_OUT|PF_RETVAL, L"IOPCAutoServer**"}}},
    {L"IOPCGroup", 0x60020001, INVOKE_PROPERTYGET, L"Name", L"Gets the group name.", false, {{L"Name", PF_OUT|PF_RETVAL, L"BSTR*"}}},
    {L"IOPCGroup", 0x60020001, INVOKE_PROPERTYPUT, L"Name", L"Sets the group name.", false, {{nullptr, PF_IN, L"BSTR"}}},
    {L"IOPCGroup", 0x60020003, INVOKE_PROPERTYGET, L"IsPublic", L"Indicates whether a group is public or private.", false, {{L"IsPublic", PF_OUT|PF_RETVAL, L"VARIANT_BOOL*"}}},
    {L"IOPCGroup", 0x60020004, INVOKE_PROPERTYGET, L"IsActive", L"Gets the group active state.", false, {{L"IsActive", PF_OUT|PF_RETVAL, L"VARIANT_BOOL*"}}},
    {L"IOPCGroup", 0x60020004, INVOKE_PROPERTYPUT, L"IsActive", L"Sets the group active state.", false, {{nullptr, PF_IN, L"VARIANT_BOOL"}}},
    {L"IOPCGroup", 0x60020006, INVOKE_PROPERTYGET, L"IsSubscribed", L"Gets whether asynchronous updates are enabled.", false, {{L"IsSubscribed", PF_OUT|PF_RETVAL, L"VARIANT_BOOL*"}}},
    {L"IOPCGroup", 0x60020006, INVOKE_PROPERTYPUT, L"IsSubscribed", L"Sets whether asynchronous updates are enabled.", false, {{nullptr, PF_IN, L"VARIANT_BOOL"}}},
    {L"IOPCGroup", 0x60020008, INVOKE_PROPERTYGET, L"ClientHandle", L"Gets the group client handle.", false, {{L"ClientHandle", PF_OUT|PF_RETVAL, L"long*"}}},
    {L"IOPCGroup", 0x60020008, INVOKE_PROPERTYPUT, L"ClientHandle", L"Sets the group client handle.", false, {{nullptr, PF_IN, L"long"}}},
    {L"IOPCGroup", 0x6002000A, INVOKE_PROPERTYGET, L"ServerHandle", L"Gets the group server handle.", false, {{L"ServerHandle", PF_OUT|PF_RETVAL, L"long*"}}},
    {L"IOPCGroup", 0x6002000B, INVOKE_PROPERTYGET, L"LocaleID", L"Gets the group locale setting.", false, {{L"LocaleID", PF_OUT|PF_RETVAL, L"long*"}}},
    {L"IOPCGroup", 0x6002000B, INVOKE_PROPERTYPUT, L"LocaleID", L"Sets the group locale setting.", false, {{nullptr, PF_IN, L"long"}}},
    {L"IOPCGroup", 0x6002000D, INVOKE_PROPERTYGET, L"TimeBias", L"Gets the group time bias.", false, {{L"TimeBias", PF_OUT|PF_RETVAL, L"long*"}}},
    {L"IOPCGroup", 0x6002000D, INVOKE_PROPERTYPUT, L"TimeBias", L"Sets the group time bias.", false, {{nullptr, PF_IN, L"long"}}},
    {L"IOPCGroup", 0x6002000F, INVOKE_PROPERTYGET, L"DeadBand", L"Gets the group deadband.", false, {{L"DeadBand", PF_OUT|PF_RETVAL, L"float*"}}},
    {L"IOPCGroup", 0x6002000F, INVOKE_PROPERTYPUT, L"DeadBand", L"Sets the group deadband.", false, {{nullptr, PF_IN, L"float"}}},
    {L"IOPCGroup", 0x60020011, INVOKE_PROPERTYGET, L"UpdateRate", L"Gets the group update rate in milliseconds.", false, {{L"UpdateRate", PF_OUT|PF_RETVAL, L"long*"}}},
    {L"IOPCGroup", 0x60020011, INVOKE_PROPERTYPUT, L"UpdateRate", L"Sets the group update rate in milliseconds.", false, {{nullptr, PF_IN, L"long"}}},
    {L"IOPCGroup", 0, INVOKE_PROPERTYGET, L"OPCItems", L"Returns the OPCItems collection", false, {{L"ppItems", PF_OUT|PF_RETVAL, L"OPCItems**"}}},
    {L"IOPCGroup", 0x60020014, INVOKE_FUNC, L"SyncRead", nullptr, false, {{L"Source", PF_IN, L"short"}, {L"NumItems", PF_IN, L"long"}, {L"ServerHandles", PF_IN, L"SAFEARRAY(long)*"}, {L"Values", PF_OUT, L"SAFEARRAY(VARIANT)*"}, {L"Errors", PF_OUT, L"SAFEARRAY(long)*"}, {L"Qualities", PF_OUT|PF_OPT, L"VARIANT*"}, {L"TimeStamps", PF_OUT|PF_OPT, L"VARIANT*"}}},
    {L"IOPCGroup", 0x60020015, INVOKE_FUNC, L"SyncWrite", nullptr, false, {{L"NumItems", PF_IN, L"long"}, {L"ServerHandles", PF_IN, L"SAFEARRAY(long)*"}, {L"Values", PF_IN, L"SAFEARRAY(VARIANT)*"}, {L"Errors", PF_OUT, L"SAFEARRAY(long)*"}}},
    {L"IOPCGroup", 0x60020016, INVOKE_FUNC, L"AsyncRead", nullptr, false, {{L"NumItems", PF_IN, L"long"}, {L"ServerHandles", PF_IN, L"SAFEARRAY(long)*"}, {L"Errors", PF_OUT, L"SAFEARRAY(long)*"}, {L"TransactionID", PF_IN, L"long"}, {L"CancelID", PF_OUT, L"long*"}}},
    {L"IOPCGroup", 0x60020017, INVOKE_FUNC, L"AsyncWrite", nullptr, false, {{L"NumItems", PF_IN, L"long"}, {L"ServerHandles", PF_IN, L"SAFEARRAY(long)*"}, {L"Values", PF_IN, L"SAFEARRAY(VARIANT)*"}, {L"Errors", PF_OUT, L"SAFEARRAY(long)*"}, {L"TransactionID", PF_IN, L"long"}, {L"CancelID", PF_OUT, L"long*"}}},
    {L"IOPCGroup", 0x60020018, INVOKE_FUNC, L"AsyncRefresh", nullptr, false, {{L"Source", PF_IN, L"short"}, {L"TransactionID", PF_IN, L"long"}, {L"CancelID", PF_OUT, L"long*"}}},
    {L"IOPCGroup", 0x60020019, INVOKE_FUNC, L"AsyncCancel", nullptr, false, {{L"CancelID", PF_IN, L"long"}}},
    {L"OPCItems", 0x60020000, INVOKE_PROPERTYGET, L"Parent", L"Returns the parent OPCGroup", false, {{L"ppParent", PF_OUT|PF_RETVAL, L"VantorOPCGroup**"}}},
    {L"OPCItems", 0x60020001, INVOKE_PROPERTYGET, L"DefaultRequestedDataType", L"Gets the default requessted data type for the collection.", false, {{L"DefaultRequestedDataType", PF_OUT|PF_RETVAL, L"short*"}}},
    {L"OPCItems", 0x60020001, INVOKE_PROPERTYPUT, L"DefaultRequestedDataType", L"Sets the default requessted data type for the collection.", false, {{nullptr, PF_IN, L"short"}}},
    {L"OPCItems", 0x60020003, INVOKE_PROPERTYGET, L"DefaultAccessPath", L"Gets the default access path for the collection.", false, {{L"DefaultAccessPath", PF_OUT|PF_RETVAL, L"BSTR*"}}},
    {L"OPCItems", 0x60020003, INVOKE_PROPERTYPUT, L"DefaultAccessPath", L"Sets the default access path for the collection.", false, {{nullptr, PF_IN, L"BSTR"}}},
    {L"OPCItems", 0x60020005, INVOKE_PROPERTYGET, L"DefaultIsActive", L"Gets the default active state for the collection.", false, {{L"DefaultIsActive", PF_OUT|PF_RETVAL, L"VARIANT_BOOL*"}}},
    {L"OPCItems", 0x60020005, INVOKE_PROPERTYPUT, L"DefaultIsActive", L"Sets the default active state for the collection.", false, {{nullptr, PF_IN, L"VARIANT_BOOL"}}},
    {L"OPCItems", 0x60020007, INVOKE_PROPERTYGET, L"Count", L"Gets the number of items in the Collection", false, {{L"Count", PF_OUT|PF_RETVAL, L"long*"}}},
    {L"OPCItems", -4, INVOKE_PROPERTYGET, L"_NewEnum", nullptr, true, {{L"ppUnk", PF_OUT|PF_RETVAL, L"IUnknown**"}}},
    {L"OPCItems", 0, INVOKE_FUNC, L"Item", L"Returns an OPCItem by index (starts at 0)", false, {{L"ItemSpecifier", PF_IN, L"VARIANT"}, {L"ppItem", PF_OUT|PF_RETVAL, L"OPCItem**"}}},
    {L"OPCItems", 0x6002000A, INVOKE_FUNC, L"GetOPCItem", L"Returns an OPCItem specified by server handle", false, {{L"ServerHandle", PF_IN, L"long"}, {L"ppItem", PF_OUT|PF_RETVAL, L"OPCItem**"}}},
    {L"OPCItems", 0x6002000B, INVOKE_FUNC, L"AddItem", L"Adds an OPCItem object to the collection", false, {{L"ItemID", PF_IN, L"BSTR"}, {L"ClientHandle", PF_IN, L"long"}, {L"ppItem", PF_OUT|PF_RETVAL, L"OPCItem**"}}},
    {L"OPCItems", 0x6002000C, INVOKE_FUNC, L"AddItems", L"Adds OPCItem objects to the collection", false, {{L"NumItems", PF_IN, L"long"}, {L"ItemIDs", PF_IN, L"SAFEARRAY(BSTR)*"}, {L"ClientHandles", PF_IN, L"SAFEARRAY(long)*"}, {L"ServerHandles", PF_OUT, L"SAFEARRAY(long)*"}, {L"Errors", PF_OUT, L"SAFEARRAY(long)*"}, {L"RequestedDataTypes", PF_IN|PF_OPT, L"VARIANT"}, {L"AccessPaths", PF_IN|PF_OPT, L"VARIANT"}}},
    {L"OPCItems", 0x6002000D, INVOKE_FUNC, L"Remove", L"Removes OPCItem objects from the collection", false, {{L"NumItems", PF_IN, L"long"}, {L"ServerHandles", PF_IN, L"SAFEARRAY(long)*"}, {L"Errors", PF_OUT, L"SAFEARRAY(long)*"}}},
    {L"OPCItems", 0x6002000E, INVOKE_FUNC, L"Validate", L"Validates a set of item ids without adding them to the collection.", false, {{L"NumItems", PF_IN, L"long"}, {L"ItemIDs", PF_IN, L"SAFEARRAY(BSTR)*"}, {L"Errors", PF_OUT, L"SAFEARRAY(long)*"}, {L"RequestedDataTypes", PF_IN|PF_OPT, L"VARIANT"}, {L"AccessPaths", PF_IN|PF_OPT, L"VARIANT"}}},
    {L"OPCItems", 0x6002000F, INVOKE_FUNC, L"SetActive", L"Set the active state of OPCItem objects", false, {{L"NumItems", PF_IN, L"long"}, {L"ServerHandles", PF_IN, L"SAFEARRAY(long)*"}, {L"ActiveState", PF_IN, L"VARIANT_BOOL"}, {L"Errors", PF_OUT, L"SAFEARRAY(long)*"}}},
    {L"OPCItems", 0x60020010, INVOKE_FUNC, L"SetClientHandles", L"Set the Client handles of OPCItem objects", false, {{L"NumItems", PF_IN, L"long"}, {L"ServerHandles", PF_IN, L"SAFEARRAY(long)*"}, {L"ClientHandles", PF_IN, L"SAFEARRAY(long)*"}, {L"Errors", PF_OUT, L"SAFEARRAY(long)*"}}},
    {L"OPCItems", 0x60020011, INVOKE_FUNC, L"SetDataTypes", L"Set the Data Types of OPCItem objects", false, {{L"NumItems", PF_IN, L"long"}, {L"ServerHandles", PF_IN, L"SAFEARRAY(long)*"}, {L"RequestedDataTypes", PF_IN, L"SAFEARRAY(long)*"}, {L"Errors", PF_OUT, L"SAFEARRAY(long)*"}}},
    {L"OPCItem", 0x60020000, INVOKE_PROPERTYGET, L"Parent", L"Returns the parent OPCGroup.", false, {{L"Parent", PF_OUT|PF_RETVAL, L"VantorOPCGroup**"}}},
    {L"OPCItem", 0x60020001, INVOKE_PROPERTYGET, L"ClientHandle", L"Gets the item client handle.", false, {{L"ClientHandle", PF_OUT|PF_RETVAL, L"long*"}}},
    {L"OPCItem", 0x60020001, INVOKE_PROPERTYPUT, L"ClientHandle", L"Sets the item client handle.", false, {{nullptr, PF_IN, L"long"}}},
    {L"OPCItem", 0x60020003, INVOKE_PROPERTYGET, L"ServerHandle", L"Gets the item server handle.", false, {{L"ServerHandle", PF_OUT|PF_RETVAL, L"long*"}}},
    {L"OPCItem", 0x60020004, INVOKE_PROPERTYGET, L"AccessPath", L"Gets the item access path.", false, {{L"AccessPath", PF_OUT|PF_RETVAL, L"BSTR*"}}},
    {L"OPCItem", 0x60020005, INVOKE_PROPERTYGET, L"AccessRights", L"Gets the item access rights.", false, {{L"AccessRights", PF_OUT|PF_RETVAL, L"long*"}}},
    {L"OPCItem", 0x60020006, INVOKE_PROPERTYGET, L"ItemID", L"Gets the item id.", false, {{L"ItemID", PF_OUT|PF_RETVAL, L"BSTR*"}}},
    {L"OPCItem", 0x60020007, INVOKE_PROPERTYGET, L"IsActive", L"Gets the item active state.", false, {{L"IsActive", PF_OUT|PF_RETVAL, L"VARIANT_BOOL*"}}},
    {L"OPCItem", 0x60020007, INVOKE_PROPERTYPUT, L"IsActive", L"Sets the item active state.", false, {{nullptr, PF_IN, L"VARIANT_BOOL"}}},
    {L"OPCItem", 0x60020009, INVOKE_PROPERTYGET, L"RequestedDataType", L"Gets the item requested data type.", false, {{L"RequestedDataType", PF_OUT|PF_RETVAL, L"short*"}}},
    {L"OPCItem", 0x60020009, INVOKE_PROPERTYPUT, L"RequestedDataType", L"Sets the item requested data type.", false, {{nullptr, PF_IN, L"short"}}},
    {L"OPCItem", 0, INVOKE_PROPERTYGET, L"Value", L"Gets the current item value.", false, {{L"CurrentValue", PF_OUT|PF_RETVAL, L"VARIANT*"}}},
    {L"OPCItem", 0x6002000C, INVOKE_PROPERTYGET, L"Quality", L"Gets the current item value quality.", false, {{L"Quality", PF_OUT|PF_RETVAL, L"long*"}}},
    {L"OPCItem", 0x6002000D, INVOKE_PROPERTYGET, L"TimeStamp", L"Gets the current item value timestamp.", false, {{L"TimeStamp", PF_OUT|PF_RETVAL, L"DATE*"}}},
    {L"OPCItem", 0x6002000E, INVOKE_PROPERTYGET, L"CanonicalDataType", L"Gets the item canonical data type.", false, {{L"CanonicalDataType", PF_OUT|PF_RETVAL, L"short*"}}},
    {L"OPCItem", 0x6002000F, INVOKE_PROPERTYGET, L"EUType", L"Gets the item EU type.", false, {{L"EUType", PF_OUT|PF_RETVAL, L"short*"}}},
    {L"OPCItem", 0x60020010, INVOKE_PROPERTYGET, L"EUInfo", L"Gets the item EU info.", false, {{L"EUInfo", PF_OUT|PF_RETVAL, L"VARIANT*"}}},
    {L"OPCItem", 0x60020011, INVOKE_FUNC, L"Read", nullptr, false, {{L"Source", PF_IN, L"short"}, {L"Value", PF_OUT|PF_OPT, L"VARIANT*"}, {L"Quality", PF_OUT|PF_OPT, L"VARIANT*"}, {L"TimeStamp", PF_OUT|PF_OPT, L"VARIANT*"}}},
    {L"OPCItem", 0x60020012, INVOKE_FUNC, L"Write", nullptr, false, {{L"Value", PF_IN, L"VARIANT"}}},
    {L"OPCBrowser", 0x60020000, INVOKE_PROPERTYGET, L"Organization", L"Gets the OPC server namespace space type.", false, {{L"Organization", PF_OUT|PF_RETVAL, L"long*"}}},
    {L"OPCBrowser", 0x60020001, INVOKE_PROPERTYGET, L"Filter", L"Gets the text filter used when browsing.", false, {{L"Filter", PF_OUT|PF_RETVAL, L"BSTR*"}}},
    {L"OPCBrowser", 0x60020001, INVOKE_PROPERTYPUT, L"Filter", L"Sets the text filter used when browsing.", false, {{nullptr, PF_IN, L"BSTR"}}},
    {L"OPCBrowser", 0x60020003, INVOKE_PROPERTYGET, L"DataType", L"Gets the data type filter used when browsing.", false, {{L"DataType", PF_OUT|PF_RETVAL, L"short*"}}},
    {L"OPCBrowser", 0x60020003, INVOKE_PROPERTYPUT, L"DataType", L"Sets the data type filter used when browsing.", false, {{nullptr, PF_IN, L"short"}}},
    {L"OPCBrowser", 0x60020005, INVOKE_PROPERTYGET, L"AccessRights", L"Gets the access rights filter used when browsing.", false, {{L"AccessRights", PF_OUT|PF_RETVAL, L"long*"}}},
    {L"OPCBrowser", 0x60020005, INVOKE_PROPERTYPUT, L"AccessRights", L"Sets the access rights filter used when browsing.", false, {{nullptr, PF_IN, L"long"}}},
    {L"OPCBrowser", 0x60020007, INVOKE_PROPERTYGET, L"CurrentPosition", L"Gets the current position in the tree.", false, {{L"CurrentPosition", PF_OUT|PF_RETVAL, L"BSTR*"}}},
    {L"OPCBrowser", 0x60020008, INVOKE_PROPERTYGET, L"Count", L"Gets the number of items in the collection", false, {{L"Count", PF_OUT|PF_RETVAL, L"long*"}}},
    {L"OPCBrowser", -4, INVOKE_PROPERTYGET, L"_NewEnum", nullptr, true, {{L"ppUnk", PF_OUT|PF_RETVAL, L"IUnknown**"}}},
    {L"OPCBrowser", 0x6002000A, INVOKE_FUNC, L"Item", L"An indexer (starts at 0) for the current set of branch or leaf names.", false, {{L"ItemSpecifier", PF_IN, L"VARIANT"}, {L"Item", PF_OUT|PF_RETVAL, L"BSTR*"}}},
    {L"OPCBrowser", 0x6002000B, INVOKE_FUNC, L"ShowBranches", L"Returns all branch names that match the current filters.", false, {}},
    {L"OPCBrowser", 0x6002000C, INVOKE_FUNC, L"ShowLeafs", L"Returns all leaf names that match the current filters.", false, {{L"Flat", PF_IN|PF_OPT, L"VARIANT"}}},
    {L"OPCBrowser", 0x6002000D, INVOKE_FUNC, L"MoveUp", L"Move up a level in the tree.", false, {}},
    {L"OPCBrowser", 0x6002000E, INVOKE_FUNC, L"MoveToRoot", L"Move up to the top (root) of the tree.", false, {}},
    {L"OPCBrowser", 0x6002000F, INVOKE_FUNC, L"MoveDown", L"Move down into this branch.", false, {{L"Branch", PF_IN, L"BSTR"}}},
    {L"OPCBrowser", 0x60020010, INVOKE_FUNC, L"MoveTo", L"Move to this absolute position.", false, {{L"Branches", PF_IN, L"SAFEARRAY(BSTR)*"}}},
    {L"OPCBrowser", 0x60020011, INVOKE_FUNC, L"GetItemID", L"Converts a leaf name to an ItemID", false, {{L"Leaf", PF_IN, L"BSTR"}, {L"ItemID", PF_OUT|PF_RETVAL, L"BSTR*"}}},
    {L"OPCBrowser", 0x60020012, INVOKE_FUNC, L"GetAccessPaths", L"Returns an array of Access Paths for an ItemID", false, {{L"ItemID", PF_IN, L"BSTR"}, {L"AccessPaths", PF_OUT|PF_RETVAL, L"VARIANT*"}}},
    {L"IOPCActivator", 0x60020000, INVOKE_FUNC, L"Attach", L"Returns an automation wrapper instance for an server existing COM server.", false, {{L"Server", PF_IN, L"IUnknown*"}, {L"ProgID", PF_IN, L"BSTR"}, {L"NodeName", PF_IN|PF_OPT, L"VARIANT"}, {L"ppWrapper", PF_OUT|PF_RETVAL, L"IOPCAutoServer**"}}},
    {L"IOPCServerEvent", 0x60020000, INVOKE_FUNC, L"ServerShutDown", nullptr, false, {{L"Reason", PF_IN, L"BSTR"}}},
    {L"IOPCGroupEvent", 0x60020000, INVOKE_FUNC, L"DataChange", L"Event to notify when active data has changed", false, {{L"TransactionID", PF_IN, L"long"}, {L"NumItems", PF_IN, L"long"}, {L"ClientHandles", PF_IN, L"SAFEARRAY(long)*"}, {L"ItemValues", PF_IN, L"SAFEARRAY(VARIANT)*"}, {L"Qualities", PF_IN, L"SAFEARRAY(long)*"}, {L"TimeStamps", PF_IN, L"SAFEARRAY(DATE)*"}}},
    {L"IOPCGroupEvent", 0x60020001, INVOKE_FUNC, L"AsyncReadComplete", L"Event to update item data when a read request was completed", false, {{L"TransactionID", PF_IN, L"long"}, {L"NumItems", PF_IN, L"long"}, {L"ClientHandles", PF_IN, L"SAFEARRAY(long)*"}, {L"ItemValues", PF_IN, L"SAFEARRAY(VARIANT)*"}, {L"Qualities", PF_IN, L"SAFEARRAY(long)*"}, {L"TimeStamps", PF_IN, L"SAFEARRAY(DATE)*"}, {L"Errors", PF_IN, L"SAFEARRAY(long)*"}}},
    {L"IOPCGroupEvent", 0x60020002, INVOKE_FUNC, L"AsyncWriteComplete", L"Event to notify when a write request was completed", false, {{L"TransactionID", PF_IN, L"long"}, {L"NumItems", PF_IN, L"long"}, {L"ClientHandles", PF_IN, L"SAFEARRAY(long)*"}, {L"Errors", PF_IN, L"SAFEARRAY(long)*"}}},
    {L"IOPCGroupEvent", 0x60020003, INVOKE_FUNC, L"AsyncCancelComplete", L"Event to notify when a cancel transaction request was completed", false, {{L"TransactionID", PF_IN, L"long"}}},
    {L"IOPCGroupsEvent", 0x60020000, INVOKE_FUNC, L"GlobalDataChange", L"Event to update item data from any group", false, {{L"TransactionID", PF_IN, L"long"}, {L"GroupHandle", PF_IN, L"long"}, {L"NumItems", PF_IN, L"long"}, {L"ClientHandles", PF_IN, L"SAFEARRAY(long)*"}, {L"ItemValues", PF_IN, L"SAFEARRAY(VARIANT)*"}, {L"Qualities", PF_IN, L"SAFEARRAY(long)*"}, {L"TimeStamps", PF_IN, L"SAFEARRAY(DATE)*"}}},
    {L"DIOPCServerEvent", 1, INVOKE_FUNC, L"ServerShutDown", nullptr, false, {{L"Reason", PF_IN, L"BSTR"}}},
    {L"DIOPCGroupEvent", 1, INVOKE_FUNC, L"DataChange", nullptr, false, {{L"TransactionID", PF_IN, L"long"}, {L"NumItems", PF_IN, L"long"}, {L"ClientHandles", PF_IN, L"SAFEARRAY(long)*"}, {L"ItemValues", PF_IN, L"SAFEARRAY(VARIANT)*"}, {L"Qualities", PF_IN, L"SAFEARRAY(long)*"}, {L"TimeStamps", PF_IN, L"SAFEARRAY(DATE)*"}}},
    {L"DIOPCGroupEvent", 2, INVOKE_FUNC, L"AsyncReadComplete", nullptr, false, {{L"TransactionID", PF_IN, L"long"}, {L"NumItems", PF_IN, L"long"}, {L"ClientHandles", PF_IN, L"SAFEARRAY(long)*"}, {L"ItemValues", PF_IN, L"SAFEARRAY(VARIANT)*"}, {L"Qualities", PF_IN, L"SAFEARRAY(long)*"}, {L"TimeStamps", PF_IN, L"SAFEARRAY(DATE)*"}, {L"Errors", PF_IN, L"SAFEARRAY(long)*"}}},
    {L"DIOPCGroupEvent", 3, INVOKE_FUNC, L"AsyncWriteComplete", nullptr, false, {{L"TransactionID", PF_IN, L"long"}, {L"NumItems", PF_IN, L"long"}, {L"ClientHandles", PF_IN, L"SAFEARRAY(long)*"}, {L"Errors", PF_IN, L"SAFEARRAY(long)*"}}},
    {L"DIOPCGroupEvent", 4, INVOKE_FUNC, L"AsyncCancelComplete", nullptr, false, {{L"CancelID", PF_IN, L"long"}}},
    {L"DIOPCGroupsEvent", 1, INVOKE_FUNC, L"GlobalDataChange", nullptr, false, {{L"TransactionID", PF_IN, L"long"}, {L"GroupHandle", PF_IN, L"long"}, {L"NumItems", PF_IN, L"long"}, {L"ClientHandles", PF_IN, L"SAFEARRAY(long)*"}, {L"ItemValues", PF_IN, L"SAFEARRAY(VARIANT)*"}, {L"Qualities", PF_IN, L"SAFEARRAY(long)*"}, {L"TimeStamps", PF_IN, L"SAFEARRAY(DATE)*"}}},
};

// The interfaces of one class. Each pair holds the interface name and the exact implementation
// flags, where FSOURCE marks an interface that the class calls and does not implement.
struct ImplRow {
    const wchar_t* coclass;
    std::vector<std::pair<const wchar_t*, int>> impls;
};

// The inner lists are in library order, as the position is used as the index of the implemented
// interface. Classes with events list two sources: the dual one is the default, so tools that take
// the default source get that one, and the dispinterface follows without the default flag.
const ImplRow kImpls[] = {
    {L"VantorOPCGroups", {{L"IOPCGroups", IMPLTYPEFLAG_FDEFAULT},
                          {L"IOPCGroupsEvent", IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE},
                          {L"DIOPCGroupsEvent", IMPLTYPEFLAG_FSOURCE}}},
    {L"VantorOPCGroup", {{L"IOPCGroup", IMPLTYPEFLAG_FDEFAULT},
                         {L"IOPCGroupEvent", IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE},
                         {L"DIOPCGroupEvent", IMPLTYPEFLAG_FSOURCE}}},
    {L"VantorOPCActivator", {{L"IOPCActivator", IMPLTYPEFLAG_FDEFAULT}}},
    {L"VantorOPCServer", {{L"IOPCAutoServer", IMPLTYPEFLAG_FDEFAULT},
                          {L"IOPCServerEvent", IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE},
                          {L"DIOPCServerEvent", IMPLTYPEFLAG_FSOURCE}}},
};

// The identity of this library, which registration and references from other projects go by.
const GUID kLibId = {0x7EB5AA5B, 0xE89C, 0x4886, {0x9B, 0xAE, 0x58, 0x11, 0xAA, 0x8D, 0x2D, 0xE1}};
// The identifier of the standard OLE library, from which the interfaces must take their IDispatch
// base.
const GUID kStdOle = {0x00020430, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Scoped descriptors handed out by ITypeInfo/ITypeLib.
template <class T, void (STDMETHODCALLTYPE ITypeInfo::*Free)(T*)>
class TypeInfoDesc {
public:
    // Takes no reference on the type info. The object passed in has to stay alive until this
    // descriptor is destroyed, because the destructor calls Free on it; in a function the ComPtr
    // is therefore declared before the descriptor.
    explicit TypeInfoDesc(ITypeInfo* ti) : ti_(ti) {}
    // Returns the structure to the same ITypeInfo that allocated it. If the Get call failed, the
    // pointer is still null and nothing is released.
    ~TypeInfoDesc() { if (p_) (ti_->*Free)(p_); }
    // A copy would hold the same pointer, and the structure would be released twice.
    TypeInfoDesc(const TypeInfoDesc&) = delete;
    TypeInfoDesc& operator=(const TypeInfoDesc&) = delete;
    // For the out parameter of GetTypeAttr, GetFuncDesc or GetVarDesc. A structure already held is
    // not released first, so each object is to be filled only once.
    T** Put() { return &p_; }
    // Does not check for null, which is why the tests assert S_OK on the Get call before they use
    // the descriptor.
    T* operator->() const { return p_; }
    T* Get() const { return p_; }
private:
    ITypeInfo* ti_;
    T* p_ = nullptr;
};
using TypeAttr = TypeInfoDesc<TYPEATTR, &ITypeInfo::ReleaseTypeAttr>;
using FuncDesc = TypeInfoDesc<FUNCDESC, &ITypeInfo::ReleaseFuncDesc>;
using VarDesc = TypeInfoDesc<VARDESC, &ITypeInfo::ReleaseVarDesc>;

// The text has 38 characters including the braces, 39 with the terminator, so the buffer of 40 is
// large enough for every GUID.
std::wstring GuidString(const GUID& g) {
    wchar_t s[40] = {};
    StringFromGUID2(g, s, 40);
    return s;
}

// Maps a null pointer to a visible text, so a missing string and an empty string compare as
// different. RawTypeLib uses the same "(none)" for an absent help string, which lets table, API
// and raw records be compared directly.
std::wstring Str(const wchar_t* s) { return s ? s : L"(none)"; }
// Uses the stored length of the BSTR and not the first terminator, so an embedded null character
// would also show up in a comparison.
std::wstring Str(const Bstr& b) { return b ? std::wstring(b.Get(), b.Length()) : L"(none)"; }

// MEMBERID_NIL asks for the documentation of the type itself and not of a member. The result code
// is not checked: after a failure the string is still null and the name reads "(none)", which
// matches no row.
std::wstring TypeName(ITypeInfo* ti) {
    Bstr name;
    ti->GetDocumentation(MEMBERID_NIL, name.Put(), nullptr, nullptr, nullptr);
    return Str(name);
}

// The type in C notation; a user type from another library is prefixed with that library's name.
std::wstring TypeString(ITypeInfo* ti, const TYPEDESC& td) {
    // Pointers and arrays describe their element in a nested TYPEDESC, so the text is built from
    // the inside out. VT_PTR to VT_SAFEARRAY of VT_I4 gives "long", then "SAFEARRAY(long)", then
    // "SAFEARRAY(long)*".
    switch (td.vt) {
    case VT_PTR: return TypeString(ti, *td.lptdesc) + L"*";
    case VT_SAFEARRAY: return L"SAFEARRAY(" + TypeString(ti, *td.lptdesc) + L")";
    case VT_USERDEFINED: {
        ComPtr<ITypeInfo> ref;
        // An unresolved reference becomes part of the text, so the comparison with the table fails
        // and prints it, while the remaining parameters are still checked.
        if (FAILED(ti->GetRefTypeInfo(td.hreftype, ref.Put()))) return L"(bad hreftype)";
        ComPtr<ITypeLib> lib, ours;
        UINT index = 0;
        // Finds the library that defines the referenced type and the one that uses it; comparing
        // the two pointers tells whether the type is our own. The index is required by the call
        // but not used.
        ref->GetContainingTypeLib(lib.Put(), &index);
        ti->GetContainingTypeLib(ours.Put(), &index);
        std::wstring prefix;
        // Own types stay without a prefix, as the tables list them. If a type were accidentally
        // taken from an imported library, the prefix would make the text differ even when the type
        // name is the same.
        if (lib.Get() != ours.Get()) {
            Bstr libName;
            lib->GetDocumentation(-1, libName.Put(), nullptr, nullptr, nullptr);
            prefix = Str(libName) + L".";
        }
        return prefix + TypeName(ref.Get());
    }
    case VT_I2: return L"short";
    case VT_I4: return L"long";
    case VT_R4: return L"float";
    case VT_BSTR: return L"BSTR";
    case VT_DATE: return L"DATE";
    case VT_BOOL: return L"VARIANT_BOOL";
    case VT_VARIANT: return L"VARIANT";
    case VT_UNKNOWN: return L"IUnknown*";
    case VT_DISPATCH: return L"IDispatch*";
    case VT_HRESULT: return L"HRESULT";
    case VT_VOID: return L"void";
    // Types that the tables do not use are shown by number, for example "vt19" for VT_UI4, so an
    // unexpected type is readable in the failure message.
    default: return L"vt" + std::to_wstring(td.vt);
    }
}

// Places a file name beside the running test program. The + 1 keeps the separator in the directory
// part; if there were no separator at all, npos + 1 wraps to 0 and the bare file name is returned.
std::wstring ExePath(const wchar_t* fileName) {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path);
    return dir.substr(0, dir.find_last_of(L"\\/") + 1) + fileName;
}

// The build passes the library's path in Unix form; Wine maps it to a DOS path.
std::wstring TlbPath() {
    std::string unixPath = VANTOR_TLB_PATH;
    using ToDos = LPWSTR(CDECL*)(LPCSTR);
    // Looked up at run time because only Wine exports this function from kernel32. On Windows the
    // pointer is null, and the path is used as the build passed it.
    auto toDos = reinterpret_cast<ToDos>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name"));
    if (toDos && !unixPath.empty() && unixPath[0] == '/') {
        if (LPWSTR dos = toDos(unixPath.c_str())) {
            std::wstring result(dos);
            // The converted path is allocated on the process heap and belongs to the caller, so it
            // is copied into the string first and then freed with HeapFree.
            HeapFree(GetProcessHeap(), 0, dos);
            return result;
        }
    }
    // Widens byte by byte, which gives the right characters for an ASCII path. It also serves as
    // the fallback when the path is not in Unix form or the conversion returned null.
    return std::wstring(unixPath.begin(), unixPath.end());
}

// oleaut32 answers names and help strings by DISPID, so the put accessor of a property hides
// behind its get. This reads each function record's own help string and parameter names straight
// from the library image (the MSFT format: header, type-info offsets, segment directory, then per
// type the function records followed by their DISPID, name and offset arrays).
struct RawMember {
    std::wstring help;                  // L"(none)" when absent
    std::vector<std::wstring> params;   // L"" for an unnamed parameter
};

// Keeps its own copy of the image and no other state, so Members can be called for the types in
// any order. All positions are byte offsets into that copy. The class covers only what CheckMember
// needs, help strings and parameter names, and leaves everything else to oleaut32.
class RawTypeLib {
public:
    explicit RawTypeLib(std::string image) : d_(std::move(image)) {}

    // 0x5446534D is "MSFT" read as a little-endian number, the signature of the format. The image
    // must also be longer than the 0x54 bytes of the fixed header. An empty image, as the two read
    // functions return on failure, is therefore reported as not valid.
    bool Valid() const { return d_.size() > 0x54 && I32(0) == 0x5446534D; }

    // Returns one entry per function of the type, in record order. The index is that of the
    // library, the same that GetTypeInfo takes. The way leads from the offset table to the type's
    // record, from there to its member block, and through the offset array at the end of that
    // block to each function record.
    std::vector<RawMember> Members(UINT index) const {
        const int nTypes = I32(0x20);
        // The table with one offset per type follows the fixed header. When bit 0x100 is set in
        // the flags word at 0x14, one more four-byte field stands in between, and everything
        // behind it moves by 4.
        size_t pos = 0x54 + ((I32(0x14) & 0x100) ? 4 : 0);
        const int typeInfo = I32(pos + 4 * index);
        const size_t segments = pos + 4 * nTypes;   // 15 entries of {offset, length, 2 reserved}
        // Segment 0 holds the type records, and the table entry is relative to the start of that
        // segment, not to the start of the file.
        const size_t ti = Segment(segments, 0) + typeInfo;
        const int memOffset = I32(ti + 0x04);
        // One field holds both counts, functions in the low half and variables in the high half. A
        // value of 0x0000001A means 26 functions and no variables, which is the size of
        // IOPCAutoServer.
        const int nFuncs = I32(ti + 0x18) & 0xFFFF, nVars = I32(ti + 0x18) >> 16;
        std::vector<RawMember> result;
        // A type without a member block has nothing to list. The empty result then fails the size
        // check in CheckInterface if rows were expected.
        if (memOffset <= 0) return result;
        // The block begins with a four-byte length of its records; the records themselves come
        // directly after it.
        const size_t records = memOffset + 4;
        // Behind the records stand two arrays with four bytes per member each, the DISPIDs and the
        // name offsets, which together take 8 bytes per member. With 26 functions that skips 208
        // bytes and lands on the array of record offsets.
        const size_t offsets = records + I32(memOffset) + 8 * (nFuncs + nVars);
        // Functions come before variables in these arrays, so counting to nFuncs is enough to
        // leave the variables out.
        for (int f = 0; f < nFuncs; ++f) {
            const size_t rec = records + I32(offsets + 4 * f);
            // Only the low half of the first field is the record size; the upper half has to be
            // masked off before the size is used in the calculations below.
            const int size = I32(rec) & 0xFFFF;
            const int nArgs = I16(rec + 0x14);
            // A record consists of 24 fixed bytes, a varying number of optional four-byte fields,
            // and 12 bytes per parameter. The optional count is not taken from a field but follows
            // from the size: a record of 56 bytes with 2 parameters has (56 - 24 - 24) / 4 = 2 of
            // them.
            const int nOptional = (size - 24 - 12 * nArgs) / 4;
            RawMember m;
            // The help string is the second optional field, so it exists only if there are at
            // least two. With fewer, the bytes at this position already belong to the parameters
            // and must not be read as a string offset.
            m.help = nOptional > 1 ? String(segments, I32(rec + 24 + 4)) : L"(none)";
            // Parameters are addressed from the end of the record, which makes the number of
            // optional fields irrelevant. In a 56-byte record with 2 parameters the first one
            // starts at byte 32, and its name offset is the second field, at byte 36.
            for (int a = 0; a < nArgs; ++a)
                m.params.push_back(Name(segments, I32(rec + size - 12 * (nArgs - a) + 4)));
            result.push_back(std::move(m));
        }
        return result;
    }

private:
    // Reads a little-endian value at any alignment; memcpy avoids the misaligned access a cast
    // could cause. Past the end of the image it returns 0 and does not fail, so a damaged offset
    // leads to wrong contents that the comparisons then report.
    int I32(size_t at) const { int v = 0; if (at + 4 <= d_.size()) memcpy(&v, d_.data() + at, 4); return v; }
    // Sign-extends the value. That suits small counts, and String casts the result back to
    // unsigned short for its length.
    int I16(size_t at) const { short v = 0; if (at + 2 <= d_.size()) memcpy(&v, d_.data() + at, 2); return v; }
    // Each directory entry takes 16 bytes and begins with the offset of the segment within the
    // image.
    size_t Segment(size_t dir, int n) const { return I32(dir + 16 * n); }
    // Names are in segment 7. A negative offset marks a parameter without a name, as the value of
    // a property put is, and gives the empty string that CheckMember expects for it.
    std::wstring Name(size_t dir, int offset) const {
        if (offset < 0) return L"";
        const size_t at = Segment(dir, 7) + offset;
        // An entry has 12 bytes in front of its text, and the byte at position 8 is the length.
        // The cast to unsigned char keeps a length above 127 from turning negative.
        return Latin1(at + 12, static_cast<unsigned char>(d_[at + 8]));
    }
    // Help strings are in segment 8 as a two-byte length followed by the text. A negative offset
    // means that there is none and yields the same "(none)" as Str.
    std::wstring String(size_t dir, int offset) const {
        if (offset < 0) return L"(none)";
        const size_t at = Segment(dir, 8) + offset;
        return Latin1(at + 2, static_cast<unsigned short>(I16(at)));
    }
    std::wstring Latin1(size_t at, size_t len) const {
        // A length that would reach beyond the image returns a text that matches no table entry,
        // so the error appears as a failed comparison and not as a read outside the buffer.
        if (at + len > d_.size()) return L"(out of range)";
        return std::wstring(d_.begin() + at, d_.begin() + at + len);
    }
    std::string d_;
};

// Returns an empty string when the file cannot be opened or read; SetUp then stops at its Valid
// check. The buffer is sized for the whole file first and afterwards cut to the number of bytes
// that were really read.
std::string ReadFileBytes(const std::wstring& path) {
    std::string bytes;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return bytes;
    bytes.resize(GetFileSize(h, nullptr));
    DWORD read = 0;
    if (!ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr)) read = 0;
    bytes.resize(read);
    CloseHandle(h);
    return bytes;
}

// The library resource: type TYPELIB, number 1, US English.
std::string ReadTypeLibResource(const std::wstring& dll) {
    std::string bytes;
    // Maps the DLL only as data: its entry point does not run and its imports are not resolved,
    // which is all that reading a resource needs.
    HMODULE mod = LoadLibraryExW(dll.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!mod) return bytes;
    if (HRSRC res = FindResourceExW(mod, L"TYPELIB", MAKEINTRESOURCEW(1),
                                    MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US))) {
        // The pointer leads into the mapped module and needs no release of its own, but it becomes
        // invalid with FreeLibrary. The bytes are therefore copied into the string before the
        // module is freed.
        const char* data = static_cast<const char*>(LockResource(LoadResource(mod, res)));
        if (data) bytes.assign(data, SizeofResource(mod, res));
    }
    FreeLibrary(mod);
    return bytes;
}

// Where the library is read from. Both forms must satisfy the same tables, so the value is the
// test parameter and every test below exists once for each.
enum class Source { File, Resource };

// Holds the same library in two views: lib_ as oleaut32 presents it and raw_ as the bytes
// themselves. Most checks go through lib_; raw_ supplies what the API cannot show, the help
// strings and parameter names of put accessors.
class TypeLibTest : public testing::TestWithParam<Source> {
protected:
    void SetUp() override {
        std::wstring path = GetParam() == Source::File ? TlbPath() : ExePath(L"VantorOPCAutomation.dll");
        // Only the resource variant can be skipped, when the DLL is not there. A missing .tlb file
        // makes the load below fail instead. Skipping in SetUp also keeps the test body from
        // running with an empty lib_.
        if (GetParam() == Source::Resource && GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
            GTEST_SKIP() << "VantorOPCAutomation.dll is not built beside the test";
        // REGKIND_NONE loads without registering the library, so the test leaves the registry as
        // it is. For the DLL path, oleaut32 takes the library from the resources.
        ASSERT_EQ(S_OK, LoadTypeLibEx(path.c_str(), REGKIND_NONE, lib_.Put()));
        // Reads the bytes from the same place as the load above, so that the raw records and the
        // API describe the same build.
        raw_ = RawTypeLib(GetParam() == Source::File ? ReadFileBytes(path) : ReadTypeLibResource(path));
        ASSERT_TRUE(raw_.Valid());
    }

    // The position in kTypes doubles as the index in the library, which TypesInPublishedOrder
    // verifies separately. An unknown name gives the largest UINT, which is no index of any type.
    UINT Index(const wchar_t* name) const {
        for (UINT i = 0; i < std::size(kTypes); ++i)
            if (std::wstring(kTypes[i].name) == name) return i;
        return ~0u;
    }

    // Finds the type by its place in kTypes and does not ask the library for the name, so a type
    // at the wrong position leads to visible mismatches in the other tests too. A name without a
    // row records a failure and returns an empty pointer.
    ComPtr<ITypeInfo> Type(const wchar_t* name) {
        for (UINT i = 0; i < std::size(kTypes); ++i)
            if (std::wstring(kTypes[i].name) == name) {
                ComPtr<ITypeInfo> ti;
                lib_->GetTypeInfo(i, ti.Put());
                return ti;
            }
        ADD_FAILURE() << "no type row for " << std::string(name, name + wcslen(name));
        return nullptr;
    }

    ComPtr<ITypeLib> lib_;
    // RawTypeLib has no default constructor, so the member starts with an empty image and is
    // replaced in SetUp.
    RawTypeLib raw_{std::string()};
};

// Drops the upper byte or bytes of each character. That is enough for the ASCII names in the
// tables, and the result is used only in messages.
std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

TEST_P(TypeLibTest, LibraryAttributes) {
    TLIBATTR* attr = nullptr;
    // The structure belongs to the library and has to go back through ReleaseTLibAttr.
    // TypeInfoDesc cannot do that, because it works with the release methods of ITypeInfo.
    ASSERT_EQ(S_OK, lib_->GetLibAttr(&attr));
    EXPECT_EQ(kLibId, attr->guid);
    EXPECT_EQ(0u, attr->lcid);
    // The platform follows the architecture the library was built for.
    EXPECT_EQ(sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32, attr->syskind);
    // The library version is 1.0 and independent of the number in the help string below, which is
    // only a descriptive text.
    EXPECT_EQ(1, attr->wMajorVerNum);
    EXPECT_EQ(0, attr->wMinorVerNum);
    // Not restricted, hidden or a control; the loader adds only "has a disk image".
    EXPECT_EQ(0, attr->wLibFlags & ~LIBFLAG_FHASDISKIMAGE);
    lib_->ReleaseTLibAttr(attr);

    Bstr name, help, helpFile;
    // Starts at 1 so that the later check for 0 proves that the call wrote the value.
    DWORD context = 1;
    // Index -1 asks for the documentation of the library itself; 0 would already be the first
    // type.
    ASSERT_EQ(S_OK, lib_->GetDocumentation(-1, name.Put(), help.Put(), &context, helpFile.Put()));
    EXPECT_EQ(L"VantorOPCAutomation", Str(name));
    EXPECT_EQ(L"Vantor Tessaline 2.02", Str(help));
    EXPECT_EQ(0u, context);
    EXPECT_FALSE(helpFile);
    // Together with the loop over kTypes in the next test this excludes additional types at the
    // end, which that loop would never reach.
    EXPECT_EQ(std::size(kTypes), lib_->GetTypeInfoCount());

    // IDispatch, the base of every interface, comes from stdole2.
    ComPtr<ITypeInfo> server = Type(L"IOPCAutoServer"), base;
    HREFTYPE href = 0;
    // Implemented type 0 of an interface is its base. The handle is only meaningful to the type
    // info that issued it, so the same object has to resolve it.
    ASSERT_EQ(S_OK, server->GetRefTypeOfImplType(0, &href));
    ASSERT_EQ(S_OK, server->GetRefTypeInfo(href, base.Put()));
    ComPtr<ITypeLib> stdole;
    UINT index = 0;
    ASSERT_EQ(S_OK, base->GetContainingTypeLib(stdole.Put(), &index));
    ASSERT_EQ(S_OK, stdole->GetLibAttr(&attr));
    EXPECT_EQ(kStdOle, attr->guid);
    stdole->ReleaseTLibAttr(attr);
    EXPECT_EQ(L"IDispatch", TypeName(base.Get()));
}

TEST_P(TypeLibTest, TypesInPublishedOrder) {
    for (UINT i = 0; i < std::size(kTypes); ++i) {
        const TypeRow& row = kTypes[i];
        SCOPED_TRACE(Narrow(row.name));
        ComPtr<ITypeInfo> ti;
        ASSERT_EQ(S_OK, lib_->GetTypeInfo(i, ti.Put()));
        // Starts with a value that no type has, so a failed GetTypeInfoType cannot look like a
        // match.
        TYPEKIND kind = TKIND_MAX;
        lib_->GetTypeInfoType(i, &kind);
        EXPECT_EQ(row.kind, kind);

        Bstr name, help;
        DWORD context = 1;
        ASSERT_EQ(S_OK, ti->GetDocumentation(MEMBERID_NIL, name.Put(), help.Put(), &context, nullptr));
        EXPECT_EQ(row.name, Str(name));
        // Both sides pass through Str, so a null help pointer in the table and a missing help
        // string in the library become the same "(none)".
        EXPECT_EQ(Str(row.help), Str(help));
        EXPECT_EQ(0u, context);

        TypeAttr attr(ti.Get());
        ASSERT_EQ(S_OK, ti->GetTypeAttr(attr.Put()));
        EXPECT_EQ(row.kind, attr->typekind);
        EXPECT_EQ(row.flags, attr->wTypeFlags) << std::hex << attr->wTypeFlags;
        // The enumerations have no identifier of their own and must report GUID_NULL. Comparing
        // texts and not structures makes a failure readable.
        EXPECT_EQ(row.guid ? std::wstring(row.guid) : GuidString(GUID_NULL), GuidString(attr->guid));
        EXPECT_EQ(0, attr->wMajorVerNum);
        EXPECT_EQ(0, attr->wMinorVerNum);
        // The instance size is checked for enumerations, whose values take four bytes whether the
        // library is built for 32 or 64 bits.
        if (row.kind == TKIND_ENUM) {
            EXPECT_EQ(4u, attr->cbSizeInstance);
        }
    }
    // The texts in kTypes were compared above; this loop ties the constants compiled from the
    // generated header to the same types. Enumerations are absent from the list because they have
    // no identifier.
    for (const auto& [name, guid] : kHeaderGuids) {
        TypeAttr attr(Type(name).Get());
        ASSERT_EQ(S_OK, Type(name)->GetTypeAttr(attr.Put()));
        EXPECT_EQ(*guid, attr->guid) << Narrow(name);
    }
}

TEST_P(TypeLibTest, EnumerationConstants) {
    // Groups the flat table by type. The map sorts the types by name, but the vectors keep the
    // rows of each type in table order, and only that order is needed for the index below.
    std::map<std::wstring, std::vector<const EnumRow*>> byType;
    for (const EnumRow& row : kConstants) byType[row.type].push_back(&row);
    // Catches a type whose rows are missing altogether. Such a type would not appear in the map,
    // and the loop would pass over it without any check.
    ASSERT_EQ(8u, byType.size());
    for (const auto& [type, rows] : byType) {
        ComPtr<ITypeInfo> ti = Type(type.c_str());
        TypeAttr attr(ti.Get());
        ASSERT_EQ(S_OK, ti->GetTypeAttr(attr.Put()));
        // Asserted before the loop, since the row index is used as the variable index and a
        // different count would make every later comparison misleading.
        ASSERT_EQ(rows.size(), attr->cVars) << Narrow(type);
        for (UINT i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(Narrow(rows[i]->name));
            VarDesc var(ti.Get());
            ASSERT_EQ(S_OK, ti->GetVarDesc(i, var.Put()));
            EXPECT_EQ(VAR_CONST, var->varkind);
            // The declared type of the constant is VT_INT, as for a C enumeration, while the value
            // stored with it is a VT_I4. The two are separate fields, so both are checked.
            EXPECT_EQ(VT_INT, var->elemdescVar.tdesc.vt);
            EXPECT_EQ(0, var->wVarFlags);
            ASSERT_EQ(VT_I4, V_VT(var->lpvarValue));
            // Read only after the assertion that the variant really holds a VT_I4, as V_I4 itself
            // does not check the type.
            EXPECT_EQ(rows[i]->value, V_I4(var->lpvarValue));
            Bstr name, help;
            ti->GetDocumentation(var->memid, name.Put(), help.Put(), nullptr, nullptr);
            EXPECT_EQ(rows[i]->name, Str(name));
            EXPECT_FALSE(help);
        }
    }
}

// One member: its vtable or dispatch slot, DISPID, invoke kind, flags, parameters with names,
// flags and types, its help string, and the name lookup that late-bound callers use. A failed
// assertion stops only this member.
void CheckMember(ITypeInfo* dispatch, ITypeInfo* ti, bool dual,
                 const std::vector<const MemberRow*>& rows, UINT i, const RawMember& raw) {
    // The index i serves for the row, the function in the type info, the vtable slot and the raw
    // record alike. All of the function's attributes are read from ti, while dispatch is needed
    // only for the name lookup at the end.
    const MemberRow& row = *rows[i];
    SCOPED_TRACE(Narrow(std::wstring(row.name) + (row.kind == INVOKE_PROPERTYPUT ? L" (put)" : L"")));
    FuncDesc func(ti);
    ASSERT_EQ(S_OK, ti->GetFuncDesc(i, func.Put()));
    EXPECT_EQ(row.id, func->memid) << std::hex << func->memid;
    EXPECT_EQ(row.kind, func->invkind);
    EXPECT_EQ(row.restricted ? FUNCFLAG_FRESTRICTED : 0, func->wFuncFlags);
    EXPECT_EQ(CC_STDCALL, func->callconv);
    // The library stores the number of optional parameters apart from their flags, so it is
    // derived from the row. SyncRead, for example, has two, Qualities and TimeStamps.
    EXPECT_EQ(std::count_if(row.params.begin(), row.params.end(),
                            [](const ParamRow& p) { return p.flags & PF_OPT; }),
              func->cParamsOpt);
    // Methods on the interface half return HRESULT and deliver their result through a retval
    // parameter. A dispinterface has no vtable methods of its own, so its entries are of the
    // dispatch kind, return void and have no slot to check.
    if (dual) {
        EXPECT_EQ(FUNC_PUREVIRTUAL, func->funckind);
        EXPECT_EQ(L"HRESULT", TypeString(ti, func->elemdescFunc.tdesc));
        // IUnknown and IDispatch take the first seven slots.
        EXPECT_EQ(static_cast<SHORT>((7 + i) * sizeof(void*)), func->oVft);
    } else {
        EXPECT_EQ(FUNC_DISPATCH, func->funckind);
        EXPECT_EQ(L"void", TypeString(ti, func->elemdescFunc.tdesc));
    }
    // Stops here if the counts differ, because the loop uses the library's count to index the
    // table row.
    ASSERT_EQ(row.params.size(), static_cast<size_t>(func->cParams));
    for (SHORT p = 0; p < func->cParams; ++p) {
        const ELEMDESC& elem = func->lprgelemdescParam[p];
        EXPECT_EQ(row.params[p].flags, elem.paramdesc.wParamFlags) << "parameter " << p;
        EXPECT_EQ(row.params[p].type, TypeString(ti, elem.tdesc)) << "parameter " << p;
    }

    // The record's own help string and parameter names (unnamed: the value of a put).
    EXPECT_EQ(Str(row.help), raw.help);
    std::vector<std::wstring> wantParams;
    for (const ParamRow& param : row.params) wantParams.push_back(param.name ? param.name : L"");
    EXPECT_EQ(wantParams, raw.params);

    // What clients see through the DISPID: the first member that carries it.
    if (i == 0 || rows[i - 1]->id != row.id) {
        // Room for the member name and its parameters. The longest row, SyncRead, needs 1 + 7 = 8
        // entries.
        BSTR names[16] = {};
        UINT count = 0;
        EXPECT_EQ(S_OK, ti->GetNames(row.id, names, 16, &count));
        std::vector<std::wstring> got;
        // GetNames hands over ownership of each string; Attach takes it, so each one is freed
        // after its copy was made. Only the first count entries are filled.
        for (UINT n = 0; n < count; ++n) got.push_back(Str(Bstr::Attach(names[n])));
        // GetNames puts the member name first and the parameter names after it, so the expected
        // list is built the same way.
        std::vector<std::wstring> want{row.name};
        for (const ParamRow& param : row.params)
            if (param.name) want.push_back(param.name);
        EXPECT_EQ(want, got);

        Bstr help;
        DWORD context = 1;
        EXPECT_EQ(S_OK, ti->GetDocumentation(row.id, nullptr, help.Put(), &context, nullptr));
        EXPECT_EQ(Str(row.help), Str(help));
        EXPECT_EQ(0u, context);
    }

    // The dispatch half resolves the name to the DISPID that Invoke will receive.
    LPOLESTR name = const_cast<LPOLESTR>(row.name);
    // The 0 here is also the DISPID of default members, so for those rows it is the S_OK check
    // that proves the lookup worked.
    MEMBERID id = 0;
    EXPECT_EQ(S_OK, dispatch->GetIDsOfNames(&name, 1, &id));
    EXPECT_EQ(row.id, id) << std::hex << id;
}

// One interface or dispinterface; a dual interface's members in vtable order live on its
// interface half.
void CheckInterface(const std::wstring& type, ITypeInfo* dispatch,
                    const std::vector<const MemberRow*>& rows, const std::vector<RawMember>& raw) {
    SCOPED_TRACE(Narrow(type));
    TypeAttr dispAttr(dispatch);
    ASSERT_EQ(S_OK, dispatch->GetTypeAttr(dispAttr.Put()));
    // Decides which of the two shapes is expected: a dual interface has an interface half with
    // vtable methods, a plain dispinterface has only what dispatch itself describes.
    const bool dual = dispAttr->wTypeFlags & TYPEFLAG_FDUAL;
    ComPtr<ITypeInfo> ti(dispatch);
    if (dual) {
        HREFTYPE href = 0;
        // Index -1 is the documented way from the dispatch half of a dual interface to its
        // interface half. The members are read there because the dispatch half presents them in
        // the form Invoke uses, with the return value folded in and the methods of IDispatch
        // listed as well.
        ASSERT_EQ(S_OK, dispatch->GetRefTypeOfImplType(-1, &href));
        ASSERT_EQ(S_OK, dispatch->GetRefTypeInfo(href, ti.Put()));
    }
    TypeAttr attr(ti.Get());
    ASSERT_EQ(S_OK, ti->GetTypeAttr(attr.Put()));
    EXPECT_EQ(dual ? TKIND_INTERFACE : TKIND_DISPATCH, attr->typekind);
    EXPECT_EQ(dual ? kDualInterface : kDispinterface, attr->wTypeFlags);
    EXPECT_EQ(0, attr->cVars);
    // Counts only the interface's own functions, not those inherited from IDispatch, so it can be
    // compared directly with the number of rows.
    ASSERT_EQ(rows.size(), attr->cFuncs);
    // Checked separately because raw comes from the parser and not from oleaut32, and the loop
    // below indexes it with the row number.
    ASSERT_EQ(rows.size(), raw.size());
    // CheckMember is a function of its own, so a fatal assertion in it returns only from that call
    // and the next members are still checked.
    for (UINT i = 0; i < rows.size(); ++i) CheckMember(dispatch, ti.Get(), dual, rows, i, raw[i]);
}

TEST_P(TypeLibTest, Members) {
    std::map<std::wstring, std::vector<const MemberRow*>> byType;
    for (const MemberRow& row : kMembers) byType[row.type].push_back(&row);
    // The number of rows of kind TKIND_DISPATCH in kTypes. An interface without any row in
    // kMembers would otherwise go unnoticed, as it would not be in the map.
    ASSERT_EQ(13u, byType.size());
    // Each interface is checked against both sources, the type info from oleaut32 and the records
    // parsed from the image. The pointer returned by Type is a temporary that lives until the end
    // of the full expression, so it stays valid during the whole call.
    for (const auto& [type, rows] : byType)
        CheckInterface(type, Type(type.c_str()).Get(), rows, raw_.Members(Index(type.c_str())));
}

TEST_P(TypeLibTest, ClassesImplementTheirInterfaces) {
    for (const ImplRow& row : kImpls) {
        SCOPED_TRACE(Narrow(row.coclass));
        ComPtr<ITypeInfo> ti = Type(row.coclass);
        TypeAttr attr(ti.Get());
        ASSERT_EQ(S_OK, ti->GetTypeAttr(attr.Put()));
        // Has to hold before the loop, which uses the position in the row as the index of the
        // implemented interface. An additional interface on the class would fail here.
        ASSERT_EQ(row.impls.size(), attr->cImplTypes);
        for (UINT i = 0; i < row.impls.size(); ++i) {
            HREFTYPE href = 0;
            ComPtr<ITypeInfo> impl;
            ASSERT_EQ(S_OK, ti->GetRefTypeOfImplType(i, &href));
            ASSERT_EQ(S_OK, ti->GetRefTypeInfo(href, impl.Put()));
            // The name is enough to identify the interface, because its identifier and flags are
            // verified in TypesInPublishedOrder.
            EXPECT_EQ(row.impls[i].first, TypeName(impl.Get()));
            // 0 would be a possible answer, so -1 is used as a start value that no combination of
            // these flags produces.
            INT flags = -1;
            ASSERT_EQ(S_OK, ti->GetImplTypeFlags(i, &flags));
            // Compared as a whole, so both a missing default mark and a source flag on an incoming
            // interface are reported.
            EXPECT_EQ(row.impls[i].second, flags) << Narrow(row.impls[i].first);
        }
    }
}

// The empty first argument leaves out the prefix, so a test is called for example
// TypeLibTest.Members/TlbFile.
INSTANTIATE_TEST_SUITE_P(, TypeLibTest, testing::Values(Source::File, Source::Resource),
                         [](const testing::TestParamInfo<Source>& info) {
                             // The returned text becomes part of the test name. It must be
                             // different for each parameter and may contain only letters, digits
                             // and underscores.
                             return info.param == Source::File ? "TlbFile" : "DllResource";
                         });

}  // namespace
