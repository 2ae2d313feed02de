// COPCItem: one item of a group, with its settings and the cache of its last value.
#include "convert/convert.h"
#include "items/items.h"
#include "trace/frame.h"
#include "trace/log_wording.h"

// Takes the item's own handle from the ItemHandles table. A handle of 0 means the table could not
// take the item and is reported as out of memory.
HRESULT COPCItem::FinalConstruct() {
    m_handle = ItemHandles().Insert(this);
    return m_handle ? S_OK : E_OUTOFMEMORY;
}

void COPCItem::FinalRelease() {
    // The handle goes first, so that a lookup by handle no longer finds the item while its fields
    // are being emptied.
    ItemHandles().Erase(m_handle);
    m_magic = 0;
    m_value.Reset();
    m_itemID.Reset();
    m_accessPath.Reset();
}

// Fills the item from what was asked (def) and what the server answered (result). Three numbers
// must be kept apart: clientHandle is the client's, result.hServer names the item in calls to the
// server, and m_handle, made in FinalConstruct, is the item's own.
HRESULT COPCItem::Initialize(LONG clientHandle, const OPCITEMDEF& def,
                             const OPCITEMRESULT& result,
                             const std::shared_ptr<GroupLink>& group) noexcept {
    TraceIn(L"%s", L"COPCItem::Initialize");
    // The strings are copied before the lock and swapped in under it; whatever the fields held
    // before is freed after the inner block has let go of m_cs.
    Bstr itemID(def.szItemID);
    Bstr accessPath(def.szAccessPath);
    {
        CsLock lock(m_cs);
        m_group = group;
        m_itemID.Swap(itemID);
        m_accessPath.Swap(accessPath);
        m_isActive = def.bActive ? 1 : 0;
        m_accessRights = result.dwAccessRights;
        m_requestedDataType = def.vtRequestedDataType;
        m_canonicalDataType = result.vtCanonicalDataType;
        m_clientHandle = clientHandle;
        m_serverHandle = result.hServer;
    }
    // The cache stays as made (empty): nothing writes it before the item is listed.
    TraceOut(L"%s", L"COPCItem::Initialize");
    return S_OK;
}

// The answer of a member that found no server interface. With a link, the link decides, so a lost
// connection can be told by its own error; an item that was never given a link traces and notes
// the missing interface itself.
HRESULT COPCItem::NotBound(const wchar_t* method, const wchar_t* interfaceName) noexcept {
    std::shared_ptr<GroupLink> link = Link();
    if (link) return link->NotBound(method, interfaceName, E_NOINTERFACE);
    TraceNoInterface(method, interfaceName);
    errorinfo::NoteUnbound();
    return E_NOINTERFACE;
}

// Builds the definition for adding the item to a server group again. def only points into id and
// path, so the caller must keep both alive and unchanged for as long as def is used.
void COPCItem::Definition(OPCITEMDEF& def, Bstr& id, Bstr& path) noexcept {
    {
        CsLock lock(m_cs);
        id = Bstr::Copy(m_itemID.Get());
        path = Bstr::Copy(m_accessPath.Get());
        def.vtRequestedDataType = m_requestedDataType;
    }
    def.szItemID = const_cast<LPWSTR>(id.c_str());
    def.szAccessPath = const_cast<LPWSTR>(path.c_str());
    def.bActive = IsActive() ? TRUE : FALSE;
    // The server gets the item's own handle as its client handle, not the number the client chose:
    // OPC servers hand hClient back with their data, and this one is unique in the ItemHandles
    // table, while clients may give two items the same number.
    def.hClient = m_handle;
    def.dwBlobSize = 0;
    def.pBlob = nullptr;
}

// Takes over what the server may answer differently after a new add: the access rights and the
// canonical type. The hServer of the same result is not stored here.
void COPCItem::Readded(const OPCITEMRESULT& result) noexcept {
    CsLock lock(m_cs);
    m_accessRights = result.dwAccessRights;
    m_canonicalDataType = result.vtCanonicalDataType;
}

// Only the quality changes. The last value and its time stamp stay readable, now marked as not
// connected.
void COPCItem::MarkNotConnected() noexcept {
    CsLock lock(CacheLock());
    m_quality = 0x08;  // OPC_QUALITY_NOT_CONNECTED
}

