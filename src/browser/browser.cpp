/*
 * Lets a client walk a server's address space and read the names found there. Show has the server
 * enumerate branches or leaves at its current position, drains the enumerator into a local vector
 * and swaps that into m_names, from which get_Count, Item and get__NewEnum answer without calling
 * the server. The position is kept by the server, so the Move members change it there and drop the
 * list, whose names belonged to the old position. m_cs guards m_names and m_filter and is not held
 * across calls to the server. Initialize must have returned true before members that browse or
 * move are used, as they call through m_pBrowse directly.
 */
#include "browser/browser.h"

#include "convert/convert.h"
#include "module/enumerator.h"
#include "trace/frame.h"

namespace {

// Also the size of StringBatch's array, so no caller of ReadEnumeration may ask for more: Show
// asks for all 100, GetAccessPaths for 1.
constexpr ULONG kBatch = 100;  // names asked of the server per IEnumString::Next

// The strings of one Next call, freed whatever happens to them.
struct StringBatch {
    // Starts out null so that Free can run over every slot, even if Next failed or filled only
    // some of them.
    LPOLESTR strings[kBatch] = {};
    ULONG fetched = 0;
    ~StringBatch() { Free(); }
    // Goes through all kBatch slots and ignores fetched, so a string delivered beyond the reported
    // count is freed too. Slots whose string went into the names vector are null by then.
    void Free() noexcept {
        for (ULONG i = 0; i < kBatch; ++i) {
            TaskMem<wchar_t> owned(strings[i]);
            strings[i] = nullptr;
        }
        fetched = 0;
    }
};

}  // namespace

// Calls Next until a short batch, a failure or one of the limits ends the loop. With a kind, each
// name is traced under that label; with a null kind, each Next gets an INVOKE line instead. On
// failure the vector may hold the names read so far, so callers pass a local one and use it only
// after success.
HRESULT COPCBrowser::ReadEnumeration(const MethodFrame& frame, IEnumString* strings, ULONG asked,
                                     const wchar_t* kind, std::vector<TaskMem<wchar_t>>& names) noexcept {
    names.clear();
    if (!strings) return S_OK;  // no enumerator: no names
    // Asked once per enumeration, so the loop tests only a bool for each name.
    const bool traceNames = kind && TraceOn(TRACE_MISC);
    const ULONGLONG start = GetTickCount64();
    size_t characters = 0;
    StringBatch batch;
    try {
        for (;;) {
            // Tested before each Next and not for each name, so the last batch can carry the list
            // past kMaxNames by at most asked - 1 names.
            if (names.size() >= kMaxNames || characters >= kMaxNameCharacters) {
                TraceError(L"%s, 'The server enumerated more than %u names or %u characters: the enumeration is ended' [hResult=0x%08X]",
                           frame.Name(), static_cast<unsigned>(kMaxNames),
                           static_cast<unsigned>(kMaxNameCharacters), static_cast<unsigned>(kEnumerationTooLong));
                return kEnumerationTooLong;
            }
            // The time is looked at between calls only: a Next that blocks is not interrupted, and
            // the limit takes effect once it returns.
            if (GetTickCount64() - start > kMaxEnumerationMs) {
                TraceError(L"%s, 'The server's enumeration took more than %u ms: it is ended' [hResult=0x%08X]",
                           frame.Name(), static_cast<unsigned>(kMaxEnumerationMs),
                           static_cast<unsigned>(kEnumerationTooSlow));
                return kEnumerationTooSlow;
            }
            if (!kind) frame.Invoke(L"IEnumString::Next");
            HRESULT hr = strings->Next(asked, batch.strings, &batch.fetched);
            // Whatever a failing Next left in the batch is freed by the destructor of batch.
            if (FAILED(hr)) return frame.Failed(L"IEnumString::Next", hr);
            // A server never delivers more than was asked; one that claims to is not believed.
            const ULONG fetched = batch.fetched < asked ? batch.fetched : asked;
            // Counts the real strings apart from fetched, because the end test needs them.
            // Example: asked is 100 and a marshalled S_OK brings 37 names and 63 nulls; fetched is
            // 100 but delivered is 37, so the loop ends.
            ULONG delivered = 0;
            for (ULONG i = 0; i < fetched; ++i) {
                if (!batch.strings[i]) continue;
                ++delivered;
                characters += wcslen(batch.strings[i]);
                if (traceNames) TraceMisc(L"%s, %s, '%s'", frame.Name(), kind, batch.strings[i]);
                names.emplace_back(batch.strings[i]);  // taken over, not copied
                // Must come after emplace_back: if the vector cannot grow, the slot still owns the
                // string and the batch frees it. Once the string is taken over, a pointer left
                // here would free it a second time.
                batch.strings[i] = nullptr;
            }
            // Has to run before the next call to Next, which overwrites the slots and would leak
            // strings not taken over.
            batch.Free();
            // S_FALSE, or S_OK with fewer names than asked, ends the enumeration by its contract.
            // Across processes an S_OK arrives as a full batch, the missing names as null strings:
            // the standard stub reports every asked element as fetched when the server answers S_OK.
            if (hr != S_OK || delivered < asked) return S_OK;
        }
    } catch (...) {
        // Growing the vector can throw, and an exception leaving this noexcept function would end
        // the process.
        return E_OUTOFMEMORY;
    }
}

