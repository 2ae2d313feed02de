// The simulation group object: IOPCGroupStateMgt, IOPCItemMgt, IOPCSyncIO and, by flavour,
// IOPCAsyncIO2 with a connection point for IOPCDataCallback (DA 2.0) or IOPCAsyncIO with
// IDataObject and the two 1.0 stream formats (DA 1.0).
#include "sim.h"
#include <algorithm>
#include <set>

namespace sim {

namespace {


// Carried by the extra sample that SendBadCallback appends for SIM_BAD_UNKNOWN_ITEMS. Nothing
// reserves the value, so the fault shows as an unknown item only while the client under test gives
// this handle to none of its own items.
constexpr OPCHANDLE kUnknownClientHandle = 0xBADBAD01;

// Copies a string into task memory that the COM caller then owns. A failed allocation comes back
// as null, which GetState turns into E_OUTOFMEMORY.
LPWSTR TaskCopy(const std::wstring& s) {
    auto mem = TaskMem<wchar_t>::Alloc(s.size() + 1);
    if (mem) wcscpy(mem.Get(), s.c_str());
    return mem.Detach();
}

// Formats written values for the call log. The log arguments are built before a method checks its
// parameters, so a null array must be accepted here even with a nonzero count. At most 64 values
// are written, which bounds the line for a large count.
std::wstring LogValues(DWORD count, const VARIANT* values) {
    if (!values) return L"null";
    std::wstring s;
    for (DWORD i = 0; i < count && i < 64; ++i) {
        if (i) s += L',';
        s += LogVariant(values[i]);
    }
    return s;
}

// Guards the source argument of the calls that take one. Only the synchronous Read goes on to
// treat the two sources differently; the asynchronous calls check and log the value, and their
// jobs sample as from the device.
bool ValidSource(OPCDATASOURCE source) {
    return source == OPC_DS_CACHE || source == OPC_DS_DEVICE;
}

// A group's items as IEnumOPCItemAttributes hands them out: a deep copy in task memory.
struct ItemAttributesElement {
    using Type = OPCITEMATTRIBUTES;
    static constexpr bool kAllocatesArray = true;
    // Deep copy that either succeeds completely or leaves the target empty. Each step runs only if
    // the earlier ones succeeded, and a failure at any point ends in Clear on the target.
    static HRESULT Copy(OPCITEMATTRIBUTES* to, const OPCITEMATTRIBUTES& from) noexcept {
        *to = from;
        // The structure assignment above copied the source's pointers. They must be dropped before
        // anything can fail, because Clear would otherwise free strings and a blob that belong to
        // the source.
        to->szAccessPath = to->szItemID = nullptr;
        to->dwBlobSize = 0;
        to->pBlob = nullptr;
        // VariantCopy clears its destination first, so the bitwise copy of the source's variant
        // has to be replaced by an empty one; otherwise the source's contents would be freed
        // through the copy.
        VariantInit(&to->vEUInfo);
        HRESULT hr = StringElement::Copy(&to->szAccessPath, from.szAccessPath);
        if (SUCCEEDED(hr)) hr = StringElement::Copy(&to->szItemID, from.szItemID);
        if (SUCCEEDED(hr) && from.dwBlobSize) {
            auto blob = TaskMem<BYTE>::Alloc(from.dwBlobSize);
            if (blob) {
                memcpy(blob.Get(), from.pBlob, from.dwBlobSize);
                // Size and pointer are set together and only after the allocation succeeded, so a
                // target never shows a blob size without a blob.
                to->dwBlobSize = from.dwBlobSize;
                to->pBlob = blob.Detach();
            } else {
                hr = E_OUTOFMEMORY;
            }
        }
        // The cast is needed only because VariantCopy declares its source as non-const; it does
        // not change the source.
        if (SUCCEEDED(hr)) hr = VariantCopy(&to->vEUInfo, const_cast<VARIANT*>(&from.vEUInfo));
        if (FAILED(hr)) Clear(*to);
        return hr;
    }
    // Releases what Copy allocated and resets the fields, so the structure can be cleared again or
    // filled anew. It must not be used on the rows built in CreateEnumerator, whose strings belong
    // to the group and its items.
    static void Clear(OPCITEMATTRIBUTES& a) noexcept {
        StringElement::Clear(a.szAccessPath);
        StringElement::Clear(a.szItemID);
        TaskMem<BYTE> blob(a.pBlob);
        a.pBlob = nullptr;
        a.dwBlobSize = 0;
        VariantClear(&a.vEUInfo);
    }
};

}  // namespace

// Linear search by exact, case-sensitive name; the caller holds the core mutex. The result is a
// counted reference, so the group outlives its removal from the map while the caller still uses
// it.
ComPtr<Group> FindGroupByNameLocked(Core& core, const wchar_t* name) {
    for (auto& entry : core.groups)
        if (entry.second->NameLocked() == name) return entry.second;
    return nullptr;
}

// Draws names from a counter that only moves forward and skips those a client has chosen itself.
// With generatedNames at 2 and a group already called Group3, the first try is Group3, which is
// taken, and the result is Group4. The caller keeps the core mutex until the name is in use, or
// two groups could get the same one.
std::wstring GenerateGroupNameLocked(Core& core) {
    for (;;) {
        std::wstring name = L"Group" + std::to_wstring(++core.generatedNames);
        if (!FindGroupByNameLocked(core, name.c_str())) return name;
    }
}

// The count of live groups is changed with interlocked operations because construction and
// destruction do not rely on the core mutex. The group is not yet reachable through the core here;
// the creator fills it with InitLocked and enters it in the map.
Group::Group(std::shared_ptr<Core> core, OPCHANDLE hServer)
    : m_core(std::move(core)), m_hServer(hServer) {
    InterlockedIncrement(&g_groups);
}

// Gives up the sink registrations a client left behind without unadvising; slots that were
// unadvised hold zero by now. Each queued job holds a reference to its group, so this cannot run
// while such a job still exists.
Group::~Group() {
    m_core->RevokeSink(m_callbackGit);
    m_core->RevokeSink(m_dataGit);
    m_core->RevokeSink(m_writeGit);
    InterlockedDecrement(&g_groups);
}

// One class implements the interfaces of both flavours, so those of the other flavour are refused
// here before the general lookup can find them. A null ppv is left to the base implementation.
STDMETHODIMP Group::QueryInterface(REFIID riid, void** ppv) {
    const bool otherFlavour =
        IsDa10() ? IsEqualIID(riid, IID_IOPCAsyncIO2) || IsEqualIID(riid, IID_IConnectionPointContainer)
                 : IsEqualIID(riid, IID_IOPCAsyncIO) || IsEqualIID(riid, IID_IDataObject);
    if (otherFlavour && ppv) {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    return GroupObject::QueryInterface(riid, ppv);
}

// Prefix of the log arguments, which ties each logged call to the group's server handle. It reads
// only the handle given at construction, so it is used without the lock.
std::wstring Group::G() const { return L"group=" + std::to_wstring(m_hServer); }

// Sets the whole state of a new group with the core mutex held. A rate below the minimum is raised
// silently, so a caller that must report the revised rate has to look at the group afterwards. The
// first update falls due one full period from now.
void Group::InitLocked(const wchar_t* name, BOOL active, DWORD rate, OPCHANDLE hClient, LONG bias,
                       FLOAT deadband, DWORD lcid) {
    m_name = name;
    m_active = active ? TRUE : FALSE;
    m_rate = rate < kMinUpdateRate ? kMinUpdateRate : rate;
    m_hClient = hClient;
    m_bias = bias;
    m_deadband = deadband;
    m_lcid = lcid;
    m_due = GetTickCount64() + m_rate;
}

// Tells whether an update is due and lowers *next to the group's next due time. With now 1000,
// m_due 900 and a rate of 500 it returns true, moves m_due to 1500 and lowers *next to 1500 if
// that was later. Counting from now rather than from 900 means that missed periods are dropped,
// not caught up. A detached or inactive group leaves *next alone.
bool Group::DueLocked(ULONGLONG now, ULONGLONG* next) {
    if (!m_attached || !m_active) return false;
    bool due = now >= m_due;
    if (due) m_due = now + m_rate;
    if (m_due < *next) *next = m_due;
    return due;
}

// Ends the group's activity while clients may still hold references to it. From here on DueLocked
// and Tick do nothing and new asynchronous operations are refused with E_FAIL, but the object and
// its items stay until the last reference goes.
void Group::Detach() {
    std::lock_guard<std::mutex> lock(m_core->mu);
    m_attached = false;
}

// ---- IOPCGroupStateMgt -------------------------------------------------------------------

STDMETHODIMP Group::GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                             FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup,
                             OPCHANDLE* phServerGroup) {
    // Cleared before the checks, so the caller finds no stray pointer to free when the call fails.
    if (ppName) *ppName = nullptr;
    return m_core->Call(L"IOPCGroupStateMgt::GetState", G(), [&]() -> HRESULT {
        if (!pUpdateRate || !pActive || !ppName || !pTimeBias || !pPercentDeadband || !pLCID ||
            !phClientGroup || !phServerGroup)
            return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(m_core->mu);
        // With this misbehaviour set, the call succeeds but leaves the name null. Otherwise the
        // name is copied before the other outputs are written, so running out of memory leaves
        // those untouched.
        if (!m_core->misbehaviour[SIM_MIS_NULL_NAME]) {
            *ppName = TaskCopy(m_name);
            if (!*ppName) return E_OUTOFMEMORY;
        }
        *pUpdateRate = m_rate;
        // A nonzero setting replaces only the rate that is reported. The group keeps updating at
        // m_rate.
        if (const DWORD rate = m_core->misbehaviour[SIM_MIS_REVISED_RATE]) *pUpdateRate = rate;
        *pActive = m_active;
        *pTimeBias = m_bias;
        *pPercentDeadband = m_deadband;
        *pLCID = m_lcid;
        *phClientGroup = m_hClient;
        *phServerGroup = m_hServer;
        return S_OK;
    });
}

// Changes only the settings whose pointers are given. pRevisedUpdateRate is required even when no
// new rate is requested, since the current rate is returned through it in any case.
STDMETHODIMP Group::SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive,
                             LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD* pLCID,
                             OPCHANDLE* phClientGroup) {
    if (pRevisedUpdateRate) *pRevisedUpdateRate = 0;
    // The log text is built before the arguments are checked, so each optional pointer is tested
    // here before it is read.
    auto opt = [](auto* p) { return p ? std::to_wstring(*p) : std::wstring(L"null"); };
    std::wstring args = G() + L" rate=" + opt(pRequestedUpdateRate) + L" active=" + opt(pActive) +
        L" bias=" + opt(pTimeBias) + L" deadband=" + opt(pPercentDeadband) + L" lcid=" +
        (pLCID ? LogHex(*pLCID) : L"null") + L" hClient=" + opt(phClientGroup);
    HRESULT hr = m_core->Call(L"IOPCGroupStateMgt::SetState", args, [&]() -> HRESULT {
        if (!pRevisedUpdateRate) return E_INVALIDARG;
        // Checked before the first assignment: a refused deadband leaves the rate, the active
        // state and everything else as they were.
        if (pPercentDeadband && (*pPercentDeadband < 0.0f || *pPercentDeadband > 100.0f))
            return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(m_core->mu);
        HRESULT result = S_OK;
        if (pRequestedUpdateRate) {
            m_rate = *pRequestedUpdateRate < kMinUpdateRate ? kMinUpdateRate : *pRequestedUpdateRate;
            // A raised rate is still a success, reported through OPC_S_UNSUPPORTEDRATE together
            // with the revised value. A request equal to or above the minimum is taken as it is
            // and gives S_OK.
            if (m_rate != *pRequestedUpdateRate) result = OPC_S_UNSUPPORTEDRATE;
            // A new rate restarts the period from now, so the old due time does not linger. This
            // must stay ahead of the activation step below, which overrides it.
            m_due = GetTickCount64() + m_rate;
        }
        if (pActive) {
            BOOL active = *pActive ? TRUE : FALSE;
            // Only the change from inactive to active resets the items. Setting an already active
            // group active again does not make it send everything once more.
            if (active && !m_active) {
                // An activated group reports every active item once.
                for (auto& entry : m_items) entry.second.sentVersion = 0;
                // Makes the first report due at once instead of after a full period, even if the
                // same call has just set a new rate.
                m_due = GetTickCount64();
            }
            m_active = active;
        }
        if (pTimeBias) m_bias = *pTimeBias;
        if (pPercentDeadband) m_deadband = *pPercentDeadband;
        if (pLCID) m_lcid = *pLCID;
        if (phClientGroup) m_hClient = *phClientGroup;
        *pRevisedUpdateRate = m_rate;
        if (const DWORD rate = m_core->misbehaviour[SIM_MIS_REVISED_RATE]) *pRevisedUpdateRate = rate;
        return result;
    });
    // The due time or the active state may have changed, so the wait for the next update has to be
    // reconsidered. This happens after refused calls too, where nothing has changed.
    m_core->Wake();
    return hr;
}

