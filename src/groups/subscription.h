// GroupSubscription: whether the server sends a group its data changes and completions, and
// the serialization of the group's state changes at the server.
//
// The client's wish (the last IsSubscribed put) and the state (whether the server holds the
// group's sink) are kept apart: a StateChange brings the state to the wish, through the group's
// path (the 2.0 or the 1.0 advise). While the connection is lost the wish waits; the next
// connection applies it. The sink the server is advised (GroupSink) is made once for the
// group's life and forwards to the group only while subscribed.
//
// Changes of the group's state at the server run one at a time per group, inside a StateChange:
// the subscription (its advise, unadvise and flag), the SetState members and the unbinding. Its
// lock is held across those server calls (unlike the group's m_cs), so it is never taken by the
// server's callbacks, nor under m_cs. Two kinds of call must not wait for it, since the holder
// may be waiting for them through the server: a call from a client's sink on the holder's own
// thread (a prime-first callback inside DAdvise) and one from inside a server callback on
// another thread. Such an IsSubscribed put leaves its wish for the holder, which applies it
// before it lets go; other state puts then go ahead unserialized.
//
// The fields are guarded by the group's m_cs, which the object is given.
#pragma once
#include "module/com_ptr.h"
#include "module/recursive_lock.h"
#include "VantorOPCAutomation.h"
#include "opcda.h"

class COPCGroup;
class GroupSink;
class MethodFrame;

class GroupSubscription {
public:
    GroupSubscription(COPCGroup& group, RecursiveLock& lock) noexcept;
    ~GroupSubscription();
    GroupSubscription(const GroupSubscription&) = delete;
    GroupSubscription& operator=(const GroupSubscription&) = delete;

    // The sink, made with the group; and cut at the group's final release (a server may still
    // hold it: it reaches nothing from then on).
    HRESULT MakeSink() noexcept;
    void CutSink() noexcept;

    class StateChange;

    // The IsSubscribed put: the wish, then a state change that applies it. Once a put of False
    // returns, no event of the group reaches a sink.
    HRESULT Change(const MethodFrame& frame, bool wanted) noexcept;
    VARIANT_BOOL IsSubscribed() noexcept;
    // Whether the client wants the group subscribed (under the lock).
    bool WantedLocked() noexcept;
    // The group is unbound: the wish goes.
    void GiveUpLocked() noexcept;
    // The connection is lost (under the lock): not subscribed, the wish kept. Then, after the
    // lock: callbacks still under way finish, new ones are turned away until the next
    // subscription, and the lost server loses its references to the sink.
    void LostLocked() noexcept;
    void CutLostServer() noexcept;
    // Waits for the callbacks under way (no lock held).
    void WaitIdle() noexcept;

private:
    // Inside a StateChange: one step of the subscription towards the wish.
    HRESULT Subscribe(const MethodFrame& frame, IOPCGroupStateMgt* stateMgt) noexcept;
    void Unsubscribe(const MethodFrame& frame, IOPCGroupStateMgt* stateMgt) noexcept;

    COPCGroup& m_group;
    RecursiveLock& m_cs;
    VARIANT_BOOL m_isSubscribed = VARIANT_FALSE;  // true while the server holds our sink
    bool m_wanted = false;                         // what the last IsSubscribed put asked for
    ComPtr<GroupSink> m_sink;                      // what the server is advised (fixed)
    bool m_sinkMarshalled = false;                 // advised to a server in another apartment
    DWORD m_changer = 0;                           // the thread inside the StateChange, or 0
    int m_changeDepth = 0;                         // its nesting (touched by that thread only)
    RecursiveLock m_stateChange;
};

class GroupSubscription::StateChange {
public:
    // forSubscription: the caller only needs the wish applied.
    StateChange(GroupSubscription& subscription, bool forSubscription) noexcept;
    StateChange(const StateChange&) = delete;
    StateChange& operator=(const StateChange&) = delete;
    ~StateChange() { Finish(); }

    // Applies what IsSubscribed puts left meanwhile (the outermost hold only), then lets go.
    // Returns the result of the application.
    HRESULT Finish(const MethodFrame* frame = nullptr) noexcept;
    // Brings the subscription to the wish, keeping the hold (unless letGo, in which case the
    // last check and the end of the hold are one step under m_cs, so that no wish left by
    // another thread is lost).
    HRESULT Apply(const MethodFrame* frame, bool letGo = false) noexcept;

private:
    GroupSubscription& m_subscription;
    bool m_held = false;
};