HRESULT COPCItem::UpdateValue(const VARIANT& value, WORD quality, const FILETIME& timeStamp) noexcept {
    // Declared before the lock on purpose: locals are destroyed in reverse order, so the lock is
    // let go before the old value, swapped in here, is released. Releasing a value that holds an
    // interface can run foreign code, which must not happen under the cache lock.
    Variant copy;
    const HRESULT hr = CopyClientValue(copy.Get(), value);
    // These two failures leave the cache as it was. After another failure code the update goes on,
    // with whatever the copy holds.
    if (hr == kValueRefused || hr == E_OUTOFMEMORY) return hr;
    CsLock lock(CacheLock());
    m_value.Swap(copy);
    m_quality = quality;
    m_timeStamp = timeStamp;
    // The previous value is released with `copy`, after the lock.
    return S_OK;
}

// The update for a caller that already holds the cache lock, perhaps for many items in one go. It
// returns false and changes nothing when the new or the old value may hold an interface, since
// copying or clearing one calls AddRef or Release on a foreign object under the lock; such a value
// has to go through UpdateValue instead.
bool COPCItem::SetCacheLocked(const VARIANT& value, WORD quality,
                              const FILETIME& timeStamp) noexcept {
    CacheLock().AssertHeld();
    if (MayHoldInterface(value) || MayHoldInterface(*m_value.Get())) return false;
    ClearVariant(m_value.Get());
    // A failed copy leaves an empty value, but the new quality and time stamp are still stored and
    // the answer is still true.
    if (FAILED(CopyVariant(m_value.Get(), &value))) VariantInit(m_value.Get());
    m_quality = quality;
    m_timeStamp = timeStamp;
    return true;
}

HRESULT COPCItem::UpdateFromItemState(const OPCITEMSTATE& state) noexcept {
    return UpdateValue(state.vDataValue, state.wQuality, state.ftTimeStamp);
}

// Reads the three fields under one lock, so they belong to the same update. A null pointer skips
// its field. value is initialised without being cleared, so it must not own anything when passed
// in.
void COPCItem::ReadCache(VARIANT* value, WORD* quality, FILETIME* timeStamp) noexcept {
    CsLock lock(CacheLock());
    if (value) {
        VariantInit(value);
        VariantCopy(value, m_value.Get());
    }
    if (quality) *quality = static_cast<WORD>(m_quality);
    if (timeStamp) *timeStamp = m_timeStamp;
}

VARTYPE COPCItem::RequestedDataType() noexcept {
    CsLock lock(m_cs);
    return m_requestedDataType;
}

void COPCItem::SetRequestedDataTypeField(VARTYPE type) noexcept {
    CsLock lock(m_cs);
    m_requestedDataType = type;
}

// The way to the group for the members that need it or its server interfaces. It first names this
// item as the one whose server can supply error texts, then returns a counted copy of the link, so
// that the caller uses the link with m_cs already released.
std::shared_ptr<GroupLink> COPCItem::Link() noexcept {
    errorinfo::UseServerOf(this);
    CsLock lock(m_cs);
    return m_group;
}

ComPtr<IOPCServer> COPCItem::ServerForErrorText(LCID& locale) noexcept {
    std::shared_ptr<GroupLink> link = Link();
    return link ? link->ServerForErrorText(locale) : nullptr;
}

// The counted reference keeps the interface alive through the caller's server call, even if the
// collection disconnects meanwhile. Null while there is no link or no server group; ServerSyncIO
// works the same way.
ComPtr<IOPCItemMgt> COPCItem::ServerItemMgt() noexcept {
    std::shared_ptr<GroupLink> link = Link();
    return link ? link->ItemMgt() : nullptr;
}

ComPtr<IOPCSyncIO> COPCItem::ServerSyncIO() noexcept {
    std::shared_ptr<GroupLink> link = Link();
    return link ? link->SyncIO() : nullptr;
}

// An exact comparison by length and content: case counts, so "Tank.1" and "tank.1" differ, and
// characters after an embedded null count too. A null on either side never matches, not even
// another null.
bool COPCItem::ItemIdEquals(BSTR id) noexcept {
    CsLock lock(m_cs);
    if (!id || !m_itemID) return false;
    const UINT length = m_itemID.Length();
    return SysStringLen(id) == length && memcmp(id, m_itemID.Get(), length * sizeof(wchar_t)) == 0;
}

