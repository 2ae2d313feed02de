// Internal declarations of the simulation OPC DA server: the shared state of one server object
// (Core: address space, groups, call log, faults, completion queue and worker thread), the
// server object and the group object.
#pragma once
#include <windows.h>
#include <objbase.h>
#include <ocidl.h>
#include <olectl.h>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "opcda.h"
#include "simcontrol.h"
#include "module/com_ptr.h"
#include "module/owners.h"
#include "module/enumerator.h"

namespace sim {

// The count of live objects, worker threads and host locks behind SimCanUnload.
void ObjectCreated() noexcept;
void ObjectDestroyed() noexcept;

// Module-lock policy of the simulation's objects: each counts as live from its construction
// until it is deleted. Its enumerators answer a missing array or count with
// E_INVALIDARG, as OPC servers do.
struct SimLock {
    static void Lock() noexcept { ObjectCreated(); }
    static void Unlock() noexcept { ObjectDestroyed(); }
    static constexpr HRESULT kBadPointer = E_INVALIDARG;
};

template <class... Entries>
using SimObject = ComObjectT<SimLock, Entries...>;
template <class IEnum, class Element>
using SimEnumerator = SnapshotEnumeratorT<SimLock, IEnum, Element>;

// Module-wide counts for IOPCSimControl::GetCounts.
extern volatile LONG g_servers;
extern volatile LONG g_groups;
extern volatile LONG g_threads;
void ThreadStarted() noexcept;
void ThreadEnded() noexcept;

class Core;
// Module-wide ledger behind IOPCSimControl::GetConnectionCounts: each cookie a server object
// handed out, with the number of unadvises that named it.
void NoteAdvised(const Core& core, DWORD cookie);
void NoteRefusedAdvise();
void NoteUnadvise(const Core& core, DWORD cookie);
HRESULT GetConnectionCounts(DWORD* advised, DWORD* open, DWORD* twice, DWORD* stray, DWORD* refused);

constexpr WORD kQualityGood = 0xC0;
constexpr WORD kQualityCommFailure = 0x18;
constexpr WORD kQualityOutOfService = 0x1C;
constexpr DWORD kMinUpdateRate = 100;
constexpr DWORD kRightsRead = 1;   // OPC_READABLE
constexpr DWORD kRightsWrite = 2;  // OPC_WRITEABLE
// A code of this server's own, which no message table of the client knows, with a text of its own.
constexpr HRESULT kSimDeviceError = static_cast<HRESULT>(0xC0041000);
// Written to a writable item, this value fails the write with kSimDeviceError.
constexpr const wchar_t* kNoAnswerValue = L"<no answer>";

// One item of the address space.
struct SimItem {
    std::wstring id;
    VARTYPE vt = VT_EMPTY;
    DWORD rights = kRightsRead;
    Variant value;
    WORD quality = kQualityGood;
    FILETIME ts = {};
    std::vector<std::wstring> paths;
    std::wstring units;
    std::wstring description;
    bool dynamic = false;
    DWORD version = 1;  // bumped by every change of value, quality or timestamp
};

// One value as it travels to a client.
struct Sample {
    OPCHANDLE hClient = 0;
    Variant value;
    WORD quality = 0;
    FILETIME ts = {};
    HRESULT error = S_OK;
};

struct WriteResult {
    OPCHANDLE hClient;
    HRESULT error;
};

class Group;
class Server;

// Fixed-address-space helpers (address_space.cpp).
void BuildAddressSpace(std::vector<SimItem>& items);
// Replaces the generated items ("Bulk." ...) at the end of items with branches x leafs new ones.
void BuildBulkItems(std::vector<SimItem>& items, DWORD branches, DWORD leafs);
HRESULT CheckItemIdSyntax(const wchar_t* id);
FILETIME StaticTimeStamp();
FILETIME Now();
// Converts for a client (requested type, VT_EMPTY: as is); OPC_E_BADTYPE when impossible.
HRESULT ConvertValue(const VARIANT& in, VARTYPE vt, Variant& out);
bool WildcardMatch(const wchar_t* pattern, const wchar_t* text);

// Call-log formatting.
std::wstring LogHandles(DWORD count, const OPCHANDLE* h);
std::wstring LogHex(DWORD v);
std::wstring LogStr(const wchar_t* s);
std::wstring LogVariant(const VARIANT& v);

// The 1.0 streams (stream10.cpp). bad is 0 or SIM_BAD_SHORT_BLOCK / _OFFSETS / _HUGE_COUNT;
// variantSize is the VARIANT size of the layout the values are written in: 16 (a 32-bit server)
// or 24 (a 64-bit server).
HGLOBAL BuildDataStream(DWORD hGroup, DWORD tid, const std::vector<Sample>& samples, DWORD bad,
                        DWORD variantSize);
HGLOBAL BuildWriteStream(DWORD hGroup, DWORD tid, const std::vector<WriteResult>& results, DWORD bad);

// A queued asynchronous completion.
struct Job {
    DWORD id = 0;               // cancel id (2.0) or transaction id (1.0)
    DWORD tid = 0;              // transaction id the completion carries
    ComPtr<Group> group;
    std::function<void()> run;
    bool cancellable = true;
    DWORD callback = SIM_CB_DATACHANGE;  // the completion it sends (SIM_CB_*)
};

class Core : public std::enable_shared_from_this<Core> {
public:
    explicit Core(bool da10);
    ~Core();

