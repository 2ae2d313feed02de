// The DLL as COM loads it: class objects, unload rule, identity of every class, IDispatch from
// the type library, the entry point's COM initialisation, and self-registration.
#include <thread>
#include <vector>
#include "common/component.h"
#include "VantorOPCAutomation.h"
#include "opcda.h"

namespace {

// The class object tests loop over this list, so a class added here goes through the caching,
// aggregation and refusal checks as well.
const CLSID* const kCreatable[] = {&CLSID_VantorOPCServer, &CLSID_VantorOPCActivator,
                                   &CLSID_VantorOPCGroups, &CLSID_VantorOPCGroup};

// `com` is declared before `dll`, so it is constructed first and destroyed last: COM stays
// initialised on this thread for as long as the DLL is loaded.
class ModuleTest : public ::testing::Test {
protected:
    ComApartment com;
    ComponentDll dll;
    void SetUp() override { ASSERT_NE(dll.module, nullptr); }
};

TEST_F(ModuleTest, ClassObjectsAreCachedAndUnknownClassesRefused) {
    EXPECT_EQ(dll.CanUnloadNow(), S_OK);
    for (const CLSID* clsid : kCreatable) {
        ComPtr<IUnknown> first, second;
        ASSERT_EQ(dll.GetClassObject(*clsid, IID_IUnknown, first.PutVoid()), S_OK);
        ASSERT_EQ(dll.GetClassObject(*clsid, IID_IClassFactory, second.PutVoid()), S_OK);
        // COM guarantees a stable address only for IUnknown. The second pointer was requested as
        // IClassFactory, so it is queried for its identity before the two are compared.
        ComPtr<IUnknown> secondIdentity;
        second.As(IID_IUnknown, secondIdentity.PutVoid());
        EXPECT_EQ(first.Get(), secondIdentity.Get());
        // A class object held by a client keeps the module loaded.
        EXPECT_EQ(dll.CanUnloadNow(), S_FALSE);
        ComPtr<IDispatch> refused;
        EXPECT_EQ(first.As(refused), E_NOINTERFACE);
    }
    // All client pointers are gone at the end of each round, so the module may unload again even
    // though its class objects are cached.
    EXPECT_EQ(dll.CanUnloadNow(), S_OK);

    // The pointer starts as a non-null junk value, so the null check after the refusal shows that
    // the callee cleared it. The tests below use the same device.
    void* junk = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(dll.GetClassObject(IID_IOPCGroups, IID_IClassFactory, &junk), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(junk, nullptr);
    EXPECT_EQ(dll.GetClassObject(CLSID_VantorOPCServer, IID_IClassFactory, nullptr), E_POINTER);
}

TEST_F(ModuleTest, CreateInstanceRefusesAggregationAndLockServerHoldsTheModule) {
    for (const CLSID* clsid : kCreatable) {
        ComPtr<IClassFactory> factory;
        ASSERT_EQ(dll.GetClassObject(*clsid, IID_IClassFactory, factory.PutVoid()), S_OK);
        void* out = reinterpret_cast<void*>(0x1234);
        // The factory itself serves as the outer object. What matters is that the pointer is not
        // null, which asks for aggregation.
        EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(factory.Get()), IID_IUnknown, &out),
                  CLASS_E_NOAGGREGATION);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, nullptr), E_POINTER);
        out = reinterpret_cast<void*>(0x1234);
        // None of the creatable classes implements this interface, so creation has to fail at the
        // query. An object left behind by that failure would show in the CanUnloadNow check at the
        // end of the test.
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IOPCItemMgt, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
    }
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(dll.GetClassObject(CLSID_VantorOPCServer, IID_IClassFactory, factory.PutVoid()), S_OK);
    // The lock belongs to the module, not to the pointer it was taken through: it outlasts the
    // factory's release and is undone through a newly fetched class object.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    factory.Reset();
    EXPECT_EQ(dll.CanUnloadNow(), S_FALSE);
    ASSERT_EQ(dll.GetClassObject(CLSID_VantorOPCServer, IID_IClassFactory, factory.PutVoid()), S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    factory.Reset();
    EXPECT_EQ(dll.CanUnloadNow(), S_OK);
}

struct IdentityCase {
    const CLSID* clsid;
    const IID* iid;
    HRESULT expected;
};