// Renames the group under the core mutex, so the check for duplicates and the assignment are one
// step. Giving a group the name it already has succeeds, because the search then finds the group
// itself.
STDMETHODIMP Group::SetName(LPCWSTR szName) {
    return m_core->Call(L"IOPCGroupStateMgt::SetName", G() + L" name=" + LogStr(szName),
                        [&]() -> HRESULT {
        if (!szName || !*szName) return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(m_core->mu);
        ComPtr<Group> other = FindGroupByNameLocked(*m_core, szName);
        if (other && other.Get() != this) return OPC_E_DUPLICATENAME;
        m_name = szName;
        return S_OK;
    });
}

// Creates an independent group with this group's settings and items. A null or empty name asks for
// a generated one; a name in use is refused with OPC_E_DUPLICATENAME.
STDMETHODIMP Group::CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) {
    if (ppUnk) *ppUnk = nullptr;
    return m_core->Call(L"IOPCGroupStateMgt::CloneGroup", G() + L" name=" + LogStr(szName),
                        [&]() -> HRESULT {
        if (!ppUnk) return E_INVALIDARG;
        ComPtr<Group> clone;
        {
            // One lock covers the name check, the copy and the entry in the map. If it were
            // released in between, another call could take the same name or group handle, or
            // change the items halfway through the copy.
            std::lock_guard<std::mutex> lock(m_core->mu);
            if (m_core->shutDown) return E_FAIL;
            std::wstring name = szName ? szName : L"";
            if (name.empty()) name = GenerateGroupNameLocked(*m_core);
            else if (FindGroupByNameLocked(*m_core, name.c_str())) return OPC_E_DUPLICATENAME;
            // The next group handle is used here but consumed only further down, once the clone
            // exists and supports the requested interface. A failed clone therefore leaves no gap
            // in the handles.
            HRESULT hr = Make(clone, m_core, m_core->nextGroupHandle);
            if (FAILED(hr)) return hr;
            // Tests the requested interface before the clone is registered. Without this, an
            // unsupported riid would leave a group in the core that the caller has no pointer to.
            ComPtr<IUnknown> probe;
            if (FAILED(clone->QueryInterface(riid, probe.PutVoid()))) return E_NOINTERFACE;
            ++m_core->nextGroupHandle;
            // The clone starts inactive, with copies of the items under new handles.
            clone->InitLocked(name.c_str(), FALSE, m_rate, m_hClient, m_bias, m_deadband, m_lcid);
            for (auto& entry : m_items) {
                // The copy keeps the client handle, active flag, requested type and access path.
                // Only the record of what was sent is reset, so each active item is reported once
                // the clone is activated and has a sink.
                GroupItem gi = entry.second;
                gi.sentVersion = 0;
                clone->m_items[m_core->nextItemHandle++] = gi;
            }
            // The map now holds its own reference, so the clone stays alive when the local one is
            // released.
            m_core->groups[clone->m_hServer] = clone;
        }
        return clone->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
    });
}

// ---- IOPCItemMgt -------------------------------------------------------------------------

HRESULT Group::DoAddItems(DWORD count, OPCITEMDEF* defs, OPCITEMRESULT** ppResults,
                          HRESULT** ppErrors, bool add) {
    // Common body of AddItems and ValidateItems. Both run the same checks and fill the same
    // results, but only with add set does an item enter the group and receive a server handle. The
    // two arrays reach the caller only at the end, so an early return leaves nothing to free.
    if (!count || !defs || !ppResults || !ppErrors) return E_INVALIDARG;
    auto results = TaskMem<OPCITEMRESULT>::Alloc(count);
    auto errors = TaskMem<HRESULT>::Alloc(count);
    if (!results || !errors) return E_OUTOFMEMORY;
    bool allOk = true;
    {
        std::lock_guard<std::mutex> lock(m_core->mu);
        for (DWORD i = 0; i < count; ++i) {
            const OPCITEMDEF& def = defs[i];
            OPCITEMRESULT& r = results[i];
            // Gives refused items a defined, all-zero result; the caller tells them apart by the
            // matching entry in the error array.
            ZeroMemory(&r, sizeof(r));
            int index;
            HRESULT hr = m_core->ResolveItem(def.szItemID, &index);
            // A null access path and an empty one mean the same, that the client has no
            // preference, and pass the check below without a lookup.
            std::wstring path = def.szAccessPath ? def.szAccessPath : L"";
            if (SUCCEEDED(hr)) {
                const SimItem& item = m_core->items[index];
                if (!path.empty() &&
                    std::find(item.paths.begin(), item.paths.end(), path) == item.paths.end())
                    hr = OPC_E_UNKNOWNPATH;
                // Trial conversion of the item's current value; the result is thrown away. It
                // decides whether the requested type is accepted, so the answer depends on the
                // value held at this moment, and a later value may still fail to convert in
                // SampleLocked.
                Variant probe;
                if (SUCCEEDED(hr) && FAILED(ConvertValue(*item.value.Get(), def.vtRequestedDataType, probe)))
                    hr = OPC_E_BADTYPE;
                if (SUCCEEDED(hr)) {
                    r.vtCanonicalDataType = item.vt;
                    r.dwAccessRights = item.rights;
                    if (add) {
                        GroupItem gi;
                        gi.index = index;
                        gi.hClient = def.hClient;
                        gi.active = def.bActive ? TRUE : FALSE;
                        gi.requested = def.vtRequestedDataType;
                        gi.path = path;
                        // The counter belongs to the core, so server handles are unique across all
                        // groups. Adding the same item twice gives two entries with different
                        // handles, each with its own client handle and active flag.
                        r.hServer = m_core->nextItemHandle++;
                        m_items[r.hServer] = gi;
                    }
                }
            }
            errors[i] = hr;
            if (FAILED(hr)) allOk = false;
        }
    }
    *ppResults = results.Detach();
    *ppErrors = errors.Detach();
    // One refused item does not undo the others. Of three definitions with one unknown item, two
    // are added and the call returns S_FALSE with both arrays filled.
    return allOk ? S_OK : S_FALSE;
}

