// Events for sinks on the dispinterface points (DIOPCGroupEvent, DIOPCGroupsEvent,
// DIOPCServerEvent): late-bound clients advise an IDispatch there and expect the events through
// IDispatch::Invoke. DispatchEvents<IEvent> implements the dual event interface over such a
// sink, so that each source raises an event with one call written against the dual interface and
// both points get it: every member becomes one Invoke with the dispinterface's DISPID and the
// arguments as the type library declares them (arrays by reference, VT_BYREF | VT_ARRAY | type).
#pragma once
#include <oaidl.h>
#include "VantorOPCAutomation.h"

// Holds what the adapters share: the sink, the helpers that wrap one argument, and Call, which
// does the Invoke. It has no virtual functions, so an adapter's vtable comes from its event
// interface alone.
class DispatchEventsBase {
protected:
    // The sink is stored without AddRef and must not be null, as Call uses it unchecked. Whoever
    // makes the adapter keeps the sink alive until the last event has been raised.
    explicit DispatchEventsBase(IDispatch* sink) noexcept : m_sink(sink) {}

    // args in the order of the declaration; rgvarg is filled from the last one.
    HRESULT Call(DISPID id, VARIANTARG* args, UINT count) const noexcept;

    static VARIANTARG Long(LONG value) noexcept;
    // The variant stores the address of the caller's SAFEARRAY pointer, not the array, so that
    // pointer must stay valid until Invoke returns. Pass the plain element type: for VT_I4 (3) the
    // tag becomes 0x4000 | 0x2000 | 3 = 0x6003.
    static VARIANTARG Array(VARTYPE elementType, SAFEARRAY** array) noexcept;
    // The BSTR is not copied, so the variant must not go through VariantClear, which would free
    // the caller's string.
    static VARIANTARG String(BSTR value) noexcept;

    // Answers for IUnknown, IDispatch and the adapter's own event interface (own); another id gets
    // E_NOINTERFACE and a null *ppv. No reference is counted, so the pointer is good only while
    // the adapter exists.
    HRESULT Query(IUnknown* self, REFIID own, REFIID riid, void** ppv) const noexcept;

private:
    IDispatch* m_sink;
};

// Declared but not defined, so making an adapter for an event interface without a specialisation
// below fails to compile.
template <class IEvent> class DispatchEvents;

// The adapters live on the raiser's stack for one call: their reference count is not used.
#define VANTOR_DISPATCH_EVENTS_IUNKNOWN(IEvent)                                               \
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {                          \
        return Query(this, __uuidof(IEvent), riid, ppv);                                     \
    }                                                                                         \
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }                                      \
    STDMETHODIMP_(ULONG) Release() override { return 1; }                                     \
    STDMETHODIMP GetTypeInfoCount(UINT* count) override {                                     \
        if (count) *count = 0;                                                                \
        return count ? S_OK : E_POINTER;                                                      \
    }                                                                                         \
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }          \
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {             \
        return E_NOTIMPL;                                                                     \
    }                                                                                         \
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,        \
                        UINT*) override {                                                     \
        return E_NOTIMPL;                                                                     \
    }

// Group events, sent as DISPIDs 1 to 4. A method's HRESULT is whatever Call returns, so a failure
// in the sink reaches the raiser.
template <>
class DispatchEvents<IOPCGroupEvent> final : public IOPCGroupEvent, DispatchEventsBase {
public:
    explicit DispatchEvents(IDispatch* sink) noexcept : DispatchEventsBase(sink) {}
    VANTOR_DISPATCH_EVENTS_IUNKNOWN(IOPCGroupEvent)

    STDMETHODIMP DataChange(LONG TransactionID, LONG NumItems, SAFEARRAY** ClientHandles,
                            SAFEARRAY** ItemValues, SAFEARRAY** Qualities,
                            SAFEARRAY** TimeStamps) override {
        // The element types must match what the arrays really hold, because the sink reads the
        // elements by them: LONG handles and qualities, VARIANT values, DATE timestamps.
        VARIANTARG args[] = {Long(TransactionID), Long(NumItems), Array(VT_I4, ClientHandles),
                             Array(VT_VARIANT, ItemValues), Array(VT_I4, Qualities),
                             Array(VT_DATE, TimeStamps)};
        // The count must equal the length of args: a larger one would read past the array, a
        // smaller one would drop the last arguments.
        return Call(1, args, 6);
    }
    STDMETHODIMP AsyncReadComplete(LONG TransactionID, LONG NumItems, SAFEARRAY** ClientHandles,
                                   SAFEARRAY** ItemValues, SAFEARRAY** Qualities,
                                   SAFEARRAY** TimeStamps, SAFEARRAY** Errors) override {
        VARIANTARG args[] = {Long(TransactionID), Long(NumItems), Array(VT_I4, ClientHandles),
                             Array(VT_VARIANT, ItemValues), Array(VT_I4, Qualities),
                             Array(VT_DATE, TimeStamps), Array(VT_I4, Errors)};
        // Seven is the most that an event here passes, within the eight that Call has room for.
        return Call(2, args, 7);
    }
    STDMETHODIMP AsyncWriteComplete(LONG TransactionID, LONG NumItems, SAFEARRAY** ClientHandles,
                                    SAFEARRAY** Errors) override {
        VARIANTARG args[] = {Long(TransactionID), Long(NumItems), Array(VT_I4, ClientHandles),
                             Array(VT_I4, Errors)};
        return Call(3, args, 4);
    }
    STDMETHODIMP AsyncCancelComplete(LONG TransactionID) override {
        VARIANTARG args[] = {Long(TransactionID)};
        return Call(4, args, 1);
    }
};

// DISPIDs are numbered per dispinterface: 1 means GlobalDataChange here but DataChange for a group
// sink, so the adapter has to match the interface the sink was advised for.
template <>
class DispatchEvents<IOPCGroupsEvent> final : public IOPCGroupsEvent, DispatchEventsBase {
public:
    explicit DispatchEvents(IDispatch* sink) noexcept : DispatchEventsBase(sink) {}
    VANTOR_DISPATCH_EVENTS_IUNKNOWN(IOPCGroupsEvent)

    STDMETHODIMP GlobalDataChange(LONG TransactionID, LONG GroupHandle, LONG NumItems,
                                  SAFEARRAY** ClientHandles, SAFEARRAY** ItemValues,
                                  SAFEARRAY** Qualities, SAFEARRAY** TimeStamps) override {
        // After the reversal the sink finds TransactionID in rgvarg[6], GroupHandle in rgvarg[5]
        // and NumItems in rgvarg[4].
        VARIANTARG args[] = {Long(TransactionID), Long(GroupHandle), Long(NumItems),
                             Array(VT_I4, ClientHandles), Array(VT_VARIANT, ItemValues),
                             Array(VT_I4, Qualities), Array(VT_DATE, TimeStamps)};
        return Call(1, args, 7);
    }
};

template <>
class DispatchEvents<IOPCServerEvent> final : public IOPCServerEvent, DispatchEventsBase {
public:
    explicit DispatchEvents(IDispatch* sink) noexcept : DispatchEventsBase(sink) {}
    VANTOR_DISPATCH_EVENTS_IUNKNOWN(IOPCServerEvent)

    STDMETHODIMP ServerShutDown(BSTR Reason) override {
        // Passed by value, unlike the arrays, and still owned by the caller after the call.
        VARIANTARG args[] = {String(Reason)};
        return Call(1, args, 1);
    }
};

#undef VANTOR_DISPATCH_EVENTS_IUNKNOWN