TEST_F(ModuleTest, QueryInterfaceAnswersExactlyTheListedInterfaces) {
    // The refusals matter as much as the answers. For example, the server is a connection point
    // container but refuses IOPCServerEvent, an event interface that its clients' sinks implement.
    const IdentityCase cases[] = {
        {&CLSID_VantorOPCServer, &IID_IOPCShutdown, S_OK},
        {&CLSID_VantorOPCServer, &IID_IDispatch, S_OK},
        {&CLSID_VantorOPCServer, &IID_IOPCAutoServer, S_OK},
        {&CLSID_VantorOPCServer, &IID_IConnectionPointContainer, S_OK},
        {&CLSID_VantorOPCServer, &IID_IOPCGroups, E_NOINTERFACE},
        {&CLSID_VantorOPCServer, &IID_IOPCServerEvent, E_NOINTERFACE},
        {&CLSID_VantorOPCActivator, &IID_IDispatch, S_OK},
        {&CLSID_VantorOPCActivator, &IID_IOPCActivator, S_OK},
        {&CLSID_VantorOPCActivator, &IID_IConnectionPointContainer, E_NOINTERFACE},
        {&CLSID_VantorOPCGroups, &IID_IDispatch, S_OK},
        {&CLSID_VantorOPCGroups, &IID_IOPCGroups, S_OK},
        {&CLSID_VantorOPCGroups, &IID_IConnectionPointContainer, S_OK},
        {&CLSID_VantorOPCGroups, &IID_IOPCGroup, E_NOINTERFACE},
        {&CLSID_VantorOPCGroup, &IID_IAdviseSink, S_OK},
        {&CLSID_VantorOPCGroup, &IID_IOPCDataCallback, S_OK},
        {&CLSID_VantorOPCGroup, &IID_IDispatch, S_OK},
        {&CLSID_VantorOPCGroup, &IID_IOPCGroup, S_OK},
        {&CLSID_VantorOPCGroup, &IID_IConnectionPointContainer, S_OK},
        {&CLSID_VantorOPCGroup, &IID_IOPCShutdown, E_NOINTERFACE},
        {&CLSID_VantorOPCGroup, &IID_IClassFactory, E_NOINTERFACE},
    };
    for (const IdentityCase& c : cases) {
        ComPtr<IUnknown> object;
        ASSERT_EQ(dll.Create(*c.clsid, object), S_OK);
        void* out = reinterpret_cast<void*>(0x1234);
        HRESULT hr = object->QueryInterface(*c.iid, &out);
        // The difference between the two addresses is the row's index in the table, counted from
        // 0.
        EXPECT_EQ(hr, c.expected) << "case " << (&c - cases);
        if (SUCCEEDED(hr)) {
            // Every interface leads back to the same identity.
            auto* answered = static_cast<IUnknown*>(out);
            ComPtr<IUnknown> identity;
            answered->QueryInterface(IID_IUnknown, identity.PutVoid());
            EXPECT_EQ(identity.Get(), object.Get());
            answered->Release();
        } else {
            EXPECT_EQ(out, nullptr);
        }
    }
    // The server's identity is its IOPCShutdown interface.
    ComPtr<IOPCShutdown> shutdown;
    ASSERT_EQ(dll.Create(CLSID_VantorOPCServer, shutdown), S_OK);
    ComPtr<IUnknown> unknown;
    shutdown.As(unknown);
    EXPECT_EQ(static_cast<void*>(unknown.Get()), static_cast<void*>(shutdown.Get()));
}

TEST_F(ModuleTest, LastReleaseLetsTheModuleUnload) {
    {
        ComPtr<IOPCAutoServer> server;
        ComPtr<IOPCGroup> group;
        ASSERT_EQ(dll.Create(CLSID_VantorOPCServer, server), S_OK);
        ASSERT_EQ(dll.Create(CLSID_VantorOPCGroup, group), S_OK);
        EXPECT_EQ(dll.CanUnloadNow(), S_FALSE);
        // The group alone must now keep the module loaded, so the objects are counted one by one.
        server.Reset();
        EXPECT_EQ(dll.CanUnloadNow(), S_FALSE);
        // Detach takes the pointer out of the ComPtr, so the count returned by the last Release
        // can be checked and the ComPtr does not release the object a second time at the end of
        // the block.
        EXPECT_EQ(group.Detach()->Release(), 0u);
    }
    EXPECT_EQ(dll.CanUnloadNow(), S_OK);
}

