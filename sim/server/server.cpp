// The simulation server object: IOPCServer, IOPCCommon, IOPCItemProperties,
// IOPCBrowseServerAddressSpace, IConnectionPointContainer (point IOPCShutdown) and the
// control interface IOPCSimControl.
#include "sim.h"
#include "sim_server.h"
#include "opcstream10.h"
#include <algorithm>
#include <set>

namespace sim {

namespace {

// SetLocaleID accepts these two values and no others, US English and German.
// QueryAvailableLocaleIDs copies them by fixed index with a count of 2, so a third entry here
// needs a change there too.
const LCID kLocales[] = {0x0409, 0x0407};

// One row pairs a code with its English text. ErrorString scans the rows in order, and a code
// without a row goes on to the system message table.
struct ErrorText { HRESULT hr; const wchar_t* text; };
const ErrorText kErrorTexts[] = {
    {OPC_E_INVALIDHANDLE, L"The value of the handle is invalid."},
    {OPC_E_BADTYPE, L"The server cannot convert the data between the requested data type and the canonical data type."},
    {OPC_E_PUBLIC, L"The requested operation cannot be done on a public group."},
    {OPC_E_BADRIGHTS, L"The item's access rights do not allow the operation."},
    {OPC_E_UNKNOWNITEMID, L"The item is no longer available in the server address space."},
    {OPC_E_INVALIDITEMID, L"The item definition does not conform to the server's syntax."},
    {OPC_E_INVALIDFILTER, L"The filter string is not valid."},
    {OPC_E_UNKNOWNPATH, L"The item's access path is not known to the server."},
    {OPC_E_RANGE, L"The value was out of range."},
    {OPC_E_DUPLICATENAME, L"Duplicate name not allowed."},
    {OPC_S_UNSUPPORTEDRATE, L"The server does not support the requested data rate but will use the closest available rate."},
    {OPC_S_CLAMP, L"A value passed to write was accepted but the output was clamped."},
    {OPC_S_INUSE, L"The operation cannot be performed because the object is being referenced."},
    {OPC_E_INVALIDCONFIG, L"The server's configuration file is an invalid format."},
    {OPC_E_NOTFOUND, L"The requested object was not found."},
    {OPC_E_INVALID_PID, L"The specified property ID is not valid for the item."},
    {kSimDeviceError, L"The simulated device did not answer."},
};

// The texts in US English; the server's own code also in German, for the locale of a request.
HRESULT ErrorString(HRESULT code, LCID locale, LPWSTR* out) {
    // An empty string marks "no text found yet". The table is searched first, then the German
    // override, and the system lookup runs only if both left the string empty.
    std::wstring text;
    for (const ErrorText& e : kErrorTexts)
        if (e.hr == code) text = e.text;
    // Only the primary language is compared, so each German variant gets this text: 0x0407 and
    // 0x0C07 both reduce to LANG_GERMAN. SetLocaleID is stricter and takes 0x0407 alone.
    if (code == kSimDeviceError && PRIMARYLANGID(LANGIDFROMLCID(locale)) == LANG_GERMAN)
        text = L"Das simulierte Ger\u00E4t hat nicht geantwortet.";
    if (text.empty()) {
        wchar_t buf[512];
        // Inserts are ignored because no arguments are passed for placeholders in the message. The
        // language is fixed to 0x0409, whatever locale the request named.
        DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                 static_cast<DWORD>(code), 0x0409, buf, 512, nullptr);
        // A count of zero means that the system has no such message or that it did not fit in 512
        // characters; the code is then reported as a bad argument. Otherwise the trailing line
        // breaks of system messages are cut off, so that both sources give plain single-line text.
        if (!n) return E_INVALIDARG;
        while (n && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r')) buf[--n] = 0;
        text = buf;
    }
    // COM requires returned strings to come from the task allocator, because the client frees
    // them. The extra element holds the terminating zero that wcscpy writes.
    auto mem = TaskMem<wchar_t>::Alloc(text.size() + 1);
    if (!mem) return E_OUTOFMEMORY;
    wcscpy(mem.Get(), text.c_str());
    *out = mem.Detach();
    return S_OK;
}

// Copies a string into task memory for handing to a client. A failed allocation shows up as a null
// result, which GetStatus and GetItemID turn into E_OUTOFMEMORY.
LPWSTR TaskString(const std::wstring& s) {
    auto mem = TaskMem<wchar_t>::Alloc(s.size() + 1);
    if (mem) wcscpy(mem.Get(), s.c_str());
    return mem.Detach();
}

// Cuts an item ID at its dots: "A.B.C" becomes A, B, C. The result has at least one part, so an
// empty ID gives one empty part, and "A." gives A and an empty part. No part ever contains a dot,
// which the browse code relies on.
std::vector<std::wstring> Split(const std::wstring& id) {
    std::vector<std::wstring> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = id.find(L'.', start);
        // For the last part dot is npos, so the length is a huge number; substr clamps it to the
        // end of the string, and the last part needs no special case.
        parts.push_back(id.substr(start, dot - start));
        if (dot == std::wstring::npos) break;
        start = dot + 1;
    }
    return parts;
}

// The reverse of Split for the first count parts: with A, B, C and a count of 2 the result is
// "A.B". A count of zero or an empty path gives an empty string, which stands for the root.
std::wstring Join(const std::vector<std::wstring>& parts, size_t count) {
    std::wstring s;
    for (size_t i = 0; i < count && i < parts.size(); ++i) {
        if (i) s += L'.';
        s += parts[i];
    }
    return s;
}

// Property IDs 1-6 of the OPC standard plus 100 (EU units) and 101 (description).
struct PropertyRow { DWORD id; const wchar_t* description; VARTYPE vt; };
// QueryAvailableProperties lists these rows, while GetItemProperties has a switch over the same
// IDs. A new row needs a case there, or the server would offer a property that it then rejects.
// The VT_VARIANT of row 2 is a placeholder that is replaced by the item's own type.
const PropertyRow kProperties[] = {
    {1, L"Item Canonical DataType", VT_I2},
    {2, L"Item Value", VT_VARIANT},
    {3, L"Item Quality", VT_I2},
    {4, L"Item Timestamp", VT_DATE},
    {5, L"Item Access Rights", VT_I4},
    {6, L"Server Scan Rate", VT_R4},
    {100, L"EU Units", VT_BSTR},
    {101, L"Item Description", VT_BSTR},
};

}  // namespace

