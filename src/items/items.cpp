// COPCItems: the items collection of one group, with its batch members over IOPCItemMgt.
#include "items/items.h"

#include <optional>

#include "convert/convert.h"
#include "module/enumerator.h"
#include "trace/frame.h"
#include "trace/log_wording.h"

namespace {

// A reference to an item's OPCItem interface for a client.
OPCItem* NewReference(COPCItem* item) noexcept {
    // OPCItem is one of the bases of COPCItem, so the cast picks the interface pointer the client
    // expects, and the reference is counted on it. The caller must hold the collection's lock or a
    // reference of its own, or the item could go before AddRef runs.
    OPCItem* result = static_cast<OPCItem*>(item);
    result->AddRef();
    return result;
}

// The two lines of a handle that names no item of the collection (under the name they have
// always carried in the log).
void TraceNotFound(OPCHANDLE handle) noexcept {
    // One unknown handle gives two error lines: the first prints it as an item handle, the second
    // as a server handle. Both carry the same number.
    TraceError(L"%s, Item Handle [0x%08X] failed the magic number test.", log_wording::kItemsLookupItem,
               handle);
    TraceError(L"%s, ServerHandle='0x%08X' not found.'", log_wording::kItemsLookupItem, handle);
}

}  // namespace

// One table serves every collection in the process, so finding a handle here does not show that
// its item is listed in the collection being asked. ItemTable makes that check for its own table.
HandleTable<COPCItem>& ItemHandles() noexcept {
    // A function-local static is built on first use, and the language guarantees that this happens
    // once even when several threads arrive together.
    static HandleTable<COPCItem> table;
    return table;
}

// The item definitions of one AddItems/AddItem/Validate call, with the server's answers.
// A definition's szItemID and szAccessPath point into the caller's arrays, which stay locked
// until the definitions are freed (the server copies what it keeps, as it must for any [in]
// string), or at the one copy of the default access path: a batch allocates the same few
// blocks whatever its size and the length of its names.
struct COPCItems::ItemDefs {
    // Free walks this many entries of defs and results, so it is set once defs holds that many
    // zeroed definitions and goes back to 0 when they are freed.
    LONG count = 0;
    TaskMem<OPCITEMDEF> defs;
    // Optional because a reader is made for one call's array and dropped in Free, which ends its
    // hold on the caller's strings before the batch object itself goes.
    std::optional<ArrayReader<BSTR>> ids;
    std::optional<ArrayReader<BSTR>> paths;  // reads nothing when no AccessPaths were given
    Bstr defaultPath;
    std::vector<ComPtr<COPCItem>> items;  // each definition's reference on its item
    TaskMem<OPCITEMRESULT> results;
    TaskMem<HRESULT> errors;

    // The early returns of AddItems, AddItem and Validate rely on this: whatever the batch holds
    // at that point is given back without a call to FreeItemDefs.
    ~ItemDefs() { Free(); }
    // Gives back everything the batch owns and leaves it ready for another BuildItemDefs. A second
    // call finds defs null, skips the loop and resets members that are already empty, so calling
    // FreeItemDefs and then running the destructor is harmless.
    void Free() noexcept {
        // The blobs hang off the elements, so they must be freed while both arrays still exist.
        // results may be null, when the server was not called or gave no array, and is tested for
        // each element.
        for (LONG k = 0; defs && k < count; ++k) {
            OPCITEMDEF& def = defs[k];
            // The temporary owner takes the pointer and frees it at the end of the statement. The
            // size decides whether there is a blob, so a zeroed definition frees nothing.
            if (def.dwBlobSize != 0) TaskMem<BYTE> blob(def.pBlob);
            def = OPCITEMDEF{};
            if (results && results[k].dwBlobSize != 0) TaskMem<BYTE> blob(results[k].pBlob);
        }
        // Drops the batch's references. An item that was also entered in the table lives on
        // through the table's reference; one that the server refused, or that was made just for
        // Validate, ends here.
        items.clear();
        defs.Reset();
        ids.reset();
        paths.reset();
        defaultPath.Reset();
        results.Reset();
        errors.Reset();
        count = 0;
    }
};

// The link to the group is a separate shared object because each item receives it in Initialize:
// an item that a client keeps can still ask it for the server group after the collection has gone,
// and then finds none.
HRESULT COPCItems::FinalConstruct() {
    m_group = std::shared_ptr<GroupLink>(new (std::nothrow) GroupLink);
    return m_group ? S_OK : E_OUTOFMEMORY;
}

// Disconnect may already have run when the group was removed. Running again does no harm: the link
// then yields no server group and the table is empty, so RemoveAllItems returns without calling
// the server.
void COPCItems::FinalRelease() { Disconnect(); }

// The test of m_group here and in the members below covers a collection whose FinalConstruct found
// no memory for the link.
void COPCItems::SetGroup(ItemsParent* group) noexcept {
    if (m_group) m_group->Set(group);
}

// Puts the two interfaces of a server group into the shared link, where the collection and its
// items find them. A null serverGroup, or one that lacks an interface, leaves that entry null; the
// failure shows later, when a member asks for IOPCItemMgt and gets nothing.
void COPCItems::Connect(IUnknown* serverGroup) noexcept {
    TraceIn(L"%s", L"COPCItems::Connect");
    ComPtr<IOPCItemMgt> itemMgt;
    ComPtr<IOPCSyncIO> syncIO;
    if (serverGroup) {
        serverGroup->QueryInterface(IID_IOPCItemMgt, itemMgt.PutVoid());
        serverGroup->QueryInterface(IID_IOPCSyncIO, syncIO.PutVoid());
    }
    if (m_group) m_group->SetServerGroup(itemMgt, syncIO);
    // The previous references go here, outside the lock.
    TraceOut(L"%s", L"COPCItems::Connect");
}

// Cuts the collection off from its server group for good: clears the link, drops the connection,
// then empties the table and asks the server to remove the items.
void COPCItems::Disconnect() noexcept {
    TraceIn(L"%s", L"COPCItems::Disconnect");
    // The server group leaves the link first (items the client still holds lose it with the
    // collection), so that an AddItems under way on another thread, which lists its items only
    // while the link still holds the server group it added them to, never lists them after the
    // table has been emptied.
    ComPtr<IOPCItemMgt> itemMgt;
    // Both go in empty and come back holding what the link held before, which is how
    // RemoveAllItems below still reaches the server group that has just been taken out of the
    // link.
    ComPtr<IOPCSyncIO> syncIO;
    if (m_group) {
        m_group->SetServerGroup(itemMgt, syncIO);
        m_group->SetConnection(ConnectionState::None());
    }
    RemoveAllItems(itemMgt);
    TraceOut(L"%s", L"COPCItems::Disconnect");
}

