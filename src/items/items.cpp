// COPCItems: the items collection of one group, with its batch members over IOPCItemMgt.
#include "items/items.h"

#include <unordered_set>

#include "convert/convert.h"
#include "groups/group.h"
#include "module/enumerator.h"
#include "trace/frame.h"

namespace {

// A task-memory copy of a string for the OPC server; null stays null.
LPWSTR TaskStringCopy(const wchar_t* text, size_t length) noexcept {
    if (!text) return nullptr;
    auto copy = static_cast<LPWSTR>(CoTaskMemAlloc((length + 1) * sizeof(wchar_t)));
    if (!copy) return nullptr;
    memcpy(copy, text, length * sizeof(wchar_t));
    copy[length] = L'\0';
    return copy;
}
LPWSTR TaskStringCopy(BSTR text) noexcept { return TaskStringCopy(text, SysStringLen(text)); }

// A reference to an item's OPCItem interface for a client.
OPCItem* NewReference(COPCItem* item) noexcept {
    OPCItem* result = static_cast<OPCItem*>(item);
    result->AddRef();
    return result;
}

}  // namespace

HandleTable<COPCItem>& ItemHandles() noexcept {
    static HandleTable<COPCItem> table;
    return table;
}

void GroupLink::Set(COPCGroup* group) noexcept {
    CsLock lock(m_lock);
    m_group = group;
}

ComPtr<COPCGroup> GroupLink::Get() noexcept {
    CsLock lock(m_lock);
    // TryAddRef fails once the group's last reference is gone, before its FinalRelease clears
    // the link, so a group in destruction is never handed out.
    if (!m_group || !m_group->TryAddRef()) return nullptr;
    return ComPtr<COPCGroup>::Attach(m_group);
}

// The item definitions of one AddItems/AddItem/Validate call, with the server's answers.
struct COPCItems::ItemDefs {
    LONG count = 0;
    TaskMem<OPCITEMDEF> defs;
    std::vector<ComPtr<COPCItem>> items;  // each definition's reference on its item
    TaskMem<OPCITEMRESULT> results;
    TaskMem<HRESULT> errors;

    ~ItemDefs() { Free(); }
    void Free() noexcept {
        for (LONG k = 0; defs && k < count; ++k) {
            OPCITEMDEF& def = defs[k];
            CoTaskMemFree(def.szItemID);
            CoTaskMemFree(def.szAccessPath);
            if (def.dwBlobSize != 0) CoTaskMemFree(def.pBlob);
            def = OPCITEMDEF{};
            if (results && results[k].dwBlobSize != 0) CoTaskMemFree(results[k].pBlob);
        }
        items.clear();
        defs.Reset();
        results.Reset();
        errors.Reset();
        count = 0;
    }
};

HRESULT COPCItems::FinalConstruct() {
    m_group = std::shared_ptr<GroupLink>(new (std::nothrow) GroupLink);
    return m_group ? S_OK : E_OUTOFMEMORY;
}

void COPCItems::FinalRelease() { Disconnect(); }

void COPCItems::SetGroup(COPCGroup* group) noexcept {
    if (m_group) m_group->Set(group);
}

void COPCItems::Connect(IUnknown* serverGroup) noexcept {
    TraceIn(L"%s", L"COPCItems::Connect");
    ComPtr<IOPCGroupStateMgt> stateMgt;
    ComPtr<IOPCItemMgt> itemMgt;
    if (serverGroup) {
        serverGroup->QueryInterface(IID_IOPCGroupStateMgt, stateMgt.PutVoid());
        serverGroup->QueryInterface(IID_IOPCItemMgt, itemMgt.PutVoid());
    }
    {
        CsLock lock(m_cs);
        m_pGroupStateMgt.Swap(stateMgt);
        m_pOPCItem.Swap(itemMgt);
    }
    // The previous references go here, outside the lock.
    TraceOut(L"%s", L"COPCItems::Connect");
}

void COPCItems::Disconnect() noexcept {
    TraceIn(L"%s", L"COPCItems::Disconnect");
    RemoveAllItems();
    ComPtr<IOPCGroupStateMgt> stateMgt;
    ComPtr<IOPCItemMgt> itemMgt;
    {
        CsLock lock(m_cs);
        m_pOPCItem.Swap(itemMgt);
        m_pGroupStateMgt.Swap(stateMgt);
    }
    itemMgt.Reset();
    stateMgt.Reset();
    TraceOut(L"%s", L"COPCItems::Disconnect");
}

void COPCItems::RemoveAllItems() noexcept {
    std::vector<ComPtr<COPCItem>> items;
    ComPtr<IOPCItemMgt> mgt;
    {
        CsLock lock(m_cs);
        items.swap(m_items);
        m_byHandle.clear();
        mgt = m_pOPCItem;
    }
    if (items.empty() || !mgt) return;
    std::vector<OPCHANDLE> handles;
    try {
        handles.reserve(items.size());
    } catch (...) {
        return;
    }
    for (const auto& item : items) handles.push_back(item->m_serverHandle);
    TraceInvoke(L"%s, Calling %s", L"COPCItems::RemoveAllItems", L"RemoveItems");
    TaskMem<HRESULT> errors;
    mgt->RemoveItems(static_cast<DWORD>(handles.size()), handles.data(), errors.Put());
    // The table's references go with `items`.
}