// Builds four parallel lists for the log, of which the first 64 definitions are shown. Like
// LogValues it runs before the arguments are checked and must accept a null array. A non-empty
// access path is appended to its item after an @.
static std::wstring LogDefs(DWORD count, const OPCITEMDEF* defs) {
    if (!defs) return L"null";
    std::wstring ids, types, actives, clients;
    for (DWORD i = 0; i < count && i < 64; ++i) {
        if (i) { ids += L','; types += L','; actives += L','; clients += L','; }
        ids += LogStr(defs[i].szItemID);
        if (defs[i].szAccessPath && *defs[i].szAccessPath)
            ids += std::wstring(L"@") + defs[i].szAccessPath;
        types += std::to_wstring(defs[i].vtRequestedDataType);
        actives += std::to_wstring(defs[i].bActive);
        clients += std::to_wstring(defs[i].hClient);
    }
    return L"items=" + ids + L" active=" + actives + L" hClient=" + clients + L" vt=" + types;
}

STDMETHODIMP Group::AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                             HRESULT** ppErrors) {
    // Cleared before the checks so that a refused call cannot leave the caller with stale pointers
    // to free.
    if (ppAddResults) *ppAddResults = nullptr;
    if (ppErrors) *ppErrors = nullptr;
    return m_core->Call(L"IOPCItemMgt::AddItems",
                        G() + L" count=" + std::to_wstring(dwCount) + L" " + LogDefs(dwCount, pItemArray),
                        [&] { return DoAddItems(dwCount, pItemArray, ppAddResults, ppErrors, true); });
}

// Runs the checks of AddItems without changing the group; the server handles in the results stay
// zero. The blob flag is only logged.
STDMETHODIMP Group::ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                                  OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) {
    if (ppValidationResults) *ppValidationResults = nullptr;
    if (ppErrors) *ppErrors = nullptr;
    return m_core->Call(L"IOPCItemMgt::ValidateItems",
                        G() + L" count=" + std::to_wstring(dwCount) + L" " +
                            LogDefs(dwCount, pItemArray) + L" blob=" + std::to_wstring(bBlobUpdate),
                        [&] { return DoAddItems(dwCount, pItemArray, ppValidationResults, ppErrors, false); });
}

// Shared loop of the calls that take an array of server handles. It holds the core mutex while
// calling each with the item's iterator and its position in the array, so the callable must not
// lock that mutex again. An unknown handle gets OPC_E_INVALIDHANDLE without a call to each. The
// return value is S_FALSE as soon as one entry failed.
template <class Each>
HRESULT Group::ItemLoop(DWORD count, OPCHANDLE* handles, HRESULT** ppErrors, Each&& each) {
    if (!count || !handles || !ppErrors) return E_INVALIDARG;
    auto errors = TaskMem<HRESULT>::Alloc(count);
    if (!errors) return E_OUTOFMEMORY;
    bool allOk = true;
    {
        std::lock_guard<std::mutex> lock(m_core->mu);
        for (DWORD i = 0; i < count; ++i) {
            auto it = m_items.find(handles[i]);
            errors[i] = it != m_items.end() ? each(it, i) : OPC_E_INVALIDHANDLE;
            if (FAILED(errors[i])) allOk = false;
        }
    }
    *ppErrors = errors.Detach();
    return allOk ? S_OK : S_FALSE;
}

STDMETHODIMP Group::RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) {
    if (ppErrors) *ppErrors = nullptr;
    return m_core->Call(L"IOPCItemMgt::RemoveItems",
                        G() + L" count=" + std::to_wstring(dwCount) + L" handles=" +
                            LogHandles(dwCount, phServer), [&] {
        // Erasing is allowed here because ItemLoop does not touch the iterator after the call. A
        // handle listed twice, such as 5 and 5, is removed by the first entry and reported as
        // invalid by the second, so the call returns S_FALSE.
        return ItemLoop(dwCount, phServer, ppErrors, [&](auto it, size_t) {
            m_items.erase(it);
            return S_OK;
        });
    });
}

STDMETHODIMP Group::SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive,
                                   HRESULT** ppErrors) {
    if (ppErrors) *ppErrors = nullptr;
    HRESULT hr = m_core->Call(L"IOPCItemMgt::SetActiveState",
                        G() + L" count=" + std::to_wstring(dwCount) + L" handles=" +
                            LogHandles(dwCount, phServer) + L" active=" + std::to_wstring(bActive), [&] {
        return ItemLoop(dwCount, phServer, ppErrors, [&](auto it, size_t) {
            GroupItem& gi = it->second;
            if (bActive && !gi.active) gi.sentVersion = 0;  // reported once when activated
            gi.active = bActive ? TRUE : FALSE;
            return S_OK;
        });
    });
    // An activated item has something to report, but m_due is not moved: it goes out with the
    // group's next regular update.
    m_core->Wake();
    return hr;
}

STDMETHODIMP Group::SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient,
                                     HRESULT** ppErrors) {
    if (ppErrors) *ppErrors = nullptr;
    return m_core->Call(L"IOPCItemMgt::SetClientHandles",
                        G() + L" count=" + std::to_wstring(dwCount) + L" handles=" +
                            LogHandles(dwCount, phServer) + L" clients=" +
                            LogHandles(dwCount, phClient), [&]() -> HRESULT {
        // ItemLoop checks only the arrays it knows, so the second input array has to be tested
        // before the loop indexes it.
        if (!phClient) return E_INVALIDARG;
        return ItemLoop(dwCount, phServer, ppErrors, [&](auto it, size_t i) {
            it->second.hClient = phClient[i];
            return S_OK;
        });
    });
}

STDMETHODIMP Group::SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                                 HRESULT** ppErrors) {
    if (ppErrors) *ppErrors = nullptr;
    // The list is put together ahead of the call wrapper and so must cope with a null array; the
    // real check comes inside.
    std::wstring types = L"null";
    if (pRequestedDatatypes) {
        types.clear();
        for (DWORD i = 0; i < dwCount && i < 64; ++i)
            types += (i ? L"," : L"") + std::to_wstring(pRequestedDatatypes[i]);
    }
    return m_core->Call(L"IOPCItemMgt::SetDatatypes",
                        G() + L" count=" + std::to_wstring(dwCount) + L" handles=" +
                            LogHandles(dwCount, phServer) + L" vt=" + types, [&]() -> HRESULT {
        if (!pRequestedDatatypes) return E_INVALIDARG;
        return ItemLoop(dwCount, phServer, ppErrors, [&](auto it, size_t i) -> HRESULT {
            GroupItem& gi = it->second;
            Variant probe;
            // The new type is accepted only if the item's current value converts to it. On failure
            // the item keeps its old requested type while the remaining items are still processed.
            if (FAILED(ConvertValue(*m_core->items[gi.index].value.Get(), pRequestedDatatypes[i], probe)))
                return OPC_E_BADTYPE;
            gi.requested = pRequestedDatatypes[i];
            // The client holds the value in the old type, so the item is marked as unsent and the
            // next update delivers it in the new one although its value has not changed.
            gi.sentVersion = 0;
            return S_OK;
        });
    });
}

// Hands out a snapshot of the items. Items added, removed or changed later do not show up in an
// enumerator that already exists.
STDMETHODIMP Group::CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) {
    if (ppUnk) *ppUnk = nullptr;
    return m_core->Call(L"IOPCItemMgt::CreateEnumerator", G(), [&]() -> HRESULT {
        if (!ppUnk) return E_INVALIDARG;
        if (!IsEqualIID(riid, IID_IEnumOPCItemAttributes)) return E_NOINTERFACE;
        // Built and copied under the lock: the attributes point into the group's items.
        std::lock_guard<std::mutex> lock(m_core->mu);
        std::vector<OPCITEMATTRIBUTES> rows;
        for (auto& entry : m_items) {
            const GroupItem& gi = entry.second;
            const SimItem& item = m_core->items[gi.index];
            OPCITEMATTRIBUTES a = {};
            // The structure wants writable strings, hence the casts, but these pointers are only
            // borrowed from the group and item tables. They stay valid as long as the lock is
            // held, which is why the rows must not outlive this block.
            a.szAccessPath = const_cast<LPWSTR>(gi.path.c_str());
            a.szItemID = const_cast<LPWSTR>(item.id.c_str());
            a.bActive = gi.active;
            a.hClient = gi.hClient;
            a.hServer = entry.first;
            a.dwAccessRights = item.rights;
            a.vtRequestedDataType = gi.requested;
            a.vtCanonicalDataType = item.vt;
            a.dwEUType = OPC_NOENUM;
            VariantInit(&a.vEUInfo);
            rows.push_back(a);
        }
        HRESULT hr = SimEnumerator<IEnumOPCItemAttributes, ItemAttributesElement>::Create(
            rows.data(), rows.size(), reinterpret_cast<IEnumOPCItemAttributes**>(ppUnk));
        if (FAILED(hr)) return hr;
        // An empty group still yields an enumerator; S_FALSE tells the caller that it has no
        // entries.
        return rows.empty() ? S_FALSE : S_OK;
    });
}

