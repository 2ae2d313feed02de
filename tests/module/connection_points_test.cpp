// Connection points of an event source (the groups collection): cookies, table growth,
// delivery to both points (the dispinterface's through Invoke), failing and self-unadvising
// sinks, enumeration.
#include <functional>
#include <memory>
#include <vector>
#include "common/component.h"
#include "groups/groups.h"

namespace {

// A C++ sink of the groups collection's events; answers the dual or the dispinterface twin.
class Sink final : public IOPCGroupsEvent {
public:
    // `answers` is the single interface besides IUnknown that the sink admits to, which decides
    // the connection point that accepts it. `result` is what each delivery returns.
    explicit Sink(const IID& answers, HRESULT result = S_OK) : m_answers(answers), m_result(result) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        // The same pointer serves both IIDs. A dual interface begins with the IDispatch methods,
        // so a caller that asked for the dispinterface still finds Invoke at its usual place.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, m_answers)) {
            *ppv = static_cast<IOPCGroupsEvent*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&refs); }
    // Release only counts and never deletes, because the tests own their sinks on the stack or in
    // a unique_ptr. The count starts at 0, so 0 after Unadvise means that the connection point has
    // given back every reference it took.
    STDMETHODIMP_(ULONG) Release() override { return InterlockedDecrement(&refs); }
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    // The dispinterface twin's delivery: GlobalDataChange is DISPID 1 with seven arguments,
    // the first (last in rgvarg) the transaction, the arrays by reference.
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
        ++invokes;
        EXPECT_EQ(id, 1);
        EXPECT_EQ(flags, DISPATCH_METHOD);
        EXPECT_EQ(params->cArgs, 7u);
        // DISPPARAMS holds its arguments in reverse, so argument k of seven, counted from 0, is at
        // rgvarg[6 - k]: the transaction (k = 0) at 6, the first array (k = 3) at 3 and the last
        // array (k = 6) at 0. The check on cArgs keeps these indexes inside the array.
        if (params->cArgs == 7) {
            EXPECT_EQ(V_VT(&params->rgvarg[6]), VT_I4);
            lastTransaction = V_I4(&params->rgvarg[6]);
            EXPECT_EQ(V_VT(&params->rgvarg[0]), VT_BYREF | VT_ARRAY | VT_DATE);
            EXPECT_EQ(V_VT(&params->rgvarg[3]), VT_BYREF | VT_ARRAY | VT_I4);
        }
        return m_result;
    }
    STDMETHODIMP GlobalDataChange(LONG transaction, LONG, LONG, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**,
                                  SAFEARRAY**) override {
        ++calls;
        lastTransaction = transaction;
        // The hook runs while the source is still delivering, after the call has been counted. A
        // sink that unadvises itself here therefore still shows this event in `calls`.
        if (onEvent) onEvent();
        return m_result;
    }

    volatile LONG refs = 0;
    int calls = 0;
    int invokes = 0;
    LONG lastTransaction = 0;
    std::function<void()> onEvent;

private:
    IID m_answers;
    HRESULT m_result;
};

class ConnectionPoints : public ::testing::Test {
protected:
    ComApartment com;
    ComPtr<COPCGroups> groups;
    ComPtr<IConnectionPoint> dual, disp;

    void SetUp() override {
        ASSERT_EQ(Make(groups), S_OK);
        ComPtr<IConnectionPointContainer> container;
        ASSERT_EQ(groups.As(container), S_OK);
        ASSERT_EQ(container->FindConnectionPoint(IID_IOPCGroupsEvent, dual.Put()), S_OK);
        ASSERT_EQ(container->FindConnectionPoint(DIID_DIOPCGroupsEvent, disp.Put()), S_OK);
    }
    // The four arrays are null but passed by valid address, which is enough for sinks that look
    // only at the transaction and the variant types.
    HRESULT Fire(LONG transaction) {
        SAFEARRAY* none = nullptr;
        return groups->Fire_GlobalDataChange(transaction, 1, 0, &none, &none, &none, &none);
    }
};

