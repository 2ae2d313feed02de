// COPCItems, the items collection of one group, and COPCItem, one item with its value cache.
//
// Item handles: every item object gets a 32-bit handle from one process-wide HandleTable when
// it is made. That one value is the item's ServerHandle for the Automation client and the
// hClient under which the item is added to the OPC server, so every handle the server passes
// back names the item. The server's own handle (hServer) is m_serverHandle and never reaches
// the client. A handle from a client or a server is only a key: COPCItems::ForEachHandle and the
// batch members resolve it in constant time, and a handle that names no item of the collection
// gets null there (with its two ERROR lines).
//
// Links to the group: the collection and its items link back to the group without a
// reference, through one shared GroupLink. The group calls SetGroup(this) when it makes the
// collection and SetGroup(nullptr) in its FinalRelease, so an item or a collection that a
// client holds longer than the group answers Parent without touching a destroyed group.
//
// Locking follows the rule above ComObject::m_cs: the collection's m_cs guards its table, each
// item's m_cs guards its settings; neither is held across a call into the OPC server or into
// another object of the tree. The value caches of all the items of one collection share one
// lock, GroupLink::CacheLock, so that a batch (a data callback, a read) updates every cache it
// names under one hold: COPCItems::ForEachHandle takes the collection's m_cs and then that lock.
#pragma once
#include <memory>
#include <vector>

#include "items/group_link.h"
#include "items/item_table.h"
#include "module/object.h"
#include "module/handle_table.h"
#include "VantorOPCAutomation.h"
#include "opcda.h"

class COPCItem;

class COPCItems : public ComObject<Dual<OPCItems>, ErrorInfoFor<OPCItems>> {
public:
    // The OPC server and the server object's locale, for the server's words for a code it
    // returned (trace/error_info.h).
    ComPtr<IOPCServer> ServerForErrorText(LCID& locale) noexcept;
    // Plain link set by the group at construction (and cleared with nullptr in its FinalRelease).
    void SetGroup(ItemsParent* group) noexcept;
    // Binds to the OPC server's group object (IOPCGroupStateMgt, IOPCItemMgt).
    void Connect(IUnknown* serverGroup) noexcept;
    // Removes every item (from the table and the server) and drops the server's interfaces.
    void Disconnect() noexcept;
    void RemoveAllItems(const ComPtr<IOPCItemMgt>& mgt) noexcept;
    // Recovery: the server group goes (the items stay listed); and every item is added to the
    // server group of the next connection with its ItemID, access path, handle, active state
    // and requested type. An item the server refuses keeps its place with bad quality (not
    // connected) and is tried again at the next recovery. A transport error is returned.
    void Lose() noexcept;
    HRESULT Recover(IUnknown* serverGroup) noexcept;
    // The state of the group's connection, which the collection and its items answer by while
    // the connection is lost (until Disconnect).
    void SetConnection(std::shared_ptr<ConnectionState> connection) noexcept;
    // The batch path of the group's IO and callbacks: one hold of the collection's lock and of
    // the items' cache lock for a whole batch of handles. Calls f(k, item) for each k below
    // count with the item that handleAt(k) names, borrowed (the table's reference keeps it alive
    // during the call), or null where it names no item of the collection (two ERROR lines each,
    // written after the locks are left). f may update caches with COPCItem::SetCacheLocked and
    // read the items' fixed fields; it must not call out of the tree. *placeholder, when asked
    // for, is chosen under the same hold. Returns the number of handles that named no item.
    // A second pass over handles already traced passes traceUnknown = false.
    template <class HandleAt, class F>
    size_t ForEachHandle(size_t count, HandleAt&& handleAt, F&& f,
                         OPCHANDLE* placeholder = nullptr, bool traceUnknown = true) noexcept;
    // Snapshot of the table in order, with references (for the group's refresh and tests).
    std::vector<ComPtr<COPCItem>> Snapshot() noexcept;

