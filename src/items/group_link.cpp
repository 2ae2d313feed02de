// GroupLink: the weak link from an items collection and its items to their group.
#include "items/group_link.h"

#include "trace/frame.h"

void GroupLink::Set(ItemsParent* group) noexcept {
    CsLock lock(m_lock);
    m_group = group;
}

void GroupLink::SetServerGroup(ComPtr<IOPCItemMgt>& itemMgt, ComPtr<IOPCSyncIO>& syncIO) noexcept {
    CsLock lock(m_lock);
    m_itemMgt.Swap(itemMgt);
    m_syncIO.Swap(syncIO);
}

void GroupLink::SetConnection(std::shared_ptr<ConnectionState> connection) noexcept {
    CsLock lock(m_lock);
    m_connection.swap(connection);
}

HRESULT GroupLink::LostError() noexcept {
    CsLock lock(m_lock);
    return m_connection->LostError();
}

HRESULT GroupLink::NotBound(const wchar_t* method, const wchar_t* interfaceName, HRESULT fallback) noexcept {
    return AnswerWithout(method, interfaceName, LostError(), fallback, Missing::ServerGroup);
}

ComPtr<IOPCItemMgt> GroupLink::ItemMgt() noexcept {
    CsLock lock(m_lock);
    return m_itemMgt;
}

ComPtr<IOPCSyncIO> GroupLink::SyncIO() noexcept {
    CsLock lock(m_lock);
    return m_syncIO;
}

ComPtr<IOPCGroup> GroupLink::Get() noexcept {
    CsLock lock(m_lock);
    // LiveParent fails once the group's last reference is gone, before its FinalRelease clears
    // the link, so a group in destruction is never handed out.
    return m_group ? m_group->LiveParent() : nullptr;
}

ComPtr<IOPCServer> GroupLink::ServerForErrorText(LCID& locale) noexcept {
    ItemsParent* group = nullptr;
    ComPtr<IOPCGroup> alive;  // keeps the group while it is asked
    {
        CsLock lock(m_lock);
        if (m_group) alive = m_group->LiveParent();
        if (alive) group = m_group;
    }
    return group ? group->ServerForErrorText(locale) : nullptr;
}
