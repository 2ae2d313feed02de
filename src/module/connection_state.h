// ConnectionState: the state of one server object's connection that its whole tree reads:
// whether the connection is lost (with the transport's error) and whether it recovers. One for
// each groups collection, shared by its server object, its groups and their items collections
// and items (any of which may outlive the others), instead of a copy in each.
//
// Lost from the moment the connection is taken out to the end of a reconnect, or until the
// client disconnects. While it is lost, a member that needs the server, or a server group it
// does not have, answers with the loss's error (a group or an item bound again to the new server
// answers as usual before the whole reconnect has ended).
#pragma once
#include <atomic>
#include <memory>
#include <windows.h>

class ConnectionState {
public:
    // A new state (never lost, no recovery); null when out of memory.
    static std::shared_ptr<ConnectionState> Make() noexcept {
        try {
            return std::make_shared<ConnectionState>();
        } catch (...) {
            return nullptr;
        }
    }
    // The state of an object not (or no longer) part of a connection's tree: never lost.
    static std::shared_ptr<ConnectionState> None() noexcept {
        static ConnectionState none;
        return std::shared_ptr<ConnectionState>(std::shared_ptr<void>(), &none);
    }

    void Lose(HRESULT lostError) noexcept { m_lostError.store(lostError); }
    // Back, or ended: true when it was lost.
    bool Restore() noexcept { return FAILED(m_lostError.exchange(S_OK)); }
    // The transport's error while lost, S_OK otherwise.
    HRESULT LostError() const noexcept { return m_lostError.load(); }
    bool IsLost() const noexcept { return FAILED(LostError()); }

    // Whether the connection recovers when it is lost (the groups then keep the operations
    // under way, so that a loss can complete them with its error).
    void SetRecovery(bool on) noexcept { m_recovery.store(on); }
    bool RecoveryOn() const noexcept { return m_recovery.load(); }

private:
    std::atomic<HRESULT> m_lostError{S_OK};
    std::atomic<bool> m_recovery{false};
};