// ---- values ------------------------------------------------------------------------------

Sample Group::SampleLocked(const GroupItem& gi, bool fromCache) {
    // Takes one item's value in the form the client asked for, with the core mutex held. A
    // conversion failure becomes the sample's error with bad quality and is not a failure of the
    // caller's whole operation. Only values that did convert are passed to MisshapeLocked, which
    // may alter them for a test.
    const SimItem& item = m_core->items[gi.index];
    Sample s;
    s.hClient = gi.hClient;
    s.quality = item.quality;
    s.ts = item.ts;
    s.error = ConvertValue(*item.value.Get(), gi.requested, s.value);
    if (FAILED(s.error)) s.quality = 0;  // bad, non-specific
    else m_core->MisshapeLocked(s.value);
    // Reading the cache of an inactive group or item gives "out of service".
    if (fromCache && (!m_active || !gi.active)) s.quality = kQualityOutOfService;
    // The cache rule above replaces the quality alone, even a bad one. The value and any
    // conversion error stay in the sample, so an inactive item whose value does not convert still
    // reports its error.
    return s;
}

// Samples the active items and records their versions as sent. With onlyChanged, an item at
// version 7 with sentVersion 7 is skipped, while one with sentVersion 0 is sampled and set to 7.
// The mark is made before delivery, so a delivery that fails is not repeated by the next update. A
// full pass marks the items as well, which keeps Tick from sending the same versions again.
std::vector<Sample> Group::ActiveSamplesLocked(bool onlyChanged) {
    std::vector<Sample> samples;
    for (auto& entry : m_items) {
        GroupItem& gi = entry.second;
        if (!gi.active) continue;
        const SimItem& item = m_core->items[gi.index];
        if (onlyChanged && gi.sentVersion == item.version) continue;
        samples.push_back(SampleLocked(gi, false));
        gi.sentVersion = item.version;
    }
    return samples;
}

// Performs one write for both the synchronous and the asynchronous path, with the core mutex held.
// The checks run in a fixed order: handle, write access, the special no-answer string, then the
// type. A read-only item thus reports OPC_E_BADRIGHTS even for a value that would not convert.
HRESULT Group::WriteOneLocked(OPCHANDLE h, const VARIANT& v) {
    auto it = m_items.find(h);
    if (it == m_items.end()) return OPC_E_INVALIDHANDLE;
    // The item belongs to the core and not to the group, so the new value is seen through every
    // group that contains it.
    SimItem& item = m_core->items[it->second.index];
    if (!(item.rights & kRightsWrite)) return OPC_E_BADRIGHTS;
    // A device that does not answer, with this server's own code (and its own text), for a
    // client that cannot reach the control interface (a script).
    if (V_VT(&v) == VT_BSTR && V_BSTR(&v) && !wcscmp(V_BSTR(&v), kNoAnswerValue)) return kSimDeviceError;
    // Conversion is to the item's own type, not to the type this group requested for reading. It
    // goes into a local first, so a value that does not fit leaves the old value, quality and time
    // stamp in place.
    Variant converted;
    if (FAILED(ConvertValue(v, item.vt, converted))) return OPC_E_BADTYPE;
    item.value = std::move(converted);
    item.quality = kQualityGood;
    item.ts = Now();
    m_core->Touch(item);
    return S_OK;
}

// ---- IOPCSyncIO --------------------------------------------------------------------------

STDMETHODIMP Group::Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                         OPCITEMSTATE** ppItemValues, HRESULT** ppErrors) {
    if (ppItemValues) *ppItemValues = nullptr;
    if (ppErrors) *ppErrors = nullptr;
    return m_core->Call(L"IOPCSyncIO::Read",
                        G() + L" source=" + std::to_wstring(dwSource) + L" count=" +
                            std::to_wstring(dwCount) + L" handles=" + LogHandles(dwCount, phServer),
                        [&]() -> HRESULT {
        // The asynchronous reads validate through StartRead; this path answers within the call and
        // has to check everything itself.
        if (!dwCount || !phServer || !ppItemValues || !ppErrors || !ValidSource(dwSource))
            return E_INVALIDARG;
        auto states = TaskMem<OPCITEMSTATE>::Alloc(dwCount);
        auto errors = TaskMem<HRESULT>::Alloc(dwCount);
        if (!states || !errors) return E_OUTOFMEMORY;
        bool allOk = true;
        {
            std::lock_guard<std::mutex> lock(m_core->mu);
            for (DWORD i = 0; i < dwCount; ++i) {
                OPCITEMSTATE& st = states[i];
                // Every entry is made valid first, with an empty variant, since the caller will
                // clear the whole array, including entries whose handle turns out to be unknown.
                ZeroMemory(&st, sizeof(st));
                VariantInit(&st.vDataValue);
                auto it = m_items.find(phServer[i]);
                if (it == m_items.end()) {
                    errors[i] = OPC_E_INVALIDHANDLE;
                    allOk = false;
                    continue;
                }
                // Only a cache read looks at the active flags. An inactive item read from the
                // cache succeeds with out-of-service quality, while the same item read from the
                // device gives its real quality.
                Sample s = SampleLocked(it->second, dwSource == OPC_DS_CACHE);
                st.hClient = s.hClient;
                st.ftTimeStamp = s.ts;
                st.wQuality = s.quality;
                // Moves the value out of the sample instead of copying it. From here on the
                // caller's array owns it, and the sample has nothing left to free.
                s.value.Detach(&st.vDataValue);
                errors[i] = s.error;
                if (FAILED(s.error)) allOk = false;
            }
        }
        *ppItemValues = states.Detach();
        *ppErrors = errors.Detach();
        return allOk ? S_OK : S_FALSE;
    });
}

// Writes the items one after another under a single lock, so no update samples the group in the
// middle. Failures are reported per item and nothing is rolled back. If a handle appears twice,
// the later value stands.
STDMETHODIMP Group::Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                          HRESULT** ppErrors) {
    if (ppErrors) *ppErrors = nullptr;
    return m_core->Call(L"IOPCSyncIO::Write",
                        G() + L" count=" + std::to_wstring(dwCount) + L" handles=" +
                            LogHandles(dwCount, phServer) + L" values=" +
                            LogValues(dwCount, pItemValues), [&]() -> HRESULT {
        if (!dwCount || !phServer || !pItemValues || !ppErrors) return E_INVALIDARG;
        auto errors = TaskMem<HRESULT>::Alloc(dwCount);
        if (!errors) return E_OUTOFMEMORY;
        bool allOk = true;
        {
            std::lock_guard<std::mutex> lock(m_core->mu);
            for (DWORD i = 0; i < dwCount; ++i) {
                errors[i] = WriteOneLocked(phServer[i], pItemValues[i]);
                if (FAILED(errors[i])) allOk = false;
            }
        }
        *ppErrors = errors.Detach();
        return allOk ? S_OK : S_FALSE;
    });
}

// ---- asynchronous work shared by both paths ----------------------------------------------

// tidIsServers: the 1.0 path, where the server's transaction id is both the id returned and
// the one the completion carries; on the 2.0 path the completion carries the client's id.
HRESULT Group::StartRead(DWORD count, OPCHANDLE* handles, DWORD tid, bool tidIsServers,
                         DWORD* id, HRESULT** ppErrors) {
    // Validates the request now and queues the reading for later. The error array returned here
    // says only whether each handle was known at the time of the call; the values and their errors
    // follow with the completion.
    if (!count || !handles || !id || !ppErrors) return E_INVALIDARG;
    auto errors = TaskMem<HRESULT>::Alloc(count);
    if (!errors) return E_OUTOFMEMORY;
    // Parallel lists of the accepted handles. The client handles are kept as well because an item
    // may be removed before the job runs, and its completion entry must still name it.
    std::vector<OPCHANDLE> valid, clients;
    DWORD jobId;
    {
        std::lock_guard<std::mutex> lock(m_core->mu);
        // Checked under the same lock that assigns the id, so an operation is not accepted for a
        // group that has already been detached.
        if (m_core->shutDown || !m_attached) return E_FAIL;
        for (DWORD i = 0; i < count; ++i) {
            auto it = m_items.find(handles[i]);
            errors[i] = it == m_items.end() ? OPC_E_INVALIDHANDLE : S_OK;
            if (it != m_items.end()) {
                valid.push_back(handles[i]);
                clients.push_back(it->second.hClient);
            }
        }
        jobId = m_core->nextTransaction++;
    }
    // With nextTransaction at 12 and a client id of 700, the 2.0 path returns 12 as the cancel id
    // and completes with 700. The 1.0 path returns 12 and completes with 12.
    const DWORD txn = tidIsServers ? jobId : tid;
    *id = jobId;
    *ppErrors = errors.Detach();
    // Without a single valid handle no job is queued, so the client must not wait for a
    // completion. The id and the error array have been handed over by then.
    if (valid.empty()) return S_FALSE;
    Job job;
    job.callback = SIM_CB_READCOMPLETE;
    job.id = jobId;
    job.tid = txn;
    job.group = ComPtr<Group>(this);
    // The job owns a reference, which keeps the group alive until the job has run or been dropped,
    // even if the client releases it meanwhile.
    ComPtr<Group> self(this);
    // The values are sampled when the job runs, not when the client called. Sampling holds the
    // lock, but delivery comes after its release: DeliverData takes the same non-recursive mutex,
    // and the client may call back into the group from its sink.
    job.run = [self, valid, clients, txn] {
        std::vector<Sample> samples;
        DWORD hGroup;
        bool repeat;
        {
            std::lock_guard<std::mutex> lock(self->m_core->mu);
            for (size_t k = 0; k < valid.size(); ++k) {
                auto it = self->m_items.find(valid[k]);
                if (it == self->m_items.end()) {
                    // The item was removed between the call and the job. It is reported with an
                    // error so that the completion still has one entry for each accepted handle.
                    Sample s;
                    s.hClient = clients[k];
                    s.error = OPC_E_INVALIDHANDLE;
                    samples.push_back(std::move(s));
                } else {
                    samples.push_back(self->SampleLocked(it->second, false));
                }
            }
            hGroup = self->m_hClient;
            // Read along with the samples, under the lock. When it is set, the same completion
            // with the same transaction id goes out twice.
            repeat = self->m_core->misbehaviour[SIM_MIS_REPEAT_COMPLETION] != 0;
        }
        self->DeliverData(txn, true, samples, hGroup);
        if (repeat) self->DeliverData(txn, true, samples, hGroup);
    };
    m_core->Submit(std::move(job));
    // S_FALSE tells the client to look at the errors. With three handles of which one is unknown,
    // the completion carries two items.
    return valid.size() == count ? S_OK : S_FALSE;
}