// ---------------------------------------------------------------------------------------------
// OPCItem

STDMETHODIMP COPCItem::get_Parent(IOPCGroup** ppParent) {
    MethodFrame frame(L"COPCItem::get_Parent");
    if (!CheckPtr(frame, L"ppParent", ppParent)) return E_INVALIDARG;
    *ppParent = nullptr;
    std::shared_ptr<GroupLink> link = Link();
    ComPtr<IOPCGroup> group = link ? link->Get() : nullptr;
    // An item that outlives its group has no parent to give.
    if (!group) return frame.NoInterface(L"IOPCGroup", E_FAIL);
    // QueryInterface adds the reference the client will own; the one in group ends with this
    // method.
    HRESULT hr = group->QueryInterface(IID_IOPCGroup, reinterpret_cast<void**>(ppParent));
    if (FAILED(hr)) return frame.NoInterface(L"IOPCGroup", hr);
    return frame.Succeed();
}

STDMETHODIMP COPCItem::get_ClientHandle(LONG* pClientHandle) {
    MethodFrame frame(L"COPCItem::get_ClientHandle");
    // The last argument tells the two calls apart: false before the work, where the answer decides
    // whether the pointer is usable, and true after it, where the answer is ignored. The other
    // getters follow the same pattern.
    if (!CheckLongPtr(frame, L"pClientHandle", pClientHandle, false)) return E_INVALIDARG;
    *pClientHandle = m_clientHandle;
    CheckLongPtr(frame, L"pClientHandle", pClientHandle, true);
    return frame.Succeed();
}

STDMETHODIMP COPCItem::put_ClientHandle(LONG ClientHandle) {
    MethodFrame frame(L"COPCItem::put_ClientHandle");
    TraceArgLong(frame, L"ClientHandle", ClientHandle);
    SetClientHandle(ClientHandle);
    return frame.Succeed();
}

// The client is given the item's own handle, the same one Definition passes as hClient. The
// server's number in m_serverHandle is used for calls to the server only.
STDMETHODIMP COPCItem::get_ServerHandle(LONG* pServerHandle) {
    MethodFrame frame(L"COPCItem::get_ServerHandle");
    if (!CheckLongPtr(frame, L"pServerHandle", pServerHandle, false)) return E_INVALIDARG;
    *pServerHandle = static_cast<LONG>(m_handle);
    CheckLongPtr(frame, L"pServerHandle", pServerHandle, true);
    return frame.Succeed();
}

// A string property: a new copy of the field, null when the field is null.
HRESULT COPCItem::GetString(const wchar_t* label, const wchar_t* argument, const Bstr& field,
                            BSTR* out) noexcept {
    MethodFrame frame(label);
    if (!CheckStringPtr(frame, argument, out, false)) return E_INVALIDARG;
    *out = nullptr;
    Bstr copy;
    bool had;
    {
        CsLock lock(m_cs);
        // Remembers whether there was a string, so that a null field can be told from a failed
        // copy. An item whose access path is null answers success with a null string; a string
        // that could not be copied answers out of memory.
        had = static_cast<bool>(field);
        copy = Bstr::Copy(field.Get());
    }
    if (had && !copy) return E_OUTOFMEMORY;
    *out = copy.Detach();
    CheckStringPtr(frame, argument, out, true);
    return frame.Succeed();
}

STDMETHODIMP COPCItem::get_AccessPath(BSTR* pAccessPath) {
    return GetString(L"COPCItem::get_AccessPath", L"pAccessPath", m_accessPath, pAccessPath);
}

STDMETHODIMP COPCItem::get_AccessRights(LONG* pAccessRights) {
    MethodFrame frame(L"COPCItem::get_AccessRights");
    if (!CheckLongPtr(frame, L"pAccessRights", pAccessRights, false)) return E_INVALIDARG;
    {
        CsLock lock(m_cs);
        *pAccessRights = static_cast<LONG>(m_accessRights);
    }
    CheckLongPtr(frame, L"pAccessRights", pAccessRights, true);
    return frame.Succeed();
}

STDMETHODIMP COPCItem::get_ItemID(BSTR* pItemID) {
    return GetString(L"COPCItem::get_ItemID", L"pItemID", m_itemID, pItemID);
}

