// GroupLink, shared by an items collection and its items.
#pragma once
#include <memory>
#include "module/com_ptr.h"
#include "module/connection_state.h"
#include "module/owners.h"
#include "module/parent_object.h"
#include "module/recursive_lock.h"
#include "VantorOPCAutomation.h"
#include "opcda.h"

using ItemsParent = ParentObject<IOPCGroup>;  // the group

// The weak link from a collection and its items to their group, and the lock of the items'
// value caches (shared the same way: an item may outlive its collection).
class GroupLink {
public:
    void Set(ItemsParent* group) noexcept;
    // The group with a reference, or null once the group is gone (or going).
    ComPtr<IOPCGroup> Get() noexcept;
    // The group's ServerForErrorText while it lives (null otherwise).
    ComPtr<IOPCServer> ServerForErrorText(LCID& locale) noexcept;
    // Guards m_value, m_quality and m_timeStamp of every item of the collection. Innermost:
    // taken alone or inside the collection's m_cs, and nothing is called while it is held.
    RecursiveLock& CacheLock() noexcept { return m_cacheLock; }
    // The server group's interfaces that the collection and its items call, from the
    // collection's Connect to its Disconnect: one pair of references for all the items.
    void SetServerGroup(ComPtr<IOPCItemMgt>& itemMgt, ComPtr<IOPCSyncIO>& syncIO) noexcept;
    ComPtr<IOPCItemMgt> ItemMgt() noexcept;
    ComPtr<IOPCSyncIO> SyncIO() noexcept;
    // The state of the group's connection (never lost before it is set, nor after the
    // collection's Disconnect); LostError is its error while the connection is lost.
    void SetConnection(std::shared_ptr<ConnectionState> connection) noexcept;
    HRESULT LostError() noexcept;
    // What a member answers that needs the server group while there is none (with its line).
    HRESULT NotBound(const wchar_t* method, const wchar_t* interfaceName, HRESULT fallback) noexcept;

private:
    RecursiveLock m_lock;
    ItemsParent* m_group = nullptr;
    ComPtr<IOPCItemMgt> m_itemMgt;
    ComPtr<IOPCSyncIO> m_syncIO;
    std::shared_ptr<ConnectionState> m_connection = ConnectionState::None();
    RecursiveLock m_cacheLock;
};