// The link shares ownership of the connection state, from which the members learn whether a
// missing server group means a lost connection.
void COPCItems::SetConnection(std::shared_ptr<ConnectionState> connection) noexcept {
    if (m_group) m_group->SetConnection(std::move(connection));
}

void COPCItems::Lose() noexcept {
    // Empty pointers clear the link's server group. Unlike Disconnect, this keeps the connection
    // state and the table, so that the members can name the loss and Recover still has the items
    // to add again.
    ComPtr<IOPCItemMgt> itemMgt;
    ComPtr<IOPCSyncIO> syncIO;
    // A member that finds the server group gone answers with the connection's error.
    m_group->SetServerGroup(itemMgt, syncIO);
    // The server group's references go here, outside the lock.
}

// Adds the listed items to a new server group after a lost connection. The item objects and their
// handles stay the same, so what the client holds remains valid; what changes is each item's
// m_serverHandle. Items the server refuses stay listed, marked not connected.
HRESULT COPCItems::Recover(IUnknown* serverGroup) noexcept {
    MethodFrame frame(L"COPCItems::Recover");
    // The references taken here keep the items alive through the server call, which is made
    // without the lock, even if another thread removes some of them meanwhile.
    std::vector<ComPtr<COPCItem>> items = Snapshot();
    Connect(serverGroup);
    // Read back from the link, since Connect reports nothing: null here means that the new server
    // group has no IOPCItemMgt.
    ComPtr<IOPCItemMgt> mgt = ServerItemMgt();
    if (!mgt) return frame.NoInterface(L"IOPCItemMgt", E_NOINTERFACE);
    if (items.empty()) return frame.Succeed();
    const DWORD count = static_cast<DWORD>(items.size());
    std::vector<OPCITEMDEF> defs;
    // Storage for the strings of the definitions. They are sized before the loop and must outlive
    // the AddItems call, because the definitions hold plain pointers.
    std::vector<Bstr> ids, paths;
    try {
        defs.resize(count);
        ids.resize(count);
        paths.resize(count);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    // One definition per item at the same index, so results[k] and errors[k] answer for items[k]
    // throughout the rest of the method.
    for (DWORD k = 0; k < count; ++k) items[k]->Definition(defs[k], ids[k], paths[k]);
    TaskMem<OPCITEMRESULT> results;
    TaskMem<HRESULT> errors;
    HRESULT hr = frame.Call(L"AddItems", [&] {
        return mgt->AddItems(count, defs.data(), results.Put(), errors.Put());
    });
    // A server that reports success but leaves out an array would have the loops below read
    // through null, so this counts as a failed call.
    if (SUCCEEDED(hr) && (!results || !errors)) hr = frame.Failed(L"AddItems", E_POINTER);
    if (FAILED(hr)) {
        {
            // No item is at the server: none keeps the handle of the server group that went.
            CsLock lock(m_cs);
            // These handles belong to the old server group. Left in place, they could name other
            // items in the new one.
            for (const auto& item : items) item->m_serverHandle = 0;
        }
        // Done after the lock is released, as are the other calls into items below; the lock
        // covers just the handle fields that Resolve reads under it.
        for (const auto& item : items) item->MarkNotConnected();
        return hr;
    }
    {
        // The server's new handles, read by the batches under this lock.
        CsLock lock(m_cs);
        // Example: of three items with errors S_OK, a failure and S_OK, the first and third take
        // hServer from results[0] and results[2], and the second gets 0.
        for (DWORD k = 0; k < count; ++k)
            items[k]->m_serverHandle = SUCCEEDED(errors[k]) ? results[k].hServer : 0;
    }
    for (DWORD k = 0; k < count; ++k) {
        // The blob of an element is a separate allocation that the caller must free, whether or
        // not the item was accepted; the TaskMem around results frees the array alone.
        if (results[k].dwBlobSize != 0) TaskMem<BYTE> blob(results[k].pBlob);
        if (SUCCEEDED(errors[k])) {
            items[k]->Readded(results[k]);
            continue;
        }
        TraceError(L"%s, 'Item %s refused, Error=[0x%08X]'", frame.Name(), ids[k].c_str(),
                   static_cast<unsigned>(errors[k]));
        items[k]->MarkNotConnected();
    }
    // Refused items do not fail the recovery: each one has been logged and marked above, and the
    // others are back in use.
    return frame.Succeed();
}

// Returns a counted reference, so the interface stays usable for the whole of a server call even
// when another thread disconnects the collection meanwhile. Null means there is no server group;
// the caller then asks the link whether the connection is lost or was never there.
ComPtr<IOPCItemMgt> COPCItems::ServerItemMgt() noexcept {
    errorinfo::UseServerOf(this);
    return m_group ? m_group->ItemMgt() : nullptr;
}

ComPtr<IOPCServer> COPCItems::ServerForErrorText(LCID& locale) noexcept {
    return m_group ? m_group->ServerForErrorText(locale) : nullptr;
}

// Empties the table first and tells the server second, so no other thread can find an item whose
// server side is being removed. Without a server group the items simply leave the table.
void COPCItems::RemoveAllItems(const ComPtr<IOPCItemMgt>& mgt) noexcept {
    std::vector<ComPtr<COPCItem>> items;
    {
        // Held just long enough to move the slots out. The server call and the releases of the
        // items happen after it, so neither can block or re-enter the collection under its lock.
        CsLock lock(m_cs);
        m_items.TakeAll(items);
    }
    if (items.empty() || !mgt) return;
    std::vector<OPCHANDLE> handles;
    try {
        // Reserving here means the push_back calls below cannot throw, which they must not in a
        // noexcept member.
        handles.reserve(items.size());
    } catch (...) {
        return;
    }
    for (const auto& item : items) handles.push_back(item->m_serverHandle);
    TraceInvoke(L"%s, Calling %s", L"COPCItems::RemoveAllItems", L"RemoveItems");
    TaskMem<HRESULT> errors;
    // The per-item errors are received so that their memory is freed, but not read: the items have
    // left the table whatever the server says.
    mgt->RemoveItems(static_cast<DWORD>(handles.size()), handles.data(), errors.Put());
    // The table's references go with `items`.
}

void COPCItems::TraceUnknown(const DWORD* handles, size_t count) noexcept {
    for (size_t k = 0; k < count; ++k) TraceNotFound(handles[k]);
}

// Copies the table's items in order of addition, with a reference on each. Callers can then call
// into the items without the collection's lock; an item removed meanwhile stays alive but may no
// longer be listed.
std::vector<ComPtr<COPCItem>> COPCItems::Snapshot() noexcept {
    std::vector<ComPtr<COPCItem>> items;
    CsLock lock(m_cs);
    try {
        // With the room reserved, the emplace_back calls in the walk do not allocate and so cannot
        // throw out of this noexcept member.
        items.reserve(m_items.Count());
    } catch (...) {
        return {};
    }
    m_items.ForEach([&](COPCItem* item) { items.emplace_back(item); });
    return items;
}

// The items that a batch's ServerHandles array names, resolved under one hold of the lock:
// O(1) per position, whatever the size of the table.
struct COPCItems::Resolved {
    // Runs parallel to items, plus one spare element at the end, so the data can be handed to the
    // server directly with the caller's count.
    std::vector<OPCHANDLE> serverHandles;  // the item's m_serverHandle, else the placeholder
    std::vector<ComPtr<COPCItem>> items;   // null where the handle names no item
};

// Turns the client's ServerHandles, which are item handles of this library, into the handles the
// server knows, position by position. Unknown handles are no error here: the position gets the
// placeholder and a null item, and the caller reports OPC_E_INVALIDHANDLE for it. With `take` the
// items also leave the table.
HRESULT COPCItems::Resolve(LONG count, SAFEARRAY* handles, bool take, Resolved& out) noexcept {
    try {
        // One spare element, so that a count of 0 still passes a valid array to the server.
        out.serverHandles.resize(static_cast<size_t>(count) + 1);
        out.items.resize(static_cast<size_t>(count));
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    ArrayReader<LONG> client(handles);
    {
        CsLock lock(m_cs);
        // Chosen before anything leaves the table, so it names none of the items taken here.
        const OPCHANDLE placeholder = m_items.Placeholder();
        // Holds the lock of the process-wide handle table inside the collection's lock until the
        // block ends. No item may be destroyed meanwhile, which holds because every item taken out
        // of the table is kept alive by out.items.
        ItemTable::Lookup lookup(m_items);
        for (LONG k = 0; k < count; ++k) {
            const DWORD handle = static_cast<DWORD>(client[k]);
            // Bound to the output slot, so the reference that Take hands over lands in `out` at
            // once.
            ComPtr<COPCItem>& item = out.items[static_cast<size_t>(k)];
            COPCItem* found = lookup.Find(handle);
            // With `take`, a handle given twice counts once. For handles {A, A}, the first
            // position takes the item out and clears its table; at the second there is nothing
            // left to take, so that position gets a null item and the placeholder.
            if (found && found->Magic() == COPCItem::kMagic)
                item = take ? m_items.Take(found) : ComPtr<COPCItem>(found);
            // Read under the lock because Recover writes m_serverHandle under the same lock. For
            // handles {A, unknown} the server receives A's server handle followed by the
            // placeholder, so positions still line up with its answers.
            out.serverHandles[static_cast<size_t>(k)] = item ? item->m_serverHandle : placeholder;
        }
    }
    // Logged in a second pass so that the locks are not held while the trace is written.
    for (LONG k = 0; k < count; ++k)
        if (!out.items[static_cast<size_t>(k)]) TraceNotFound(static_cast<DWORD>(client[k]));
    return S_OK;
}

// Fills one OPCITEMDEF per position and makes the item object that goes with it. On failure it
// returns with the batch partly built; the ItemDefs destructor cleans that up. The arrays passed
// in must outlive `defs`, whose definitions point at their strings.
HRESULT COPCItems::BuildItemDefs(ItemDefs& defs, LONG count, SAFEARRAY* itemIDs,
                                 SAFEARRAY* requestedDataTypes, SAFEARRAY* accessPaths) noexcept {
    defs.Free();
    defs.defs = TaskMem<OPCITEMDEF>::Alloc(static_cast<size_t>(count));
    if (!defs.defs) return E_OUTOFMEMORY;
    // Zeroed before count is set: Free looks at dwBlobSize of every counted entry and would
    // otherwise free garbage after an early return.
    memset(defs.defs.Get(), 0, static_cast<size_t>(count) * sizeof(OPCITEMDEF));
    defs.count = count;
    try {
        defs.items.resize(static_cast<size_t>(count));
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    VARTYPE defaultType;
    bool defaultPathCopied;
    {
        CsLock lock(m_cs);
        // Copied under the lock because put_DefaultAccessPath may swap the string on another
        // thread. The copy belongs to the batch, and the definitions that use the default share
        // it.
        defs.defaultPath = Bstr::Copy(m_defaultAccessPath.Get());
        // A null copy is an error just when there was something to copy: no default path set gives
        // true, a default whose copy failed gives false.
        defaultPathCopied = !m_defaultAccessPath || defs.defaultPath;
        defaultType = m_defaultRequestedDataType;
    }
    if (!defaultPathCopied) return E_OUTOFMEMORY;
    const ArrayReader<BSTR>& ids = defs.ids.emplace(itemIDs);
    // Made even when accessPaths is null, in which case line by line the default path is used and
    // this reader is not indexed.
    const ArrayReader<BSTR>& paths = defs.paths.emplace(accessPaths);
    ArrayReader<SHORT> types(requestedDataTypes);
    for (LONG k = 0; k < count; ++k) {
        // The item must exist before its definition is complete, because its handle goes into
        // hClient below.
        ComPtr<COPCItem>& item = defs.items[static_cast<size_t>(k)];
        HRESULT hr = Make(item);
        if (FAILED(hr)) return hr;
        OPCITEMDEF& def = defs.defs[k];
        def.szAccessPath = accessPaths ? paths[k] : defs.defaultPath.Get();
        def.szItemID = ids[k];
        // Items are added inactive and activated afterwards in a separate step, which lets a
        // failed activation leave them added.
        def.bActive = FALSE;
        // The server is given the item's own handle as its client handle. The same number goes to
        // the client as the ServerHandle, while the client's own ClientHandle is kept in the item
        // and not sent.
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
    // The link yields a counted reference or null, so the group cannot go between the test and the
    // QueryInterface. With no group the call still succeeds and the result is null.
    MethodFrame frame(L"COPCItems::get_Parent");
    if (!CheckPtr(frame, L"ppParent", ppParent)) return E_INVALIDARG;
    *ppParent = nullptr;
    // A collection that outlives its group answers no parent.
    if (ComPtr<IOPCGroup> group = m_group->Get())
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
    // Read by BuildItemDefs once per batch, so a change affects later batches and not items
    // already added.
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
    // A null string is accepted and clears the default. A failed copy returns here and leaves the
    // old default in force.
    if (DefaultAccessPath && !copy) return E_OUTOFMEMORY;
    {
        CsLock lock(m_cs);
        // The old string moves into `copy`, which is declared outside this block, so it is freed
        // after the lock is released.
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
    // Stored as given; any value other than 0 means active. After a client sets 1,
    // get_DefaultIsActive answers VARIANT_TRUE, which is -1.
    m_defaultIsActive = DefaultIsActive;
    return frame.Succeed();
}

STDMETHODIMP COPCItems::get_Count(LONG* pCount) {
    MethodFrame frame(L"COPCItems::get_Count");
    if (!CheckLongPtr(frame, L"pCount", pCount, false)) return E_INVALIDARG;
    {
        CsLock lock(m_cs);
        *pCount = static_cast<LONG>(m_items.Count());
    }
    CheckLongPtr(frame, L"pCount", pCount, true);
    return frame.Succeed();
}

STDMETHODIMP COPCItems::get__NewEnum(IUnknown** ppUnknown) {
    MethodFrame frame(L"COPCItems::get__NewEnum");
    if (!CheckPtr(frame, L"ppUnknown", ppUnknown)) return E_INVALIDARG;
    *ppUnknown = nullptr;
    // The enumerator works on the items listed at this moment: later additions and removals do not
    // change what it returns.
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
        // The elements carry no reference of their own and so are not cleared here; `items` keeps
        // the objects alive until Create has returned.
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

// Finds an item by 1-based position or by ItemID. The type of the specifier decides: a string
// holding digits is compared as an ItemID, not read as a position.
STDMETHODIMP COPCItems::Item(VARIANT ItemSpecifier, OPCItem** ppItem) {
    MethodFrame frame(L"COPCItems::Item");
    if (!CheckPtr(frame, L"ppItem", ppItem)) return E_INVALIDARG;
    *ppItem = nullptr;
    // Script engines pass variables by reference: look through the reference first.
    Variant specifier;
    if (FAILED(VariantCopyInd(specifier.Get(), &ItemSpecifier))) {
        TraceError(L"%s, 'ItemSpecifier is not valid.'", frame.Name());
        errorinfo::NoteText(L"ItemSpecifier is neither a number nor a name.");
        return E_INVALIDARG;
    }
    LONG position = 0;
    BSTR id = nullptr;
    bool byPosition = true;
    // After the copy the type is that of the value itself. Just 16-bit and 32-bit signed integers
    // count as positions, so a double or a byte ends in the default branch.
    switch (specifier.Type()) {
    case VT_I2: position = V_I2(specifier.Get()); break;
    case VT_I4: position = V_I4(specifier.Get()); break;
    case VT_BSTR:
        id = V_BSTR(specifier.Get());
        byPosition = false;
        break;
    default:
        TraceError(L"%s, 'ItemSpecifier is not valid.'", frame.Name());
        errorinfo::NoteText(L"ItemSpecifier is neither a number nor a name.");
        return E_INVALIDARG;
    }
    if (byPosition) {
        // Positions count from 1 in order of addition; found without walking the table.
        CsLock lock(m_cs);
        // Position 1 becomes index 0. Testing for at least 1 comes before the cast, since 0 would
        // otherwise turn into the largest size_t. The reference is taken under the lock because At
        // returns a borrowed pointer.
        if (COPCItem* found = position >= 1 ? m_items.At(static_cast<size_t>(position - 1)) : nullptr)
            *ppItem = NewReference(found);
    } else if (id) {
        // By ItemID: the first match in table order (a walk, outside the lock: the comparison
        // takes the item's own lock).
        for (const auto& item : Snapshot()) {
            if (item->ItemIdEquals(id)) {
                *ppItem = NewReference(item.Get());
                // The order of addition settles duplicates: when the same ItemID was added twice,
                // the earlier item is returned.
                break;
            }
        }
    }
    // Reached with a null result for a position out of range, an unknown ItemID and a null string
    // alike.
    if (!*ppItem) {
        TraceError(L"%s, 'E_INVALIDARG'", frame.Name());
        errorinfo::NoteText(L"no item of the collection has the position or ItemID given by ItemSpecifier.");
        return E_INVALIDARG;
    }
    return frame.Succeed();
}

STDMETHODIMP COPCItems::GetOPCItem(LONG ServerHandle, OPCItem** ppItem) {
    MethodFrame frame(log_wording::kItemsGetOPCItem);
    if (!CheckPtr(frame, L"ppItem", ppItem)) return E_INVALIDARG;
    *ppItem = nullptr;
    {
        CsLock lock(m_cs);
        // ServerHandle is the handle that AddItems returned, not the server's own. The borrowed
        // item gets its client reference before the lock goes, so a Remove on another thread
        // cannot end it in between.
        if (COPCItem* found = m_items.Find(static_cast<DWORD>(ServerHandle)))
            *ppItem = NewReference(found);
    }
    if (!*ppItem) {
        TraceError(L"%s, 'E_INVALIDARG'", frame.Name());
        errorinfo::NoteText(L"no item of the collection has the ServerHandle %d.", ServerHandle);
        return E_INVALIDARG;
    }
    return frame.Succeed();
}

// ---------------------------------------------------------------------------------------------
// Batch members

bool COPCItems::ActivatesNewItems() noexcept {
    // Asked once per call, before the server is involved, so that all items of a batch are treated
    // alike even if the default changes meanwhile.
    CsLock lock(m_cs);
    return m_defaultIsActive != 0;
}

// For members that cannot work without a server group: sets mgt and returns S_OK, or leaves it
// null and returns the error that the link chooses and reports. AddItems does not use it, because
// it can go on while the connection is lost.
HRESULT COPCItems::Validated(const wchar_t* method, ComPtr<IOPCItemMgt>& mgt) noexcept {
    mgt = ServerItemMgt();
    if (mgt) return S_OK;
    return m_group->NotBound(method, L"IOPCItemMgt", E_NOINTERFACE);
}

namespace {
// The optional array arguments of AddItems and Validate, after CheckVariantArg.
SAFEARRAY* GivenArray(const VARIANT& argument) noexcept {
    // Null stands for an argument that was not given. BuildItemDefs then uses the collection's
    // default for every position.
    return (V_VT(&argument) & VT_ARRAY) ? V_ARRAY(&argument) : nullptr;
}
// An optional array argument bounds the count only when it is given.
bool OptionalFits(const wchar_t* method, LONG count, const wchar_t* name,
                  const VARIANT& argument) noexcept {
    SAFEARRAY* array = GivenArray(argument);
    return !array || CheckCountFits(method, L"NumItems", count, name, array);
}
}  // namespace

// Adds a batch in stages: check the arguments, build definitions and items, let the server add
// them, list the accepted ones, then activate. Errors of single positions go to ppErrors and leave
// the call successful. While the connection is lost the server stages are skipped and the items
// are listed for Recover to add.
STDMETHODIMP COPCItems::AddItems(LONG NumItems, SAFEARRAY** ppItemIDs,
                                 SAFEARRAY** ppClientHandles, SAFEARRAY** ppServerHandles,
                                 SAFEARRAY** ppErrors, VARIANT RequestedDataTypes,
                                 VARIANT AccessPaths) {
    MethodFrame frame(log_wording::kItemsAddItems);
    TraceArgLong(frame, L"NumItems", NumItems);
    // Each output is checked and set to null before the next check, so a refusal further down
    // leaves the client with null rather than an old pointer.
    if (!CheckPtrPtr(frame, L"ppServerHandles", ppServerHandles, false)) return E_INVALIDARG;
    *ppServerHandles = nullptr;
    if (!CheckPtrPtr(frame, L"ppErrors", ppErrors, false)) return E_INVALIDARG;
    *ppErrors = nullptr;
    // Receives the argument in the form that GivenArray reads. It is passed to BuildItemDefs in
    // place of the VARIANT the client sent.
    VARIANT requestedDataTypes;
    if (!CheckVariantArg(frame, L"RequestedDataTypes", RequestedDataTypes, &requestedDataTypes, VT_ARRAY | VT_I2, true))
        return E_INVALIDARG;
    VARIANT accessPaths;
    if (!CheckVariantArg(frame, L"AccessPaths", AccessPaths, &accessPaths, VT_ARRAY | VT_BSTR, true))
        return E_INVALIDARG;
    if (!CheckCount(frame, L"NumItems", NumItems)) return E_INVALIDARG;
    if (!CheckCountFits(frame, L"NumItems", NumItems, L"ppItemIDs", ArrayOf(ppItemIDs)) ||
        !CheckCountFits(frame, L"NumItems", NumItems, L"ppClientHandles", ArrayOf(ppClientHandles)) ||
        !OptionalFits(frame, NumItems, L"RequestedDataTypes", requestedDataTypes) ||
        !OptionalFits(frame, NumItems, L"AccessPaths", accessPaths))
        return E_INVALIDARG;

    ComPtr<IOPCItemMgt> mgt = ServerItemMgt();
    // A missing server group has two meanings: a lost connection, for which the items are accepted
    // now, or no group at all, which is refused two lines below.
    const bool connectionLost = !mgt && FAILED(m_group->LostError());
    HRESULT hr = S_OK;
    if (!mgt && !connectionLost) return m_group->NotBound(frame, L"IOPCItemMgt", E_NOINTERFACE);
    const bool activate = ActivatesNewItems();

    ItemDefs defs;
    hr = BuildItemDefs(defs, NumItems, ArrayOf(ppItemIDs), GivenArray(requestedDataTypes),
                       GivenArray(accessPaths));
    if (FAILED(hr)) return frame.Failed(L"BuildItemDefs", hr);
    if (connectionLost) {
        // The connection is lost: the items are listed now, with bad quality (not connected),
        // and added to the server group when the connection is back.
        ResultArray<LONG> serverHandles(NumItems);
        ResultArray<LONG> errors(NumItems);
        if (!serverHandles.Valid() || !errors.Valid()) return E_OUTOFMEMORY;
        // Stands in for the server's answer, so that Initialize sees a server handle of 0 and no
        // blob.
        const OPCITEMRESULT none = {};
        ArrayReader<LONG> clientHandles(ArrayOf(ppClientHandles));
        for (LONG k = 0; k < NumItems; ++k) {
            // Set here because no activation step follows in this branch: the definition is where
            // the item learns the state it should have.
            defs.defs[k].bActive = activate ? TRUE : FALSE;
            defs.items[static_cast<size_t>(k)]->Initialize(clientHandles[k], defs.defs[k], none, m_group);
            defs.items[static_cast<size_t>(k)]->MarkNotConnected();
        }
        {
            CsLock lock(m_cs);
            // A failed reservation is not checked: Append grows the table itself and reports each
            // position it cannot enter.
            m_items.Reserve(static_cast<size_t>(NumItems));
            for (LONG k = 0; k < NumItems; ++k) {
                COPCItem* item = defs.items[static_cast<size_t>(k)].Get();
                const bool listed = m_items.Append(item);
                // Each position stands alone: a listed item gives its handle and S_OK, one that
                // could not be entered gives 0 and E_OUTOFMEMORY.
                serverHandles.Set(k, listed ? static_cast<LONG>(item->Handle()) : 0);
                errors.Set(k, listed ? S_OK : E_OUTOFMEMORY);
            }
        }
        TraceMisc(L"%s, 'Connection lost: the items are added when it is back'", frame.Name());
        FreeItemDefs(defs);
        *ppServerHandles = serverHandles.Detach();
        *ppErrors = errors.Detach();
        return frame.Succeed();
    }
    // Called without the collection's lock, so other members can run meanwhile; the check of the
    // link further down deals with a disconnection in that time.
    hr = frame.Call(L"AddItems", [&] {
        return mgt->AddItems(static_cast<DWORD>(NumItems), defs.defs.Get(), defs.results.Put(),
                             defs.errors.Put());
    });
    // Covers a failure of the call as a whole. S_FALSE, which a server returns when some items
    // failed, passes on, and the errors array tells which.
    if (FAILED(hr)) return hr;
    if (!defs.results || !defs.errors) return frame.Failed(L"AddItems", E_POINTER);

    ResultArray<LONG> serverHandles(NumItems);
    ResultArray<LONG> errors(NumItems);
    if (!serverHandles.Valid() || !errors.Valid()) return E_OUTOFMEMORY;
    // defs.errors records which positions are still on their way in: a position that fails
    // here gets E_OUTOFMEMORY there too, so that the later passes skip it.
    LONG accepted = 0;
    std::vector<OPCHANDLE> lost;  // accepted by the server but not entered (out of memory)
    {
        ArrayReader<LONG> clientHandles(ArrayOf(ppClientHandles));
        for (LONG k = 0; k < NumItems; ++k) {
            errors.Set(k, defs.errors[k]);
            if (FAILED(defs.errors[k])) continue;  // ServerHandles stays 0; FreeItemDefs ends the item
            // Uses the definition and the result at the same index. It must run before Append,
            // since the server handle has to be in the item when the table counts it against its
            // placeholder.
            defs.items[static_cast<size_t>(k)]->Initialize(clientHandles[k], defs.defs[k],
                                                           defs.results[k], m_group);
            ++accepted;
        }
    }
    std::vector<OPCHANDLE> addedHandles;  // the entered items' hServer, in position order
    try {
        // One more than the accepted items, for the closing 0 added before activation. With this
        // room the later push_back calls do not allocate, neither under the lock nor after it.
        addedHandles.reserve(static_cast<size_t>(accepted) + 1);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    bool connected;
    {
        CsLock lock(m_cs);
        // Disconnected meanwhile (the group removed on another thread): the server group that
        // took the items is gone or going, and frees them itself; none is listed, and the call
        // answers as it would have after the removal.
        connected = ServerItemMgt() == mgt;
        if (connected) m_items.Reserve(static_cast<size_t>(accepted));
        // When not connected the loop does not run, and no item enters the table.
        for (LONG k = 0; connected && k < NumItems; ++k) {
            if (FAILED(defs.errors[k])) continue;
            COPCItem* item = defs.items[static_cast<size_t>(k)].Get();
            if (m_items.Append(item)) {
                serverHandles.Set(k, static_cast<LONG>(item->Handle()));
                addedHandles.push_back(item->m_serverHandle);
            } else {
                // Marking the position as failed keeps the activation pass in step: it counts just
                // the positions whose handle went into addedHandles.
                defs.errors[k] = E_OUTOFMEMORY;
                errors.Set(k, E_OUTOFMEMORY);
                try {
                    lost.push_back(item->m_serverHandle);
                } catch (...) {
                }
            }
        }
    }
    if (!connected) {
        FreeItemDefs(defs);
        return m_group->NotBound(frame, L"IOPCItemMgt", E_NOINTERFACE);
    }
    // The server accepted these items but the client gets no handle for them, so they are taken
    // out of the server group again.
    if (!lost.empty()) {
        TaskMem<HRESULT> removed;
        frame.Call(L"RemoveItems", [&] {
            return mgt->RemoveItems(static_cast<DWORD>(lost.size()), lost.data(), removed.Put());
        });
    }

    if (activate) {
        TaskMem<HRESULT> activation;
        // Taken before the closing 0 is added. With three items of which the second was refused,
        // addedHandles holds two handles and count is 2; the array then has three elements, but
        // the server is told of two.
        const DWORD count = static_cast<DWORD>(addedHandles.size());
        addedHandles.push_back(0);  // a valid array also for a count of 0
        frame.Invoke(L"SetActiveState");
        hr = mgt->SetActiveState(count, addedHandles.data(), TRUE, activation.Put());
        // A failed activation is logged and does not fail the call: the items are added and stay
        // inactive, and the client still receives their handles.
        if (FAILED(hr)) {
            TraceError(L"%s, Could not activate items after adding them to a group.",
                       frame.Name());
        } else {
            // The entered items in the order of addedHandles.
            DWORD i = 0;
            // i counts entered items and k positions. With errors S_OK, failed, S_OK,
            // activation[0] belongs to position 0 and activation[1] to position 2.
            for (LONG k = 0; k < NumItems && i < count; ++k) {
                if (FAILED(defs.errors[k])) continue;
                // When the call succeeds but gives no error array, every entered item counts as
                // activated.
                if (!activation || SUCCEEDED(activation[i]))
                    defs.items[static_cast<size_t>(k)]->SetActiveFlag(true);
                ++i;
            }
        }
    }
    // Every use of defs.items and defs.errors must come before this. The entered items are now
    // held by the table.
    FreeItemDefs(defs);
    *ppServerHandles = serverHandles.Detach();
    *ppErrors = errors.Detach();
    CheckPtrPtr(frame, L"ppServerHandles", ppServerHandles, true);
    CheckPtrPtr(frame, L"ppErrors", ppErrors, true);
    return frame.Succeed();
}

// The single-item form of AddItems. The server's error for the item becomes the result of the
// call, and the client gets the object itself rather than a handle. It needs a server group: while
// the connection is lost it answers with the error from Validated.
STDMETHODIMP COPCItems::AddItem(BSTR ItemID, LONG ClientHandle, OPCItem** ppItem) {
    MethodFrame frame(log_wording::kItemsAddItem);
    TraceArgString(frame, L"ItemID", ItemID);
    TraceArgLong(frame, L"ClientHandle", ClientHandle);
    if (!CheckPtr(frame, L"ppItem", ppItem)) return E_INVALIDARG;
    *ppItem = nullptr;
    ComPtr<IOPCItemMgt> mgt;
    HRESULT hr = Validated(frame, mgt);
    if (FAILED(hr)) return hr;
    const bool activate = ActivatesNewItems();

    // Wraps the one ItemID in an array so that BuildItemDefs can serve this call too.
    ResultArray<BSTR> ids(1);
    if (!ids.Valid() || FAILED(ids.Set(0, ItemID))) return E_OUTOFMEMORY;
    SafeArray idArray = SafeArray::Attach(ids.Detach());
    // Declared after idArray so that it is destroyed first: its reader and the definition's
    // szItemID refer to that array.
    ItemDefs defs;
    hr = BuildItemDefs(defs, 1, idArray.Get(), nullptr, nullptr);
    if (FAILED(hr)) return frame.Failed(L"BuildItemDefs", hr);
    hr = frame.Call(L"AddItems", [&] {
        return mgt->AddItems(1, defs.defs.Get(), defs.results.Put(), defs.errors.Put());
    });
    // From here on there are two levels of failure: hr for the call, and errors[0] for the item,
    // which can be a failure while hr is a success.
    if (FAILED(hr)) return hr;
    if (!defs.results || !defs.errors) return frame.Failed(L"AddItems", E_POINTER);
    HRESULT itemError = defs.errors[0];
    if (FAILED(itemError)) {
        FreeItemDefs(defs);
        TraceError(L"%s, 'AddItems Failed [0x%08X]'", frame.Name(), itemError);
        errorinfo::NoteCode(L"AddItems", itemError);
        return itemError;
    }
    // A reference of the method's own, because FreeItemDefs drops the batch's one before the item
    // is activated and handed out.
    ComPtr<COPCItem> item = defs.items[0];
    item->Initialize(ClientHandle, defs.defs[0], defs.results[0], m_group);
    bool entered;
    {
        CsLock lock(m_cs);
        entered = m_items.Append(item.Get());
    }
    // The server has the item but the table has no room for it, so it is removed from the server
    // group and the client sees a plain out-of-memory failure.
    if (!entered) {
        OPCHANDLE handle = item->m_serverHandle;
        TaskMem<HRESULT> removed;
        frame.Call(L"RemoveItems", [&] { return mgt->RemoveItems(1, &handle, removed.Put()); });
        return frame.Failed(L"AddItems", E_OUTOFMEMORY);
    }
    FreeItemDefs(defs);
    // Goes through the item's own property, after the lock has been released. Its result is not
    // passed on: an item that could not be activated is still added and returned.
    if (activate) item->put_IsActive(1);
    *ppItem = NewReference(item.Get());
    return frame.Succeed();
}

// Asks the server whether it would accept the items, without adding them. The same definitions as
// for AddItems are built, items included, but nothing is initialised or listed, and FreeItemDefs
// ends the items again.
STDMETHODIMP COPCItems::Validate(LONG NumItems, SAFEARRAY** ppItemIDs, SAFEARRAY** ppErrors,
                                 VARIANT RequestedDataTypes, VARIANT AccessPaths) {
    MethodFrame frame(log_wording::kItemsValidate);
    TraceArgLong(frame, L"NumItems", NumItems);
    if (!CheckPtrPtr(frame, L"ppErrors", ppErrors, false)) return E_INVALIDARG;
    *ppErrors = nullptr;
    VARIANT requestedDataTypes;
    if (!CheckVariantArg(frame, L"RequestedDataTypes", RequestedDataTypes, &requestedDataTypes, VT_ARRAY | VT_I2, true))
        return E_INVALIDARG;
    VARIANT accessPaths;
    if (!CheckVariantArg(frame, L"AccessPaths", AccessPaths, &accessPaths, VT_ARRAY | VT_BSTR, true))
        return E_INVALIDARG;
    if (!CheckCount(frame, L"NumItems", NumItems)) return E_INVALIDARG;
    if (!CheckCountFits(frame, L"NumItems", NumItems, L"ppItemIDs", ArrayOf(ppItemIDs)) ||
        !OptionalFits(frame, NumItems, L"RequestedDataTypes", requestedDataTypes) ||
        !OptionalFits(frame, NumItems, L"AccessPaths", accessPaths))
        return E_INVALIDARG;
    ComPtr<IOPCItemMgt> mgt;
    HRESULT hr = Validated(frame, mgt);
    if (FAILED(hr)) return hr;

    ItemDefs defs;
    hr = BuildItemDefs(defs, NumItems, ArrayOf(ppItemIDs), GivenArray(requestedDataTypes),
                       GivenArray(accessPaths));
    if (FAILED(hr)) return frame.Failed(L"BuildItemDefs", hr);
    hr = frame.Call(L"ValidateItems", [&] {
        // FALSE asks the server not to return updated blobs; Free releases those of a server that
        // does so anyway.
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

// Takes the named items out of the table and then out of the server group. Objects that a client
// still holds live on, but their handles no longer name an item of this collection.
STDMETHODIMP COPCItems::Remove(LONG NumItems, SAFEARRAY** ppServerHandles, SAFEARRAY** ppErrors) {
    MethodFrame frame(log_wording::kItemsRemove);
    TraceArgLong(frame, L"NumItems", NumItems);
    if (!CheckPtrPtr(frame, L"ppErrors", ppErrors, false)) return E_INVALIDARG;
    *ppErrors = nullptr;
    if (!CheckCount(frame, L"NumItems", NumItems)) return E_INVALIDARG;
    if (!CheckCountFits(frame, L"NumItems", NumItems, L"ppServerHandles", ArrayOf(ppServerHandles)))
        return E_INVALIDARG;
    ComPtr<IOPCItemMgt> mgt = ServerItemMgt();
    // A lost connection is answered with its own error; a collection without any server group gets
    // E_NOINTERFACE.
    if (!mgt) {
        if (HRESULT lost = m_group->LostError(); FAILED(lost)) {
            TraceRefusal(frame, L"IOPCItemMgt", lost);
            return lost;
        }
        TraceError(log_wording::kItemsWithoutServerGroup, frame.Name());
        errorinfo::NoteUnbound();
        return E_NOINTERFACE;
    }

    // The items leave the table now; their references go after the server call.
    Resolved removed;
    // `true` takes the items out under the lock, before the server is called, so no other thread
    // can find an item that is on its way out. `removed` keeps them alive until the method ends.
    HRESULT hr = Resolve(NumItems, ArrayOf(ppServerHandles), true, removed);
    if (FAILED(hr)) return hr;
    TaskMem<HRESULT> serverErrors;
    hr = frame.Call(L"RemoveItems", [&] {
        // The array has NumItems + 1 elements and the server is given NumItems. Unknown handles
        // travel as the placeholder, which keeps the server's errors in line with the client's
        // positions.
        return mgt->RemoveItems(static_cast<DWORD>(NumItems), removed.serverHandles.data(),
                                serverErrors.Put());
    });
    if (FAILED(hr)) return hr;
    if (!serverErrors) return frame.Failed(L"RemoveItems", E_POINTER);
    ResultArray<LONG> errors(NumItems);
    if (!errors.Valid()) return E_OUTOFMEMORY;
    // For a position without an item the server's answer concerns the placeholder and is replaced.
    // A handle listed twice is thus reported as removed once and as invalid the second time.
    for (LONG k = 0; k < NumItems; ++k)
        errors.Set(k, removed.items[static_cast<size_t>(k)] ? serverErrors[k] : OPC_E_INVALIDHANDLE);
    *ppErrors = errors.Detach();
    CheckPtrPtr(frame, L"ppErrors", ppErrors, true);
    return frame.Succeed();
}

STDMETHODIMP COPCItems::SetActive(LONG NumItems, SAFEARRAY** ppServerHandles,
                                  VARIANT_BOOL ActiveState, SAFEARRAY** ppErrors) {
    MethodFrame frame(log_wording::kItemsSetActive);
    TraceArgLong(frame, L"NumItems", NumItems);
    TraceArgShort(frame, L"ActiveState", ActiveState);
    if (!CheckPtrPtr(frame, L"ppErrors", ppErrors, false)) return E_INVALIDARG;
    *ppErrors = nullptr;
    if (!CheckCount(frame, L"NumItems", NumItems)) return E_INVALIDARG;
    if (!CheckCountFits(frame, L"NumItems", NumItems, L"ppServerHandles", ArrayOf(ppServerHandles)))
        return E_INVALIDARG;
    ComPtr<IOPCItemMgt> mgt;
    HRESULT hr = Validated(frame, mgt);
    if (FAILED(hr)) return hr;

    Resolved resolved;
    // `false` leaves the items in the table; `resolved` holds a reference on each, so a Remove on
    // another thread cannot end them during the call.
    hr = Resolve(NumItems, ArrayOf(ppServerHandles), false, resolved);
    if (FAILED(hr)) return hr;
    const std::vector<ComPtr<COPCItem>>& items = resolved.items;
    TaskMem<HRESULT> serverErrors;
    hr = frame.Call(L"SetActiveState", [&] {
        return mgt->SetActiveState(static_cast<DWORD>(NumItems), resolved.serverHandles.data(),
                                   ActiveState ? TRUE : FALSE, serverErrors.Put());
    });
    if (FAILED(hr)) return hr;
    if (!serverErrors) return frame.Failed(L"SetActiveState", E_POINTER);
    ResultArray<LONG> errors(NumItems);
    if (!errors.Valid()) return E_OUTOFMEMORY;
    for (LONG k = 0; k < NumItems; ++k) {
        const ComPtr<COPCItem>& item = items[static_cast<size_t>(k)];
        HRESULT code = item ? serverErrors[k] : OPC_E_INVALIDHANDLE;
        // The item's own flag follows the server: it changes just for positions the server
        // accepted. The null item is excluded because its code is a failure.
        if (SUCCEEDED(code)) item->SetActiveFlag(ActiveState != 0);
        errors.Set(k, code);
    }
    *ppErrors = errors.Detach();
    CheckPtrPtr(frame, L"ppErrors", ppErrors, true);
    return frame.Succeed();
}

// Works without a server group, and so also while the connection is lost: the server knows an item
// by the handle in hClient, and the client's handle is kept in the item alone.
STDMETHODIMP COPCItems::SetClientHandles(LONG NumItems, SAFEARRAY** ppServerHandles,
                                         SAFEARRAY** ppClientHandles, SAFEARRAY** ppErrors) {
    MethodFrame frame(log_wording::kItemsSetClientHandles);
    TraceArgLong(frame, L"NumItems", NumItems);
    if (!CheckPtrPtr(frame, L"ppErrors", ppErrors, false)) return E_INVALIDARG;
    *ppErrors = nullptr;
    if (!CheckCount(frame, L"NumItems", NumItems)) return E_INVALIDARG;
    if (!CheckCountFits(frame, L"NumItems", NumItems, L"ppServerHandles", ArrayOf(ppServerHandles)) ||
        !CheckCountFits(frame, L"NumItems", NumItems, L"ppClientHandles", ArrayOf(ppClientHandles)))
        return E_INVALIDARG;
    // Allocated before any item is touched, so running out of memory here leaves all client
    // handles as they were.
    ResultArray<LONG> errors(NumItems);
    if (!errors.Valid()) return E_OUTOFMEMORY;
    Resolved resolved;
    HRESULT hr = Resolve(NumItems, ArrayOf(ppServerHandles), false, resolved);
    if (FAILED(hr)) return hr;
    {
        ArrayReader<LONG> clientHandles(ArrayOf(ppClientHandles));
        for (LONG k = 0; k < NumItems; ++k) {
            const ComPtr<COPCItem>& item = resolved.items[static_cast<size_t>(k)];
            // When a handle is listed twice, both positions succeed and the later client handle
            // stays.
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
    MethodFrame frame(log_wording::kItemsSetDataTypes);
    TraceArgLong(frame, L"NumItems", NumItems);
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

    Resolved resolved;
    hr = Resolve(NumItems, ArrayOf(ppServerHandles), false, resolved);
    if (FAILED(hr)) return hr;
    const std::vector<ComPtr<COPCItem>>& items = resolved.items;
    std::vector<VARTYPE> types;
    try {
        // One spare element, as in Resolve, so that the pointer given to the server is valid also
        // for a count of 0.
        types.resize(static_cast<size_t>(NumItems) + 1);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    {
        // Types are read for positions that name an item; the others send VT_EMPTY beside the
        // placeholder, so whatever the client put there is not examined.
        DataTypeReader requested(ArrayOf(ppRequestedDataTypes));
        for (LONG k = 0; k < NumItems; ++k)
            types[static_cast<size_t>(k)] = items[static_cast<size_t>(k)] ? requested[k] : VT_EMPTY;
    }
    TaskMem<HRESULT> serverErrors;
    hr = frame.Call(L"SetDatatypes", [&] {
        return mgt->SetDatatypes(static_cast<DWORD>(NumItems), resolved.serverHandles.data(),
                                 types.data(), serverErrors.Put());
    });
    if (FAILED(hr)) return hr;
    if (!serverErrors) return frame.Failed(L"SetDatatypes", E_POINTER);
    ResultArray<LONG> errors(NumItems);
    if (!errors.Valid()) return E_OUTOFMEMORY;
    for (LONG k = 0; k < NumItems; ++k) {
        const ComPtr<COPCItem>& item = items[static_cast<size_t>(k)];
        HRESULT code = item ? serverErrors[k] : OPC_E_INVALIDHANDLE;
        // The item records the new type after the server has accepted it, so a refused position
        // keeps the type it had, which Recover would ask for again.
        if (SUCCEEDED(code)) item->SetRequestedDataTypeField(types[static_cast<size_t>(k)]);
        errors.Set(k, code);
    }
    *ppErrors = errors.Detach();
    CheckPtrPtr(frame, L"ppErrors", ppErrors, true);
    return frame.Succeed();
}