    const bool da10;
    const LONG serial;  // tells cookies of different server objects apart in the ledger
    std::mutex mu;  // guards everything below and the groups' state

    std::vector<SimItem> items;
    std::map<std::wstring, size_t> itemIndex;
    int FindItem(const wchar_t* id) const;  // -1 when unknown
    HRESULT ResolveItem(const wchar_t* id, int* index) const;
    void Touch(SimItem& item);              // value/quality/timestamp changed

    std::map<OPCHANDLE, ComPtr<Group>> groups;  // the server's table
    OPCHANDLE nextGroupHandle = 1;
    OPCHANDLE nextItemHandle = 1;
    DWORD nextTransaction = 1;
    DWORD nextCookie = 1;
    DWORD generatedNames = 0;
    uint32_t rng = 12345;
    FILETIME startTime = {};
    FILETIME lastUpdateTime = {};
    bool shutDown = false;     // the server object is gone: no more completions
    DWORD serverState = 1;     // OPC_STATUS_RUNNING; set through the control interface
    bool stallEnums = false;   // browse enumerators that answer S_OK with nothing
    DWORD streamVariantSize = sizeof(VARIANT);  // the 1.0 data streams' value layout (16 or 24)
    DWORD misbehaviour[SIM_MIS_KINDS] = {};     // SetMisbehaviour's arguments by kind
    LONG byrefTarget = 0;                       // what SIM_MIS_BYREF values refer to
    // A value as it leaves the server, misshaped as SIM_MIS_VALUE_TYPE and SIM_MIS_BYREF say.
    void MisshapeLocked(Variant& value);

    // Control state.
    bool early = false;
    bool hold = false;
    std::deque<Job> queue;
    std::deque<Job> held;

    // Call log and faults.
    void Log(const std::wstring& line);
    std::wstring LogText();
    void ClearLog();
    void SetFault(const wchar_t* call, HRESULT hr, DWORD flags, LONG count);
    void ClearFaults();
    bool TakeFault(const wchar_t* call, HRESULT* hr, DWORD* flags);

    // Logs the call, applies a fault set on it, else runs the body.
    template <class F>
    HRESULT Call(const wchar_t* call, const std::wstring& args, F&& body) {
        Log(args.empty() ? std::wstring(call) : std::wstring(call) + L" " + args);
        HRESULT fhr;
        DWORD flags;
        if (TakeFault(call, &fhr, &flags)) {
            if (flags & SIM_FAULT_STALL) Sleep(SIM_STALL_MS);
            if ((flags & SIM_FAULT_NULL_OUTPUTS) || FAILED(fhr)) return fhr;
            HRESULT hr = body();
            return FAILED(hr) ? hr : fhr;
        }
        return body();
    }