namespace {

// The element type matters because MoveTo lets SafeArrayGetElement write each element into a BSTR.
// An array of VARIANTs is refused, even if each of them holds a string.
bool IsOneDimensionalStrings(SAFEARRAY* array) noexcept {
    VARTYPE vt = VT_EMPTY;
    return SafeArrayGetDim(array) == 1 && SUCCEEDED(SafeArrayGetVartype(array, &vt)) && vt == VT_BSTR;
}

// The two number filters. The getter checks its pointer and traces the value going out; the
// setter, like the other setters here, writes no IN line.
template <class T>
HRESULT GetNumberFilter(const wchar_t* method, const wchar_t* argument, T* out, T value,
                        bool (*check)(const wchar_t*, const wchar_t*, const T*, bool) noexcept) noexcept {
    MethodFrame frame(method);
    if (!check(frame, argument, out, false)) return E_INVALIDARG;
    *out = value;
    check(frame, argument, out, true);
    return frame.Succeed();
}

// The value is stored unchecked and the list on hand stays as it is; the next ShowLeafs passes the
// new filter to the server. Stored can differ from T, hence the cast here and the one back in
// get_DataType.
template <class T, class Stored>
HRESULT PutNumberFilter(const wchar_t* method, const wchar_t* argument, T value, Stored& filter,
                        bool (*trace)(const wchar_t*, const wchar_t*, T) noexcept) noexcept {
    trace(method, argument, value);
    filter = static_cast<Stored>(value);
    TraceOut(L"%s", method);
    return S_OK;
}

}  // namespace

// Drops the old interface first, so a null server or one without the browse interface leaves
// m_pBrowse empty and gives false.
bool COPCBrowser::Initialize(IOPCServer* server) noexcept {
    m_pBrowse.Reset();
    if (server) server->QueryInterface(IID_IOPCBrowseServerAddressSpace, m_pBrowse.PutVoid());
    return static_cast<bool>(m_pBrowse);
}

void COPCBrowser::ClearNames() noexcept {
    // Declared outside the locked block: the swap is all that happens under the lock, and the
    // strings are freed after it is released.
    std::vector<TaskMem<wchar_t>> old;
    {
        CsLock lock(m_cs);
        old.swap(m_names);
    }
}

// Hands out a copy so that Show can use the filter during a server call while put_Filter replaces
// the member on another thread.
Bstr COPCBrowser::FilterCopy() noexcept {
    CsLock lock(m_cs);
    return Bstr::Copy(m_filter.Get());
}

STDMETHODIMP COPCBrowser::get_Organization(LONG* pOrganization) {
    MethodFrame frame(L"COPCBrowser::get_Organization");
    if (!CheckLongPtr(frame, L"pOrganization", pOrganization, false)) return E_INVALIDARG;
    OPCNAMESPACETYPE type = OPC_NS_HIERARCHIAL;
    HRESULT hr = frame.Call(L"QueryOrganization", [&] { return m_pBrowse->QueryOrganization(&type); });
    if (FAILED(hr)) return hr;
    // Only hierarchical (1) and flat (2) are defined; any other answer reads as flat, the
    // organization every server can be browsed in (ShowLeafs with Flat).
    if (type != OPC_NS_HIERARCHIAL && type != OPC_NS_FLAT) {
        TraceError(L"%s, 'QueryOrganization returned the undefined organization %u: read as flat'",
                   frame.Name(), static_cast<unsigned>(type));
        type = OPC_NS_FLAT;
    }
    *pOrganization = static_cast<LONG>(type);
    CheckLongPtr(frame, L"pOrganization", pOrganization, true);
    return frame.Succeed();
}