    // OPCItems
    STDMETHODIMP get_Parent(IOPCGroup** ppParent) override;
    STDMETHODIMP get_DefaultRequestedDataType(short* pDefaultRequestedDataType) override;
    STDMETHODIMP put_DefaultRequestedDataType(short DefaultRequestedDataType) override;
    STDMETHODIMP get_DefaultAccessPath(BSTR* pDefaultAccessPath) override;
    STDMETHODIMP put_DefaultAccessPath(BSTR DefaultAccessPath) override;
    STDMETHODIMP get_DefaultIsActive(VARIANT_BOOL* pDefaultIsActive) override;
    STDMETHODIMP put_DefaultIsActive(VARIANT_BOOL DefaultIsActive) override;
    STDMETHODIMP get_Count(LONG* pCount) override;
    STDMETHODIMP get__NewEnum(IUnknown** ppUnknown) override;
    STDMETHODIMP Item(VARIANT ItemSpecifier, OPCItem** ppItem) override;
    STDMETHODIMP GetOPCItem(LONG ServerHandle, OPCItem** ppItem) override;
    STDMETHODIMP AddItem(BSTR ItemID, LONG ClientHandle, OPCItem** ppItem) override;
    STDMETHODIMP AddItems(LONG NumItems, SAFEARRAY** ppItemIDs, SAFEARRAY** ppClientHandles,
                          SAFEARRAY** ppServerHandles, SAFEARRAY** ppErrors,
                          VARIANT RequestedDataTypes, VARIANT AccessPaths) override;
    STDMETHODIMP Remove(LONG NumItems, SAFEARRAY** ppServerHandles, SAFEARRAY** ppErrors) override;
    STDMETHODIMP Validate(LONG NumItems, SAFEARRAY** ppItemIDs, SAFEARRAY** ppErrors,
                          VARIANT RequestedDataTypes, VARIANT AccessPaths) override;
    STDMETHODIMP SetActive(LONG NumItems, SAFEARRAY** ppServerHandles, VARIANT_BOOL ActiveState,
                           SAFEARRAY** ppErrors) override;
    STDMETHODIMP SetClientHandles(LONG NumItems, SAFEARRAY** ppServerHandles,
                                  SAFEARRAY** ppClientHandles, SAFEARRAY** ppErrors) override;
    STDMETHODIMP SetDataTypes(LONG NumItems, SAFEARRAY** ppServerHandles,
                              SAFEARRAY** ppRequestedDataTypes, SAFEARRAY** ppErrors) override;

protected:
    HRESULT FinalConstruct() override;
    void FinalRelease() override;

private:
    struct ItemDefs;
    HRESULT BuildItemDefs(ItemDefs& defs, LONG count, SAFEARRAY* itemIDs,
                          SAFEARRAY* requestedDataTypes, SAFEARRAY* accessPaths) noexcept;
    void FreeItemDefs(ItemDefs& defs) noexcept;
    // The server group's IOPCItemMgt, kept in the group link; null when not connected.
    ComPtr<IOPCItemMgt> ServerItemMgt() noexcept;
    HRESULT Validated(const wchar_t* method, ComPtr<IOPCItemMgt>& mgt) noexcept;
    // DefaultIsActive at the start of an AddItems/AddItem call.
    bool ActivatesNewItems() noexcept;
    struct Resolved;
    HRESULT Resolve(LONG count, SAFEARRAY* handles, bool take, Resolved& out) noexcept;
    static void TraceUnknown(const DWORD* handles, size_t count) noexcept;

    std::shared_ptr<GroupLink> m_group;
    ItemTable m_items;  // order of addition, with one reference on each item
    VARTYPE m_defaultRequestedDataType = VT_EMPTY;
    Bstr m_defaultAccessPath;
    VARIANT_BOOL m_defaultIsActive = VARIANT_TRUE;
};