ComPtr<COPCItem> COPCItems::LookupItem(OPCHANDLE handle) noexcept {
    {
        CsLock lock(m_cs);
        auto it = m_byHandle.find(handle);
        // The table holds a reference on every item it lists, so the item is alive here.
        if (it != m_byHandle.end() && it->second->Magic() == COPCItem::kMagic)
            return ComPtr<COPCItem>(it->second);
    }
    TraceError(L"%s, Item Handle [0x%08X] failed the magic number test.", L"COPCItems::LookupItem",
               handle);
    TraceError(L"%s, ServerHandle='0x%08X' not found.'", L"COPCItems::LookupItem", handle);
    return nullptr;
}

std::vector<ComPtr<COPCItem>> COPCItems::Snapshot() noexcept {
    CsLock lock(m_cs);
    try {
        return m_items;
    } catch (...) {
        return {};
    }
}

void COPCItems::Append(const ComPtr<COPCItem>& item) noexcept {
    CsLock lock(m_cs);
    try {
        m_items.push_back(item);
    } catch (...) {
        return;
    }
    try {
        m_byHandle[item->Handle()] = item.Get();
    } catch (...) {
        m_items.pop_back();
    }
}

ComPtr<COPCItem> COPCItems::Take(DWORD handle) noexcept {
    CsLock lock(m_cs);
    auto it = m_byHandle.find(handle);
    if (it == m_byHandle.end()) return nullptr;
    COPCItem* raw = it->second;
    m_byHandle.erase(it);
    for (auto entry = m_items.begin(); entry != m_items.end(); ++entry) {
        if (entry->Get() == raw) {
            ComPtr<COPCItem> taken = std::move(*entry);
            m_items.erase(entry);
            return taken;
        }
    }
    return nullptr;
}

// The OPC server's handle sent for a position whose handle names no item of the collection:
// a value that is the server handle of none of the collection's items.
static OPCHANDLE PlaceholderFor(const std::vector<ComPtr<COPCItem>>& items) noexcept {
    std::unordered_set<OPCHANDLE> used;
    try {
        for (const auto& item : items) used.insert(item->m_serverHandle);
    } catch (...) {
    }
    OPCHANDLE candidate = 0;
    while (used.count(candidate)) --candidate;
    return candidate;
}

