// OPCSimServer.exe across the process boundary, through the raw custom interfaces and the
// proxy/stubs of opcproxy.dll: connect, groups, items, sync IO, callbacks into this process,
// the 1.0 data stream, a shutdown request and the server's exit after its last client.
#include <atomic>
#include <vector>
#include "simremote_common.h"
#include "opcda.h"
#include "simcontrol.h"

namespace {

// Starts the simulation server as a separate process and checks what a client sees of it, from
// activation to process exit. The RemoteServer fixture waits before and after each test until no
// server process is left, so a leaked reference shows up as a process that doesn't end. In
// between, Connect yields the server object, AddGroup a group, AddItems its items, and Advise
// links a sink on the test's stack to the group or server. IOPCSimControl triggers the events; the
// sinks store what arrives and signal an event on which the test thread waits. Interface pointers
// must therefore be locals that are released before TearDown runs.
const CLSID kDA20Local = {0x867B2E09, 0x0CFA, 0x46E8, {0x82, 0xA6, 0xBE, 0x88, 0xB1, 0xE0, 0xFE, 0x95}};
const CLSID kDA10Local = {0x9A51CDA6, 0x2FF9, 0x4030, {0x92, 0x04, 0x31, 0xC6, 0x09, 0xE1, 0x6E, 0xCB}};
const wchar_t kExe[] = L"OPCSimServer.exe";

// A free-threaded sink base: callbacks arrive on RPC threads of this process.
template <class I>
class Sink : public I {
public:
    // Answers for IUnknown and the one callback interface I. The out pointer is cleared before the
    // check, so a refused request leaves null, and the reference is counted before the pointer is
    // handed out, as COM requires.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, __uuidof(I))) return E_NOINTERFACE;
        AddRef();
        *ppv = static_cast<I*>(this);
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
    // Reaching zero deletes nothing. The count exists so that tests can check that it is back at
    // its starting value of 1.
    STDMETHODIMP_(ULONG) Release() override { return --m_refs; }  // lives on the test's stack
    // False after the timeout, so a callback that never comes fails the test instead of hanging
    // it.
    bool Wait(DWORD ms = 10000) { return WaitForSingleObject(m_event, ms) == WAIT_OBJECT_0; }
    ~Sink() { CloseHandle(m_event); }
    std::atomic<LONG> m_refs{1};

protected:
    // Auto-reset and initially unset: a successful Wait consumes the signal, and a callback that
    // arrives before Wait is called is still noticed.
    HANDLE m_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
};

// Picks one item out of the data changes by its client handle. The fields are filled before the
// event is set, so the test must read them only after Wait has succeeded.
class DataSink : public Sink<IOPCDataCallback> {
public:
    STDMETHODIMP OnDataChange(DWORD, OPCHANDLE hGroup, HRESULT, HRESULT, DWORD count, OPCHANDLE* clientItems,
                              VARIANT* values, WORD* qualities, FILETIME*, HRESULT* errors) override {
        for (DWORD i = 0; i < count; ++i) {
            // Other items and failed ones are skipped without a signal, so a batch that lacks the
            // watched item doesn't wake the test.
            if (clientItems[i] != m_watchItem || FAILED(errors[i])) continue;
            m_group = hGroup;
            m_quality = qualities[i];
            // The array belongs to the caller and ends with this call, so the value has to be
            // copied.
            m_value.CopyFrom(&values[i]);
            SetEvent(m_event);
        }
        return S_OK;
    }
    STDMETHODIMP OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                                HRESULT*) override { return S_OK; }
    STDMETHODIMP OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override { return S_OK; }
    STDMETHODIMP OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }

    OPCHANDLE m_watchItem = 0;
    OPCHANDLE m_group = 0;
    WORD m_quality = 0;
    Variant m_value;
};