class COPCItem : public ComObject<DualNoDispatch<OPCItem>, ErrorInfoFor<OPCItem>> {
public:
    // The OPC server and the server object's locale, for the server's words for a code it
    // returned (trace/error_info.h).
    ComPtr<IOPCServer> ServerForErrorText(LCID& locale) noexcept;
    static constexpr DWORD kMagic = 0x0A0B0C0D;

    // The item handle: the client's ServerHandle and the server's hClient.
    DWORD Handle() const noexcept { return m_handle; }
    // The validity stamp: kMagic while the object lives, 0 from its final release on.
    DWORD Magic() const noexcept { return m_magic; }
    // Called by the collection when the server has accepted the item. The server group's
    // interfaces are the link's.
    HRESULT Initialize(LONG clientHandle, const OPCITEMDEF& def, const OPCITEMRESULT& result,
                       const std::shared_ptr<GroupLink>& group) noexcept;

    // Cache updates from the group's reads and callbacks; values pass ToAutomationVariant.
    // The value becomes the client's own copy (ToClientValue); one that is refused leaves the
    // cache as it was and gives the refusal's code.
    HRESULT UpdateFromItemState(const OPCITEMSTATE& state) noexcept;
    HRESULT UpdateValue(const VARIANT& value, WORD quality, const FILETIME& timeStamp) noexcept;
    // The same inside COPCItems::ForEachHandle (the cache lock held), for a value already fit
    // for Automation. False, with the cache unchanged, when the new or the cached value may hold
    // an interface, whose copy or release may call out of the process: the caller then uses
    // UpdateValue once the locks are left.
    bool SetCacheLocked(const VARIANT& value, WORD quality, const FILETIME& timeStamp) noexcept;
    // A consistent copy of the cache for events and reads (any out pointer may be null).
    void ReadCache(VARIANT* value, WORD* quality, FILETIME* timeStamp) noexcept;

    LONG ClientHandle() const noexcept { return m_clientHandle; }
    void SetClientHandle(LONG handle) noexcept { InterlockedExchange(&m_clientHandle, handle); }
    bool IsActive() const noexcept { return m_isActive != 0; }
    void SetActiveFlag(bool active) noexcept { InterlockedExchange(&m_isActive, active ? 1 : 0); }
    VARTYPE RequestedDataType() noexcept;
    void SetRequestedDataTypeField(VARTYPE type) noexcept;
    bool ItemIdEquals(BSTR id) noexcept;
    // Recovery: the item's definition for the server (the strings are held by id and path),
    // what the server answered for it, or that it refused it.
    void Definition(OPCITEMDEF& def, Bstr& id, Bstr& path) noexcept;
    void Readded(const OPCITEMRESULT& result) noexcept;
    void MarkNotConnected() noexcept;

    // OPCItem
    STDMETHODIMP get_Parent(IOPCGroup** ppParent) override;
    STDMETHODIMP get_ClientHandle(LONG* pClientHandle) override;
    STDMETHODIMP put_ClientHandle(LONG ClientHandle) override;
    STDMETHODIMP get_ServerHandle(LONG* pServerHandle) override;
    STDMETHODIMP get_AccessPath(BSTR* pAccessPath) override;
    STDMETHODIMP get_AccessRights(LONG* pAccessRights) override;
    STDMETHODIMP get_ItemID(BSTR* pItemID) override;
    STDMETHODIMP get_IsActive(VARIANT_BOOL* pIsActive) override;
    STDMETHODIMP put_IsActive(VARIANT_BOOL IsActive) override;
    STDMETHODIMP get_RequestedDataType(short* pRequestedDataType) override;
    STDMETHODIMP put_RequestedDataType(short RequestedDataType) override;
    STDMETHODIMP get_Value(VARIANT* pCurrentValue) override;
    STDMETHODIMP get_Quality(LONG* pQuality) override;
    STDMETHODIMP get_TimeStamp(DATE* pTimeStamp) override;
    STDMETHODIMP get_CanonicalDataType(short* pCanonicalDataType) override;
    STDMETHODIMP get_EUType(short* pEUType) override;
    STDMETHODIMP get_EUInfo(VARIANT* pEUInfo) override;
    STDMETHODIMP Read(short Source, VARIANT* pValue, VARIANT* pQuality, VARIANT* pTimeStamp) override;
    STDMETHODIMP Write(VARIANT Value) override;