HRESULT Group::StartWrite(DWORD count, OPCHANDLE* handles, VARIANT* values, DWORD tid,
                          bool tidIsServers, DWORD* id, HRESULT** ppErrors) {
    // Follows the same course as StartRead, with the difference that the input values have to be
    // preserved until the job runs.
    if (!count || !handles || !values || !id || !ppErrors) return E_INVALIDARG;
    auto errors = TaskMem<HRESULT>::Alloc(count);
    if (!errors) return E_OUTOFMEMORY;
    // Held through a shared pointer, so copying the job's closure copies only the pointer and not
    // the variants.
    auto writes = std::make_shared<std::vector<std::pair<OPCHANDLE, Variant>>>();
    std::vector<OPCHANDLE> clients;
    DWORD jobId;
    {
        std::lock_guard<std::mutex> lock(m_core->mu);
        if (m_core->shutDown || !m_attached) return E_FAIL;
        for (DWORD i = 0; i < count; ++i) {
            auto it = m_items.find(handles[i]);
            errors[i] = it == m_items.end() ? OPC_E_INVALIDHANDLE : S_OK;
            if (it != m_items.end()) {
                Variant v;
                // A real copy is needed because the caller may free its array as soon as this call
                // returns, well before the job runs.
                v.CopyFrom(&values[i]);
                writes->emplace_back(handles[i], std::move(v));
                clients.push_back(it->second.hClient);
            }
        }
        jobId = m_core->nextTransaction++;
    }
    const DWORD txn = tidIsServers ? jobId : tid;
    *id = jobId;
    *ppErrors = errors.Detach();
    if (writes->empty()) return S_FALSE;
    Job job;
    job.callback = SIM_CB_WRITECOMPLETE;
    job.id = jobId;
    job.tid = txn;
    job.group = ComPtr<Group>(this);
    ComPtr<Group> self(this);
    // The writes take effect here. Rights, type and the handle's existence are judged at this
    // point, so an item accepted by the call can still fail in the completion, for instance after
    // its removal. The stored client handle identifies it then.
    job.run = [self, writes, clients, txn] {
        std::vector<WriteResult> results;
        DWORD hGroup;
        {
            std::lock_guard<std::mutex> lock(self->m_core->mu);
            for (size_t k = 0; k < writes->size(); ++k)
                results.push_back({clients[k], self->WriteOneLocked((*writes)[k].first,
                                                                    *(*writes)[k].second.Get())});
            hGroup = self->m_hClient;
        }
        self->DeliverWrite(txn, results, hGroup);
    };
    m_core->Submit(std::move(job));
    return writes->size() == count ? S_OK : S_FALSE;
}

// Queues one report of all active items, changed or not. It goes out as a data change rather than
// a read completion, and its transaction id is what distinguishes it from the regular updates,
// which carry zero.
HRESULT Group::StartRefresh(DWORD tid, bool tidIsServers, DWORD* id) {
    if (!id) return E_INVALIDARG;
    DWORD jobId;
    {
        std::lock_guard<std::mutex> lock(m_core->mu);
        if (m_core->shutDown || !m_attached) return E_FAIL;
        bool anyActive = false;
        for (auto& entry : m_items) anyActive = anyActive || entry.second.active;
        // A refresh of an inactive group, or of one without active items, is refused.
        if (!m_active || !anyActive) return E_FAIL;
        // The id is drawn only after the refusals, so a refused refresh uses up no transaction
        // number.
        jobId = m_core->nextTransaction++;
    }
    const DWORD txn = tidIsServers ? jobId : tid;
    *id = jobId;
    Job job;
    job.id = jobId;
    job.tid = txn;
    job.group = ComPtr<Group>(this);
    ComPtr<Group> self(this);
    job.run = [self, txn] {
        std::vector<Sample> samples;
        DWORD hGroup;
        {
            std::lock_guard<std::mutex> lock(self->m_core->mu);
            // The full pass also marks the items as sent, so the next regular update does not
            // repeat these values unless they change again.
            samples = self->ActiveSamplesLocked(false);
            hGroup = self->m_hClient;
        }
        // Items can be deactivated or removed while the job waits. If none is left active, the
        // client receives no callback for this refresh.
        if (!samples.empty()) self->DeliverData(txn, false, samples, hGroup);
    };
    m_core->Submit(std::move(job));
    return S_OK;
}

// ---- IOPCAsyncIO2 ------------------------------------------------------------------------

STDMETHODIMP Group::Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID,
                         DWORD* pdwCancelID, HRESULT** ppErrors) {
    if (pdwCancelID) *pdwCancelID = 0;
    if (ppErrors) *ppErrors = nullptr;
    return m_core->Call(L"IOPCAsyncIO2::Read",
                        G() + L" count=" + std::to_wstring(dwCount) + L" handles=" +
                            LogHandles(dwCount, phServer) + L" tid=" + std::to_wstring(dwTransactionID),
                        [&]() -> HRESULT {
        {
            std::lock_guard<std::mutex> lock(m_core->mu);
            // The callback is tested in its own short scope because StartRead locks the same mutex
            // again. A client that has not advised therefore gets CONNECT_E_NOCONNECTION before
            // its other arguments are looked at.
            if (!m_callbackGit) return CONNECT_E_NOCONNECTION;
        }
        return StartRead(dwCount, phServer, dwTransactionID, false, pdwCancelID, ppErrors);
    });
}

STDMETHODIMP Group::Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                          DWORD dwTransactionID, DWORD* pdwCancelID, HRESULT** ppErrors) {
    if (pdwCancelID) *pdwCancelID = 0;
    if (ppErrors) *ppErrors = nullptr;
    return m_core->Call(L"IOPCAsyncIO2::Write",
                        G() + L" count=" + std::to_wstring(dwCount) + L" handles=" +
                            LogHandles(dwCount, phServer) + L" values=" +
                            LogValues(dwCount, pItemValues) + L" tid=" +
                            std::to_wstring(dwTransactionID), [&]() -> HRESULT {
        {
            std::lock_guard<std::mutex> lock(m_core->mu);
            // As in Read, the lock must be released before the shared routine starts, which takes
            // it itself.
            if (!m_callbackGit) return CONNECT_E_NOCONNECTION;
        }
        return StartWrite(dwCount, phServer, pItemValues, dwTransactionID, false, pdwCancelID,
                          ppErrors);
    });
}

STDMETHODIMP Group::Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD* pdwCancelID) {
    if (pdwCancelID) *pdwCancelID = 0;
    return m_core->Call(L"IOPCAsyncIO2::Refresh2",
                        G() + L" source=" + std::to_wstring(dwSource) + L" tid=" +
                            std::to_wstring(dwTransactionID), [&]() -> HRESULT {
        // The source is checked but not passed on: the refresh samples the active items in the
        // same way for both sources.
        if (!ValidSource(dwSource)) return E_INVALIDARG;
        {
            std::lock_guard<std::mutex> lock(m_core->mu);
            if (!m_callbackGit) return CONNECT_E_NOCONNECTION;
        }
        return StartRefresh(dwTransactionID, false, pdwCancelID);
    });
}