// Late-bound callers reach members by name and DISPID through the type library.
TEST_F(ModuleTest, DispatchComesFromTheTypeLibrary) {
    ComPtr<IDispatch> server;
    ASSERT_EQ(dll.Create(CLSID_VantorOPCServer, server), S_OK);
    UINT count = 0;
    EXPECT_EQ(server->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(server->GetTypeInfo(0, 0, info.Put()), S_OK);
    Bstr name;
    ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, name.Put(), nullptr, nullptr, nullptr), S_OK);
    EXPECT_STREQ(name.c_str(), L"IOPCAutoServer");

    // Late-bound clients may have these DISPIDs compiled in, so they must not change. OPCGroups
    // has 0, which is DISPID_VALUE, the default member.
    struct { const wchar_t* name; DISPID id; } names[] = {
        {L"Connect", 0x60020012}, {L"OPCGroups", 0}, {L"ClientName", 0x6002000A}};
    for (auto& n : names) {
        LPOLESTR text = const_cast<LPOLESTR>(n.name);
        // The start value 12345 matches no row. With 0 here, the check for OPCGroups would pass
        // even if nothing had been written.
        DISPID id = 12345;
        EXPECT_EQ(server->GetIDsOfNames(IID_NULL, &text, 1, 0, &id), S_OK);
        EXPECT_EQ(id, n.id);
    }
    LPOLESTR unknownName = const_cast<LPOLESTR>(L"NoSuchMember");
    DISPID id;
    EXPECT_EQ(server->GetIDsOfNames(IID_NULL, &unknownName, 1, 0, &id), DISP_E_UNKNOWNNAME);
    // GetTypeInfoCount reported 1, so index 0 is the only valid one.
    EXPECT_EQ(server->GetTypeInfo(1, 0, info.Put()), DISP_E_BADINDEX);
}

TEST_F(ModuleTest, DispatchWorksWithoutARegisteredTypeLibrary) {
    // Type libraries are registered separately for 32-bit and 64-bit, so the kind must follow the
    // pointer size of this process.
    const SYSKIND kind = sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32;
    // The result is ignored because the library may not be registered at all. The ASSERT_NE below
    // checks the state that the test depends on.
    UnRegisterTypeLib(LIBID_VantorOPCAutomation, 1, 0, 0, kind);
    ComPtr<ITypeLib> library;
    ASSERT_NE(LoadRegTypeLib(LIBID_VantorOPCAutomation, 1, 0, 0, library.Put()), S_OK);

    ComPtr<IDispatch> groups;
    ASSERT_EQ(dll.Create(CLSID_VantorOPCGroups, groups), S_OK);
    LPOLESTR name = const_cast<LPOLESTR>(L"Item");
    DISPID id = 12345;
    // With no registered library to load, the name can be resolved only if the component finds its
    // type information by another way than the registry.
    EXPECT_EQ(groups->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
    EXPECT_EQ(id, 0);
    // The registration is put back because other tests load the library through the registry.
    ASSERT_EQ(dll.RegisterServer(), S_OK);
    EXPECT_EQ(LoadRegTypeLib(LIBID_VantorOPCAutomation, 1, 0, 0, library.Put()), S_OK);
}

// The entry point initialises COM on the loading thread; it must give back only what it took.
TEST(EntryPoint, LeavesTheHostApartmentAsItWas) {
    struct Case { DWORD hostModel; bool hostInitialised; };
    const Case cases[] = {{COINIT_APARTMENTTHREADED, true}, {COINIT_MULTITHREADED, true}, {0, false}};
    for (const Case& c : cases) {
        // COM initialisation is counted per thread, so each case gets a new thread that starts
        // without any.
        std::thread([&] {
            // E_FAIL marks a host that never initialised COM, so the SUCCEEDED check at the end
            // skips its CoUninitialize.
            HRESULT host = c.hostInitialised ? CoInitializeEx(nullptr, c.hostModel) : E_FAIL;
            {
                ComponentDll dll;
                ASSERT_NE(dll.module, nullptr);
            }
            // After the unload the host's own apartment is still there (S_FALSE: already
            // initialised) or, for a host without COM, nothing is left behind (S_OK).
            DWORD probeModel = c.hostInitialised ? c.hostModel : COINIT_MULTITHREADED;
            // The probe asks for the host's own model, since a different one would fail with
            // RPC_E_CHANGED_MODE. Had the DLL uninitialised once too often, the probe would return
            // S_OK instead of S_FALSE.
            HRESULT probe = CoInitializeEx(nullptr, probeModel);
            EXPECT_EQ(probe, c.hostInitialised ? S_FALSE : S_OK) << "host model " << c.hostModel;
            // S_FALSE counts as success and also raises the thread's count, so the probe needs its
            // own CoUninitialize besides the host's.
            if (SUCCEEDED(probe)) CoUninitialize();
            if (SUCCEEDED(host)) CoUninitialize();
        }).join();
    }
}

// Registry values below HKEY_CLASSES_ROOT.
std::wstring ReadDefault(const std::wstring& key, const wchar_t* value = nullptr) {
    wchar_t buffer[600] = L"";
    // RegGetValueW takes the size in bytes, not characters: 600 characters of two bytes make 1200.
    // A longer string, or a value that is not REG_SZ, fails and reads as "<missing>". A null value
    // name reads the key's default value.
    DWORD bytes = sizeof(buffer);
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), value, RRF_RT_REG_SZ, nullptr, buffer, &bytes) != ERROR_SUCCESS)
        return L"<missing>";
    return buffer;
}
bool KeyExists(const std::wstring& key) {
    RegKey k;
    // Any failure to open counts as absence, including a key that exists but cannot be read.
    return RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, k.Put()) == ERROR_SUCCESS;
}