    // Completions: run now (early), hold, or queue for the worker.
    void Submit(Job job);
    bool Cancel(DWORD id, Job* cancelled);
    void ReleaseHeld();

    // Sinks are kept under an id. A sink advised from a single-threaded apartment goes through
    // the global interface table, so the worker reaches it through its apartment; one advised
    // from the multithreaded apartment is called directly, from any thread.
    HRESULT RegisterSink(IUnknown* sink, REFIID iid, DWORD* id);
    void RevokeSink(DWORD id);
    template <class I>
    ComPtr<I> GetSink(DWORD id) {
        ComPtr<I> sink;
        std::shared_ptr<GitEntry> entry;
        {
            std::lock_guard<std::mutex> lock(sinkMu);
            auto it = sinks.find(id);
            if (!id || it == sinks.end()) return sink;
            // The direct pointer was obtained by QueryInterface for I.
            if (it->second.direct) return ComPtr<I>(static_cast<I*>(it->second.direct.Get()));
            entry = it->second.git;
        }
        if (entry) entry->table->GetInterfaceFromGlobal(entry->cookie, __uuidof(I), sink.PutVoid());
        return sink;
    }

    void StartWorker();
    void StopWorker();
    void Wake();

private:
    static DWORD WINAPI WorkerMain(void* param);
    void WorkerLoop();

    ComPtr<IGlobalInterfaceTable> git;
    // A sink in the global interface table. It is revoked when the last holder lets it go: a
    // fetch still in flight on another thread keeps it (Wine's table frees an entry that another
    // thread is unmarshalling, which crashes that thread).
    struct GitEntry {
        ComPtr<IGlobalInterfaceTable> table;
        DWORD cookie = 0;
        ~GitEntry() { table->RevokeInterfaceFromGlobal(cookie); }
    };
    struct SinkEntry { std::shared_ptr<GitEntry> git; ComPtr<IUnknown> direct; };
    std::mutex sinkMu;
    std::map<DWORD, SinkEntry> sinks;
    DWORD nextSink = 1;
    std::mutex logMu;
    // The most recent calls only: a long-running client must not make the server grow.
    static constexpr size_t kMaxLogLines = 10000;
    std::deque<std::wstring> log;
    struct Fault { HRESULT hr; DWORD flags; LONG count; };
    std::map<std::wstring, Fault> faults;
    HANDLE thread = nullptr;
    DWORD threadId = 0;
    HANDLE wake = nullptr;
    bool stop = false;
};

// A group item: an item of the address space as one group sees it.
struct GroupItem {
    int index = -1;
    OPCHANDLE hClient = 0;
    BOOL active = FALSE;
    VARTYPE requested = VT_EMPTY;
    std::wstring path;
    DWORD sentVersion = 0;  // 0: never sent
};

using GroupObject = SimObject<IOPCGroupStateMgt, IOPCItemMgt, IOPCSyncIO, IOPCAsyncIO2,
                              IOPCAsyncIO, IConnectionPointContainer, IDataObject>;

class Group : public GroupObject {
public:
    Group(std::shared_ptr<Core> core, OPCHANDLE hServer);

    // IUnknown: the interfaces of the group's flavour only.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;