TEST_F(ConnectionPoints, CookiesAreSlotsReusedAndTheTableGrows) {
    std::vector<std::unique_ptr<Sink>> sinks;
    std::vector<DWORD> cookies;
    for (int i = 0; i < 5; ++i) {  // the fifth grows the table from 4 to 8 slots
        // Advise receives the sink's raw address. Holding the sinks by unique_ptr keeps those
        // addresses fixed when the vector reallocates.
        sinks.emplace_back(new Sink(IID_IOPCGroupsEvent));
        DWORD cookie = 0;
        ASSERT_EQ(dual->Advise(sinks.back().get(), &cookie), S_OK);
        cookies.push_back(cookie);
    }
    EXPECT_EQ(cookies, (std::vector<DWORD>{1, 2, 3, 4, 5}));
    EXPECT_EQ(Fire(7), S_OK);
    for (auto& s : sinks) EXPECT_EQ(s->calls, 1);

    // Slot 1 is freed and the next Advise must take it again: the sixth sink gets cookie 1, not 6.
    // A freed cookie and one that was never issued (99) give the same error.
    EXPECT_EQ(dual->Unadvise(1), S_OK);
    EXPECT_EQ(sinks[0]->refs, 0);
    EXPECT_EQ(dual->Unadvise(1), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(dual->Unadvise(99), CONNECT_E_NOCONNECTION);
    Sink late(IID_IOPCGroupsEvent);
    DWORD cookie = 0;
    EXPECT_EQ(dual->Advise(&late, &cookie), S_OK);
    EXPECT_EQ(cookie, 1u);

    ComPtr<IEnumConnections> connections;
    ASSERT_EQ(dual->EnumConnections(connections.Put()), S_OK);
    CONNECTDATA data[8];
    ULONG fetched = 0;
    // Eight connections are asked for and five exist, so Next fills five entries and reports
    // S_FALSE.
    EXPECT_EQ(connections->Next(8, data, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 5u);
    // Each entry returned by Next carries a reference that belongs to the caller. Without this
    // Release the final checks for refs == 0 would fail.
    for (ULONG i = 0; i < fetched; ++i) data[i].pUnk->Release();
    connections.Reset();
    // Cookie 1 now belongs to `late`, which must be disconnected before it leaves the stack. The
    // first sink was already released above.
    for (DWORD c : {1, 2, 3, 4, 5}) EXPECT_EQ(dual->Unadvise(c), S_OK);
    for (auto& s : sinks) EXPECT_EQ(s->refs, 0);
}

TEST_F(ConnectionPoints, BothPointsDeliverAndFailuresDoNotStopDelivery) {
    Sink failing(IID_IOPCGroupsEvent, E_FAIL), good(IID_IOPCGroupsEvent), twin(DIID_DIOPCGroupsEvent);
    Sink neither(IID_IDispatch);
    // c4 starts at a value other than 0, so the check after the refused Advise proves that the
    // cookie was cleared.
    DWORD c1, c2, c3, c4 = 77;
    ASSERT_EQ(dual->Advise(&failing, &c1), S_OK);
    ASSERT_EQ(dual->Advise(&good, &c2), S_OK);
    ASSERT_EQ(disp->Advise(&twin, &c3), S_OK);
    EXPECT_EQ(dual->Advise(&neither, &c4), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(c4, 0u);
    EXPECT_EQ(dual->Advise(nullptr, &c4), E_POINTER);

    // The failing sink was advised first and returns E_FAIL. The good one after it must still be
    // called, and its S_OK replaces the earlier failure.
    EXPECT_EQ(Fire(3), S_OK);  // the last dual sink's result
    EXPECT_EQ(failing.calls, 1);
    EXPECT_EQ(good.calls, 1);
    EXPECT_EQ(good.invokes, 0);
    EXPECT_EQ(twin.calls, 0);
    // The twin is reached through Invoke alone, the dual sinks through the vtable alone, so a
    // single event raises exactly one of the two counters on a sink.
    EXPECT_EQ(twin.invokes, 1);
    EXPECT_EQ(twin.lastTransaction, 3);
    // The twin's connection is listed.
    ComPtr<IEnumConnections> connections;
    ASSERT_EQ(disp->EnumConnections(connections.Put()), S_OK);
    CONNECTDATA data;
    ULONG fetched = 0;
    // One connection is asked for and one is there, so the result is S_OK rather than S_FALSE.
    EXPECT_EQ(connections->Next(1, &data, &fetched), S_OK);
    data.pUnk->Release();
    connections.Reset();
    dual->Unadvise(c1);
    dual->Unadvise(c2);
    disp->Unadvise(c3);
}

TEST_F(ConnectionPoints, ASinkMayUnadviseItselfDuringTheEvent) {
    Sink first(IID_IOPCGroupsEvent), second(IID_IOPCGroupsEvent);
    DWORD c1, c2;
    ASSERT_EQ(dual->Advise(&first, &c1), S_OK);
    ASSERT_EQ(dual->Advise(&second, &c2), S_OK);
    // The slot is emptied in the middle of the delivery loop. The second sink must still receive
    // event 1, and event 2 must pass over the emptied slot.
    first.onEvent = [&] { EXPECT_EQ(dual->Unadvise(c1), S_OK); };
    Fire(1);
    EXPECT_EQ(second.calls, 1);
    Fire(2);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.lastTransaction, 2);
    dual->Unadvise(c2);
}

TEST_F(ConnectionPoints, ContainerFindsAndEnumeratesItsTwoPoints) {
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(groups.As(container), S_OK);
    ComPtr<IConnectionPoint> other;
    // This is the event interface of a single group, not of the groups collection, so the
    // container has no point for it.
    EXPECT_EQ(container->FindConnectionPoint(IID_IOPCGroupEvent, other.Put()), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(container->FindConnectionPoint(IID_IOPCGroupsEvent, nullptr), E_POINTER);

    ComPtr<IEnumConnectionPoints> points;
    ASSERT_EQ(container->EnumConnectionPoints(points.Put()), S_OK);
    // Room for three, though only two points exist, makes Next run past the end and return S_FALSE
    // with two pointers that the test must release.
    IConnectionPoint* both[3] = {};
    ULONG fetched = 0;
    EXPECT_EQ(points->Next(3, both, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    IID first, second;
    both[0]->GetConnectionInterface(&first);
    both[1]->GetConnectionInterface(&second);
    EXPECT_TRUE(IsEqualIID(first, IID_IOPCGroupsEvent));
    EXPECT_TRUE(IsEqualIID(second, DIID_DIOPCGroupsEvent));
    ComPtr<IConnectionPointContainer> back;
    EXPECT_EQ(both[0]->GetConnectionPointContainer(back.Put()), S_OK);
    EXPECT_EQ(back.Get(), container.Get());
    both[0]->Release();
    both[1]->Release();
}

}  // namespace