class ShutdownSink : public Sink<IOPCShutdown> {
public:
    STDMETHODIMP ShutdownRequest(LPCWSTR reason) override {
        // A std::wstring can't be assigned from a null pointer, so a missing reason is stored as
        // visible text.
        m_reason = reason ? reason : L"(null)";
        SetEvent(m_event);
        return S_OK;
    }
    std::wstring m_reason;
};

// The 1.0 sink keeps a copy of the first data stream it receives.
class StreamSink : public Sink<IAdviseSink> {
public:
    // Set m_format before the sink is advised, because blocks of another format are dropped. The
    // method returns void, so a dropped block shows only as a Wait that times out. The medium
    // stays the caller's property: it is locked and copied, but not released here.
    STDMETHODIMP_(void) OnDataChange(FORMATETC* format, STGMEDIUM* medium) override {
        // Once a stream is stored, later ones are ignored, so the bytes don't change while the
        // test reads them.
        if (!m_stream.empty() || !format || format->cfFormat != m_format || !medium ||
            medium->tymed != TYMED_HGLOBAL)
            return;
        // GlobalSize may report more than was asked for at allocation, so the stored stream can
        // have extra bytes at its end. The test checks for a minimum size for that reason.
        SIZE_T size = GlobalSize(medium->hGlobal);
        const BYTE* p = static_cast<const BYTE*>(GlobalLock(medium->hGlobal));
        if (!p) return;
        m_stream.assign(p, p + size);
        GlobalUnlock(medium->hGlobal);
        SetEvent(m_event);
    }
    STDMETHODIMP_(void) OnViewChange(DWORD, LONG) override {}
    STDMETHODIMP_(void) OnRename(IMoniker*) override {}
    STDMETHODIMP_(void) OnSave() override {}
    STDMETHODIMP_(void) OnClose() override {}
    CLIPFORMAT m_format = 0;
    std::vector<BYTE> m_stream;
};

// Copies bytes instead of casting the pointer, so the offset needn't be aligned. A read past the
// end gives zero: a DWORD at 24 needs at least 28 bytes.
template <class T>
T Read(const std::vector<BYTE>& b, size_t at) {
    T v{};
    if (at + sizeof(T) <= b.size()) memcpy(&v, b.data() + at, sizeof(T));
    return v;
}

class RemoteServer : public ::testing::Test {
protected:
    // A leftover server would falsify the process counts, so the test doesn't start until it is
    // gone.
    void SetUp() override { ASSERT_TRUE(WaitForNoProcess(kExe, 20000)) << "a server of an earlier run is left"; }
    void TearDown() override {
        // Every reference released: the server must end by itself.
        EXPECT_TRUE(WaitForNoProcess(kExe, 20000)) << "OPCSimServer.exe still runs";
    }