HRESULT COPCItems::BuildItemDefs(ItemDefs& defs, LONG count, SAFEARRAY* itemIDs,
                                 SAFEARRAY* requestedDataTypes, SAFEARRAY* accessPaths) noexcept {
    defs.Free();
    defs.defs = TaskMem<OPCITEMDEF>::Alloc(static_cast<size_t>(count));
    if (!defs.defs) return E_OUTOFMEMORY;
    memset(defs.defs.Get(), 0, static_cast<size_t>(count) * sizeof(OPCITEMDEF));
    defs.count = count;
    try {
        defs.items.resize(static_cast<size_t>(count));
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    Bstr defaultPath;
    VARTYPE defaultType;
    {
        CsLock lock(m_cs);
        defaultPath = Bstr::Copy(m_defaultAccessPath.Get());
        defaultType = m_defaultRequestedDataType;
    }
    ArrayReader<BSTR> ids(itemIDs);
    ArrayReader<SHORT> types(requestedDataTypes);
    ArrayReader<BSTR> paths(accessPaths);
    for (LONG k = 0; k < count; ++k) {
        ComPtr<COPCItem>& item = defs.items[static_cast<size_t>(k)];
        HRESULT hr = Make(item);
        if (FAILED(hr)) return hr;
        OPCITEMDEF& def = defs.defs[k];
        def.szAccessPath = TaskStringCopy(accessPaths ? paths[k] : defaultPath.Get());
        def.szItemID = TaskStringCopy(ids[k]);
        def.bActive = FALSE;
        def.hClient = item->Handle();
        def.vtRequestedDataType =
            requestedDataTypes ? static_cast<VARTYPE>(types[k]) : defaultType;
    }
    return S_OK;
}

void COPCItems::FreeItemDefs(ItemDefs& defs) noexcept { defs.Free(); }

// ---------------------------------------------------------------------------------------------
// Properties

STDMETHODIMP COPCItems::get_Parent(IOPCGroup** ppParent) {
    MethodFrame frame(L"COPCItems::get_Parent");
    if (!CheckPtr(frame, L"ppParent", ppParent)) return E_INVALIDARG;
    *ppParent = nullptr;
    // A collection that outlives its group answers no parent.
    if (ComPtr<COPCGroup> group = m_group->Get())
        group->QueryInterface(IID_IOPCGroup, reinterpret_cast<void**>(ppParent));
    return frame.Succeed();
}

STDMETHODIMP COPCItems::get_DefaultRequestedDataType(short* pDefaultRequestedDataType) {
    MethodFrame frame(L"COPCItems::get_DefaultRequestedDataType");
    if (!CheckShortPtr(frame, L"pDefaultRequestedDataType", pDefaultRequestedDataType, false))
        return E_INVALIDARG;
    {
        CsLock lock(m_cs);
        *pDefaultRequestedDataType = static_cast<short>(m_defaultRequestedDataType);
    }
    CheckShortPtr(frame, L"pDefaultRequestedDataType", pDefaultRequestedDataType, true);
    return frame.Succeed();
}

STDMETHODIMP COPCItems::put_DefaultRequestedDataType(short DefaultRequestedDataType) {
    MethodFrame frame(L"COPCItems::put_DefaultRequestedDataType");
    TraceArgShort(frame, L"DefaultRequestedDataType", DefaultRequestedDataType);
    CsLock lock(m_cs);
    m_defaultRequestedDataType = static_cast<VARTYPE>(DefaultRequestedDataType);
    return frame.Succeed();
}

STDMETHODIMP COPCItems::get_DefaultAccessPath(BSTR* pDefaultAccessPath) {
    MethodFrame frame(L"COPCItems::get_DefaultAccessPath");
    if (!CheckStringPtr(frame, L"pDefaultAccessPath", pDefaultAccessPath, false))
        return E_INVALIDARG;
    *pDefaultAccessPath = nullptr;
    Bstr copy;
    {
        CsLock lock(m_cs);
        copy = Bstr::Copy(m_defaultAccessPath.Get());
    }
    if (m_defaultAccessPath && !copy) return E_OUTOFMEMORY;
    *pDefaultAccessPath = copy.Detach();
    CheckStringPtr(frame, L"pDefaultAccessPath", pDefaultAccessPath, true);
    return frame.Succeed();
}

STDMETHODIMP COPCItems::put_DefaultAccessPath(BSTR DefaultAccessPath) {
    MethodFrame frame(L"COPCItems::put_DefaultAccessPath");
    TraceArgString(frame, L"DefaultAccessPath", DefaultAccessPath);
    Bstr copy = Bstr::Copy(DefaultAccessPath);
    if (DefaultAccessPath && !copy) return E_OUTOFMEMORY;
    {
        CsLock lock(m_cs);
        m_defaultAccessPath.Swap(copy);
    }
    return frame.Succeed();
}

STDMETHODIMP COPCItems::get_DefaultIsActive(VARIANT_BOOL* pDefaultIsActive) {
    MethodFrame frame(L"COPCItems::get_DefaultIsActive");
    if (!CheckShortPtr(frame, L"pDefaultIsActive", pDefaultIsActive, false)) return E_INVALIDARG;
    {
        CsLock lock(m_cs);
        *pDefaultIsActive = m_defaultIsActive ? VARIANT_TRUE : VARIANT_FALSE;
    }
    CheckShortPtr(frame, L"pDefaultIsActive", pDefaultIsActive, true);
    return frame.Succeed();
}

STDMETHODIMP COPCItems::put_DefaultIsActive(VARIANT_BOOL DefaultIsActive) {
    MethodFrame frame(L"COPCItems::put_DefaultIsActive");
    TraceArgShort(frame, L"DefaultIsActive", DefaultIsActive);
    CsLock lock(m_cs);
    m_defaultIsActive = DefaultIsActive;
    return frame.Succeed();
}

STDMETHODIMP COPCItems::get_Count(LONG* pCount) {
    MethodFrame frame(L"COPCItems::get_Count");
    if (!CheckLongPtr(frame, L"pCount", pCount, false)) return E_INVALIDARG;
    {
        CsLock lock(m_cs);
        *pCount = static_cast<LONG>(m_items.size());
    }
    CheckLongPtr(frame, L"pCount", pCount, true);
    return frame.Succeed();
}

STDMETHODIMP COPCItems::get__NewEnum(IUnknown** ppUnknown) {
    MethodFrame frame(L"COPCItems::get__NewEnum");
    if (!CheckPtr(frame, L"ppUnknown", ppUnknown)) return E_INVALIDARG;
    *ppUnknown = nullptr;
    std::vector<ComPtr<COPCItem>> items = Snapshot();
    std::vector<VARIANT> elements;
    try {
        elements.resize(items.size());
    } catch (...) {
        TraceError(L"%s, 'hResult=[0x%08X]'", frame.Name(), E_OUTOFMEMORY);
        return E_OUTOFMEMORY;
    }
    for (size_t i = 0; i < items.size(); ++i) {
        V_VT(&elements[i]) = VT_DISPATCH;
        V_DISPATCH(&elements[i]) = static_cast<OPCItem*>(items[i].Get());  // borrowed
    }
    IEnumVARIANT* enumerator = nullptr;
    HRESULT hr = VariantEnumerator::Create(elements.data(), elements.size(), &enumerator);
    if (FAILED(hr)) {
        TraceError(L"%s, 'hResult=[0x%08X]'", frame.Name(), hr);
        return hr;
    }
    *ppUnknown = enumerator;
    return frame.Succeed();
}

STDMETHODIMP COPCItems::Item(VARIANT ItemSpecifier, OPCItem** ppItem) {
    MethodFrame frame(L"COPCItems::Item");
    if (!CheckPtr(frame, L"ppItem", ppItem)) return E_INVALIDARG;
    *ppItem = nullptr;
    // Script engines pass variables by reference: look through the reference first.
    Variant specifier;
    if (FAILED(VariantCopyInd(specifier.Get(), &ItemSpecifier))) {
        TraceError(L"%s, 'ItemSpecifier is not valid.'", frame.Name());
        return E_INVALIDARG;
    }
    LONG position = 0;
    BSTR id = nullptr;
    bool byPosition = true;
    switch (specifier.Type()) {
    case VT_I2: position = V_I2(specifier.Get()); break;
    case VT_I4: position = V_I4(specifier.Get()); break;
    case VT_BSTR:
        id = V_BSTR(specifier.Get());
        byPosition = false;
        break;
    default:
        TraceError(L"%s, 'ItemSpecifier is not valid.'", frame.Name());
        return E_INVALIDARG;
    }
    std::vector<ComPtr<COPCItem>> items = Snapshot();
    COPCItem* found = nullptr;
    if (byPosition) {
        if (position >= 1 && static_cast<size_t>(position) <= items.size())
            found = items[static_cast<size_t>(position - 1)].Get();
    } else if (id) {
        for (const auto& item : items) {
            if (item->ItemIdEquals(id)) {
                found = item.Get();
                break;
            }
        }
    }
    if (!found) {
        TraceError(L"%s, 'E_INVALIDARG'", frame.Name());
        return E_INVALIDARG;
    }
    *ppItem = NewReference(found);
    return frame.Succeed();
}

STDMETHODIMP COPCItems::GetOPCItem(LONG ServerHandle, OPCItem** ppItem) {
    MethodFrame frame(L"OPCItems::GetOPCItem");
    if (!CheckPtr(frame, L"ppItem", ppItem)) return E_INVALIDARG;
    *ppItem = nullptr;
    {
        CsLock lock(m_cs);
        auto it = m_byHandle.find(static_cast<DWORD>(ServerHandle));
        if (it != m_byHandle.end()) *ppItem = NewReference(it->second);
    }
    if (!*ppItem) {
        TraceError(L"%s, 'E_INVALIDARG'", frame.Name());
        return E_INVALIDARG;
    }
    return frame.Succeed();
}

// ---------------------------------------------------------------------------------------------
// Batch members

HRESULT COPCItems::Validated(const wchar_t* method, ComPtr<IOPCItemMgt>& mgt) noexcept {
    {
        CsLock lock(m_cs);
        mgt = m_pOPCItem;
    }
    if (mgt) return S_OK;
    TraceNoInterface(method, L"IOPCItemMgt");
    return E_NOINTERFACE;
}

namespace {
// The optional array arguments of AddItems and Validate, after CheckVariantArg.
SAFEARRAY* GivenArray(const VARIANT& argument) noexcept {
    return (V_VT(&argument) & VT_ARRAY) ? V_ARRAY(&argument) : nullptr;
}
SAFEARRAY* ArrayOf(SAFEARRAY** argument) noexcept { return argument ? *argument : nullptr; }
// An optional array argument bounds the count only when it is given.
bool OptionalFits(const wchar_t* method, LONG count, const wchar_t* name,
                  const VARIANT& argument) noexcept {
    SAFEARRAY* array = GivenArray(argument);
    return !array || CheckCountFits(method, L"NumItems", count, name, array);
}
}  // namespace

STDMETHODIMP COPCItems::AddItems(LONG NumItems, SAFEARRAY** ppItemIDs,
                                 SAFEARRAY** ppClientHandles, SAFEARRAY** ppServerHandles,
                                 SAFEARRAY** ppErrors, VARIANT RequestedDataTypes,
                                 VARIANT AccessPaths) {
    MethodFrame frame(L"OPCItems::AddItems");
    TraceArgLong(frame, L"NumItems", NumItems);
    CheckArrayArg(frame, L"ppItemIDs", ArrayOf(ppItemIDs), VT_BSTR, NumItems);
    CheckArrayArg(frame, L"ppClientHandles", ArrayOf(ppClientHandles), VT_I4, NumItems);
    if (!CheckPtrPtr(frame, L"ppServerHandles", ppServerHandles, false)) return E_INVALIDARG;
    *ppServerHandles = nullptr;
    if (!CheckPtrPtr(frame, L"ppErrors", ppErrors, false)) return E_INVALIDARG;
    *ppErrors = nullptr;
    if (!CheckVariantArg(frame, L"RequestedDataTypes", &RequestedDataTypes, VT_ARRAY | VT_I2, true))
        return E_INVALIDARG;
    if (!CheckVariantArg(frame, L"AccessPaths", &AccessPaths, VT_ARRAY | VT_BSTR, true))
        return E_INVALIDARG;
    if (!CheckCount(frame, L"NumItems", NumItems)) return E_INVALIDARG;
    if (!CheckCountFits(frame, L"NumItems", NumItems, L"ppItemIDs", ArrayOf(ppItemIDs)) ||
        !CheckCountFits(frame, L"NumItems", NumItems, L"ppClientHandles", ArrayOf(ppClientHandles)) ||
        !OptionalFits(frame, NumItems, L"RequestedDataTypes", RequestedDataTypes) ||
        !OptionalFits(frame, NumItems, L"AccessPaths", AccessPaths))
        return E_INVALIDARG;

    ComPtr<IOPCItemMgt> mgt;
    HRESULT hr = Validated(frame, mgt);
    if (FAILED(hr)) return hr;
    ComPtr<IOPCGroupStateMgt> stateMgt;
    bool activate;
    {
        CsLock lock(m_cs);
        stateMgt = m_pGroupStateMgt;
        activate = m_defaultIsActive != 0;
    }

    ItemDefs defs;
    hr = BuildItemDefs(defs, NumItems, ArrayOf(ppItemIDs), GivenArray(RequestedDataTypes),
                       GivenArray(AccessPaths));
    if (FAILED(hr)) return frame.Failed(L"BuildItemDefs", hr);
    hr = frame.Call(L"AddItems", [&] {
        return mgt->AddItems(static_cast<DWORD>(NumItems), defs.defs.Get(), defs.results.Put(),
                             defs.errors.Put());
    });
    if (FAILED(hr)) return hr;
    if (!defs.results || !defs.errors) return frame.Failed(L"AddItems", E_POINTER);

    ResultArray<LONG> serverHandles(NumItems);
    ResultArray<LONG> errors(NumItems);
    if (!serverHandles.Valid() || !errors.Valid()) return E_OUTOFMEMORY;
    ArrayReader<LONG> clientHandles(ArrayOf(ppClientHandles));
    std::vector<ComPtr<COPCItem>> added;
    std::vector<OPCHANDLE> addedHandles;
    try {
        added.reserve(static_cast<size_t>(NumItems));
        addedHandles.reserve(static_cast<size_t>(NumItems));
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    for (LONG k = 0; k < NumItems; ++k) {
        HRESULT itemError = defs.errors[k];
        if (SUCCEEDED(itemError)) {
            const ComPtr<COPCItem>& item = defs.items[static_cast<size_t>(k)];
            item->Initialize(clientHandles[k], defs.defs[k], defs.results[k], stateMgt.Get(),
                             m_group);
            Append(item);
            serverHandles.Set(k, static_cast<LONG>(item->Handle()));
            added.push_back(item);
            addedHandles.push_back(item->m_serverHandle);
        }
        errors.Set(k, itemError);
    }

    if (activate) {
        defs.errors.Reset();
        OPCHANDLE none = 0;
        TaskMem<HRESULT> activation;
        frame.Invoke(L"SetActiveState");
        hr = mgt->SetActiveState(static_cast<DWORD>(added.size()),
                                 added.empty() ? &none : addedHandles.data(), TRUE,
                                 activation.Put());
        if (FAILED(hr)) {
            TraceError(L"%s, Could not activate items after adding them to a group.",
                       frame.Name());
        } else {
            for (size_t i = 0; i < added.size(); ++i) {
                if (!activation || SUCCEEDED(activation[i])) added[i]->SetActiveFlag(true);
            }
        }
    }
    FreeItemDefs(defs);
    *ppServerHandles = serverHandles.Detach();
    *ppErrors = errors.Detach();
    CheckPtrPtr(frame, L"ppServerHandles", ppServerHandles, true);
    CheckPtrPtr(frame, L"ppErrors", ppErrors, true);
    return frame.Succeed();
}

STDMETHODIMP COPCItems::AddItem(BSTR ItemID, LONG ClientHandle, OPCItem** ppItem) {
    MethodFrame frame(L"OPCItems::AddItem");
    TraceArgString(frame, L"ItemID", ItemID);
    TraceArgLong(frame, L"ClientHandle", ClientHandle);
    if (!CheckPtr(frame, L"ppItem", ppItem)) return E_INVALIDARG;
    *ppItem = nullptr;
    ComPtr<IOPCItemMgt> mgt;
    HRESULT hr = Validated(frame, mgt);
    if (FAILED(hr)) return hr;
    ComPtr<IOPCGroupStateMgt> stateMgt;
    bool activate;
    {
        CsLock lock(m_cs);
        stateMgt = m_pGroupStateMgt;
        activate = m_defaultIsActive != 0;
    }

    ResultArray<BSTR> ids(1);
    if (!ids.Valid() || FAILED(ids.Set(0, ItemID))) return E_OUTOFMEMORY;
    SafeArray idArray = SafeArray::Attach(ids.Detach());
    ItemDefs defs;
    hr = BuildItemDefs(defs, 1, idArray.Get(), nullptr, nullptr);
    if (FAILED(hr)) return frame.Failed(L"BuildItemDefs", hr);
    hr = frame.Call(L"AddItems", [&] {
        return mgt->AddItems(1, defs.defs.Get(), defs.results.Put(), defs.errors.Put());
    });
    if (FAILED(hr)) return hr;
    if (!defs.results || !defs.errors) return frame.Failed(L"AddItems", E_POINTER);
    HRESULT itemError = defs.errors[0];
    if (FAILED(itemError)) {
        FreeItemDefs(defs);
        TraceError(L"%s, 'AddItems Failed [0x%08X]'", frame.Name(), itemError);
        return itemError;
    }
    ComPtr<COPCItem> item = defs.items[0];
    item->Initialize(ClientHandle, defs.defs[0], defs.results[0], stateMgt.Get(), m_group);
    Append(item);
    FreeItemDefs(defs);
    if (activate) item->put_IsActive(1);
    *ppItem = NewReference(item.Get());
    return frame.Succeed();
}

STDMETHODIMP COPCItems::Validate(LONG NumItems, SAFEARRAY** ppItemIDs, SAFEARRAY** ppErrors,
                                 VARIANT RequestedDataTypes, VARIANT AccessPaths) {
    MethodFrame frame(L"OPCItems::Validate");
    TraceArgLong(frame, L"NumItems", NumItems);
    CheckArrayArg(frame, L"ppItemIDs", ArrayOf(ppItemIDs), VT_BSTR, NumItems);
    if (!CheckPtrPtr(frame, L"ppErrors", ppErrors, false)) return E_INVALIDARG;
    *ppErrors = nullptr;
    if (!CheckVariantArg(frame, L"RequestedDataTypes", &RequestedDataTypes, VT_ARRAY | VT_I2, true))
        return E_INVALIDARG;
    if (!CheckVariantArg(frame, L"AccessPaths", &AccessPaths, VT_ARRAY | VT_BSTR, true))
        return E_INVALIDARG;
    if (!CheckCount(frame, L"NumItems", NumItems)) return E_INVALIDARG;
    if (!CheckCountFits(frame, L"NumItems", NumItems, L"ppItemIDs", ArrayOf(ppItemIDs)) ||
        !OptionalFits(frame, NumItems, L"RequestedDataTypes", RequestedDataTypes) ||
        !OptionalFits(frame, NumItems, L"AccessPaths", AccessPaths))
        return E_INVALIDARG;
    ComPtr<IOPCItemMgt> mgt;
    HRESULT hr = Validated(frame, mgt);
    if (FAILED(hr)) return hr;

    ItemDefs defs;
    hr = BuildItemDefs(defs, NumItems, ArrayOf(ppItemIDs), GivenArray(RequestedDataTypes),
                       GivenArray(AccessPaths));
    if (FAILED(hr)) return frame.Failed(L"BuildItemDefs", hr);
    hr = frame.Call(L"ValidateItems", [&] {
        return mgt->ValidateItems(static_cast<DWORD>(NumItems), defs.defs.Get(), FALSE,
                                  defs.results.Put(), defs.errors.Put());
    });
    if (FAILED(hr)) return hr;
    if (!defs.results || !defs.errors) return frame.Failed(L"ValidateItems", E_POINTER);
    ResultArray<LONG> errors(NumItems);
    if (!errors.Valid()) return E_OUTOFMEMORY;
    for (LONG k = 0; k < NumItems; ++k) errors.Set(k, defs.errors[k]);
    FreeItemDefs(defs);
    *ppErrors = errors.Detach();
    CheckPtrPtr(frame, L"ppErrors", ppErrors, true);
    return frame.Succeed();
}

STDMETHODIMP COPCItems::Remove(LONG NumItems, SAFEARRAY** ppServerHandles, SAFEARRAY** ppErrors) {
    MethodFrame frame(L"OPCItems::Remove");
    TraceArgLong(frame, L"NumItems", NumItems);
    CheckArrayArg(frame, L"ppServerHandles", ArrayOf(ppServerHandles), VT_I4, NumItems);
    if (!CheckPtrPtr(frame, L"ppErrors", ppErrors, false)) return E_INVALIDARG;
    *ppErrors = nullptr;
    if (!CheckCount(frame, L"NumItems", NumItems)) return E_INVALIDARG;
    if (!CheckCountFits(frame, L"NumItems", NumItems, L"ppServerHandles", ArrayOf(ppServerHandles)))
        return E_INVALIDARG;
    ComPtr<IOPCItemMgt> mgt;
    {
        CsLock lock(m_cs);
        mgt = m_pOPCItem;
    }
    if (!mgt) {
        TraceError(L"%s, '!m_pOPCItem'", frame.Name());
        return E_NOINTERFACE;
    }

    const OPCHANDLE placeholder = PlaceholderFor(Snapshot());
    std::vector<OPCHANDLE> handles;
    std::vector<ComPtr<COPCItem>> removed;  // released after the server call
    try {
        handles.resize(static_cast<size_t>(NumItems) + 1);
        removed.resize(static_cast<size_t>(NumItems));
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    {
        ArrayReader<LONG> clientArray(ArrayOf(ppServerHandles));
        for (LONG k = 0; k < NumItems; ++k) {
            const DWORD handle = static_cast<DWORD>(clientArray[k]);
            ComPtr<COPCItem> item = LookupItem(handle) ? Take(handle) : nullptr;
            handles[static_cast<size_t>(k)] = item ? item->m_serverHandle : placeholder;
            removed[static_cast<size_t>(k)] = std::move(item);
        }
    }
    TaskMem<HRESULT> serverErrors;
    HRESULT hr = frame.Call(L"RemoveItems", [&] {
        return mgt->RemoveItems(static_cast<DWORD>(NumItems), handles.data(), serverErrors.Put());
    });
    if (FAILED(hr)) return hr;
    if (!serverErrors) return frame.Failed(L"RemoveItems", E_POINTER);
    ResultArray<LONG> errors(NumItems);
    if (!errors.Valid()) return E_OUTOFMEMORY;
    for (LONG k = 0; k < NumItems; ++k)
        errors.Set(k, removed[static_cast<size_t>(k)] ? serverErrors[k] : OPC_E_INVALIDHANDLE);
    *ppErrors = errors.Detach();
    CheckPtrPtr(frame, L"ppErrors", ppErrors, true);
    return frame.Succeed();
}

STDMETHODIMP COPCItems::SetActive(LONG NumItems, SAFEARRAY** ppServerHandles,
                                  VARIANT_BOOL ActiveState, SAFEARRAY** ppErrors) {
    MethodFrame frame(L"OPCItems::SetActive");
    TraceArgLong(frame, L"NumItems", NumItems);
    CheckArrayArg(frame, L"ppServerHandles", ArrayOf(ppServerHandles), VT_I4, NumItems);
    TraceArgShort(frame, L"ActiveState", ActiveState);
    if (!CheckPtrPtr(frame, L"ppErrors", ppErrors, false)) return E_INVALIDARG;
    *ppErrors = nullptr;
    if (!CheckCount(frame, L"NumItems", NumItems)) return E_INVALIDARG;
    if (!CheckCountFits(frame, L"NumItems", NumItems, L"ppServerHandles", ArrayOf(ppServerHandles)))
        return E_INVALIDARG;
    ComPtr<IOPCItemMgt> mgt;
    HRESULT hr = Validated(frame, mgt);
    if (FAILED(hr)) return hr;

    const OPCHANDLE placeholder = PlaceholderFor(Snapshot());
    std::vector<OPCHANDLE> handles;
    std::vector<ComPtr<COPCItem>> items;
    try {
        handles.resize(static_cast<size_t>(NumItems) + 1);
        items.resize(static_cast<size_t>(NumItems));
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    {
        ArrayReader<LONG> clientArray(ArrayOf(ppServerHandles));
        for (LONG k = 0; k < NumItems; ++k) {
            ComPtr<COPCItem> item = LookupItem(static_cast<DWORD>(clientArray[k]));
            handles[static_cast<size_t>(k)] = item ? item->m_serverHandle : placeholder;
            items[static_cast<size_t>(k)] = std::move(item);
        }
    }
    TaskMem<HRESULT> serverErrors;
    hr = frame.Call(L"SetActiveState", [&] {
        return mgt->SetActiveState(static_cast<DWORD>(NumItems), handles.data(),
                                   ActiveState ? TRUE : FALSE, serverErrors.Put());
    });
    if (FAILED(hr)) return hr;
    if (!serverErrors) return frame.Failed(L"SetActiveState", E_POINTER);
    ResultArray<LONG> errors(NumItems);
    if (!errors.Valid()) return E_OUTOFMEMORY;
    for (LONG k = 0; k < NumItems; ++k) {
        const ComPtr<COPCItem>& item = items[static_cast<size_t>(k)];
        HRESULT code = item ? serverErrors[k] : OPC_E_INVALIDHANDLE;
        if (SUCCEEDED(code)) item->SetActiveFlag(ActiveState != 0);
        errors.Set(k, code);
    }
    *ppErrors = errors.Detach();
    CheckPtrPtr(frame, L"ppErrors", ppErrors, true);
    return frame.Succeed();
}

STDMETHODIMP COPCItems::SetClientHandles(LONG NumItems, SAFEARRAY** ppServerHandles,
                                         SAFEARRAY** ppClientHandles, SAFEARRAY** ppErrors) {
    MethodFrame frame(L"OPCItems::SetClientHandles");
    TraceArgLong(frame, L"NumItems", NumItems);
    CheckArrayArg(frame, L"ppServerHandles", ArrayOf(ppServerHandles), VT_I4, NumItems);
    CheckArrayArg(frame, L"ppClientHandles", ArrayOf(ppClientHandles), VT_I4, NumItems);
    if (!CheckPtrPtr(frame, L"ppErrors", ppErrors, false)) return E_INVALIDARG;
    *ppErrors = nullptr;
    if (!CheckCount(frame, L"NumItems", NumItems)) return E_INVALIDARG;
    if (!CheckCountFits(frame, L"NumItems", NumItems, L"ppServerHandles", ArrayOf(ppServerHandles)) ||
        !CheckCountFits(frame, L"NumItems", NumItems, L"ppClientHandles", ArrayOf(ppClientHandles)))
        return E_INVALIDARG;
    ResultArray<LONG> errors(NumItems);
    if (!errors.Valid()) return E_OUTOFMEMORY;
    {
        ArrayReader<LONG> serverHandles(ArrayOf(ppServerHandles));
        ArrayReader<LONG> clientHandles(ArrayOf(ppClientHandles));
        for (LONG k = 0; k < NumItems; ++k) {
            ComPtr<COPCItem> item = LookupItem(static_cast<DWORD>(serverHandles[k]));
            if (item) item->SetClientHandle(clientHandles[k]);
            errors.Set(k, item ? S_OK : OPC_E_INVALIDHANDLE);
        }
    }
    *ppErrors = errors.Detach();
    CheckPtrPtr(frame, L"ppErrors", ppErrors, true);
    return frame.Succeed();
}

STDMETHODIMP COPCItems::SetDataTypes(LONG NumItems, SAFEARRAY** ppServerHandles,
                                     SAFEARRAY** ppRequestedDataTypes, SAFEARRAY** ppErrors) {
    MethodFrame frame(L"OPCItems::SetDataTypes");
    TraceArgLong(frame, L"NumItems", NumItems);
    CheckArrayArg(frame, L"ppServerHandles", ArrayOf(ppServerHandles), VT_I4, NumItems);
    CheckArrayArg(frame, L"ppRequestedDataTypes", ArrayOf(ppRequestedDataTypes), VT_I4, NumItems);
    if (!CheckPtrPtr(frame, L"ppErrors", ppErrors, false)) return E_INVALIDARG;
    *ppErrors = nullptr;
    if (!CheckCount(frame, L"NumItems", NumItems)) return E_INVALIDARG;
    if (!CheckCountFits(frame, L"NumItems", NumItems, L"ppServerHandles", ArrayOf(ppServerHandles)) ||
        !CheckCountFits(frame, L"NumItems", NumItems, L"ppRequestedDataTypes",
                        ArrayOf(ppRequestedDataTypes)))
        return E_INVALIDARG;
    ComPtr<IOPCItemMgt> mgt;
    HRESULT hr = Validated(frame, mgt);
    if (FAILED(hr)) return hr;

    const OPCHANDLE placeholder = PlaceholderFor(Snapshot());
    std::vector<OPCHANDLE> handles;
    std::vector<VARTYPE> types;
    std::vector<ComPtr<COPCItem>> items;
    try {
        handles.resize(static_cast<size_t>(NumItems) + 1);
        types.resize(static_cast<size_t>(NumItems) + 1);
        items.resize(static_cast<size_t>(NumItems));
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    {
        ArrayReader<LONG> clientArray(ArrayOf(ppServerHandles));
        DataTypeReader requested(ArrayOf(ppRequestedDataTypes));
        for (LONG k = 0; k < NumItems; ++k) {
            ComPtr<COPCItem> item = LookupItem(static_cast<DWORD>(clientArray[k]));
            handles[static_cast<size_t>(k)] = item ? item->m_serverHandle : placeholder;
            types[static_cast<size_t>(k)] = item ? requested[k] : VT_EMPTY;
            items[static_cast<size_t>(k)] = std::move(item);
        }
    }
    TaskMem<HRESULT> serverErrors;
    hr = frame.Call(L"SetDatatypes", [&] {
        return mgt->SetDatatypes(static_cast<DWORD>(NumItems), handles.data(), types.data(),
                                 serverErrors.Put());
    });
    if (FAILED(hr)) return hr;
    if (!serverErrors) return frame.Failed(L"SetDatatypes", E_POINTER);
    ResultArray<LONG> errors(NumItems);
    if (!errors.Valid()) return E_OUTOFMEMORY;
    for (LONG k = 0; k < NumItems; ++k) {
        const ComPtr<COPCItem>& item = items[static_cast<size_t>(k)];
        HRESULT code = item ? serverErrors[k] : OPC_E_INVALIDHANDLE;
        if (SUCCEEDED(code)) item->SetRequestedDataTypeField(types[static_cast<size_t>(k)]);
        errors.Set(k, code);
    }
    *ppErrors = errors.Detach();
    CheckPtrPtr(frame, L"ppErrors", ppErrors, true);
    return frame.Succeed();
}