STDMETHODIMP COPCItem::get_IsActive(VARIANT_BOOL* pIsActive) {
    MethodFrame frame(L"COPCItem::get_IsActive");
    if (!CheckShortPtr(frame, L"pIsActive", pIsActive, false)) return E_INVALIDARG;
    *pIsActive = m_isActive ? VARIANT_TRUE : VARIANT_FALSE;
    CheckShortPtr(frame, L"pIsActive", pIsActive, true);
    return frame.Succeed();
}

STDMETHODIMP COPCItem::put_IsActive(VARIANT_BOOL IsActive) {
    MethodFrame frame(L"COPCItem::put_IsActive");
    TraceArgShort(frame, L"IsActive", IsActive);
    // Compared as true or false, not as numbers: an active item holds 1 after Initialize but -1
    // after a put of VARIANT_TRUE. A put that changes nothing succeeds without a server call, even
    // when the group is unbound.
    if ((IsActive != 0) == (m_isActive != 0)) return frame.Succeed();
    ComPtr<IOPCItemMgt> mgt = ServerItemMgt();
    if (!mgt) return NotBound(frame, L"IOPCItemMgt");
    OPCHANDLE handle = m_serverHandle;
    TaskMem<HRESULT> errors;
    HRESULT hr = frame.Call(L"SetActiveState", [&] {
        return mgt->SetActiveState(1, &handle, IsActive ? TRUE : FALSE, errors.Put());
    });
    if (FAILED(hr)) return hr;
    // The call as a whole can succeed, for instance with S_FALSE, while the item itself was
    // refused, so the item's own result has to be looked at as well.
    if (errors && FAILED(errors[0])) {
        HRESULT code = errors[0];
        TraceError(L"%s, 'SetActiveState failed - hResult=[0x%08X]'", frame.Name(), code);
        return code;
    }
    // Reached only once the server has accepted the change, so a failed put leaves the flag as it
    // was. The exchange is atomic because the flag is read without m_cs.
    InterlockedExchange(&m_isActive, static_cast<LONG>(IsActive));
    return frame.Succeed();
}

STDMETHODIMP COPCItem::get_RequestedDataType(short* pRequestedDataType) {
    MethodFrame frame(L"COPCItem::get_RequestedDataType");
    if (!CheckShortPtr(frame, L"pRequestedDataType", pRequestedDataType, false))
        return E_INVALIDARG;
    *pRequestedDataType = static_cast<short>(RequestedDataType());
    CheckShortPtr(frame, L"pRequestedDataType", pRequestedDataType, true);
    return frame.Succeed();
}

STDMETHODIMP COPCItem::put_RequestedDataType(short RequestedDataType) {
    MethodFrame frame(L"COPCItem::put_RequestedDataType");
    TraceArgShort(frame, L"RequestedDataType", RequestedDataType);
    ComPtr<IOPCItemMgt> mgt = ServerItemMgt();
    if (!mgt) return NotBound(frame, L"IOPCItemMgt");
    OPCHANDLE handle = m_serverHandle;
    VARTYPE type = static_cast<VARTYPE>(RequestedDataType);
    TaskMem<HRESULT> errors;
    HRESULT hr = frame.Call(L"SetDatatypes", [&] {
        return mgt->SetDatatypes(1, &handle, &type, errors.Put());
    });
    if (FAILED(hr)) return hr;
    if (errors && FAILED(errors[0])) {
        HRESULT code = errors[0];
        TraceError(L"%s, 'SetDatatypes failed - hResult=[0x%08X]'", frame.Name(), code);
        return code;
    }
    // Stored only after the server took the type, since Write converts outgoing values to this
    // field.
    SetRequestedDataTypeField(type);
    return frame.Succeed();
}

STDMETHODIMP COPCItem::get_Value(VARIANT* pCurrentValue) {
    MethodFrame frame(L"COPCItem::get_Value");
    if (!CheckVariantPtr(frame, L"pCurrentValue", pCurrentValue, false)) return E_INVALIDARG;
    // An [out, retval] value: what the caller passed is not ours to clear (it may be garbage).
    VariantInit(pCurrentValue);
    {
        // The copy is made under the cache lock so that no update can swap or clear the value
        // halfway through.
        CsLock lock(CacheLock());
        HRESULT hr = VariantCopy(pCurrentValue, m_value.Get());
        if (FAILED(hr)) return hr;
    }
    CheckVariantPtr(frame, L"pCurrentValue", pCurrentValue, true);
    return frame.Succeed();
}