    // Tries at most five times, one second apart, and only for the two results that a late start
    // can cause; another failure ends the loop at once. A failure is recorded but an empty pointer
    // still comes back, so callers must assert on it before use.
    static ComPtr<IOPCServer> Connect(REFCLSID clsid) {
        ComPtr<IOPCServer> server;
        HRESULT hr = E_FAIL;
        // A fresh prefix may refuse the first local activation until RpcSs runs.
        for (int attempt = 0; attempt < 5; ++attempt) {
            hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCServer, server.PutVoid());
            if (hr != E_NOINTERFACE && hr != CO_E_SERVER_EXEC_FAILURE) break;
            Sleep(1000);
        }
        EXPECT_EQ(S_OK, hr) << std::hex << hr;
        return server;
    }

    // Adds items to a group; returns their server handles (0 where refused).
    static std::vector<OPCHANDLE> AddItems(IOPCItemMgt* mgt, std::initializer_list<const wchar_t*> ids,
                                           OPCHANDLE firstClient) {
        std::vector<OPCITEMDEF> defs;
        OPCHANDLE client = firstClient;
        for (const wchar_t* id : ids) {
            OPCITEMDEF d = {};
            // The structure has non-const string pointers although the strings are only input,
            // hence the casts.
            d.szAccessPath = const_cast<LPWSTR>(L"");
            d.szItemID = const_cast<LPWSTR>(id);
            d.bActive = TRUE;
            // Client handles count up in list order: three items starting at 21 get 21, 22 and 23.
            // Callbacks and reads identify the items by these numbers.
            d.hClient = client++;
            defs.push_back(d);
        }
        TaskMem<OPCITEMRESULT> results;
        TaskMem<HRESULT> errors;
        HRESULT hr = mgt->AddItems(static_cast<DWORD>(defs.size()), defs.data(), results.Put(), errors.Put());
        EXPECT_EQ(S_OK, hr);
        std::vector<OPCHANDLE> handles;
        // If the whole call failed, the result arrays aren't touched and the returned vector is
        // empty, which the callers catch by checking its size.
        for (size_t i = 0; SUCCEEDED(hr) && i < defs.size(); ++i) {
            EXPECT_EQ(S_OK, errors[i]) << i;
            handles.push_back(SUCCEEDED(errors[i]) ? results[i].hServer : 0);
            // The blob is an allocation separate from the results array, so it gets an owner of
            // its own for each item.
            TaskMem<BYTE> blob(results[i].pBlob);
        }
        return handles;
    }

    template <class I>
    static HRESULT Advise(IUnknown* source, IUnknown* sink, DWORD& cookie) {
        ComPtr<IConnectionPointContainer> cpc;
        HRESULT hr = source->QueryInterface(IID_IConnectionPointContainer, cpc.PutVoid());
        if (FAILED(hr)) return hr;
        ComPtr<IConnectionPoint> cp;
        hr = cpc->FindConnectionPoint(__uuidof(I), cp.Put());
        if (FAILED(hr)) return hr;
        return cp->Advise(sink, &cookie);
    }
    template <class I>
    static HRESULT Unadvise(IUnknown* source, DWORD cookie) {
        ComPtr<IConnectionPointContainer> cpc;
        HRESULT hr = source->QueryInterface(IID_IConnectionPointContainer, cpc.PutVoid());
        if (FAILED(hr)) return hr;
        ComPtr<IConnectionPoint> cp;
        hr = cpc->FindConnectionPoint(__uuidof(I), cp.Put());
        if (FAILED(hr)) return hr;
        return cp->Unadvise(cookie);
    }
};