// Withdraws a job by the id returned from Read, Write or Refresh2. If no such job can be
// withdrawn, the answer is E_FAIL and no cancel notice is sent.
STDMETHODIMP Group::Cancel2(DWORD dwCancelID) {
    return m_core->Call(L"IOPCAsyncIO2::Cancel2",
                        G() + L" id=" + std::to_wstring(dwCancelID), [&]() -> HRESULT {
        Job cancelled;
        if (!m_core->Cancel(dwCancelID, &cancelled)) return E_FAIL;
        Job done;
        // The notice must carry the client's own transaction id, not the cancel id it passed in.
        // If an operation was started with id 700 and got cancel id 12, Cancel2 takes 12 and the
        // callback reports 700.
        done.tid = cancelled.tid;
        // The notice is itself a queued job, so it must be marked as one that cannot be cancelled
        // in turn. Queuing it also keeps the callback from being made inside the client's own
        // Cancel2 call.
        done.cancellable = false;
        ComPtr<Group> self(this);
        DWORD tid = cancelled.tid;
        done.group = self;
        done.run = [self, tid] { self->DeliverCancel(tid); };
        m_core->Submit(std::move(done));
        return S_OK;
    });
}

// Switches only the regular updates made by Tick; read and write completions and refreshes still
// arrive. While it is off, Tick marks nothing as sent, so items that changed meanwhile are
// delivered at the first due update after it is switched on again.
STDMETHODIMP Group::SetEnable(BOOL bEnable) {
    return m_core->Call(L"IOPCAsyncIO2::SetEnable", G() + L" enable=" + std::to_wstring(bEnable),
                        [&]() -> HRESULT {
        std::lock_guard<std::mutex> lock(m_core->mu);
        if (!m_callbackGit) return CONNECT_E_NOCONNECTION;
        m_enable = bEnable ? TRUE : FALSE;
        return S_OK;
    });
}

STDMETHODIMP Group::GetEnable(BOOL* pbEnable) {
    // A refused call leaves FALSE in the output instead of an undefined value.
    if (pbEnable) *pbEnable = FALSE;
    return m_core->Call(L"IOPCAsyncIO2::GetEnable", G(), [&]() -> HRESULT {
        if (!pbEnable) return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(m_core->mu);
        if (!m_callbackGit) return CONNECT_E_NOCONNECTION;
        *pbEnable = m_enable;
        return S_OK;
    });
}

// ---- IOPCAsyncIO (1.0) -------------------------------------------------------------------

STDMETHODIMP Group::Read(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD dwCount,
                         OPCHANDLE* phServer, DWORD* pTransactionID, HRESULT** ppErrors) {
    if (pTransactionID) *pTransactionID = 0;
    if (ppErrors) *ppErrors = nullptr;
    return m_core->Call(L"IOPCAsyncIO::Read",
                        G() + L" connection=" + std::to_wstring(dwConnection) + L" source=" +
                            std::to_wstring(dwSource) + L" count=" + std::to_wstring(dwCount) +
                            L" handles=" + LogHandles(dwCount, phServer), [&]() -> HRESULT {
        if (!ValidSource(dwSource)) return E_INVALIDARG;
        {
            std::lock_guard<std::mutex> lock(m_core->mu);
            // m_dataConnection is zero while no data sink is advised, so a zero argument has to be
            // excluded explicitly or it would match the empty slot.
            if (!dwConnection || dwConnection != m_dataConnection) return CONNECT_E_NOCONNECTION;
        }
        // The client supplies no transaction id in this version. The zero is ignored because the
        // flag makes the server's own id serve both purposes.
        return StartRead(dwCount, phServer, 0, true, pTransactionID, ppErrors);
    });
}

STDMETHODIMP Group::Write(DWORD dwConnection, DWORD dwCount, OPCHANDLE* phServer,
                          VARIANT* pItemValues, DWORD* pTransactionID, HRESULT** ppErrors) {
    if (pTransactionID) *pTransactionID = 0;
    if (ppErrors) *ppErrors = nullptr;
    return m_core->Call(L"IOPCAsyncIO::Write",
                        G() + L" connection=" + std::to_wstring(dwConnection) + L" count=" +
                            std::to_wstring(dwCount) + L" handles=" + LogHandles(dwCount, phServer) +
                            L" values=" + LogValues(dwCount, pItemValues), [&]() -> HRESULT {
        {
            std::lock_guard<std::mutex> lock(m_core->mu);
            // Write completions have their own connection. The id of a data connection is refused
            // here even while that connection is alive.
            if (!dwConnection || dwConnection != m_writeConnection) return CONNECT_E_NOCONNECTION;
        }
        return StartWrite(dwCount, phServer, pItemValues, 0, true, pTransactionID, ppErrors);
    });
}

STDMETHODIMP Group::Refresh(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD* pTransactionID) {
    if (pTransactionID) *pTransactionID = 0;
    return m_core->Call(L"IOPCAsyncIO::Refresh",
                        G() + L" connection=" + std::to_wstring(dwConnection) + L" source=" +
                            std::to_wstring(dwSource), [&]() -> HRESULT {
        if (!ValidSource(dwSource)) return E_INVALIDARG;
        {
            std::lock_guard<std::mutex> lock(m_core->mu);
            if (!dwConnection || dwConnection != m_dataConnection) return CONNECT_E_NOCONNECTION;
        }
        // The result arrives on the data connection with the returned id, through the same stream
        // format as the regular updates.
        return StartRefresh(0, true, pTransactionID);
    });
}

// Withdraws the job without any notice to the client; on this path the return value is the only
// confirmation. The withdrawn job and its reference to the group are released when the local goes
// out of scope.
STDMETHODIMP Group::Cancel(DWORD dwTransactionID) {
    return m_core->Call(L"IOPCAsyncIO::Cancel", G() + L" tid=" + std::to_wstring(dwTransactionID),
                        [&]() -> HRESULT {
        Job cancelled;
        return m_core->Cancel(dwTransactionID, &cancelled) ? S_OK : E_FAIL;
    });
}

// ---- IConnectionPointContainer (2.0) -----------------------------------------------------

STDMETHODIMP Group::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
    if (ppEnum) *ppEnum = nullptr;
    return m_core->Call(L"IConnectionPointContainer::EnumConnectionPoints", G(),
                        [] { return E_NOTIMPL; });
}

STDMETHODIMP Group::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
    if (ppCP) *ppCP = nullptr;
    bool known = IsEqualIID(riid, IID_IOPCDataCallback);
    return m_core->Call(L"IConnectionPointContainer::FindConnectionPoint",
                        G() + (known ? L" iid=IOPCDataCallback" : L" iid=other"), [&]() -> HRESULT {
        if (!ppCP) return E_POINTER;
        if (!known) return CONNECT_E_NOCONNECTION;
        // Both closures capture a reference, so the connection point keeps the group alive for as
        // long as it can still be asked to advise or unadvise.
        ComPtr<Group> self(this);
        return MakeConnectionPoint(
            this, IID_IOPCDataCallback,
            [self](IUnknown* sink, DWORD* cookie) { return self->AdviseCallback(sink, cookie); },
            [self](DWORD cookie) { return self->UnadviseCallback(cookie); }, ppCP);
    });
}

HRESULT Group::AdviseCallback(IUnknown* sink, DWORD* cookie) {
    return m_core->Call(L"IConnectionPoint::Advise", G() + L" iid=IOPCDataCallback",
                        [&]() -> HRESULT {
        ComPtr<IOPCDataCallback> callback;
        HRESULT hr = sink->QueryInterface(IID_IOPCDataCallback, callback.PutVoid());
        // Only the plain lack of the interface becomes CONNECT_E_CANNOTCONNECT. Other failures,
        // such as a broken connection to the client's process, are passed on unchanged.
        if (hr == E_NOINTERFACE) return CONNECT_E_CANNOTCONNECT;
        if (FAILED(hr)) return hr;
        {
            std::lock_guard<std::mutex> lock(m_core->mu);
            // Early refusal that saves registering a sink for nothing. It cannot replace the
            // second check, because the lock is released during the registration.
            if (m_callbackGit) {
                NoteRefusedAdvise();
                return CONNECT_E_ADVISELIMIT;
            }
        }
        DWORD git;
        // Registered outside the lock, since this works on a client's COM object and must not hold
        // up every other group meanwhile. Until the slot is taken below, this function is
        // responsible for revoking the registration.
        hr = m_core->RegisterSink(callback.Get(), IID_IOPCDataCallback, &git);
        if (FAILED(hr)) return hr;
        bool taken;
        {
            std::lock_guard<std::mutex> lock(m_core->mu);
            // Checked again: an advise on another thread may have taken the connection meanwhile.
            taken = m_callbackGit != 0;
            if (!taken) {
                m_callbackGit = git;
                m_callbackCookie = *cookie = m_core->nextCookie++;
                NoteAdvised(*m_core, *cookie);
                // A new client knows no values yet, so all items count as unsent and the update is
                // due at once. The active ones are delivered with the next tick, provided that the
                // group is active and enabled.
                for (auto& entry : m_items) entry.second.sentVersion = 0;
                m_due = GetTickCount64();
            }
        }
        if (taken) {
            NoteRefusedAdvise();
            // This call lost the race. It revokes its own registration only, and the winner's
            // connection is left as it is.
            m_core->RevokeSink(git);
            return CONNECT_E_ADVISELIMIT;
        }
        m_core->Wake();
        return S_OK;
    });
}

