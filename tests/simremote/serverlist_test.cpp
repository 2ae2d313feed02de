// OPCSimServerList.dll: registration, and IOPCServerList answered from the registry, in-process
// and as a local server (through the DLL surrogate), the way OPC clients create it.
#include <vector>
#include "simremote_common.h"
#include "opcda.h"

namespace {

// Two classes of our own, written into the prefix's registry for the duration of a test.
const CLSID kFakeA = {0x5E0A3D61, 0x77B2, 0x4C1E, {0x9A, 0x10, 0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB}};
const CLSID kFakeB = {0x5E0A3D62, 0x77B2, 0x4C1E, {0x9A, 0x10, 0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB}};
const GUID kOtherCat = {0x5E0A3D6F, 0x77B2, 0x4C1E, {0x9A, 0x10, 0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB}};

void SetValue(const std::wstring& path, const wchar_t* name, const std::wstring& value) {
    RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                                             key.Put(), nullptr));
    if (name || !value.empty()) {
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key.Get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                                static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))));
    }
}

class ServerList : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0u, RunProcess(L"regsvr32.exe /s OPCSimServerList.dll"));
        // A: a DA 2.0 server; B: DA 1.0 and another category, requiring a category.
        std::wstring a = L"CLSID\\" + GuidText(kFakeA), b = L"CLSID\\" + GuidText(kFakeB);
        SetValue(a, nullptr, L"Fake Server A");
        SetValue(a + L"\\ProgID", nullptr, L"SimRemoteTest.FakeA.1");
        SetValue(a + L"\\Implemented Categories\\" + GuidText(kCatDA20), nullptr, L"");
        SetValue(L"SimRemoteTest.FakeA.1\\CLSID", nullptr, GuidText(kFakeA));
        SetValue(b, nullptr, L"Fake Server B");
        SetValue(b + L"\\VersionIndependentProgID", nullptr, L"SimRemoteTest.FakeB");
        SetValue(b + L"\\Implemented Categories\\" + GuidText(kCatDA10), nullptr, L"");
        SetValue(b + L"\\Implemented Categories\\" + GuidText(kOtherCat), nullptr, L"");
        SetValue(b + L"\\Required Categories\\" + GuidText(kOtherCat), nullptr, L"");
        SetValue(L"SimRemoteTest.Broken\\CLSID", nullptr, L"not a guid");
    }
    void TearDown() override {
        for (const std::wstring& path : {L"CLSID\\" + GuidText(kFakeA), L"CLSID\\" + GuidText(kFakeB),
                                         std::wstring(L"SimRemoteTest.FakeA.1"), std::wstring(L"SimRemoteTest.Broken")})
            RegDeleteTreeW(HKEY_CLASSES_ROOT, path.c_str());
        // Other tests of this prefix rely on the server list being registered.
        RunProcess(L"regsvr32.exe /s OPCSimServerList.dll");
    }

    static ComPtr<IOPCServerList> Create(DWORD context) {
        ComPtr<IOPCServerList> list;
        HRESULT hr = E_FAIL;
        // A fresh prefix may refuse the first local activation until RpcSs runs.
        for (int attempt = 0; attempt < 5; ++attempt) {
            hr = CoCreateInstance(kServerListClsid, nullptr, context, IID_IOPCServerList, list.PutVoid());
            if (hr != E_NOINTERFACE && hr != CO_E_SERVER_EXEC_FAILURE) break;
            Sleep(1000);
        }
        EXPECT_HRESULT_SUCCEEDED(hr) << std::hex << hr;
        return list;
    }

    static std::vector<GUID> Enumerate(IOPCServerList* list, ULONG cImpl, CATID* impl, ULONG cReq, CATID* req) {
        std::vector<GUID> found;
        ComPtr<IEnumGUID> e;
        HRESULT hr = list->EnumClassesOfCategories(cImpl, impl, cReq, req, e.Put());
        EXPECT_HRESULT_SUCCEEDED(hr);
        if (FAILED(hr)) return found;
        GUID batch[7];
        ULONG fetched = 0;
        while (SUCCEEDED(e->Next(7, batch, &fetched)) && fetched > 0) found.insert(found.end(), batch, batch + fetched);
        return found;
    }
    static bool Has(const std::vector<GUID>& list, REFGUID g) {
        for (const GUID& x : list)
            if (IsEqualGUID(x, g)) return true;
        return false;
    }

    void CheckAnswers(IOPCServerList* list, bool remote) {
        CLSID clsid = kOtherCat;
        EXPECT_EQ(S_OK, list->CLSIDFromProgID(L"SimRemoteTest.FakeA.1", &clsid));
        EXPECT_TRUE(IsEqualCLSID(kFakeA, clsid));
        for (const wchar_t* bad : {L"SimRemoteTest.Missing", L"SimRemoteTest.Broken"}) {
            clsid = kOtherCat;
            EXPECT_EQ(REGDB_E_CLASSNOTREG, list->CLSIDFromProgID(bad, &clsid)) << bad;
            EXPECT_TRUE(IsEqualCLSID(GUID_NULL, clsid)) << bad;
        }

        TaskMem<wchar_t> progId, userType;
        ASSERT_EQ(S_OK, list->GetClassDetails(kFakeA, progId.Put(), userType.Put()));
        EXPECT_STREQ(L"SimRemoteTest.FakeA.1", progId.Get());
        EXPECT_STREQ(L"Fake Server A", userType.Get());
        ASSERT_EQ(S_OK, list->GetClassDetails(kFakeB, progId.Put(), userType.Put()));
        EXPECT_STREQ(L"SimRemoteTest.FakeB", progId.Get());
        EXPECT_STREQ(L"Fake Server B", userType.Get());
        EXPECT_EQ(REGDB_E_CLASSNOTREG, list->GetClassDetails(kOtherCat, progId.Put(), userType.Put()));

        // Through the proxy, every [in] array must be a real pointer and every count a real
        // size, so the remote calls pass a spare pointer with a count of 0.
        CATID da20 = kCatDA20, da10 = kCatDA10, both[] = {kCatDA10, kCatDA20}, other = kOtherCat;
        auto v2 = Enumerate(list, 1, &da20, 0, &other);
        EXPECT_TRUE(Has(v2, kFakeA));
        EXPECT_FALSE(Has(v2, kFakeB));
        // B requires a category: listed only when the caller accepts it.
        EXPECT_FALSE(Has(Enumerate(list, 1, &da10, 0, &other), kFakeB));
        EXPECT_TRUE(Has(Enumerate(list, 1, &da10, 1, &other), kFakeB));
        auto all = Enumerate(list, 2, both, 1, &other);
        EXPECT_TRUE(Has(all, kFakeA));
        EXPECT_TRUE(Has(all, kFakeB));
        if (!remote) {
            // Counts of -1 (any category, any requirement) and bad arguments only in-process:
            // they cannot be marshalled.
            auto any = Enumerate(list, static_cast<ULONG>(-1), nullptr, static_cast<ULONG>(-1), nullptr);
            EXPECT_TRUE(Has(any, kFakeA));
            EXPECT_TRUE(Has(any, kFakeB));
            ComPtr<IEnumGUID> e;
            EXPECT_EQ(E_INVALIDARG, list->EnumClassesOfCategories(0, nullptr, 0, nullptr, e.Put()));
            EXPECT_EQ(E_INVALIDARG, list->EnumClassesOfCategories(1, nullptr, 0, nullptr, e.Put()));
            EXPECT_EQ(E_INVALIDARG, list->CLSIDFromProgID(L"SimRemoteTest.FakeA.1", nullptr));
            EXPECT_EQ(E_INVALIDARG, list->GetClassDetails(kFakeA, nullptr, userType.Put()));
        }
    }
};