TEST_F(RemoteServer, DA20GroupItemsSyncIoDataChangeAndShutdown) {
    // The sinks are declared outside the block so that they outlive the interface pointers in it
    // and their counts can be read after those are released.
    DataSink data;
    ShutdownSink shutdown;
    {
        ComPtr<IOPCServer> server = Connect(kDA20Local);
        ASSERT_TRUE(server);
        EXPECT_EQ(1, CountProcesses(kExe));
        ComPtr<IOPCSimControl> control;
        ASSERT_EQ(S_OK, server.As(control));

        OPCHANDLE hGroup = 0;
        DWORD rate = 0;
        ComPtr<IOPCItemMgt> mgt;
        // A rate below the server's minimum is revised, and said so.
        ASSERT_EQ(OPC_S_UNSUPPORTEDRATE, server->AddGroup(L"Remote", TRUE, 50, 7, nullptr, nullptr, 0x409, &hGroup, &rate,
                                         IID_IOPCItemMgt, reinterpret_cast<IUnknown**>(mgt.PutVoid())));
        EXPECT_NE(0u, hGroup);
        // The 50 asked for is raised to 100, and the result code reports the change although the
        // group is created.
        EXPECT_EQ(100u, rate);
        std::vector<OPCHANDLE> items = AddItems(mgt.Get(), {L"Static.Int4", L"Writable.Int4", L"Static.String"}, 21);
        ASSERT_EQ(3u, items.size());

        ComPtr<IOPCSyncIO> sync;
        ASSERT_EQ(S_OK, mgt.As(sync));
        VARIANT written;
        VariantInit(&written);
        written.vt = VT_I2;  // lands converted in the VT_I4 item
        written.iVal = 42;
        TaskMem<HRESULT> writeErrors;
        // items[1] is the handle of Writable.Int4, the second ID given to AddItems.
        ASSERT_EQ(S_OK, sync->Write(1, &items[1], &written, writeErrors.Put()));
        EXPECT_EQ(S_OK, writeErrors[0]);

        TaskMem<OPCITEMSTATE> states;
        TaskMem<HRESULT> readErrors;
        ASSERT_EQ(S_OK, sync->Read(OPC_DS_DEVICE, 3, items.data(), states.Put(), readErrors.Put()));
        // States come back in the order of the handles passed in, each with the client handle
        // given to AddItems, so the first is 21.
        EXPECT_EQ(21u, states[0].hClient);
        EXPECT_EQ(VT_I4, states[0].vDataValue.vt);
        EXPECT_EQ(123456, states[0].vDataValue.lVal);
        EXPECT_EQ(0xC0, states[0].wQuality);
        EXPECT_EQ(VT_I4, states[1].vDataValue.vt);
        EXPECT_EQ(42, states[1].vDataValue.lVal);
        EXPECT_EQ(VT_BSTR, states[2].vDataValue.vt);
        EXPECT_STREQ(L"hello", states[2].vDataValue.bstrVal);
        for (int i = 0; i < 3; ++i) Variant::Attach(&states[i].vDataValue);  // frees the server's values

        // A data change reaches our sink in this process.
        DWORD dataCookie = 0;
        ASSERT_EQ(S_OK, Advise<IOPCDataCallback>(mgt.Get(), &data, dataCookie));
        // 22 is Writable.Int4: AddItems numbered the items from 21 and this one is second.
        data.m_watchItem = 22;
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_I4;
        v.lVal = 99;
        // The new value is set first and then pushed, so the callback carries 99 and not the 42
        // written earlier.
        ASSERT_EQ(S_OK, control->SetItemValue(L"Writable.Int4", v));
        ASSERT_EQ(S_OK, control->FireDataChange(hGroup));
        ASSERT_TRUE(data.Wait());
        // The callback names the group by the client handle passed to AddGroup, while
        // FireDataChange takes the server's handle.
        EXPECT_EQ(7u, data.m_group);
        EXPECT_EQ(0xC0, data.m_quality);
        EXPECT_EQ(VT_I4, data.m_value.Get()->vt);
        EXPECT_EQ(99, data.m_value.Get()->lVal);
        EXPECT_EQ(S_OK, Unadvise<IOPCDataCallback>(mgt.Get(), dataCookie));

        DWORD shutdownCookie = 0;
        // Shutdown requests come from the server object, so this sink is advised there and not on
        // the group.
        ASSERT_EQ(S_OK, Advise<IOPCShutdown>(server.Get(), &shutdown, shutdownCookie));
        ASSERT_EQ(S_OK, control->FireShutdown(L"maintenance"));
        ASSERT_TRUE(shutdown.Wait());
        EXPECT_EQ(L"maintenance", shutdown.m_reason);
        EXPECT_EQ(S_OK, Unadvise<IOPCShutdown>(server.Get(), shutdownCookie));

        // The group's interfaces go before RemoveGroup. The call doesn't force removal, and under
        // OPC rules a group still referenced would give OPC_S_INUSE instead of S_OK.
        sync.Reset();
        mgt.Reset();
        EXPECT_EQ(S_OK, server->RemoveGroup(hGroup, FALSE));
    }
    // The server holds no reference on our sinks any more.
    EXPECT_EQ(1, data.m_refs.load());
    EXPECT_EQ(1, shutdown.m_refs.load());
}