HRESULT Group::UnadviseCallback(DWORD cookie) {
    return m_core->Call(L"IConnectionPoint::Unadvise",
                        G() + L" iid=IOPCDataCallback cookie=" + std::to_wstring(cookie),
                        [&]() -> HRESULT {
        DWORD git;
        {
            std::lock_guard<std::mutex> lock(m_core->mu);
            NoteUnadvise(*m_core, cookie);
            // The cookie must be nonzero because the stored one is zero while nothing is
            // connected. An old cookie does not match a newer connection, so a late unadvise
            // cannot cut off the client's next sink.
            if (!cookie || cookie != m_callbackCookie || !m_callbackGit) return CONNECT_E_NOCONNECTION;
            git = m_callbackGit;
            // The slot is emptied under the lock and the registration revoked after it, so a
            // delivery starting from now on finds no sink. One that had already fetched the sink
            // may still complete its call.
            m_callbackGit = 0;
            m_callbackCookie = 0;
        }
        m_core->RevokeSink(git);
        return S_OK;
    });
}

// ---- IDataObject (1.0) -------------------------------------------------------------------

STDMETHODIMP Group::GetData(FORMATETC*, STGMEDIUM*) { return E_NOTIMPL; }
STDMETHODIMP Group::GetDataHere(FORMATETC*, STGMEDIUM*) { return E_NOTIMPL; }
STDMETHODIMP Group::QueryGetData(FORMATETC*) { return E_NOTIMPL; }
STDMETHODIMP Group::GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) {
    // A COM caller may look at this pointer and try to free it even when the call fails, so it is
    // set to null.
    if (out) out->ptd = nullptr;
    return E_NOTIMPL;
}
STDMETHODIMP Group::SetData(FORMATETC*, STGMEDIUM*, BOOL) { return E_NOTIMPL; }
STDMETHODIMP Group::EnumFormatEtc(DWORD, IEnumFORMATETC** out) {
    if (out) *out = nullptr;
    return E_NOTIMPL;
}
STDMETHODIMP Group::EnumDAdvise(IEnumSTATDATA** out) {
    if (out) *out = nullptr;
    return E_NOTIMPL;
}

// Holds up to two independent connections, one for data and one for write completions; the
// clipboard format decides which one is meant. Each takes a single sink.
STDMETHODIMP Group::DAdvise(FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink,
                            DWORD* pdwConnection) {
    if (pdwConnection) *pdwConnection = 0;
    std::wstring format = L"null";
    if (pformatetc) {
        format = pformatetc->cfFormat == DataTimeFormat()        ? L"datatime"
                 : pformatetc->cfFormat == WriteCompleteFormat() ? L"writecomplete"
                                                                  : L"other";
    }
    return m_core->Call(L"IDataObject::DAdvise",
                        G() + L" format=" + format + L" advf=" + std::to_wstring(advf),
                        [&]() -> HRESULT {
        if (!pformatetc || !pAdvSink || !pdwConnection) return E_INVALIDARG;
        // tymed is a bit mask, so a client that offers several media is accepted as long as global
        // memory is among them. The streams are delivered in no other medium.
        if (!(pformatetc->tymed & TYMED_HGLOBAL)) return DV_E_TYMED;
        const bool data = pformatetc->cfFormat == DataTimeFormat();
        if (!data && pformatetc->cfFormat != WriteCompleteFormat()) return DV_E_FORMATETC;
        {
            std::lock_guard<std::mutex> lock(m_core->mu);
            if (data ? m_dataGit : m_writeGit) {
                NoteRefusedAdvise();
                return CONNECT_E_ADVISELIMIT;
            }
        }
        DWORD git;
        HRESULT hr = m_core->RegisterSink(pAdvSink, IID_IAdviseSink, &git);
        if (FAILED(hr)) return hr;
        // A unique_lock rather than a lock_guard, because the losing side of the race below has to
        // release the mutex before it revokes its registration.
        std::unique_lock<std::mutex> lock(m_core->mu);
        // Checked again: an advise on another thread may have taken the connection meanwhile.
        if (data ? m_dataGit : m_writeGit) {
            lock.unlock();
            NoteRefusedAdvise();
            m_core->RevokeSink(git);
            return CONNECT_E_ADVISELIMIT;
        }
        *pdwConnection = m_core->nextCookie++;
        NoteAdvised(*m_core, *pdwConnection);
        if (data) {
            m_dataGit = git;
            m_dataConnection = *pdwConnection;
            // Only a data sink triggers a full first report. A new write connection has nothing to
            // receive until a write completes.
            for (auto& entry : m_items) entry.second.sentVersion = 0;
            m_due = GetTickCount64();
        } else {
            m_writeGit = git;
            m_writeConnection = *pdwConnection;
        }
        // Unlike in AdviseCallback, the core mutex is still held here, so Wake must not lock it.
        m_core->Wake();
        return S_OK;
    });
}

STDMETHODIMP Group::DUnadvise(DWORD dwConnection) {
    return m_core->Call(L"IDataObject::DUnadvise",
                        G() + L" connection=" + std::to_wstring(dwConnection), [&]() -> HRESULT {
        DWORD git = 0;
        {
            std::lock_guard<std::mutex> lock(m_core->mu);
            NoteUnadvise(*m_core, dwConnection);
            // Both connection ids come from the same counter, so an id identifies its connection
            // without the format. Zero is excluded because it marks an empty slot.
            if (dwConnection && dwConnection == m_dataConnection) {
                git = m_dataGit;
                m_dataGit = m_dataConnection = 0;
            } else if (dwConnection && dwConnection == m_writeConnection) {
                git = m_writeGit;
                m_writeGit = m_writeConnection = 0;
            } else {
                return OLE_E_NOCONNECTION;
            }
        }
        // Done after the lock is released, with the slot already empty, in the same order as in
        // UnadviseCallback.
        m_core->RevokeSink(git);
        return S_OK;
    });
}

// ---- delivery ----------------------------------------------------------------------------

HRESULT Group::DeliverData(DWORD tid, bool readComplete, std::vector<Sample>& samples,
                           DWORD hGroup, DWORD bad) {
    // The flavour decides the form of delivery: a single memory block for a 1.0 sink, parallel
    // arrays for a 2.0 callback. The block format has no use for readComplete, and bad applies to
    // it alone. The core mutex must not be held by the caller, since it is taken here and the
    // client is called without it.
    if (IsDa10()) {
        DWORD git, variantSize;
        {
            std::lock_guard<std::mutex> lock(m_core->mu);
            git = m_dataGit;
            variantSize = m_core->streamVariantSize;
        }
        ComPtr<IAdviseSink> sink = m_core->GetSink<IAdviseSink>(git);
        if (!sink) return CONNECT_E_NOCONNECTION;
        // Everything the client sees is packed into this block, including the deliberate damage
        // selected by bad; zero asks for a well-formed stream.
        HGLOBAL block = BuildDataStream(hGroup, tid, samples, bad, variantSize);
        if (!block) return E_OUTOFMEMORY;
        FORMATETC fe = {static_cast<CLIPFORMAT>(DataTimeFormat()), nullptr, DVASPECT_CONTENT, -1,
                        TYMED_HGLOBAL};
        STGMEDIUM medium = {};
        medium.tymed = TYMED_HGLOBAL;
        medium.hGlobal = block;
        sink->OnDataChange(&fe, &medium);
        // The block belongs to this side. The medium names no other owner, so this call frees it,
        // and the sink has to copy what it wants to keep before it returns.
        ReleaseStgMedium(&medium);
        // The 1.0 notification returns nothing, so success here means only that the call was made,
        // not that the client accepted the data.
        return S_OK;
    }
    DWORD git;
    {
        std::lock_guard<std::mutex> lock(m_core->mu);
        git = m_callbackGit;
    }
    ComPtr<IOPCDataCallback> sink = m_core->GetSink<IOPCDataCallback>(git);
    if (!sink) return CONNECT_E_NOCONNECTION;
    const DWORD n = static_cast<DWORD>(samples.size());
    std::vector<OPCHANDLE> handles(n);
    std::vector<VARIANT> values(n);
    std::vector<WORD> qualities(n);
    std::vector<FILETIME> times(n);
    std::vector<HRESULT> errors(n);
    // Summaries of the whole set, which let a client skip the per-item checks when both are S_OK.
    HRESULT masterQuality = S_OK, masterError = S_OK;
    for (DWORD i = 0; i < n; ++i) {
        handles[i] = samples[i].hClient;
        values[i] = *samples[i].value.Get();  // borrowed: the samples own the values
        qualities[i] = samples[i].quality;
        times[i] = samples[i].ts;
        errors[i] = samples[i].error;
        // The top two bits of the quality byte hold the main status and both are set for good.
        // 0xC0 passes, while 0x40 (uncertain) and 0x00 (bad) turn the master quality into S_FALSE.
        if ((qualities[i] & 0xC0) != 0xC0) masterQuality = S_FALSE;
        if (FAILED(errors[i])) masterError = S_FALSE;
    }
    // The same arrays go to one of two callbacks. A read completion must use its own method,
    // because the client matches it to a pending operation by the transaction id.
    if (readComplete)
        return sink->OnReadComplete(tid, hGroup, masterQuality, masterError, n, handles.data(),
                                    values.data(), qualities.data(), times.data(), errors.data());
    return sink->OnDataChange(tid, hGroup, masterQuality, masterError, n, handles.data(),
                              values.data(), qualities.data(), times.data(), errors.data());
}