    // IOPCGroupStateMgt
    STDMETHODIMP GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                          FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup,
                          OPCHANDLE* phServerGroup) override;
    STDMETHODIMP SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive,
                          LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD* pLCID,
                          OPCHANDLE* phClientGroup) override;
    STDMETHODIMP SetName(LPCWSTR szName) override;
    STDMETHODIMP CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override;

    // IOPCItemMgt
    STDMETHODIMP AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                          HRESULT** ppErrors) override;
    STDMETHODIMP ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                               OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) override;
    STDMETHODIMP RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) override;
    STDMETHODIMP SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive,
                                HRESULT** ppErrors) override;
    STDMETHODIMP SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient,
                                  HRESULT** ppErrors) override;
    STDMETHODIMP SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                              HRESULT** ppErrors) override;
    STDMETHODIMP CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) override;

    // IOPCSyncIO (IOPCSyncIO::Read and IOPCAsyncIO::Read share a name: see SyncRead/AsyncRead10)
    STDMETHODIMP Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                      OPCITEMSTATE** ppItemValues, HRESULT** ppErrors) override;
    STDMETHODIMP Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                       HRESULT** ppErrors) override;

    // IOPCAsyncIO2
    STDMETHODIMP Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID,
                      DWORD* pdwCancelID, HRESULT** ppErrors) override;
    STDMETHODIMP Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                       DWORD dwTransactionID, DWORD* pdwCancelID, HRESULT** ppErrors) override;
    STDMETHODIMP Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD* pdwCancelID) override;
    STDMETHODIMP Cancel2(DWORD dwCancelID) override;
    STDMETHODIMP SetEnable(BOOL bEnable) override;
    STDMETHODIMP GetEnable(BOOL* pbEnable) override;

    // IOPCAsyncIO
    STDMETHODIMP Read(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD dwCount,
                      OPCHANDLE* phServer, DWORD* pTransactionID, HRESULT** ppErrors) override;
    STDMETHODIMP Write(DWORD dwConnection, DWORD dwCount, OPCHANDLE* phServer,
                       VARIANT* pItemValues, DWORD* pTransactionID, HRESULT** ppErrors) override;
    STDMETHODIMP Refresh(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD* pTransactionID) override;
    STDMETHODIMP Cancel(DWORD dwTransactionID) override;

    // IConnectionPointContainer (point IOPCDataCallback)
    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
    STDMETHODIMP FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

    // IDataObject (DAdvise for the two 1.0 stream formats)
    STDMETHODIMP GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium) override;
    STDMETHODIMP GetDataHere(FORMATETC* pformatetc, STGMEDIUM* pmedium) override;
    STDMETHODIMP QueryGetData(FORMATETC* pformatetc) override;
    STDMETHODIMP GetCanonicalFormatEtc(FORMATETC* pformatectIn, FORMATETC* pformatetcOut) override;
    STDMETHODIMP SetData(FORMATETC* pformatetc, STGMEDIUM* pmedium, BOOL fRelease) override;
    STDMETHODIMP EnumFormatEtc(DWORD dwDirection, IEnumFORMATETC** ppenumFormatEtc) override;
    STDMETHODIMP DAdvise(FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink,
                         DWORD* pdwConnection) override;
    STDMETHODIMP DUnadvise(DWORD dwConnection) override;
    STDMETHODIMP EnumDAdvise(IEnumSTATDATA** ppenumAdvise) override;

    // The connection point's work (callback point of the 2.0 flavour).
    HRESULT AdviseCallback(IUnknown* sink, DWORD* cookie);
    HRESULT UnadviseCallback(DWORD cookie);

    // Server-side operations (the server's lock held where noted).
    void InitLocked(const wchar_t* name, BOOL active, DWORD rate, OPCHANDLE hClient, LONG bias,
                    FLOAT deadband, DWORD lcid);
    const std::wstring& NameLocked() const { return m_name; }
    OPCHANDLE ServerHandle() const { return m_hServer; }
    bool DueLocked(ULONGLONG now, ULONGLONG* next);
    // The worker's update: advance dynamic items, send what changed.
    void Tick();
    // Control: every active item now; a faulty callback.
    HRESULT FireDataChange();
    HRESULT SendBadCallback(DWORD callback, DWORD fault);
    // Detaches from the server (removed, or the server is gone).
    void Detach();