STDMETHODIMP COPCBrowser::get_Filter(BSTR* pFilter) {
    MethodFrame frame(L"COPCBrowser::get_Filter");
    if (!CheckStringPtr(frame, L"pFilter", pFilter, false)) return E_INVALIDARG;
    *pFilter = FilterCopy().Detach();
    CheckStringPtr(frame, L"pFilter", pFilter, true);
    return frame.Succeed();
}

// The three setters write no IN line.
STDMETHODIMP COPCBrowser::put_Filter(BSTR Filter) {
    const wchar_t* label = L"COPCBrowser::put_Filter";
    TraceArgString(label, L"Filter", Filter);
    // The copy is made before the lock is taken, so running out of memory leaves the old filter in
    // place. After the swap, copy holds the old string and frees it on return.
    Bstr copy = Bstr::Copy(Filter);
    if (!copy) copy = Bstr(L"");  // never null
    // Still null here means that even the empty string could not be allocated.
    if (!copy) return E_OUTOFMEMORY;
    {
        CsLock lock(m_cs);
        m_filter.Swap(copy);
    }
    TraceOut(L"%s", label);
    return S_OK;
}

STDMETHODIMP COPCBrowser::get_DataType(SHORT* pDataType) {
    return GetNumberFilter(L"COPCBrowser::get_DataType", L"pDataType", pDataType,
                           static_cast<SHORT>(m_dataTypeFilter), CheckShortPtr);
}

STDMETHODIMP COPCBrowser::put_DataType(SHORT DataType) {
    return PutNumberFilter(L"COPCBrowser::put_DataType", L"DataType", DataType, m_dataTypeFilter,
                           TraceArgShort);
}

STDMETHODIMP COPCBrowser::get_AccessRights(LONG* pAccessRights) {
    return GetNumberFilter(L"COPCBrowser::get_AccessRights", L"pAccessRights", pAccessRights,
                           m_accessRightsFilter, CheckLongPtr);
}

STDMETHODIMP COPCBrowser::put_AccessRights(LONG AccessRights) {
    return PutNumberFilter(L"COPCBrowser::put_AccessRights", L"AccessRights", AccessRights,
                           m_accessRightsFilter, TraceArgLong);
}

// The server's ID of the current branch; a failure gives a null string and S_OK.
STDMETHODIMP COPCBrowser::get_CurrentPosition(BSTR* pCurrentPosition) {
    MethodFrame frame(L"COPCBrowser::get_CurrentPosition");
    if (!CheckStringPtr(frame, L"pCurrentPosition", pCurrentPosition, false)) return E_INVALIDARG;
    *pCurrentPosition = nullptr;
    TaskMem<wchar_t> id;
    // A writable buffer, since GetItemID takes a non-const pointer.
    wchar_t empty[1] = {0};
    // Not run through frame.Call, because a refusal is no error of this member: the result stays
    // null and the call succeeds.
    frame.Invoke(L"GetItemID");
    if (SUCCEEDED(m_pBrowse->GetItemID(empty, id.Put())) && id) *pCurrentPosition = Bstr(id.Get()).Detach();
    CheckStringPtr(frame, L"pCurrentPosition", pCurrentPosition, true);
    return frame.Succeed();
}

STDMETHODIMP COPCBrowser::get_Count(LONG* pCount) {
    MethodFrame frame(L"COPCBrowser::get_Count");
    if (!CheckLongPtr(frame, L"pCount", pCount, false)) return E_INVALIDARG;
    {
        CsLock lock(m_cs);
        *pCount = static_cast<LONG>(m_names.size());
    }
    CheckLongPtr(frame, L"pCount", pCount, true);
    return frame.Succeed();
}