TEST_F(ModuleTest, RegistrationWritesAndRemovesTheClassKeys) {
    struct Row { const wchar_t* clsid; const wchar_t* progId; const wchar_t* viProgId; const wchar_t* description; };
    const Row rows[] = {
        {L"{147FE986-2A0E-4C94-8EC6-4505C48BE847}", L"Vantor.OPC.Automation.1", L"Vantor.OPC.Automation",
         L"Vantor OPC Automation 2.02 Server Object"},
        {L"{C72F9452-590C-45DF-9EFA-A8A53F3B4337}", L"Vantor.OPC.Automation.Activator.1",
         L"Vantor.OPC.Automation.Activator", L"Vantor OPC Automation 2.02 Activator Object"},
        {L"{654C9EA9-5944-499F-A0BB-3BD4B732FF85}", L"Vantor.OPC.Automation.Groups.1",
         L"Vantor.OPC.Automation.Groups", L"Vantor OPC Automation 2.02 Groups Object"},
        {L"{07453CEB-13BD-4402-9606-0AC6813036AE}", L"Vantor.OPC.Automation.Group.1",
         L"Vantor.OPC.Automation.Group", L"Vantor OPC Automation 2.02 Group Object"},
    };
    std::wstring dllPath = ComponentPath();
    // The second pass runs over entries that already exist, so registration must overwrite them
    // without failing or changing them.
    for (int pass = 0; pass < 2; ++pass) {  // registering twice gives the same entries
        ASSERT_EQ(dll.RegisterServer(), S_OK);
        for (const Row& r : rows) {
            std::wstring classKey = std::wstring(L"CLSID\\") + r.clsid;
            EXPECT_EQ(ReadDefault(r.progId), r.description);
            EXPECT_EQ(ReadDefault(std::wstring(r.progId) + L"\\CLSID"), r.clsid);
            EXPECT_EQ(ReadDefault(r.viProgId), r.description);
            EXPECT_EQ(ReadDefault(std::wstring(r.viProgId) + L"\\CLSID"), r.clsid);
            EXPECT_FALSE(KeyExists(std::wstring(r.viProgId) + L"\\CurVer"));
            EXPECT_EQ(ReadDefault(classKey), r.description);
            EXPECT_EQ(ReadDefault(classKey + L"\\ProgID"), r.progId);
            EXPECT_EQ(ReadDefault(classKey + L"\\VersionIndependentProgID"), r.viProgId);
            // Windows paths ignore case, so the registered path may differ from the module's in
            // letter case. _wcsicmp returns 0 for equal strings.
            EXPECT_EQ(_wcsicmp(ReadDefault(classKey + L"\\InprocServer32").c_str(), dllPath.c_str()), 0);
            EXPECT_EQ(ReadDefault(classKey + L"\\InprocServer32", L"ThreadingModel"), L"both");
        }
    }
    ComPtr<ITypeLib> library;
    EXPECT_EQ(LoadRegTypeLib(LIBID_VantorOPCAutomation, 1, 0, 0, library.Put()), S_OK);

    EXPECT_EQ(dll.UnregisterServer(), S_OK);
    for (const Row& r : rows) {
        // The keys themselves must be gone. An empty key left behind would pass a check that only
        // read its default value.
        EXPECT_FALSE(KeyExists(r.progId));
        EXPECT_FALSE(KeyExists(r.viProgId));
        EXPECT_FALSE(KeyExists(std::wstring(L"CLSID\\") + r.clsid));
    }
    // Unregistering removes the class keys but leaves the type library registered, so this load
    // still succeeds.
    EXPECT_EQ(LoadRegTypeLib(LIBID_VantorOPCAutomation, 1, 0, 0, library.Put()), S_OK);
    EXPECT_EQ(dll.UnregisterServer(), S_OK);  // nothing left to remove
    ASSERT_EQ(dll.RegisterServer(), S_OK);    // the other tests need the classes
}

}  // namespace