private:
    virtual ~Group();
    bool IsDa10() const { return m_core->da10; }
    std::wstring G() const;  // "group=<h>" for the log
    HRESULT ResolveLocked(DWORD count, const OPCHANDLE* handles, HRESULT* errors,
                          std::vector<OPCHANDLE>& valid);
    Sample SampleLocked(const GroupItem& gi, bool fromCache);
    std::vector<Sample> ActiveSamplesLocked(bool onlyChanged);
    HRESULT WriteOneLocked(OPCHANDLE h, const VARIANT& v);
    HRESULT DoAddItems(DWORD count, OPCITEMDEF* defs, OPCITEMRESULT** results, HRESULT** errors,
                       bool add);
    // Calls each(entry of m_items, position) for every handle the group knows (one lookup
    // each); the others get OPC_E_INVALIDHANDLE.
    template <class Each>
    HRESULT ItemLoop(DWORD count, OPCHANDLE* handles, HRESULT** ppErrors, Each&& each);
    // Delivery, never under the lock.
    HRESULT DeliverData(DWORD tid, bool readComplete, std::vector<Sample>& samples,
                        DWORD hGroup, DWORD bad = 0);
    HRESULT DeliverWrite(DWORD tid, std::vector<WriteResult>& results, DWORD hGroup, DWORD bad = 0);
    HRESULT DeliverCancel(DWORD tid);
    // Async work shared by both paths.
    HRESULT StartRead(DWORD count, OPCHANDLE* handles, DWORD tid, bool tidIsServers,
                      DWORD* id, HRESULT** ppErrors);
    HRESULT StartWrite(DWORD count, OPCHANDLE* handles, VARIANT* values, DWORD tid,
                       bool tidIsServers, DWORD* id, HRESULT** ppErrors);
    HRESULT StartRefresh(DWORD tid, bool tidIsServers, DWORD* id);

    std::shared_ptr<Core> m_core;
    const OPCHANDLE m_hServer;
    std::wstring m_name;
    BOOL m_active = FALSE;
    DWORD m_rate = 1000;
    OPCHANDLE m_hClient = 0;
    LONG m_bias = 0;
    FLOAT m_deadband = 0.0f;
    DWORD m_lcid = 0;
    BOOL m_enable = TRUE;
    ULONGLONG m_due = 0;
    bool m_attached = true;
    std::map<OPCHANDLE, GroupItem> m_items;
    // 2.0 callback and 1.0 advise connections: GIT cookies of the sinks.
    DWORD m_callbackCookie = 0, m_callbackGit = 0;
    DWORD m_dataConnection = 0, m_dataGit = 0;
    DWORD m_writeConnection = 0, m_writeGit = 0;

    friend class Server;
};

// Enumerators with their own snapshot.
HRESULT MakeStringEnum(const std::vector<std::wstring>& strings, IEnumString** out);
// An enumerator whose Next answers S_OK without delivering anything.
HRESULT MakeStallingStringEnum(IEnumString** out);
// The enumerator of a browse: the names, or the misbehaving one SIM_MIS_ENUM_* asks for (its
// lock held).
HRESULT MakeBrowseEnumLocked(Core& core, const std::vector<std::wstring>& strings, IEnumString** out);
HRESULT MakeUnknownEnum(const std::vector<ComPtr<IUnknown>>& items, IEnumUnknown** out);
// A connection point for one interface; its work is done by the callbacks given.
HRESULT MakeConnectionPoint(IConnectionPointContainer* owner, REFIID iid,
                            std::function<HRESULT(IUnknown*, DWORD*)> advise,
                            std::function<HRESULT(DWORD)> unadvise, IConnectionPoint** out);

HRESULT CreateServer(bool da10, REFIID riid, void** ppv);
// Group names are unique among the groups of a server (its lock held).
ComPtr<Group> FindGroupByNameLocked(Core& core, const wchar_t* name);
std::wstring GenerateGroupNameLocked(Core& core);

// Registered clipboard formats of the 1.0 streams.
UINT DataTimeFormat();
UINT WriteCompleteFormat();

}  // namespace sim
