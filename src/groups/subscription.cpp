// The subscription of a group and its state changes (see subscription.h).
#include "groups/subscription.h"

#include <optional>
#include "groups/group.h"
#include "groups/group_sink.h"
#include "groups/server_group_path.h"
#include "trace/frame.h"

GroupSubscription::GroupSubscription(COPCGroup& group, RecursiveLock& lock) noexcept
    : m_group(group), m_cs(lock) {}

GroupSubscription::~GroupSubscription() = default;

HRESULT GroupSubscription::MakeSink() noexcept {
    return Make(m_sink, &m_group);
}

void GroupSubscription::CutSink() noexcept {
    if (!m_sink) return;
    m_sink->Link().Cut();
    if (m_sinkMarshalled) CoDisconnectObject(m_sink->GetUnknown(), 0);
}

VARIANT_BOOL GroupSubscription::IsSubscribed() noexcept {
    CsLock lock(m_cs);
    return m_isSubscribed;
}

bool GroupSubscription::WantedLocked() noexcept {
    m_cs.AssertHeld();
    return m_wanted;
}

void GroupSubscription::GiveUpLocked() noexcept {
    m_cs.AssertHeld();
    m_wanted = false;
}

void GroupSubscription::LostLocked() noexcept {
    m_cs.AssertHeld();
    m_isSubscribed = VARIANT_FALSE;
}

void GroupSubscription::CutLostServer() noexcept {
    // Also the references an in-process server marshalled itself, whose calls queued for a
    // single-threaded client's thread would otherwise reach the next connection's subscription.
    m_sink->Link().Close();
    CoDisconnectObject(m_sink->GetUnknown(), 0);
}

void GroupSubscription::WaitIdle() noexcept {
    if (m_sink) m_sink->Link().WaitIdle();  // none when the group's construction failed
}

// ---- the state change ----

GroupSubscription::StateChange::StateChange(GroupSubscription& subscription, bool forSubscription) noexcept
    : m_subscription(subscription) {
    const DWORD self = GetCurrentThreadId();
    {
        CsLock lock(subscription.m_cs);
        const DWORD holder = subscription.m_changer;
        const bool handOver = holder != 0 && (holder == self ? forSubscription : InServerCallback());
        if (handOver) return;
    }
    subscription.m_stateChange.lock();
    CsLock lock(subscription.m_cs);
    subscription.m_changer = self;
    ++subscription.m_changeDepth;
    m_held = true;
}

HRESULT GroupSubscription::StateChange::Finish(const MethodFrame* frame) noexcept {
    if (!m_held) return S_OK;
    HRESULT hr = Apply(frame, true);
    m_held = false;
    m_subscription.m_stateChange.unlock();
    return hr;
}

HRESULT GroupSubscription::StateChange::Apply(const MethodFrame* frame, bool letGo) noexcept {
    if (!m_held) return S_OK;
    GroupSubscription& s = m_subscription;
    HRESULT hr = S_OK;
    for (;;) {
        bool subscribe;
        {
            CsLock lock(s.m_cs);
            const bool have = s.m_isSubscribed != 0;
            // After a failure the wish is given up: the failure is the put's answer.
            if (FAILED(hr)) s.m_wanted = have;
            const bool nested = s.m_changeDepth > 1;
            // While the connection is lost the wish waits for the next connection.
            const bool lost = s.m_group.AwaitsConnectionLocked();
            if (nested || lost || s.m_wanted == have) {
                if (letGo && --s.m_changeDepth == 0) s.m_changer = 0;
                return hr;
            }
            subscribe = s.m_wanted;
        }
        // A wish handed over by another put is applied under that member's label.
        std::optional<MethodFrame> own;
        if (!frame) own.emplace(L"COPCGroup::put_IsSubscribed");
        const MethodFrame& use = frame ? *frame : *own;
        ComPtr<IOPCGroupStateMgt> stateMgt = s.m_group.GroupStateMgt();
        if (!stateMgt) {
            hr = use.NoInterface(L"IOPCGroupStateMgt", E_FAIL);
        } else if (subscribe) {
            hr = s.Subscribe(use, stateMgt.Get());
        } else {
            s.Unsubscribe(use, stateMgt.Get());
        }
    }
}

// ---- the subscription ----

HRESULT GroupSubscription::Change(const MethodFrame& frame, bool wanted) noexcept {
    {
        CsLock lock(m_cs);
        m_wanted = wanted;
    }
    StateChange change(*this, true);
    HRESULT hr = change.Finish(&frame);
    // Whichever thread's state change ended the subscription, the callbacks that were under way
    // on other threads are waited for here, with no lock held (new ones were turned away at
    // once): once the put of False returns, no event of the group reaches a sink.
    if (!wanted) {
        WaitIdle();
        // Unsubscribed: no completion of the operations under way reaches the client any more.
        CsLock lock(m_cs);
        if (!m_isSubscribed) m_group.Operations().ForgetLocked();
    }
    if (FAILED(hr)) return hr;
    if (hr == S_FALSE) return S_OK;  // a 1.0 group without IDataObject: no OUT line
    return frame.Succeed();
}

HRESULT GroupSubscription::Subscribe(const MethodFrame& frame, IOPCGroupStateMgt* stateMgt) noexcept {
    if (IsProxy(stateMgt)) {
        CsLock lock(m_cs);
        m_sinkMarshalled = true;
    }
    // Open before the advise: a server may send its first data from inside it.
    CallbackLink<COPCGroup>& link = m_sink->Link();
    link.Open();
    HRESULT hr = m_group.Path()->Advise(frame, stateMgt, m_sink->GetUnknown());
    if (hr != S_OK) {
        link.Close();
        if (hr == S_FALSE) {
            // The path cannot advise: the flag stays as it is, and the wish is given up rather
            // than tried again.
            CsLock lock(m_cs);
            m_wanted = m_isSubscribed != 0;
        }
        return hr;
    }
    CsLock lock(m_cs);
    m_isSubscribed = VARIANT_TRUE;
    return S_OK;
}

void GroupSubscription::Unsubscribe(const MethodFrame& frame, IOPCGroupStateMgt* stateMgt) noexcept {
    m_group.Path()->Unadvise(frame, stateMgt);
    bool marshalled;
    {
        CsLock lock(m_cs);
        m_isSubscribed = VARIANT_FALSE;
        marshalled = m_sinkMarshalled;
    }
    m_sink->Link().Close();
    // A server in another process that cannot take the unadvise any more (its process ended)
    // keeps its references to the sink in the stub for good (Wine has no ping to drop them):
    // they are cut here, inside the state change, so that no later subscription's are.
    if (marshalled) CoDisconnectObject(m_sink->GetUnknown(), 0);
}
