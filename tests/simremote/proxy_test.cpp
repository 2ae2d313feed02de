// opcproxy.dll: registration of the proxy/stubs and the message table of the OPC codes.
#include "simremote_common.h"
#include "opcda.h"
#include "simcontrol.h"

namespace {

::testing::Environment* const g_com = ::testing::AddGlobalTestEnvironment(new ComEnvironment);

// Registers the library through regsvr32, then checks both directions of the registration: the
// factory class must name the library, and each listed interface must lead back to that factory
// class. Marshalling needs both links.
TEST(ProxyDll, RegistersEveryInterfaceUnderItsFactory) {
    // RunProcess gives -1 when the command can't start and -2 on a timeout, so 0 means that
    // regsvr32 ran and succeeded. Without that the registry reads below would prove nothing.
    ASSERT_EQ(0u, RunProcess(L"regsvr32.exe /s opcproxy.dll"));
    std::wstring factory = L"CLSID\\" + GuidText(kProxyClsid) + L"\\InprocServer32";
    EXPECT_TRUE(EndsWithNoCase(ReadClassesRoot(factory), L"\\opcproxy.dll")) << ReadClassesRoot(factory);

    const IID* iids[] = {&IID_IOPCServer, &IID_IOPCBrowseServerAddressSpace, &IID_IOPCGroupStateMgt,
                         &IID_IOPCServerList, &IID_IOPCSyncIO, &IID_IOPCAsyncIO, &IID_IOPCItemMgt,
                         &IID_IEnumOPCItemAttributes, &IID_IOPCDataCallback, &IID_IOPCAsyncIO2,
                         &IID_IOPCItemProperties, &IID_IOPCShutdown, &IID_IOPCCommon, &IID_IOPCSimControl};
    for (const IID* iid : iids) {
        // Cleared for each interface, so a failed lookup can't pass with the class left by the
        // previous one.
        CLSID ps = GUID_NULL;
        EXPECT_HRESULT_SUCCEEDED(CoGetPSClsid(*iid, &ps)) << GuidText(*iid);
        EXPECT_TRUE(IsEqualCLSID(ps, kProxyClsid)) << GuidText(*iid) << " -> " << GuidText(ps);
    }
}

struct MessageCase {
    HRESULT code;
    const wchar_t* text;
};

// The component looks the texts up through the module handle of the loaded library.
TEST(ProxyDll, MessageTableAnswersEveryOpcCode) {
    // The lookups below use GetModuleHandleW, which adds no reference of its own. This load keeps
    // the module mapped until the FreeLibrary at the end.
    HMODULE library = LoadLibraryW(L"opcproxy.dll");
    ASSERT_NE(nullptr, library);
    const MessageCase cases[] = {
        {OPC_E_INVALIDHANDLE, L"The handle is not valid."},
        {OPC_E_BADTYPE, L"The value cannot be converted between the requested data type and the item's canonical data type."},
        {OPC_E_PUBLIC, L"This operation is not allowed on a public group."},
        {OPC_E_BADRIGHTS, L"The access rights of the item do not permit this operation."},
        {OPC_E_UNKNOWNITEMID, L"The item ID is not defined in the address space of the server."},
        {OPC_E_INVALIDITEMID, L"The item ID does not follow the syntax of the server."},
        {OPC_E_INVALIDFILTER, L"The filter string is not valid."},
        {OPC_E_UNKNOWNPATH, L"The access path is not known to the server."},
        {OPC_E_RANGE, L"The value is out of range."},
        {OPC_E_DUPLICATENAME, L"A group of this name already exists on the server."},
        {OPC_S_UNSUPPORTEDRATE, L"The requested update rate is not supported; the server chose the nearest rate it supports."},
        {OPC_S_CLAMP, L"The value was accepted but limited to the range the item allows."},
        {OPC_S_INUSE, L"The operation could not be completed because the object is still in use."},
        {OPC_E_INVALIDCONFIG, L"The configuration of the server is not valid."},
        {OPC_E_NOTFOUND, L"The requested object was not found."},
        {OPC_E_INVALID_PID, L"The property ID is not valid for this item."},
    };
    // No insert arguments are passed, so inserts must stay unprocessed. The width mask drops the
    // soft line breaks of the message table, so a long text comes back as one line.
    const DWORD flags = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;
    for (const MessageCase& c : cases) {
        wchar_t buffer[1024] = {};
        // The HRESULT itself is the message ID. With an explicit language such as 0x0409,
        // FormatMessageW doesn't fall back to another one.
        DWORD n = FormatMessageW(flags, GetModuleHandleW(L"opcproxy.dll"), static_cast<DWORD>(c.code), 0x0409,
                                 buffer, 1024, nullptr);
        ASSERT_GT(n, 0u) << std::hex << c.code;
        // The formatted message can end in a blank or a line break, which is trimmed before the
        // exact comparison.
        std::wstring text(buffer, n);
        while (!text.empty() && (text.back() == L' ' || text.back() == L'\r' || text.back() == L'\n')) text.pop_back();
        EXPECT_EQ(std::wstring(c.text), text) << std::hex << c.code;
    }
    // Codes without a text, and languages without texts, are not found.
    wchar_t buffer[64];
    // The first call varies the code under the language used above, the second the language, so
    // each kind of miss is seen by itself.
    EXPECT_EQ(0u, FormatMessageW(flags, library, 0xC0040002, 0x0409, buffer, 64, nullptr));
    EXPECT_EQ(0u, FormatMessageW(flags, library, 0xC0040001, 0x0407, buffer, 64, nullptr));
    FreeLibrary(library);
}

}  // namespace