STDMETHODIMP COPCItem::get_Quality(LONG* pQuality) {
    MethodFrame frame(L"COPCItem::get_Quality");
    if (!CheckLongPtr(frame, L"pQuality", pQuality, false)) return E_INVALIDARG;
    {
        CsLock lock(CacheLock());
        *pQuality = static_cast<LONG>(m_quality);
    }
    CheckLongPtr(frame, L"pQuality", pQuality, true);
    return frame.Succeed();
}

STDMETHODIMP COPCItem::get_TimeStamp(DATE* pTimeStamp) {
    MethodFrame frame(L"COPCItem::get_TimeStamp");
    if (!CheckDatePtr(frame, L"pTimeStamp", pTimeStamp, false)) return E_INVALIDARG;
    {
        CsLock lock(CacheLock());
        *pTimeStamp = ClientDate(m_timeStamp, frame);
    }
    CheckDatePtr(frame, L"pTimeStamp", pTimeStamp, true);
    return frame.Succeed();
}

STDMETHODIMP COPCItem::get_CanonicalDataType(short* pCanonicalDataType) {
    MethodFrame frame(L"COPCItem::get_CanonicalDataType");
    if (!CheckShortPtr(frame, L"pCanonicalDataType", pCanonicalDataType, false))
        return E_INVALIDARG;
    {
        CsLock lock(m_cs);
        *pCanonicalDataType = static_cast<short>(m_canonicalDataType);
    }
    CheckShortPtr(frame, L"pCanonicalDataType", pCanonicalDataType, true);
    return frame.Succeed();
}

STDMETHODIMP COPCItem::get_EUType(short* pEUType) {
    MethodFrame frame(L"COPCItem::get_EUType");
    if (!CheckShortPtr(frame, L"pEUType", pEUType, false)) return E_INVALIDARG;
    // The pointer is checked first, so a bad one answers E_INVALIDARG rather than E_NOTIMPL. The
    // output is not written.
    TraceError(L"%s, 'E_NOTIMPL'", frame.Name());
    errorinfo::NoteText(L"this member is not implemented.");
    return E_NOTIMPL;
}

STDMETHODIMP COPCItem::get_EUInfo(VARIANT* pEUInfo) {
    MethodFrame frame(L"COPCItem::get_EUInfo");
    if (!CheckVariantPtr(frame, L"pEUInfo", pEUInfo, false)) return E_INVALIDARG;
    TraceError(L"%s, 'E_NOTIMPL'", frame.Name());
    errorinfo::NoteText(L"this member is not implemented.");
    return E_NOTIMPL;
}

