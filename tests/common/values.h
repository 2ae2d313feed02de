// Test helpers for the values a client passes and gets back: BSTR text, VARIANT arguments (an
// omitted optional one among them), one-dimensional client arrays with any lower bound, and the
// shape check of the arrays the component returns.
#pragma once
#include <windows.h>
#include <oleauto.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "module/owners.h"

inline std::wstring ToString(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }

// An optional argument left out, as a script host passes it.
inline VARIANT Missing() {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_ERROR;
    V_ERROR(&v) = DISP_E_PARAMNOTFOUND;
    return v;
}

inline VARIANT I4(LONG n) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_I4;
    V_I4(&v) = n;
    return v;
}

// VARIANT arguments that own what they hold (the callee does not own by-value arguments).
struct Arg {
    Variant v;
    static Arg Str(const wchar_t* s) { Arg a; V_VT(a.v.Get()) = VT_BSTR; V_BSTR(a.v.Get()) = SysAllocString(s); return a; }
    static Arg I4(LONG n) { Arg a; V_VT(a.v.Get()) = VT_I4; V_I4(a.v.Get()) = n; return a; }
    static Arg I2(SHORT n) { Arg a; V_VT(a.v.Get()) = VT_I2; V_I2(a.v.Get()) = n; return a; }
    static Arg R8(double d) { Arg a; V_VT(a.v.Get()) = VT_R8; V_R8(a.v.Get()) = d; return a; }
    static Arg Bool(VARIANT_BOOL b) { Arg a; V_VT(a.v.Get()) = VT_BOOL; V_BOOL(a.v.Get()) = b; return a; }
    static Arg Missing() { Arg a; *a.v.Get() = ::Missing(); return a; }
    operator VARIANT() const { return *v.Get(); }
};

// A client array of LONGs (VT_I4).
inline SafeArray Longs(const std::vector<LONG>& values, LONG lower = 0) {
    SAFEARRAYBOUND bound{static_cast<ULONG>(values.size()), lower};
    SafeArray sa = SafeArray::Attach(SafeArrayCreate(VT_I4, 1, &bound));
    SafeArrayData<LONG> data(sa.Get());
    for (size_t i = 0; i < values.size(); ++i) data[i] = values[i];
    return sa;
}

// A client array of strings (VT_BSTR); a null entry stays a null BSTR.
inline SafeArray Strings(const std::vector<const wchar_t*>& values, LONG lower = 0) {
    SAFEARRAYBOUND bound{static_cast<ULONG>(values.size()), lower};
    SafeArray sa = SafeArray::Attach(SafeArrayCreate(VT_BSTR, 1, &bound));
    SafeArrayData<BSTR> data(sa.Get());
    for (size_t i = 0; i < values.size(); ++i) data[i] = SysAllocString(values[i]);
    return sa;
}

// Checks the shape of a result array (element type, one dimension, lower bound 0) and returns its
// element count (0 for no array).
inline ULONG ResultShape(SAFEARRAY* sa, VARTYPE vt) {
    EXPECT_NE(sa, nullptr);
    if (!sa) return 0;
    VARTYPE actual = VT_EMPTY;
    SafeArrayGetVartype(sa, &actual);
    EXPECT_EQ(actual, vt);
    EXPECT_EQ(SafeArrayGetDim(sa), 1u);
    EXPECT_EQ(sa->rgsabound[0].lLbound, 0);
    return sa->rgsabound[0].cElements;
}