TEST_F(ServerList, AnswersInProcess) {
    ComPtr<IOPCServerList> list = Create(CLSCTX_INPROC_SERVER);
    ASSERT_TRUE(list);
    CheckAnswers(list.Get(), false);
}

// OPC clients create the list as a local server; it then answers from the surrogate process.
TEST_F(ServerList, AnswersAsLocalServer) {
    {
        ComPtr<IOPCServerList> list = Create(CLSCTX_LOCAL_SERVER);
        ASSERT_TRUE(list);
        EXPECT_EQ(1, CountProcesses(L"OPCSimListHost.exe"));
        CheckAnswers(list.Get(), true);
    }
    // The surrogate ends once the list is released.
    EXPECT_TRUE(WaitForNoProcess(L"OPCSimListHost.exe", 15000));
}

TEST_F(ServerList, UnregisterRemovesTheClassAndRegisterRestoresIt) {
    ASSERT_EQ(0u, RunProcess(L"regsvr32.exe /s /u OPCSimServerList.dll"));
    ComPtr<IOPCServerList> list;
    EXPECT_EQ(REGDB_E_CLASSNOTREG,
              CoCreateInstance(kServerListClsid, nullptr, CLSCTX_ALL, IID_IOPCServerList, list.PutVoid()));
    EXPECT_TRUE(ReadClassesRoot(L"AppID\\" + GuidText(kServerListClsid)).empty());

    ASSERT_EQ(0u, RunProcess(L"regsvr32.exe /s OPCSimServerList.dll"));
    EXPECT_HRESULT_SUCCEEDED(
        CoCreateInstance(kServerListClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCServerList, list.PutVoid()));
    EXPECT_EQ(L"Both", ReadClassesRoot(L"CLSID\\" + GuidText(kServerListClsid) + L"\\InprocServer32", L"ThreadingModel"));
}

}  // namespace