// Reads the item from the server, stores the answer in the cache and hands out the cache's
// content. The client thus gets the value in the form CopyClientValue made, the same one get_Value
// gives.
STDMETHODIMP COPCItem::Read(short Source, VARIANT* pValue, VARIANT* pQuality, VARIANT* pTimeStamp) {
    MethodFrame frame(L"COPCItem::Read");
    TraceArgShort(frame, L"Source", Source);
    if (!CheckVariantPtr(frame, L"pValue", pValue, false)) return E_INVALIDARG;
    if (!CheckVariantPtr(frame, L"pQuality", pQuality, false)) return E_INVALIDARG;
    if (!CheckVariantPtr(frame, L"pTimeStamp", pTimeStamp, false)) return E_INVALIDARG;
    ComPtr<IOPCSyncIO> syncIO = ServerSyncIO();
    if (!syncIO) return NotBound(frame, L"IOPCSyncIO");

    OPCHANDLE handle = m_serverHandle;
    ItemStates states(1);
    TaskMem<HRESULT> errors;
    HRESULT hr = frame.Call(log_wording::kSyncRead, [&] {
        // Source is passed on without a range check: OPC defines 1 for the cache and 2 for the
        // device, and another number is left for the server to judge.
        return syncIO->Read(static_cast<OPCDATASOURCE>(static_cast<LONG>(Source)), 1, &handle,
                            states.Put(), errors.Put());
    });
    if (FAILED(hr)) return hr;
    // A server may report success and still leave out an array; that is answered as a failure
    // before either is indexed.
    if (!states || !errors) return frame.Failed(log_wording::kSyncRead, E_POINTER);
    if (FAILED(errors[0])) {
        HRESULT code = errors[0];
        TraceError(L"%s, 'SyncIO Read failed - hResult=[0x%08X]'", frame.Name(), code);
        errorinfo::NoteCode(log_wording::kSyncRead, code);
        return code;
    }
    // A value refused here ends the read with the cache unchanged and none of the three outputs
    // written.
    hr = UpdateFromItemState(states[0]);
    if (FAILED(hr)) {
        TraceRefusedValue(frame, -1, hr);
        return hr;
    }

    Variant value;
    WORD quality = 0;
    FILETIME timeStamp{};
    // Value, quality and time stamp are taken together. If a data change arrives after the update
    // above, the client gets that newer set, never a mixture of the two.
    ReadCache(value.Get(), &quality, &timeStamp);
    if (!IsOmitted(pValue, true)) {
        // Unlike in get_Value, the client's variant comes in initialised, so its old content is
        // released before the new value is moved in. Detach hands over ownership without a second
        // copy.
        VariantClear(pValue);
        value.Detach(pValue);
    }
    if (!IsOmitted(pQuality, true)) {
        VariantClear(pQuality);
        V_VT(pQuality) = VT_I2;
        V_I2(pQuality) = static_cast<SHORT>(quality);
    }
    if (!IsOmitted(pTimeStamp, true)) {
        VariantClear(pTimeStamp);
        V_VT(pTimeStamp) = VT_DATE;
        V_DATE(pTimeStamp) = ClientDate(timeStamp, frame);
    }
    CheckVariantPtr(frame, L"pValue", pValue, true);
    CheckVariantPtr(frame, L"pQuality", pQuality, true);
    CheckVariantPtr(frame, L"pTimeStamp", pTimeStamp, true);
    return frame.Succeed();
}

// Converts the value, puts it in the cache, then sends it to the server, with no lock held during
// the call. The cached value therefore changes even when the server refuses the write.
STDMETHODIMP COPCItem::Write(VARIANT Value) {
    MethodFrame frame(L"COPCItem::Write");
    VARIANT value;
    if (!CheckVariantArg(frame, L"Value", Value, &value, VT_VARIANT, false)) return E_INVALIDARG;
    const VARTYPE requested = RequestedDataType();
    ComPtr<IOPCSyncIO> syncIO = ServerSyncIO();
    if (!syncIO) return NotBound(frame, L"IOPCSyncIO");

    // The server gets the value in the requested type (unwidened); the cache keeps it in a form
    // an Automation client can hold, whatever the server answers.
    Variant sent;
    // Starts as a failure so that a skipped conversion and a failed one both end in the plain copy
    // below. With VT_I2 requested, the string "12" is sent as the short 12, while "abc" cannot be
    // converted and is sent as the string it is. No requested type, an array type or the value's
    // own type skips the conversion.
    HRESULT hr = E_FAIL;
    if (requested != VT_EMPTY && !(requested & VT_ARRAY) && requested != V_VT(&value))
        hr = VariantChangeType(sent.Get(), &value, 0, requested);
    if (FAILED(hr)) {
        hr = sent.CopyFrom(&value);
        if (FAILED(hr)) return hr;
    }
    Variant cached;
    CopyClientValue(cached.Get(), *sent.Get());
    {
        CsLock lock(CacheLock());
        // Only the value is replaced; quality and time stamp stay those of the last update. The
        // old value is released with cached when the method returns, after the lock.
        m_value.Swap(cached);
    }

    OPCHANDLE handle = m_serverHandle;
    TaskMem<HRESULT> errors;
    hr = frame.Call(log_wording::kSyncWrite, [&] {
        return syncIO->Write(1, &handle, sent.Get(), errors.Put());
    });
    if (FAILED(hr)) return hr;
    if (!errors) return frame.Failed(log_wording::kSyncWrite, E_POINTER);
    if (FAILED(errors[0])) {
        HRESULT code = errors[0];
        TraceError(L"%s, 'SyncIO Write failed - hResult=[0x%08X]'", frame.Name(), code);
        errorinfo::NoteCode(log_wording::kSyncWrite, code);
        return code;
    }
    return frame.Succeed();
}
