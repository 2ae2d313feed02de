// GroupLink: the weak link from an items collection and its items to their group.
#include "items/group_link.h"

#include "groups/group.h"
#include "trace/frame.h"

void GroupLink::Set(COPCGroup* group) noexcept {
    CsLock lock(m_lock);
    m_group = group;
}

void GroupLink::SetServerGroup(ComPtr<IOPCItemMgt>& itemMgt, ComPtr<IOPCSyncIO>& syncIO) noexcept {
    CsLock lock(m_lock);
    m_itemMgt.Swap(itemMgt);
    m_syncIO.Swap(syncIO);
}

void GroupLink::SetLostError(HRESULT error) noexcept {
    CsLock lock(m_lock);
    m_lostError = error;
}

HRESULT GroupLink::LostError() noexcept {
    CsLock lock(m_lock);
    return m_lostError;
}

HRESULT GroupLink::NotBound(const wchar_t* method, const wchar_t* interfaceName, HRESULT fallback) noexcept {
    const HRESULT lost = LostError();
    if (FAILED(lost)) {
        TraceRefusal(method, interfaceName, lost);
        return lost;
    }
    TraceNoInterface(method, interfaceName);
    errorinfo::NoteUnbound();
    return fallback;
}

ComPtr<IOPCItemMgt> GroupLink::ItemMgt() noexcept {
    CsLock lock(m_lock);
    return m_itemMgt;
}

ComPtr<IOPCSyncIO> GroupLink::SyncIO() noexcept {
    CsLock lock(m_lock);
    return m_syncIO;
}

ComPtr<COPCGroup> GroupLink::Get() noexcept {
    CsLock lock(m_lock);
    // TryAddRef fails once the group's last reference is gone, before its FinalRelease clears
    // the link, so a group in destruction is never handed out.
    if (!m_group || !m_group->TryAddRef()) return nullptr;
    return ComPtr<COPCGroup>::Attach(m_group);
}