// One object per client connection, with the state shared with its groups kept in Core under the
// mutex mu. The OPC methods clear their out parameters first and then run their body through
// Core::Call, which also takes the name and arguments for the log. Because Call can be told to
// fail a method, the out parameters must be valid before it starts. The IOPCSimControl methods
// work directly on Core. Methods ending in Locked expect mu to be held already; mu is not
// recursive, so they must not take it again.
class Server : public SimObject<IOPCServer, IOPCCommon, IOPCItemProperties,
                                IOPCBrowseServerAddressSpace, IConnectionPointContainer,
                                IOPCSimControl> {
public:
    // The count is raised here and lowered in the destructor, and GetCounts reports it. The worker
    // started here is stopped in FinalRelease, before the destructor runs.
    explicit Server(bool da10) : m_core(std::make_shared<Core>(da10)) {
        InterlockedIncrement(&g_servers);
        m_core->StartWorker();
    }

    // IOPCServer
    STDMETHODIMP AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                          OPCHANDLE hClientGroup, LONG* pTimeBias, FLOAT* pPercentDeadband,
                          DWORD dwLCID, OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate,
                          REFIID riid, LPUNKNOWN* ppUnk) override {
        // Cleared outside the body, so that a client reads zero or null even when Call returns an
        // injected fault without running the body.
        if (phServerGroup) *phServerGroup = 0;
        if (pRevisedUpdateRate) *pRevisedUpdateRate = 0;
        if (ppUnk) *ppUnk = nullptr;
        // The two optional pointers are written as "null" when absent, so the log tells an omitted
        // value from a zero one.
        std::wstring args = L"name=" + LogStr(szName) + L" active=" + std::to_wstring(bActive) +
            L" rate=" + std::to_wstring(dwRequestedUpdateRate) + L" hClient=" +
            std::to_wstring(hClientGroup) + L" bias=" +
            (pTimeBias ? std::to_wstring(*pTimeBias) : L"null") + L" deadband=" +
            (pPercentDeadband ? std::to_wstring(*pPercentDeadband) : L"null") + L" lcid=" +
            LogHex(dwLCID);
        return m_core->Call(L"IOPCServer::AddGroup", args, [&]() -> HRESULT {
            // The argument checks sit inside the body, so a call with bad arguments still passes
            // through Call.
            if (!phServerGroup || !pRevisedUpdateRate || !ppUnk) return E_INVALIDARG;
            // The deadband is a percentage from 0 to 100, both ends allowed. A null pointer is
            // valid too and counts as 0 further down.
            if (pPercentDeadband && (*pPercentDeadband < 0.0f || *pPercentDeadband > 100.0f))
                return E_INVALIDARG;
            // Declared outside the locked block: when creation is abandoned with an early return,
            // the lock is released before this last reference goes, so the group is not destroyed
            // while mu is held.
            ComPtr<Group> group;
            DWORD revised;
            {
                // The duplicate check, the choice of handle and the insertion share one lock. With
                // separate locks two threads could both find a name free and both add it.
                std::lock_guard<std::mutex> lock(m_core->mu);
                std::wstring name = szName ? szName : L"";
                // A null name and an empty name are treated alike and get a generated one. Only a
                // name supplied by the client can fail as a duplicate.
                if (name.empty()) name = GenerateNameLocked();
                else if (FindGroupLocked(name.c_str())) return OPC_E_DUPLICATENAME;
                HRESULT hr = Make(group, m_core, m_core->nextGroupHandle);
                if (FAILED(hr)) return hr;
                // Tests the requested interface before the group enters the map. Without this, a
                // call with an unsupported riid would leave behind a group that the client has no
                // pointer to.
                ComPtr<IUnknown> probe;
                if (FAILED(group->QueryInterface(riid, probe.PutVoid()))) return E_NOINTERFACE;
                // Counted up only after the checks that can fail, so a refused call uses up no
                // handle.
                ++m_core->nextGroupHandle;
                group->InitLocked(name.c_str(), bActive, dwRequestedUpdateRate, hClientGroup,
                                  pTimeBias ? *pTimeBias : 0,
                                  pPercentDeadband ? *pPercentDeadband : 0.0f, dwLCID);
                // Copied while the lock is held, because once the group is in the map another call
                // could change its rate.
                revised = group->m_rate;
                m_core->groups[group->ServerHandle()] = group;
                *phServerGroup = group->ServerHandle();
            }
            // The worker is woken after the lock is released, so it need not wait at once for mu
            // to look at the new group.
            m_core->Wake();
            *pRevisedUpdateRate = revised;
            {
                std::lock_guard<std::mutex> lock(m_core->mu);
                // Falsifies only the number reported to the client. The group keeps its real rate,
                // and the return code below compares that one: with 500 requested, 500 granted and
                // an argument of 7, the client reads 7 together with S_OK. An argument of 0 turns
                // this off.
                if (const DWORD rate = m_core->misbehaviour[SIM_MIS_REVISED_RATE]) *pRevisedUpdateRate = rate;
            }
            // The result is not examined because the same riid already succeeded in the probe
            // above. This call gives the client its own reference, apart from the one in the map.
            group->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
            return revised != dwRequestedUpdateRate ? OPC_S_UNSUPPORTEDRATE : S_OK;
        });
    }
    STDMETHODIMP GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR* ppString) override {
        // Cleared before Call, as in the other methods, so a failed call leaves a null string and
        // not an old pointer that the client might free.
        if (ppString) *ppString = nullptr;
        return m_core->Call(L"IOPCServer::GetErrorString",
                            L"error=" + LogHex(dwError) + L" lcid=" + LogHex(dwLocale), [&] {
            if (!ppString) return E_INVALIDARG;
            // Uses the locale of the request; the IOPCCommon method of the same name uses the one
            // set through SetLocaleID.
            return ErrorString(dwError, dwLocale, ppString);
        });
    }
    STDMETHODIMP GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override {
        if (ppUnk) *ppUnk = nullptr;
        return m_core->Call(L"IOPCServer::GetGroupByName", L"name=" + LogStr(szName), [&] {
            if (!ppUnk || !szName) return E_INVALIDARG;
            // This reference keeps the group alive after the lock is released, so a RemoveGroup on
            // another thread cannot destroy it before QueryInterface has run.
            ComPtr<Group> group;
            {
                std::lock_guard<std::mutex> lock(m_core->mu);
                group = FindGroupLocked(szName);
            }
            if (!group) return E_INVALIDARG;
            return group->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
        });
    }
    STDMETHODIMP GetStatus(OPCSERVERSTATUS** ppServerStatus) override {
        if (ppServerStatus) *ppServerStatus = nullptr;
        return m_core->Call(L"IOPCServer::GetStatus", L"", [&] {
            if (!ppServerStatus) return E_INVALIDARG;
            // The block stays owned by this local until Detach at the end, so each failure on the
            // way returns with the out parameter still null.
            auto status = TaskMem<OPCSERVERSTATUS>::Alloc(1);
            if (!status) return E_OUTOFMEMORY;
            ZeroMemory(status.Get(), sizeof(OPCSERVERSTATUS));
            {
                // Times, group count and state are read under one lock, so they belong to the same
                // moment.
                std::lock_guard<std::mutex> lock(m_core->mu);
                status.Get()->ftStartTime = m_core->startTime;
                status.Get()->ftLastUpdateTime = m_core->lastUpdateTime;
                status.Get()->dwGroupCount = static_cast<DWORD>(m_core->groups.size());
                status.Get()->dwServerState = static_cast<OPCSERVERSTATE>(m_core->serverState);
            }
            status.Get()->ftCurrentTime = Now();
            if (const DWORD high = m_core->misbehaviour[SIM_MIS_STATUS_TIME]) {
                // The argument becomes the high half of the time and the low half is all ones. The
                // same value goes into all three times, which lets a test feed a client dates
                // outside the normal range.
                const FILETIME odd = {0xFFFFFFFF, high};
                status.Get()->ftStartTime = status.Get()->ftCurrentTime = status.Get()->ftLastUpdateTime = odd;
            }
            // Fixed numbers: a client sees version 2.1, build 7.
            status.Get()->wMajorVersion = 2;
            status.Get()->wMinorVersion = 1;
            status.Get()->wBuildNumber = 7;
            status.Get()->szVendorInfo = TaskString(L"Vantor Simulation Server");
            if (!status.Get()->szVendorInfo) return E_OUTOFMEMORY;
            *ppServerStatus = status.Detach();
            return S_OK;
        });
    }
    STDMETHODIMP RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) override {
        return m_core->Call(L"IOPCServer::RemoveGroup",
                            L"group=" + std::to_wstring(hServerGroup) + L" force=" +
                                std::to_wstring(bForce), [&] {
            // Takes over the map's reference, so the group leaves the map under the lock but
            // outlives the erase. From then on a lookup by name or handle no longer finds it.
            ComPtr<Group> group;
            {
                std::lock_guard<std::mutex> lock(m_core->mu);
                auto it = m_core->groups.find(hServerGroup);
                if (it == m_core->groups.end()) return E_INVALIDARG;
                group = std::move(it->second);
                m_core->groups.erase(it);
            }
            // Called after mu is released, as FinalRelease does too. The force flag is written to
            // the log but does not change the outcome.
            group->Detach();
            // Still referenced by a client: it goes with the client's last reference.
            return group->RefCount() > 1 ? OPC_S_INUSE : S_OK;
        });
    }
    STDMETHODIMP CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, LPUNKNOWN* ppUnk) override {
        if (ppUnk) *ppUnk = nullptr;
        return m_core->Call(L"IOPCServer::CreateGroupEnumerator",
                            L"scope=" + std::to_wstring(dwScope), [&]() -> HRESULT {
            if (!ppUnk) return E_INVALIDARG;
            // The scopes form a run of consecutive values, so a range check is enough to reject
            // unknown ones.
            if (dwScope < OPC_ENUM_PRIVATE_CONNECTIONS || dwScope > OPC_ENUM_ALL) return E_INVALIDARG;
            std::vector<std::wstring> names;
            // Holds a reference to each group, so the enumerator can be built after the lock is
            // released even if a group is removed in between.
            std::vector<ComPtr<IUnknown>> objects;
            {
                std::lock_guard<std::mutex> lock(m_core->mu);
                // The public scopes leave both lists empty and the remaining scopes list all
                // groups, because this server makes no difference between private, connected and
                // other groups.
                if (dwScope == OPC_ENUM_PUBLIC_CONNECTIONS || dwScope == OPC_ENUM_PUBLIC) {
                    // no public groups
                } else {
                    for (auto& entry : m_core->groups) {
                        names.push_back(entry.second->NameLocked());
                        // The cast to one named interface picks a single path to IUnknown, which
                        // the conversion needs for an object with several COM interfaces.
                        objects.push_back(ComPtr<IUnknown>(
                            static_cast<IOPCGroupStateMgt*>(entry.second.Get())));
                    }
                }
            }
            HRESULT hr;
            // The riid selects what is enumerated: names for IEnumString, group objects for
            // IEnumUnknown. Both lists were filled in the same order.
            if (IsEqualIID(riid, IID_IEnumString)) {
                hr = MakeStringEnum(names, reinterpret_cast<IEnumString**>(ppUnk));
            } else if (IsEqualIID(riid, IID_IEnumUnknown)) {
                hr = MakeUnknownEnum(objects, reinterpret_cast<IEnumUnknown**>(ppUnk));
            } else {
                return E_NOINTERFACE;
            }
            if (FAILED(hr)) return hr;
            // S_FALSE tells the client that there is nothing to list. The enumerator has been
            // created all the same, so the client must still release it.
            return names.empty() ? S_FALSE : S_OK;
        });
    }

    // IOPCCommon
    STDMETHODIMP SetLocaleID(LCID dwLcid) override {
        return m_core->Call(L"IOPCCommon::SetLocaleID", L"lcid=" + LogHex(dwLcid), [&] {
            // An unlisted locale is refused and the previous one stays in force.
            for (LCID l : kLocales)
                if (l == dwLcid) { m_lcid = dwLcid; return S_OK; }
            return E_INVALIDARG;
        });
    }
    STDMETHODIMP GetLocaleID(LCID* pdwLcid) override {
        if (pdwLcid) *pdwLcid = 0;
        return m_core->Call(L"IOPCCommon::GetLocaleID", L"", [&] {
            if (!pdwLcid) return E_INVALIDARG;
            *pdwLcid = m_lcid;
            return S_OK;
        });
    }
    STDMETHODIMP QueryAvailableLocaleIDs(DWORD* pdwCount, LCID** pdwLcid) override {
        if (pdwCount) *pdwCount = 0;
        if (pdwLcid) *pdwLcid = nullptr;
        return m_core->Call(L"IOPCCommon::QueryAvailableLocaleIDs", L"", [&] {
            if (!pdwCount || !pdwLcid) return E_INVALIDARG;
            // The size must match the number of entries in kLocales.
            auto list = TaskMem<LCID>::Alloc(2);
            if (!list) return E_OUTOFMEMORY;
            list[0] = kLocales[0];
            list[1] = kLocales[1];
            *pdwCount = 2;
            *pdwLcid = list.Detach();
            return S_OK;
        });
    }
    STDMETHODIMP GetErrorString(HRESULT dwError, LPWSTR* ppString) override {
        if (ppString) *ppString = nullptr;
        return m_core->Call(L"IOPCCommon::GetErrorString", L"error=" + LogHex(dwError), [&] {
            if (!ppString) return E_INVALIDARG;
            // Takes the locale last accepted by SetLocaleID, US English until then. It affects
            // only the server's own device error, since the other texts exist in English alone.
            return ErrorString(dwError, m_lcid, ppString);
        });
    }
    STDMETHODIMP SetClientName(LPCWSTR szName) override {
        return m_core->Call(L"IOPCCommon::SetClientName", L"name=" + LogStr(szName), [&] {
            if (!szName) return E_INVALIDARG;
            m_clientName = szName;
            return S_OK;
        });
    }

    // IOPCItemProperties
    STDMETHODIMP QueryAvailableProperties(LPWSTR szItemID, DWORD* pdwCount, DWORD** ppPropertyIDs,
                                          LPWSTR** ppDescriptions, VARTYPE** ppvtDataTypes) override {
        if (pdwCount) *pdwCount = 0;
        if (ppPropertyIDs) *ppPropertyIDs = nullptr;
        if (ppDescriptions) *ppDescriptions = nullptr;
        if (ppvtDataTypes) *ppvtDataTypes = nullptr;
        return m_core->Call(L"IOPCItemProperties::QueryAvailableProperties",
                            L"item=" + LogStr(szItemID), [&]() -> HRESULT {
            // All four arrays are required, because they describe the same rows and are read side
            // by side by the client.
            if (!pdwCount || !ppPropertyIDs || !ppDescriptions || !ppvtDataTypes) return E_INVALIDARG;
            int index;
            VARTYPE canonical;
            {
                std::lock_guard<std::mutex> lock(m_core->mu);
                // Only the type is needed from the item, so it is copied out and the lock is not
                // held during the allocations below.
                HRESULT hr = m_core->ResolveItem(szItemID, &index);
                if (FAILED(hr)) return hr;
                canonical = m_core->items[index].vt;
            }
            const size_t n = sizeof(kProperties) / sizeof(kProperties[0]);
            auto ids = TaskMem<DWORD>::Alloc(n);
            auto texts = TaskMem<LPWSTR>::Alloc(n);
            auto types = TaskMem<VARTYPE>::Alloc(n);
            if (!ids || !texts || !types) return E_OUTOFMEMORY;
            for (size_t i = 0; i < n; ++i) {
                ids[i] = kProperties[i].id;
                texts[i] = TaskString(kProperties[i].description);
                // Property 2 is the item's value, so its type depends on the item: for an item
                // held as VT_R8 the client sees VT_R8 here, not the VT_VARIANT of the table.
                types[i] = kProperties[i].id == 2 ? canonical : kProperties[i].vt;
            }
            *pdwCount = static_cast<DWORD>(n);
            *ppPropertyIDs = ids.Detach();
            *ppDescriptions = texts.Detach();
            *ppvtDataTypes = types.Detach();
            return S_OK;
        });
    }
    STDMETHODIMP GetItemProperties(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                                   VARIANT** ppvData, HRESULT** ppErrors) override {
        if (ppvData) *ppvData = nullptr;
        if (ppErrors) *ppErrors = nullptr;
        return m_core->Call(L"IOPCItemProperties::GetItemProperties",
                            L"item=" + LogStr(szItemID) + L" count=" + std::to_wstring(dwCount) +
                                L" ids=" + LogHandles(dwCount, pdwPropertyIDs), [&]() -> HRESULT {
            // A request for zero properties is an error, not an empty success.
            if (!ppvData || !ppErrors || !dwCount || !pdwPropertyIDs) return E_INVALIDARG;
            auto data = TaskMem<VARIANT>::Alloc(dwCount);
            auto errors = TaskMem<HRESULT>::Alloc(dwCount);
            if (!data || !errors) return E_OUTOFMEMORY;
            bool allOk = true;
            // Held until the end of the body, because item below is a reference into the address
            // space and SetBulkAddressSpace may rebuild that list under the same lock.
            std::lock_guard<std::mutex> lock(m_core->mu);
            int index;
            HRESULT hr = m_core->ResolveItem(szItemID, &index);
            if (FAILED(hr)) return hr;
            const SimItem& item = m_core->items[index];
            for (DWORD i = 0; i < dwCount; ++i) {
                VARIANT* v = &data[i];
                // The task memory holds no valid VARIANT yet. Starting from VT_EMPTY also gives
                // the entries of unknown properties a defined content.
                VariantInit(v);
                errors[i] = S_OK;
                switch (pdwPropertyIDs[i]) {
                // Property 1 returns the VARTYPE number itself, so an item held as VT_R8 yields
                // the value 5.
                case 1: V_VT(v) = VT_I2; V_I2(v) = static_cast<SHORT>(item.vt); break;
                case 2: {
                    Variant value;
                    value.CopyFrom(item.value.Get());
                    m_core->MisshapeLocked(value);
                    value.Detach(v);
                    break;
                }
                case 3: V_VT(v) = VT_I2; V_I2(v) = static_cast<SHORT>(item.quality); break;
                case 4: {
                    SYSTEMTIME st;
                    // FILETIME reaches the OLE date by way of SYSTEMTIME, as there is no direct
                    // call for it. Neither step shifts the time zone, so a UTC time stamp stays
                    // UTC.
                    FileTimeToSystemTime(&item.ts, &st);
                    V_VT(v) = VT_DATE;
                    SystemTimeToVariantTime(&st, &V_DATE(v));
                    break;
                }
                case 5: V_VT(v) = VT_I4; V_I4(v) = static_cast<LONG>(item.rights); break;
                // The scan rate is the same for every item: the server's smallest update rate.
                case 6: V_VT(v) = VT_R4; V_R4(v) = static_cast<FLOAT>(kMinUpdateRate); break;
                case 100: V_VT(v) = VT_BSTR; V_BSTR(v) = SysAllocString(item.units.c_str()); break;
                case 101: V_VT(v) = VT_BSTR; V_BSTR(v) = SysAllocString(item.description.c_str()); break;
                // An unknown ID fails only its own entry and the loop goes on. IDs 1 and 999 give
                // S_OK and OPC_E_INVALID_PID in the error array, and the call as a whole returns
                // S_FALSE.
                default: errors[i] = OPC_E_INVALID_PID; allOk = false; break;
                }
            }
            *ppvData = data.Detach();
            *ppErrors = errors.Detach();
            return allOk ? S_OK : S_FALSE;
        });
    }
    STDMETHODIMP LookupItemIDs(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                               LPWSTR** ppszNewItemIDs, HRESULT** ppErrors) override {
        if (ppszNewItemIDs) *ppszNewItemIDs = nullptr;
        if (ppErrors) *ppErrors = nullptr;
        return m_core->Call(L"IOPCItemProperties::LookupItemIDs",
                            L"item=" + LogStr(szItemID) + L" count=" + std::to_wstring(dwCount) +
                                L" ids=" + LogHandles(dwCount, pdwPropertyIDs), [&]() -> HRESULT {
            if (!ppszNewItemIDs || !ppErrors || !dwCount || !pdwPropertyIDs) return E_INVALIDARG;
            {
                // The index itself is not used; the lookup just makes sure that the item exists
                // before any property is answered.
                std::lock_guard<std::mutex> lock(m_core->mu);
                int index;
                HRESULT hr = m_core->ResolveItem(szItemID, &index);
                if (FAILED(hr)) return hr;
            }
            auto ids = TaskMem<LPWSTR>::Alloc(dwCount);
            auto errors = TaskMem<HRESULT>::Alloc(dwCount);
            if (!ids || !errors) return E_OUTOFMEMORY;
            bool allOk = true;
            for (DWORD i = 0; i < dwCount; ++i) {
                // Set before the test, so that entries with an error hold a null string the client
                // can recognise.
                ids[i] = nullptr;
                errors[i] = S_OK;
                // Only the value property has an item ID of its own, and that is the item asked
                // about. The other properties can be read through GetItemProperties but not added
                // to a group.
                if (pdwPropertyIDs[i] == 2) ids[i] = TaskString(szItemID);
                else { errors[i] = OPC_E_INVALID_PID; allOk = false; }
            }
            *ppszNewItemIDs = ids.Detach();
            *ppErrors = errors.Detach();
            return allOk ? S_OK : S_FALSE;
        });
    }

    // IOPCBrowseServerAddressSpace
    STDMETHODIMP QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) override {
        // The true answer is written before Call, so it is in place even when a fault is injected.
        // A misbehaviour argument other than 0 then overwrites it with any number, valid enum
        // value or not.
        if (pNameSpaceType) *pNameSpaceType = OPC_NS_HIERARCHIAL;
        return m_core->Call(L"IOPCBrowseServerAddressSpace::QueryOrganization", L"", [&] {
            if (!pNameSpaceType) return E_INVALIDARG;
            std::lock_guard<std::mutex> lock(m_core->mu);
            if (const DWORD odd = m_core->misbehaviour[SIM_MIS_ORGANIZATION])
                *pNameSpaceType = static_cast<OPCNAMESPACETYPE>(odd);
            return S_OK;
        });
    }
    STDMETHODIMP ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) override {
        return m_core->Call(L"IOPCBrowseServerAddressSpace::ChangeBrowsePosition",
                            L"direction=" + std::to_wstring(dwBrowseDirection) + L" name=" +
                                LogStr(szString), [&]() -> HRESULT {
            std::lock_guard<std::mutex> lock(m_core->mu);
            switch (dwBrowseDirection) {
            case OPC_BROWSE_UP:
                // At the root there is no parent, so the position stays as it is and the call
                // fails.
                if (m_position.empty()) return E_FAIL;
                m_position.pop_back();
                return S_OK;
            case OPC_BROWSE_DOWN: {
                if (!szString || !*szString) return E_INVALIDARG;
                // The move is tried on a copy, and m_position is replaced only once the target has
                // proved to be a branch. A failed call leaves the browse position unchanged.
                std::vector<std::wstring> next = m_position;
                // The string counts as a single level and is not split. From the root, "A.B"
                // therefore matches nothing, even if that branch exists; OPC_BROWSE_TO is the way
                // to reach it.
                next.push_back(szString);
                if (!IsBranchLocked(next)) return E_INVALIDARG;
                m_position = std::move(next);
                return S_OK;
            }
            case OPC_BROWSE_TO: {
                // A null or empty target means the root, which is a valid position even when the
                // address space is empty.
                if (!szString || !*szString) { m_position.clear(); return S_OK; }
                std::vector<std::wstring> next = Split(szString);
                if (!IsBranchLocked(next)) return E_INVALIDARG;
                m_position = std::move(next);
                return S_OK;
            }
            default:
                return E_INVALIDARG;
            }
        });
    }
    STDMETHODIMP BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                                  VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                                  LPENUMSTRING* ppIEnumString) override {
        if (ppIEnumString) *ppIEnumString = nullptr;
        return m_core->Call(L"IOPCBrowseServerAddressSpace::BrowseOPCItemIDs",
                            L"type=" + std::to_wstring(dwBrowseFilterType) + L" filter=" +
                                LogStr(szFilterCriteria) + L" vt=" +
                                std::to_wstring(vtDataTypeFilter) + L" rights=" +
                                std::to_wstring(dwAccessRightsFilter), [&]() -> HRESULT {
            if (!ppIEnumString) return E_INVALIDARG;
            // The browse types are consecutive: branch, leaf, flat.
            if (dwBrowseFilterType < OPC_BRANCH || dwBrowseFilterType > OPC_FLAT) return E_INVALIDARG;
            std::vector<std::wstring> names;
            {
                std::lock_guard<std::mutex> lock(m_core->mu);
                // Branches are not stored anywhere; they are derived from the item IDs on each
                // call. With the position at A the depth is 1: item A.B.C yields branch B, item
                // A.X yields leaf X, and a flat browse lists both as full IDs. Items not longer
                // than the position, or with another beginning, are skipped.
                const size_t depth = m_position.size();
                std::set<std::wstring> seen;
                for (const SimItem& item : m_core->items) {
                    std::vector<std::wstring> parts = Split(item.id);
                    if (parts.size() <= depth ||
                        !std::equal(m_position.begin(), m_position.end(), parts.begin()))
                        continue;
                    // True when exactly one part remains below the position, so the item lies
                    // directly in it. Otherwise the next part is the name of a branch.
                    const bool leafHere = parts.size() == depth + 1;
                    std::wstring name;
                    if (dwBrowseFilterType == OPC_BRANCH) {
                        if (leafHere) continue;
                        name = parts[depth];
                    } else {
                        if (dwBrowseFilterType == OPC_LEAF && !leafHere) continue;
                        // The type and rights filters apply to items only, so a branch is listed
                        // even if nothing below it would pass them. VT_EMPTY stands for no type
                        // filter.
                        if (vtDataTypeFilter != VT_EMPTY && vtDataTypeFilter != item.vt) continue;
                        // A shared bit is enough: a filter of 2 keeps an item with rights 3 and
                        // drops one with rights 1. Zero means no filter.
                        if (dwAccessRightsFilter && !(item.rights & dwAccessRightsFilter)) continue;
                        name = dwBrowseFilterType == OPC_FLAT ? item.id : parts[depth];
                    }
                    // The pattern is matched against the name as returned, which is the full ID in
                    // a flat browse and a single part otherwise.
                    if (!WildcardMatch(szFilterCriteria, name.c_str())) continue;
                    // Many items can share a branch: A.B.C and A.B.D both yield B, which is listed
                    // once. The set does the check, while the vector keeps the order of the
                    // address space.
                    if (seen.insert(name).second) names.push_back(name);
                }
                HRESULT hr = MakeBrowseEnumLocked(*m_core, names, ppIEnumString);
                // With stalling enumerators switched on the result is returned as it is, so an
                // empty list does not turn into S_FALSE and the client goes on to use the
                // enumerator.
                if (FAILED(hr) || m_core->stallEnums) return hr;
            }
            return names.empty() ? S_FALSE : S_OK;
        });
    }
    STDMETHODIMP GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) override {
        if (szItemID) *szItemID = nullptr;
        return m_core->Call(L"IOPCBrowseServerAddressSpace::GetItemID",
                            L"name=" + LogStr(szItemDataID), [&]() -> HRESULT {
            if (!szItemID || !szItemDataID) return E_INVALIDARG;
            std::lock_guard<std::mutex> lock(m_core->mu);
            std::vector<std::wstring> path = m_position;
            // An empty name asks for the ID of the current position, which is an empty string at
            // the root. Otherwise the name is appended and must lead to an existing item or
            // branch.
            if (*szItemDataID) {
                path.push_back(szItemDataID);
                std::wstring id = Join(path, path.size());
                if (m_core->FindItem(id.c_str()) < 0 && !IsBranchLocked(path)) return E_INVALIDARG;
            }
            *szItemID = TaskString(Join(path, path.size()));
            return *szItemID ? S_OK : E_OUTOFMEMORY;
        });
    }
    STDMETHODIMP BrowseAccessPaths(LPCWSTR szItemID, LPENUMSTRING* ppIEnumString) override {
        if (ppIEnumString) *ppIEnumString = nullptr;
        return m_core->Call(L"IOPCBrowseServerAddressSpace::BrowseAccessPaths",
                            L"item=" + LogStr(szItemID), [&]() -> HRESULT {
            if (!ppIEnumString) return E_INVALIDARG;
            std::vector<std::wstring> paths;
            {
                std::lock_guard<std::mutex> lock(m_core->mu);
                int index;
                HRESULT hr = m_core->ResolveItem(szItemID, &index);
                if (FAILED(hr)) return hr;
                // A copy, so that the test for an empty list below can run after the lock is
                // released.
                paths = m_core->items[index].paths;
                hr = MakeBrowseEnumLocked(*m_core, paths, ppIEnumString);
                if (FAILED(hr) || m_core->stallEnums) return hr;
            }
            return paths.empty() ? S_FALSE : S_OK;
        });
    }

    // IConnectionPointContainer (IOPCShutdown)
    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override {
        if (ppEnum) *ppEnum = nullptr;
        return m_core->Call(L"IConnectionPointContainer::EnumConnectionPoints", L"",
                            [] { return E_NOTIMPL; });
    }
    STDMETHODIMP FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override {
        if (ppCP) *ppCP = nullptr;
        return m_core->Call(L"IConnectionPointContainer::FindConnectionPoint",
                            IsEqualIID(riid, IID_IOPCShutdown) ? L"iid=IOPCShutdown" : L"iid=other",
                            [&]() -> HRESULT {
            if (!ppCP) return E_POINTER;
            // Shutdown is the only connection point of the server object.
            if (!IsEqualIID(riid, IID_IOPCShutdown)) return CONNECT_E_NOCONNECTION;
            // Both callbacks carry a reference to the server, so a client may keep the connection
            // point after it has released its other server pointers.
            ComPtr<Server> self(this);
            return MakeConnectionPoint(
                this, IID_IOPCShutdown,
                [self](IUnknown* sink, DWORD* cookie) { return self->AdviseShutdown(sink, cookie); },
                [self](DWORD cookie) { return self->UnadviseShutdown(cookie); }, ppCP);
        });
    }

    // IOPCSimControl
    STDMETHODIMP SetItemValue(LPCWSTR szItemID, VARIANT vValue) override {
        // The value is converted to the item's own type first, so an item keeps its type whatever
        // a test passes in. If the conversion fails, the old value stays and WithItem does not
        // touch the item.
        return WithItem(szItemID, [&](SimItem& item) {
            Variant converted;
            HRESULT hr = ConvertValue(vValue, item.vt, converted);
            if (FAILED(hr)) return hr;
            item.value = std::move(converted);
            return S_OK;
        });
    }
    STDMETHODIMP SetItemQuality(LPCWSTR szItemID, WORD wQuality) override {
        return WithItem(szItemID, [&](SimItem& item) { item.quality = wQuality; return S_OK; });
    }
    STDMETHODIMP SetItemTimeStamp(LPCWSTR szItemID, FILETIME ftTimeStamp) override {
        return WithItem(szItemID, [&](SimItem& item) { item.ts = ftTimeStamp; return S_OK; });
    }
    STDMETHODIMP FireDataChange(DWORD hServerGroup) override {
        // GroupsFor collects the references and releases mu before the groups are asked to fire,
        // so no lock of this object is held while they do so.
        std::vector<ComPtr<Group>> targets;
        if (!GroupsFor(hServerGroup, targets)) return E_INVALIDARG;
        HRESULT result = S_OK;
        for (auto& g : targets) {
            HRESULT hr = g->FireDataChange();
            // A failure is passed on only when one group was named. With handle 0 the loop runs
            // through all groups and returns S_OK, whatever the individual results were.
            if (hServerGroup) result = hr;
        }
        return result;
    }
    STDMETHODIMP SetFault(LPCWSTR szCall, HRESULT hrResult, DWORD dwFlags, LONG lCount) override {
        if (!szCall || !*szCall) return E_INVALIDARG;
        m_core->SetFault(szCall, hrResult, dwFlags, lCount);
        return S_OK;
    }
    STDMETHODIMP ClearFaults() override {
        m_core->ClearFaults();
        return S_OK;
    }
    STDMETHODIMP SetEarlyCompletion(BOOL bEarly) override {
        std::lock_guard<std::mutex> lock(m_core->mu);
        m_core->early = bEarly != FALSE;
        return S_OK;
    }
    STDMETHODIMP HoldCompletions(BOOL bHold) override {
        // Setting the flag needs the lock here; the release is left to Core, which is called
        // without mu held.
        if (bHold) {
            std::lock_guard<std::mutex> lock(m_core->mu);
            m_core->hold = true;
        } else {
            m_core->ReleaseHeld();
        }
        return S_OK;
    }
    STDMETHODIMP SendBadCallback(DWORD hServerGroup, DWORD dwCallback, DWORD dwFault) override {
        // A bad callback needs one definite target, so handle 0, which means all groups elsewhere,
        // is refused. For any other handle a true result of GroupsFor guarantees that targets[0]
        // exists.
        if (!hServerGroup) return E_INVALIDARG;
        std::vector<ComPtr<Group>> targets;
        if (!GroupsFor(hServerGroup, targets)) return E_INVALIDARG;
        return targets[0]->SendBadCallback(dwCallback, dwFault);
    }
    STDMETHODIMP FireShutdown(LPCWSTR szReason) override {
        // The GIT cookies are copied under the lock and the sinks called after it is released,
        // because a client may call back into the server, for instance to unadvise, from within
        // ShutdownRequest.
        std::vector<DWORD> cookies;
        {
            std::lock_guard<std::mutex> lock(m_core->mu);
            for (auto& entry : m_shutdownSinks) cookies.push_back(entry.second);
        }
        for (DWORD git : cookies) {
            // A sink that can no longer be fetched is skipped. The result of the call is not
            // looked at either, so one failing client does not keep the others from being told.
            ComPtr<IOPCShutdown> sink = m_core->GetSink<IOPCShutdown>(git);
            if (sink) sink->ShutdownRequest(szReason ? szReason : L"");
        }
        // Reached even when no client is advised; the S_FALSE below then shows that nobody was
        // notified.
        SimShutdownRequested();
        return cookies.empty() ? S_FALSE : S_OK;
    }
    STDMETHODIMP GetCallLog(BSTR* pbstrLog) override {
        if (!pbstrLog) return E_POINTER;
        // Built with an explicit length, so the whole text is copied without a search for its end.
        std::wstring text = m_core->LogText();
        *pbstrLog = SysAllocStringLen(text.c_str(), static_cast<UINT>(text.size()));
        return *pbstrLog ? S_OK : E_OUTOFMEMORY;
    }
    STDMETHODIMP ClearCallLog() override {
        m_core->ClearLog();
        return S_OK;
    }
    STDMETHODIMP GetCounts(DWORD* pdwServers, DWORD* pdwGroups, DWORD* pdwThreads) override {
        if (!pdwServers || !pdwGroups || !pdwThreads) return E_POINTER;
        *pdwServers = static_cast<DWORD>(g_servers);
        *pdwGroups = static_cast<DWORD>(g_groups);
        *pdwThreads = static_cast<DWORD>(g_threads);
        return S_OK;
    }

    STDMETHODIMP SetServerState(DWORD dwState) override {
        std::lock_guard<std::mutex> lock(m_core->mu);
        // Stored unchecked and returned by GetStatus as it is, so a test can also report a state
        // that the standard does not define.
        m_core->serverState = dwState;
        return S_OK;
    }
    STDMETHODIMP SetBulkAddressSpace(DWORD dwBranches, DWORD dwLeafs) override {
        // Each count may be 10000 at most and the product 1000000: 1000 by 1000 is accepted, 10000
        // by 101 is refused.
        if (dwBranches > 10000 || dwLeafs > 10000 || static_cast<ULONGLONG>(dwBranches) * dwLeafs > 1000000)
            return E_INVALIDARG;
        // One lock covers the check for group items, the rebuild and the new index. An item added
        // in between would otherwise point at a position that now holds something else.
        std::lock_guard<std::mutex> lock(m_core->mu);
        // Group items refer to the address space by position.
        for (auto& entry : m_core->groups)
            if (!entry.second->m_items.empty()) return E_ACCESSDENIED;
        // Building up to a million items can run out of memory, and a C++ exception must not leave
        // a COM method.
        try {
            BuildBulkItems(m_core->items, dwBranches, dwLeafs);
            // The index maps IDs to positions in the item list, so the old entries mean nothing
            // once that list has been rebuilt.
            m_core->itemIndex.clear();
            for (size_t i = 0; i < m_core->items.size(); ++i) m_core->itemIndex[m_core->items[i].id] = i;
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        // The branch that the client stood in may no longer exist, so browsing starts again at the
        // root.
        m_position.clear();
        return S_OK;
    }
    STDMETHODIMP SetStallingEnumerators(BOOL bStall) override {
        std::lock_guard<std::mutex> lock(m_core->mu);
        m_core->stallEnums = bStall != FALSE;
        return S_OK;
    }
    STDMETHODIMP SetStreamLayout(DWORD dwVariantSize) override {
        // Only the two known sizes are accepted. Zero goes back to the size of VARIANT in this
        // process, which differs between 32-bit and 64-bit builds.
        if (dwVariantSize != 0 && dwVariantSize != kOpcStreamVariantSize && dwVariantSize != kOpcStream24VariantSize)
            return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(m_core->mu);
        m_core->streamVariantSize = dwVariantSize ? dwVariantSize : sizeof(VARIANT);
        return S_OK;
    }
    STDMETHODIMP SetMisbehaviour(DWORD dwKind, DWORD dwArgument) override {
        // The kind is used directly as an array index, so it must lie between 1 and SIM_MIS_KINDS
        // - 1.
        if (dwKind == 0 || dwKind >= SIM_MIS_KINDS) return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(m_core->mu);
        m_core->misbehaviour[dwKind] = dwArgument;
        // What a reference handed out earlier points to changes under the client's feet.
        if (dwKind == SIM_MIS_BYREF) m_core->byrefTarget = static_cast<LONG>(0x0BADF00D);
        return S_OK;
    }
    STDMETHODIMP GetConnectionCounts(DWORD* pdwAdvised, DWORD* pdwOpen, DWORD* pdwUnadvisedTwice,
                                     DWORD* pdwStrayUnadvises, DWORD* pdwRefused) override {
        // The qualifier is needed: without it the name would resolve to this method itself instead
        // of the function in the namespace.
        return sim::GetConnectionCounts(pdwAdvised, pdwOpen, pdwUnadvisedTwice, pdwStrayUnadvises,
                                        pdwRefused);
    }

private:
    // Private, so that the object can end only through its reference count and not by a plain
    // delete from outside.
    ~Server() override { InterlockedDecrement(&g_servers); }

    // The last reference: stop the worker, let every group go, drop the shutdown sinks.
    void FinalRelease() override {
        // The worker is stopped first, so that it no longer uses the groups and jobs taken apart
        // below.
        m_core->StopWorker();
        // The containers are emptied by swapping into locals that are declared outside the locked
        // block. Their contents, among them references to groups and queued jobs, are thus
        // released after mu is free, when their destructors may take it again.
        std::map<OPCHANDLE, ComPtr<Group>> groups;
        std::map<DWORD, DWORD> sinks;
        std::deque<Job> queued, held;
        {
            std::lock_guard<std::mutex> lock(m_core->mu);
            groups.swap(m_core->groups);
            sinks.swap(m_shutdownSinks);
            queued.swap(m_core->queue);
            held.swap(m_core->held);
        }
        // Clients may still hold references to these groups. Detach cuts them off from the server,
        // while the objects live on until the last reference goes.
        for (auto& entry : groups) entry.second->Detach();
        for (auto& entry : sinks) m_core->RevokeSink(entry.second);
    }

    // Through Call like every other method, so that a test can make it fail.
    HRESULT AdviseShutdown(IUnknown* sink, DWORD* cookie) {
        return m_core->Call(L"IConnectionPoint::Advise", L"iid=IOPCShutdown", [&]() -> HRESULT {
            ComPtr<IOPCShutdown> shutdown;
            // This calls into the client's object, so it happens before mu is taken. A sink
            // without IOPCShutdown gets the code that connection points use for this case, and
            // other failures are passed on unchanged.
            HRESULT hr = sink->QueryInterface(IID_IOPCShutdown, shutdown.PutVoid());
            if (hr == E_NOINTERFACE) return CONNECT_E_CANNOTCONNECT;
            if (FAILED(hr)) return hr;
            DWORD git;
            // The sink is kept in the Global Interface Table, so that FireShutdown can obtain a
            // pointer usable on whichever thread it runs.
            hr = m_core->RegisterSink(shutdown.Get(), IID_IOPCShutdown, &git);
            if (FAILED(hr)) return hr;
            // Two different numbers are involved: the connection cookie given to the client, and
            // the GIT cookie stored under it in the map.
            std::lock_guard<std::mutex> lock(m_core->mu);
            *cookie = m_core->nextCookie++;
            NoteAdvised(*m_core, *cookie);
            m_shutdownSinks[*cookie] = git;
            return S_OK;
        });
    }
    HRESULT UnadviseShutdown(DWORD cookie) {
        DWORD git = 0;
        {
            std::lock_guard<std::mutex> lock(m_core->mu);
            // Not run through Call, so it writes its own log line.
            m_core->Log(L"IConnectionPoint::Unadvise iid=IOPCShutdown cookie=" + std::to_wstring(cookie));
            // Noted before the lookup, so that cookies that are unknown or already used up are
            // recorded too.
            NoteUnadvise(*m_core, cookie);
            auto it = m_shutdownSinks.find(cookie);
            if (it == m_shutdownSinks.end()) return CONNECT_E_NOCONNECTION;
            git = it->second;
            m_shutdownSinks.erase(it);
        }
        // Revoking may release the client's sink and so run client code, which is why the lock is
        // already gone here.
        m_core->RevokeSink(git);
        return S_OK;
    }

    // Finds an item and runs change on it with mu held throughout, so change must not take the
    // lock. Touch is called only after a successful change; a failed one leaves the item unmarked
    // and its code goes back to the caller.
    template <class F>
    HRESULT WithItem(LPCWSTR id, F&& change) {
        std::lock_guard<std::mutex> lock(m_core->mu);
        int index;
        HRESULT hr = m_core->ResolveItem(id, &index);
        if (FAILED(hr)) return hr;
        SimItem& item = m_core->items[index];
        hr = change(item);
        if (SUCCEEDED(hr)) m_core->Touch(item);
        return hr;
    }

    // Handle 0: every group; else that group (false when unknown).
    bool GroupsFor(DWORD h, std::vector<ComPtr<Group>>& out) {
        // The references collected here outlive the lock, so callers can use the groups without
        // it. With handle 0 and no groups the result is true and the list empty; an unknown handle
        // gives false.
        std::lock_guard<std::mutex> lock(m_core->mu);
        for (auto& entry : m_core->groups)
            if (!h || entry.first == h) out.push_back(entry.second);
        return !h || !out.empty();
    }

    // The group helpers work on Core alone and expect the caller to hold mu.
    ComPtr<Group> FindGroupLocked(const wchar_t* name) { return FindGroupByNameLocked(*m_core, name); }
    std::wstring GenerateNameLocked() { return GenerateGroupNameLocked(*m_core); }
    // A path is a branch when some item lies strictly below it: with the single item A.B, the path
    // A is a branch and A.B is not. An empty branch cannot exist. Each call may split every item
    // ID, so its cost grows with the address space.
    bool IsBranchLocked(const std::vector<std::wstring>& path) {
        for (const SimItem& item : m_core->items) {
            std::vector<std::wstring> parts = Split(item.id);
            if (parts.size() > path.size() && std::equal(path.begin(), path.end(), parts.begin()))
                return true;
        }
        return false;
    }

    // Groups are created with the same pointer, so Core can outlive the server while a client
    // still holds a group.
    std::shared_ptr<Core> m_core;
    // Matches the first entry of kLocales and applies until SetLocaleID accepts another.
    LCID m_lcid = 0x0409;
    std::wstring m_clientName;
    std::vector<std::wstring> m_position;  // browse position, the root when empty
    std::map<DWORD, DWORD> m_shutdownSinks;  // cookie -> GIT cookie
};

// The local reference is dropped on return, so the one handed out by QueryInterface is all that
// keeps the server alive. If riid is not supported, the new server goes away again and the caller
// gets the error.
HRESULT CreateServer(bool da10, REFIID riid, void** ppv) {
    ComPtr<Server> server;
    HRESULT hr = Make(server, da10);
    if (FAILED(hr)) return hr;
    return server->QueryInterface(riid, ppv);
}

}  // namespace sim