    // Fixed after Initialize: the OPC server's handle for the item (hServer).
    OPCHANDLE m_serverHandle = 0;
    // The Automation client's handle; 32-bit reads and writes are atomic.
    volatile LONG m_clientHandle = 0;

protected:
    HRESULT FinalConstruct() override;
    void FinalRelease() override;

private:
    friend class ItemTable;

    std::shared_ptr<GroupLink> Link() noexcept;
    HRESULT NotBound(const wchar_t* method, const wchar_t* interfaceName) noexcept;
    // The server group's interfaces, through the link; null before Initialize and once the
    // collection has let go of its group.
    ComPtr<IOPCItemMgt> ServerItemMgt() noexcept;
    ComPtr<IOPCSyncIO> ServerSyncIO() noexcept;
    HRESULT GetString(const wchar_t* label, const wchar_t* argument, const Bstr& field,
                      BSTR* out) noexcept;
    // The lock of the cache: the collection's shared cache lock, set by Initialize before the
    // item is listed or handed out (the item's own m_cs until then).
    RecursiveLock& CacheLock() noexcept { return m_group ? m_group->CacheLock() : m_cs; }

    // What a data callback reads and writes of an item comes first, beside the handles above,
    // so that it touches as few cache lines of each item as it can.
    volatile DWORD m_magic = kMagic;
    // The item's slot in the table that lists it, and that table: both written only under the
    // lock of that table's collection; null while the item is listed nowhere. Other tables
    // only compare the pointer, hence the volatile read.
    uint32_t m_slot = 0;
    ItemTable* volatile m_table = nullptr;
    Variant m_value;
    DWORD m_quality = 0;
    FILETIME m_timeStamp = {};
    DWORD m_handle = 0;
    std::shared_ptr<GroupLink> m_group;
    Bstr m_itemID;
    Bstr m_accessPath;
    volatile LONG m_isActive = 1;
    DWORD m_accessRights = 0;
    VARTYPE m_requestedDataType = VT_EMPTY;
    VARTYPE m_canonicalDataType = VT_EMPTY;
};

// The process-wide table of item handles.
HandleTable<COPCItem>& ItemHandles() noexcept;

// Inline, for the loops of batches (ForEachHandle).
inline COPCItem* ItemTable::Lookup::Find(DWORD handle) noexcept {
    // Listed here means the table holds a reference, and the caller holds the lock that guards
    // the table: the item stays alive once the handle table's lock is left.
    COPCItem* item = m_handles.Find(handle);
    return item && item->m_table == &m_table ? item : nullptr;
}

template <class HandleAt, class F>
size_t COPCItems::ForEachHandle(size_t count, HandleAt&& handleAt, F&& f,
                                OPCHANDLE* placeholder, bool traceUnknown) noexcept {
    size_t missing = 0;
    std::vector<DWORD> unknown;  // allocated only when a handle names no item
    {
        CsLock table(m_cs);
        CsLock caches(m_group->CacheLock());
        if (placeholder) *placeholder = m_items.Placeholder();
        ItemTable::Lookup lookup(m_items);
        for (size_t k = 0; k < count; ++k) {
            const DWORD handle = static_cast<DWORD>(handleAt(k));
            COPCItem* item = lookup.Find(handle);
            if (item && item->Magic() != COPCItem::kMagic) item = nullptr;
            if (!item) {
                ++missing;
                try {
                    if (traceUnknown) unknown.push_back(handle);
                } catch (...) {
                    // The item is still reported missing; only its trace lines are lost.
                }
            }
            f(k, item);
        }
    }
    if (!unknown.empty()) TraceUnknown(unknown.data(), unknown.size());
    return missing;
}
