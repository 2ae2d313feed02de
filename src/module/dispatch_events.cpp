/*
 * Wraps an event's arguments in VARIANTARGs and passes them to the sink's Invoke. Long, Array and
 * String only store the value or pointer they are given, so nothing is cleared afterwards and the
 * caller's data must outlive the call. Call accepts up to eight arguments and returns the sink's
 * HRESULT.
 */
#include "module/dispatch_events.h"

HRESULT DispatchEventsBase::Call(DISPID id, VARIANTARG* args, UINT count) const noexcept {
    // DISPPARAMS lists the arguments from the last to the first.
    VARIANTARG reversed[8];
    if (count > 8) return E_INVALIDARG;
    // With six arguments args[5] lands in reversed[0] and args[0] in reversed[5]; these are
    // shallow copies.
    for (UINT i = 0; i < count; ++i) reversed[i] = args[count - 1 - i];
    DISPPARAMS params = {reversed, nullptr, count, 0};
    return m_sink->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr,
                          nullptr, nullptr);
}

VARIANTARG DispatchEventsBase::Long(LONG value) noexcept {
    VARIANTARG arg;
    VariantInit(&arg);
    V_VT(&arg) = VT_I4;
    V_I4(&arg) = value;
    return arg;
}

VARIANTARG DispatchEventsBase::Array(VARTYPE elementType, SAFEARRAY** array) noexcept {
    VARIANTARG arg;
    VariantInit(&arg);
    V_VT(&arg) = VT_BYREF | VT_ARRAY | elementType;
    V_ARRAYREF(&arg) = array;
    return arg;
}

VARIANTARG DispatchEventsBase::String(BSTR value) noexcept {
    VARIANTARG arg;
    VariantInit(&arg);
    V_VT(&arg) = VT_BSTR;
    V_BSTR(&arg) = value;  // borrowed for the call
    return arg;
}

HRESULT DispatchEventsBase::Query(IUnknown* self, REFIID own, REFIID riid, void** ppv) const noexcept {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // One pointer serves all three ids because the event interface derives from IDispatch, which
    // derives from IUnknown.
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch) && !IsEqualIID(riid, own))
        return E_NOINTERFACE;
    *ppv = self;
    return S_OK;
}