STDMETHODIMP COPCBrowser::get__NewEnum(IUnknown** ppUnk) {
    MethodFrame frame(L"COPCBrowser::get__NewEnum");
    if (!CheckPtr(frame, L"ppUnk", ppUnk)) return E_INVALIDARG;
    *ppUnk = nullptr;
    // The names are copied under the lock and the enumerator is built after it is released, so a
    // Show or Move on another thread cannot disturb the build.
    std::vector<Variant> elements;
    HRESULT hr = S_OK;
    {
        CsLock lock(m_cs);
        // An exception must not cross the COM boundary; it becomes hr, which also keeps the loop
        // below from running.
        try {
            elements.resize(m_names.size());
        } catch (...) {
            hr = E_OUTOFMEMORY;
        }
        for (size_t i = 0; SUCCEEDED(hr) && i < m_names.size(); ++i) {
            Bstr copy(m_names[i].Get());
            // The element is still filled in after a failed copy: a VT_BSTR with a null string is
            // a valid VARIANT to clear. The loop then stops on hr.
            if (!copy) hr = E_OUTOFMEMORY;
            V_VT(elements[i].Get()) = VT_BSTR;
            V_BSTR(elements[i].Get()) = copy.Detach();
        }
    }
    ComPtr<IEnumVARIANT> enumerator;
    if (SUCCEEDED(hr)) {
        // The address of the first element is passed on as the start of a VARIANT array, which
        // holds only if both types have the same size.
        static_assert(sizeof(Variant) == sizeof(VARIANT), "Variant must wrap one VARIANT");
        // An empty list has no elements[0] to take the address of, hence the null pointer with a
        // count of 0.
        hr = VariantEnumerator::Create(elements.empty() ? nullptr : elements[0].Get(),
                                       elements.size(), enumerator.Put());
    }
    if (FAILED(hr)) {
        TraceError(L"%s, 'hResult=[0x%08X]'", frame.Name(), static_cast<unsigned>(hr));
        return hr;
    }
    *ppUnk = enumerator.Detach();
    return frame.Succeed();
}

// Positions count from 0: with 3 names, 0 to 2 are accepted and 3 is refused.
STDMETHODIMP COPCBrowser::Item(VARIANT ItemSpecifier, BSTR* pItem) {
    MethodFrame frame(L"COPCBrowser::Item");
    VARIANT specifier;
    if (!CheckVariantArg(frame, L"ItemSpecifier", ItemSpecifier, &specifier, VT_VARIANT, false)) return E_INVALIDARG;
    if (!CheckStringPtr(frame, L"pItem", pItem, false)) return E_INVALIDARG;
    *pItem = nullptr;
    LONG index = 0;
    if (V_VT(&specifier) == VT_I4) {
        index = V_I4(&specifier);
    } else if (V_VT(&specifier) == VT_I2) {
        index = V_I2(&specifier);
    } else {
        TraceError(L"%s, 'ItemSpecifier.vt != VT_I4 && ItemSpecifier.vt != VT_I2'", frame.Name());
        errorinfo::NoteText(L"ItemSpecifier is not a number.");
        return E_INVALIDARG;
    }
    {
        // The range test and the copy share one lock, so the list cannot shrink between them.
        CsLock lock(m_cs);
        if (index < 0 || index >= static_cast<LONG>(m_names.size())) {
            TraceError(L"%s, 'lIndex < 0 || lIndex >= (LONG)m_names.size()'", frame.Name());
            errorinfo::NoteText(L"ItemSpecifier (%d) is not a position of the list, which counts %u names from 0.",
                                index, static_cast<unsigned>(m_names.size()));
            return E_INVALIDARG;
        }
        *pItem = Bstr(m_names[index].Get()).Detach();
    }
    if (!*pItem) return E_OUTOFMEMORY;
    CheckStringPtr(frame, L"pItem", pItem, true);
    return frame.Succeed();
}

// Gets back to the server object through the browse interface. The result can be null, and locale
// keeps the caller's value when the server has no IOPCCommon.
ComPtr<IOPCServer> COPCBrowser::ServerForErrorText(LCID& locale) noexcept {
    ComPtr<IOPCServer> server;
    ComPtr<IOPCCommon> common;
    m_pBrowse.As(server);
    m_pBrowse.As(common);
    if (common) common->GetLocaleID(&locale);
    return server;
}

HRESULT COPCBrowser::Show(const MethodFrame& frame, const wchar_t* kind, OPCBROWSETYPE type,
                          VARTYPE dataType, DWORD accessRights) noexcept {
    errorinfo::UseServerOf(this);
    Bstr filter = FilterCopy();
    ComPtr<IEnumString> strings;
    HRESULT hr = frame.Call(L"BrowseOPCItemIDs", [&] {
        return m_pBrowse->BrowseOPCItemIDs(type, filter.c_str(), dataType, accessRights, strings.Put());
    });
    if (FAILED(hr)) {
        ClearNames();  // a refused browse leaves no list
        return hr;
    }

    std::vector<TaskMem<wchar_t>> names;
    // A failing or endless enumeration leaves the previous list as it was.
    hr = ReadEnumeration(frame, strings.Get(), kBatch, kind, names);
    if (FAILED(hr)) return hr;
    {
        // The swap leaves the previous list in names, which frees it on return, after the lock is
        // released.
        CsLock lock(m_cs);
        m_names.swap(names);
    }
    return frame.Succeed();
}