// Counterpart of DeliverData for write results, with the same split by flavour and the same rule
// that the caller must not hold the core mutex. On the 1.0 path it uses the separate write
// connection, so a client advised only for data does not receive it.
HRESULT Group::DeliverWrite(DWORD tid, std::vector<WriteResult>& results, DWORD hGroup, DWORD bad) {
    if (IsDa10()) {
        DWORD git;
        {
            std::lock_guard<std::mutex> lock(m_core->mu);
            git = m_writeGit;
        }
        ComPtr<IAdviseSink> sink = m_core->GetSink<IAdviseSink>(git);
        if (!sink) return CONNECT_E_NOCONNECTION;
        HGLOBAL block = BuildWriteStream(hGroup, tid, results, bad);
        if (!block) return E_OUTOFMEMORY;
        FORMATETC fe = {static_cast<CLIPFORMAT>(WriteCompleteFormat()), nullptr, DVASPECT_CONTENT,
                        -1, TYMED_HGLOBAL};
        STGMEDIUM medium = {};
        medium.tymed = TYMED_HGLOBAL;
        medium.hGlobal = block;
        sink->OnDataChange(&fe, &medium);
        ReleaseStgMedium(&medium);
        return S_OK;
    }
    DWORD git;
    {
        std::lock_guard<std::mutex> lock(m_core->mu);
        git = m_callbackGit;
    }
    ComPtr<IOPCDataCallback> sink = m_core->GetSink<IOPCDataCallback>(git);
    if (!sink) return CONNECT_E_NOCONNECTION;
    const DWORD n = static_cast<DWORD>(results.size());
    std::vector<OPCHANDLE> handles(n);
    std::vector<HRESULT> errors(n);
    // A write completion has no qualities to sum up, so only this overall error is sent; one
    // failed item is enough to make it S_FALSE.
    HRESULT masterError = S_OK;
    for (DWORD i = 0; i < n; ++i) {
        handles[i] = results[i].hClient;
        errors[i] = results[i].error;
        if (FAILED(errors[i])) masterError = S_FALSE;
    }
    return sink->OnWriteComplete(tid, hGroup, masterError, n, handles.data(), errors.data());
}

// Reached only through Cancel2, so it knows just the 2.0 callback. The client's group handle is
// read now rather than at the time of the cancel, so a change made in between is respected.
HRESULT Group::DeliverCancel(DWORD tid) {
    DWORD git, hGroup;
    {
        std::lock_guard<std::mutex> lock(m_core->mu);
        git = m_callbackGit;
        hGroup = m_hClient;
    }
    ComPtr<IOPCDataCallback> sink = m_core->GetSink<IOPCDataCallback>(git);
    if (!sink) return CONNECT_E_NOCONNECTION;
    return sink->OnCancelComplete(tid, hGroup);
}

// One update cycle: advance the simulated items, collect what changed, then deliver it after the
// lock is released. An update that finds nothing changed makes no callback.
void Group::Tick() {
    std::vector<Sample> samples;
    DWORD hGroup;
    {
        std::lock_guard<std::mutex> lock(m_core->mu);
        // Repeated although DueLocked tests the same flags, because the group can be detached or
        // deactivated between that answer and this call.
        if (!m_attached || !m_active) return;
        // SetEnable counts only for the 2.0 callback; a 1.0 group needs no more than a data
        // connection.
        const bool sink = IsDa10() ? m_dataGit != 0 : (m_callbackGit != 0 && m_enable);
        // Dynamic items advance once per update of a group that holds them active.
        std::set<int> advanced;
        for (auto& entry : m_items) {
            const GroupItem& gi = entry.second;
            SimItem& item = m_core->items[gi.index];
            // The order of the tests matters: insert comes last, so an inactive entry does not use
            // up the item's turn. If an item is in the group twice and only the second entry is
            // active, it still advances, and with both active it advances once.
            if (!gi.active || !item.dynamic || !advanced.insert(gi.index).second) continue;
            if (item.id == L"Dynamic.Ramp") {
                V_I4(item.value.Get()) += 1;
            } else {
                // A simple linear congruential generator with its state in the core. All groups
                // draw from the same sequence, so the values an item gets depend on the order of
                // the updates.
                m_core->rng = m_core->rng * 1103515245u + 12345u;
                // Sixteen bits of the state divided by 65536 give a value from 0 up to but not
                // including 1; 32768 gives 0.5 and 65535 about 0.99998. The value is written in
                // place, so a dynamic item of this branch must hold a double, just as the ramp
                // must hold a 32-bit integer.
                V_R8(item.value.Get()) = static_cast<double>((m_core->rng >> 8) & 0xFFFF) / 65536.0;
            }
            item.ts = Now();
            m_core->Touch(item);
        }
        if (!sink) return;  // nothing counts as sent without a sink
        // Comes after the advance, so the values produced in this cycle go out in the same cycle.
        samples = ActiveSamplesLocked(true);
        hGroup = m_hClient;
    }
    // Transaction id zero marks an update the client did not ask for.
    if (!samples.empty()) DeliverData(0, false, samples, hGroup);
}

// Sends all active items at once, without regard to the due time, to changes or to SetEnable.
// S_FALSE means that there was nothing to send; otherwise the result is that of the delivery,
// including an error returned by a 2.0 client.
HRESULT Group::FireDataChange() {
    std::vector<Sample> samples;
    DWORD hGroup;
    {
        std::lock_guard<std::mutex> lock(m_core->mu);
        if (!m_active) return S_FALSE;
        samples = ActiveSamplesLocked(false);
        hGroup = m_hClient;
    }
    if (samples.empty()) return S_FALSE;
    return DeliverData(0, false, samples, hGroup);
}

// Sends a callback with one deliberate fault. Faults in the content are applied here to the
// handles, ids and samples; faults in the block layout are left to the stream builders through
// bad.
HRESULT Group::SendBadCallback(DWORD callback, DWORD fault) {
    // These range checks rely on the order of the enumerators: write completion must stay the last
    // callback kind, and the faults must lie without gaps between the two named ones.
    if (callback > SIM_CB_WRITECOMPLETE) return E_INVALIDARG;
    const bool stream = fault == SIM_BAD_SHORT_BLOCK || fault == SIM_BAD_OFFSETS ||
                        fault == SIM_BAD_HUGE_COUNT;
    if (fault < SIM_BAD_FOREIGN_GROUP || fault > SIM_BAD_UNKNOWN_TRANSACTION) return E_INVALIDARG;
    // Layout faults need a memory block to damage, and only the 1.0 flavour sends one.
    if (stream && !IsDa10()) return E_INVALIDARG;
    if (fault == SIM_BAD_OFFSETS && callback == SIM_CB_WRITECOMPLETE) return E_INVALIDARG;
    std::vector<Sample> samples;
    DWORD hGroup, tid = 0;
    {
        std::lock_guard<std::mutex> lock(m_core->mu);
        // Uses every item, inactive ones included, and does not mark anything as sent. The regular
        // updates therefore carry on as if this callback had not happened.
        for (auto& entry : m_items) samples.push_back(SampleLocked(entry.second, false));
        hGroup = m_hClient;
        // A completion needs a transaction id, so a fresh one is drawn in case no held operation
        // provides it. A data change keeps zero, like a regular update.
        if (callback != SIM_CB_DATACHANGE) tid = m_core->nextTransaction++;
        // A completion of the group's latest held operation of its kind, when there is one: the
        // client started that one.
        for (const Job& job : m_core->held)
            if (job.group.Get() == this && job.callback == callback && callback != SIM_CB_DATACHANGE) tid = job.tid;
    }
    // Flipping some bits always gives a handle different from the client's own; a client handle of
    // 1 becomes 0x5A5A0001.
    if (fault == SIM_BAD_FOREIGN_GROUP) hGroup ^= 0x5A5A0000;
    // Replaces whatever id was chosen above, so the fault also applies when a held operation was
    // found, and it gives a data change a nonzero id.
    if (fault == SIM_BAD_UNKNOWN_TRANSACTION) tid = 0x7EADBEEF;
    // The unknown item is added after the group's real ones, so the client gets a mix of valid and
    // foreign entries. In a group without items it is the only entry.
    if (fault == SIM_BAD_UNKNOWN_ITEMS) {
        Sample s;
        s.hClient = kUnknownClientHandle;
        V_VT(s.value.Get()) = VT_I4;
        V_I4(s.value.Get()) = 0;
        s.quality = kQualityGood;
        s.ts = StaticTimeStamp();
        samples.push_back(std::move(s));
    }
    // The other faults are already in the data by now, so the builders are told to produce a
    // well-formed block for them.
    const DWORD bad = stream ? fault : 0;
    if (callback == SIM_CB_WRITECOMPLETE) {
        std::vector<WriteResult> results;
        // Only the client handles are taken over. Each item is reported as written successfully,
        // even if its sample failed to convert.
        for (const Sample& s : samples) results.push_back({s.hClient, S_OK});
        return DeliverWrite(tid, results, hGroup, bad);
    }
    return DeliverData(tid, callback == SIM_CB_READCOMPLETE, samples, hGroup, bad);
}

}  // namespace sim