// The 1.0 data stream travels as an HGLOBAL that COM copies into this process.
TEST_F(RemoteServer, DA10DataStreamAcrossProcesses) {
    StreamSink sink;
    // Windows returns the same number for a registered format name in each process, so client and
    // server agree on it without passing it along.
    sink.m_format = static_cast<CLIPFORMAT>(RegisterClipboardFormatW(L"OPCSTMFORMATDATATIME"));
    {
        ComPtr<IOPCServer> server = Connect(kDA10Local);
        ASSERT_TRUE(server);
        ComPtr<IOPCSimControl> control;
        ASSERT_EQ(S_OK, server.As(control));
        OPCHANDLE hGroup = 0;
        DWORD rate = 0;
        ComPtr<IOPCItemMgt> mgt;
        ASSERT_EQ(S_OK, server->AddGroup(L"Stream", TRUE, 1000, 9, nullptr, nullptr, 0x409, &hGroup, &rate,
                                         IID_IOPCItemMgt, reinterpret_cast<IUnknown**>(mgt.PutVoid())));
        std::vector<OPCHANDLE> items = AddItems(mgt.Get(), {L"Static.Int4"}, 31);
        ASSERT_EQ(1u, items.size());

        ComPtr<IDataObject> dataObject;
        ASSERT_EQ(S_OK, mgt.As(dataObject));
        FORMATETC format = {sink.m_format, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        DWORD connection = 0;
        // ADVF_PRIMEFIRST asks for the current data at once and FireDataChange pushes it again.
        // The sink keeps whichever arrives first; the value is the same.
        ASSERT_EQ(S_OK, dataObject->DAdvise(&format, ADVF_PRIMEFIRST, &sink, &connection));
        ASSERT_EQ(S_OK, control->FireDataChange(hGroup));
        ASSERT_TRUE(sink.Wait());

        const std::vector<BYTE>& s = sink.m_stream;
        // The least a one-item stream can take is 56 bytes: a group header of 20, an item header
        // of 20 and a 16-byte VARIANT.
        ASSERT_GE(s.size(), 20u + 20u + 16u);
        EXPECT_EQ(1u, Read<DWORD>(s, 4));   // item count
        EXPECT_EQ(9u, Read<DWORD>(s, 8));   // client group handle
        EXPECT_EQ(31u, Read<DWORD>(s, 20)); // item client handle
        // The value is found through this offset from the start of the block, not at a fixed
        // place.
        DWORD valueOffset = Read<DWORD>(s, 24);
        EXPECT_EQ(0xC0, Read<WORD>(s, 28));
        ASSERT_LE(valueOffset + 16u, s.size());
        EXPECT_EQ(VT_I4, Read<WORD>(s, valueOffset));
        // The data of a VARIANT starts 8 bytes in, in the 16-byte layout as well as the 24-byte
        // one.
        EXPECT_EQ(123456, Read<LONG>(s, valueOffset + 8));

        EXPECT_EQ(S_OK, dataObject->DUnadvise(connection));
        dataObject.Reset();
        mgt.Reset();
        EXPECT_EQ(S_OK, server->RemoveGroup(hGroup, FALSE));
    }
    EXPECT_EQ(1, sink.m_refs.load());
}

// The server ends when its last object goes, also when the client never removed its groups.
TEST_F(RemoteServer, EndsWhenTheLastClientReferenceGoes) {
    ComPtr<IOPCServer> server = Connect(kDA20Local);
    ASSERT_TRUE(server);
    OPCHANDLE hGroup = 0;
    DWORD rate = 0;
    ComPtr<IUnknown> group;
    // The rate of 100 is the minimum seen in the first test, so plain S_OK is expected here. The
    // group is held only as IUnknown.
    ASSERT_EQ(S_OK, server->AddGroup(L"", TRUE, 100, 1, nullptr, nullptr, 0, &hGroup, &rate, IID_IUnknown,
                                     group.Put()));
    server.Reset();
    // Gives the server time to end wrongly; counting at once would pass even if it were already
    // shutting down.
    Sleep(1500);
    EXPECT_EQ(1, CountProcesses(kExe)) << "the group still holds the server";
    // This was the last reference. TearDown then checks that the process ends, although
    // RemoveGroup was never called.
    group.Reset();
}

}  // namespace