STDMETHODIMP COPCBrowser::ShowBranches() {
    MethodFrame frame(L"COPCBrowser::ShowBranches");
    // The data type and access rights filters apply to leaves only.
    return Show(frame, L"Branch", OPC_BRANCH, VT_EMPTY, 0);
}

STDMETHODIMP COPCBrowser::ShowLeafs(VARIANT Flat) {
    MethodFrame frame(L"COPCBrowser::ShowLeafs");
    VARIANT flat;
    if (!CheckVariantArg(frame, L"Flat", Flat, &flat, VT_BOOL, true)) return E_INVALIDARG;
    // Only a VT_BOOL of exactly VARIANT_TRUE (-1) asks for the flat list; a VT_BOOL holding 1
    // gives the leaves of the current branch.
    OPCBROWSETYPE type = V_VT(&flat) == VT_BOOL && V_BOOL(&flat) == VARIANT_TRUE ? OPC_FLAT : OPC_LEAF;
    return Show(frame, L"Leaf", type, m_dataTypeFilter, static_cast<DWORD>(m_accessRightsFilter));
}

HRESULT COPCBrowser::Move(const MethodFrame& frame, OPCBROWSEDIRECTION direction,
                          const wchar_t* name) noexcept {
    errorinfo::UseServerOf(this);
    // Done before the server is asked, so a refused move leaves an empty list as well.
    ClearNames();
    HRESULT hr = frame.Call(L"ChangeBrowsePosition", [&] {
        // A null BSTR counts as an empty string by convention, so the server gets an empty name
        // and not a null pointer.
        return m_pBrowse->ChangeBrowsePosition(direction, name ? name : L"");
    });
    if (FAILED(hr)) return hr;
    return frame.Succeed();
}

STDMETHODIMP COPCBrowser::MoveUp() {
    MethodFrame frame(L"COPCBrowser::MoveUp");
    return Move(frame, OPC_BROWSE_UP, L"");
}

STDMETHODIMP COPCBrowser::MoveDown(BSTR Branch) {
    MethodFrame frame(L"COPCBrowser::MoveDown");
    return Move(frame, OPC_BROWSE_DOWN, Branch);
}

// Up until the server refuses, which means the root. A server that never refuses is stopped
// after kMaxUpSteps and sent straight to the root (OPC_BROWSE_TO with an empty name); if it
// refuses that too, the member fails rather than claim a position it does not know.
STDMETHODIMP COPCBrowser::MoveToRoot() {
    MethodFrame frame(L"COPCBrowser::MoveToRoot");
    ClearNames();
    // One INVOKE line stands for the whole climb, not one per step.
    frame.Invoke(L"ChangeBrowsePosition");
    for (int step = 0; step < kMaxUpSteps; ++step) {
        // From three levels below the root, three steps succeed and the fourth is refused, which
        // ends the climb with success.
        if (FAILED(m_pBrowse->ChangeBrowsePosition(OPC_BROWSE_UP, L""))) return frame.Succeed();
    }
    HRESULT hr = m_pBrowse->ChangeBrowsePosition(OPC_BROWSE_TO, L"");
    if (FAILED(hr)) {
        TraceError(L"%s, 'The root was not reached after %d steps' [hResult=0x%08X]", frame.Name(),
                   kMaxUpSteps, static_cast<unsigned>(hr));
        return E_FAIL;
    }
    return frame.Succeed();
}

// The array is a path from the root with one branch per element: {"Plant", "Tank"} climbs to the
// root, then goes down twice. A failure on the way does not restore the old position; the server
// stays at the last branch it accepted.
STDMETHODIMP COPCBrowser::MoveTo(SAFEARRAY** ppBranches) {
    MethodFrame frame(L"COPCBrowser::MoveTo");
    if (!CheckPtrPtr(frame, L"ppBranches", ppBranches, true)) return E_INVALIDARG;
    SAFEARRAY* branches = *ppBranches;
    // Comes before ClearNames, so an unsuitable array changes neither list nor position.
    if (!IsOneDimensionalStrings(branches)) return E_INVALIDARG;
    ClearNames();
    // Both bounds are read because an automation array need not start at 0. In an empty one the
    // upper bound is lower - 1, so the loop does not run and the position is the root.
    LONG lower = 0, upper = -1;
    HRESULT hr = SafeArrayGetLBound(branches, 1, &lower);
    if (FAILED(hr)) {
        TraceError(L"%s, 'SafeArrayGetLBound Failed' [hResult=0x%08X]", frame.Name(), static_cast<unsigned>(hr));
        return hr;
    }
    hr = SafeArrayGetUBound(branches, 1, &upper);
    if (FAILED(hr)) {
        TraceError(L"%s, 'SafeArrayGetUBound Failed' [hResult=0x%08X]", frame.Name(), static_cast<unsigned>(hr));
        return hr;
    }
    hr = MoveToRoot();
    if (FAILED(hr)) return hr;
    for (LONG i = lower; i <= upper; ++i) {
        Bstr branch;
        // SafeArrayGetElement returns a copy of the string, which branch owns and frees on each
        // pass.
        hr = SafeArrayGetElement(branches, &i, branch.Put());
        if (FAILED(hr)) {
            TraceError(L"%s, 'hResult=[0x%08X]'", frame.Name(), static_cast<unsigned>(hr));
            return hr;
        }
        // Empty elements are no level of the path: {"A", "", "B"} goes to A and then to B.
        if (!branch || branch.Length() == 0) continue;
        hr = frame.Call(L"ChangeBrowsePosition", [&] {
            return m_pBrowse->ChangeBrowsePosition(OPC_BROWSE_DOWN, branch.Get());
        });
        if (FAILED(hr)) return hr;
    }
    return frame.Succeed();
}

STDMETHODIMP COPCBrowser::GetItemID(BSTR Leaf, BSTR* pItemID) {
    MethodFrame frame(L"COPCBrowser::GetItemID");
    TraceArgString(frame, L"Leaf", Leaf);
    if (!CheckStringPtr(frame, L"pItemID", pItemID, false)) return E_INVALIDARG;
    *pItemID = nullptr;
    TaskMem<wchar_t> id;
    Bstr leaf = Bstr::Copy(Leaf);
    if (!leaf) leaf = Bstr(L"");
    HRESULT hr = frame.Call(L"GetItemID", [&] { return m_pBrowse->GetItemID(leaf.Get(), id.Put()); });
    if (FAILED(hr)) return hr;
    // Success without an ID counts as a failure here, whereas get_CurrentPosition answers it with
    // a null string.
    if (!id) return frame.Failed(L"GetItemID", E_POINTER);
    *pItemID = Bstr(id.Get()).Detach();
    if (!*pItemID) return E_OUTOFMEMORY;
    CheckStringPtr(frame, L"pItemID", pItemID, true);
    return frame.Succeed();
}

STDMETHODIMP COPCBrowser::GetAccessPaths(BSTR ItemID, VARIANT* pAccessPaths) {
    MethodFrame frame(L"COPCBrowser::GetAccessPaths");
    TraceArgString(frame, L"ItemID", ItemID);
    if (!CheckVariantPtr(frame, L"pAccessPaths", pAccessPaths, false)) return E_INVALIDARG;
    // Initialised and not cleared, since an out argument may hold garbage on entry. It stays
    // VT_EMPTY if a later step fails.
    VariantInit(pAccessPaths);
    ComPtr<IEnumString> strings;
    HRESULT hr = frame.Call(L"BrowseAccessPaths", [&] {
        return m_pBrowse->BrowseAccessPaths(ItemID ? ItemID : L"", strings.Put());
    });
    if (FAILED(hr)) return hr;

    // One string per Next, with its INVOKE line, bounded as the browse is.
    std::vector<TaskMem<wchar_t>> paths;
    // With one name asked per call, two paths normally take three calls, the last one returning
    // S_FALSE. The names go into a local vector, so the browse list is untouched.
    hr = ReadEnumeration(frame, strings.Get(), 1, nullptr, paths);
    if (FAILED(hr)) return hr;
    strings.Reset();
    // Without any path the result stays VT_EMPTY instead of becoming an empty array.
    if (!paths.empty()) {
        ResultArray<BSTR> array(static_cast<LONG>(paths.size()));
        if (!array.Valid()) return E_OUTOFMEMORY;
        for (size_t i = 0; i < paths.size(); ++i) {
            hr = array.Set(static_cast<LONG>(i), Bstr(paths[i].Get()).Get());
            if (FAILED(hr)) return hr;
        }
        StoreArray(pAccessPaths, array.Detach(), VT_BSTR);
    }
    CheckVariantPtr(frame, L"pAccessPaths", pAccessPaths, true);
    return frame.Succeed();
}
