// The method frame every Automation member runs in, its argument checks, failure traces, the
// lookup of error texts and the display names of VARIANT types.
//
// A member opens a MethodFrame with its trace label (class, "::", member; accessors get_/put_),
// which writes the IN line. Checks return false on a bad argument (with an ERROR line when that
// bit is set) and the member then returns E_INVALIDARG at once. Calls on the OPC server or on
// COM go through frame.Call (INVOKE "%s, Calling %s" before, TraceFailure after a failure), or
// frame.Invoke + frame.Failed when the call does not fit a lambda. A member that succeeds traces
// its results with the same checks and the trace flag true, then returns frame.Succeed()
// (OUT line, S_OK). Early returns write no OUT line. A MethodFrame converts to its label, so it
// is passed where a helper takes the method name.
//
//     STDMETHODIMP COPCGroup::get_UpdateRate(LONG* pUpdateRate) {
//         MethodFrame frame(L"COPCGroup::get_UpdateRate");
//         if (!CheckLongPtr(frame, L"pUpdateRate", pUpdateRate, false)) return E_INVALIDARG;
//         *pUpdateRate = 0;
//         if (!m_pStateMgt) return frame.NoInterface(L"IOPCGroupStateMgt", E_FAIL);
//         DWORD rate = 0;
//         HRESULT hr = frame.Call(L"GetState", [&] {
//             return m_pStateMgt->GetState(&rate, ...);
//         });
//         if (FAILED(hr)) return hr;
//         *pUpdateRate = static_cast<LONG>(rate);
//         CheckLongPtr(frame, L"pUpdateRate", pUpdateRate, true);
//         return frame.Succeed();
//     }
//
// Other lines of a member use the shorthands of trace/trace.h (TraceError, TraceValue,
// TraceMisc, ...), which test their category bit before formatting: pass texts as arguments
// ("%s"), never as the format.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include "trace/error_info.h"
#include "trace/trace.h"

bool CheckPtr(const wchar_t* method, const wchar_t* argument, const void* pointer) noexcept;
bool CheckPtrPtrImpl(const wchar_t* method, const wchar_t* argument, const void* const* pointer,
                     bool checkInner) noexcept;
// False when pointer is null, or with checkInner when *pointer is null.
template <class T>
bool CheckPtrPtr(const wchar_t* method, const wchar_t* argument, T* const* pointer,
                 bool checkInner) noexcept {
    return CheckPtrPtrImpl(method, argument, reinterpret_cast<const void* const*>(pointer),
                           checkInner);
}

// Out pointers: false when null; with trace set, a VALUE line for the pointed-to value.
bool CheckShortPtr(const wchar_t* method, const wchar_t* argument, const SHORT* pointer, bool trace) noexcept;
bool CheckLongPtr(const wchar_t* method, const wchar_t* argument, const LONG* pointer, bool trace) noexcept;
bool CheckDatePtr(const wchar_t* method, const wchar_t* argument, const DATE* pointer, bool trace) noexcept;
bool CheckStringPtr(const wchar_t* method, const wchar_t* argument, const BSTR* pointer, bool trace) noexcept;
// The pointed-to VARIANT is traced from a copy and is never changed.
bool CheckVariantPtr(const wchar_t* method, const wchar_t* argument, const VARIANT* pointer, bool trace) noexcept;

// Checks a by-value VARIANT argument and fills `view` with it for the member to read: a
// by-reference value resolved to the value it refers to, sharing the caller's strings, arrays and
// objects (never clear the view). The argument itself is never changed: called through
// ITypeInfo::Invoke, a member's by-value VARIANT is the platform's copy of the client's, which
// the platform clears after the call, so a reference resolved in place would have it free what
// the client owns. expected VT_VARIANT accepts every type. With optional set, VT_ERROR and
// VT_EMPTY pass as "not specified" and the member tests the type.
bool CheckVariantArg(const wchar_t* method, const wchar_t* argument, const VARIANT& value, VARIANT* view,
                     VARTYPE expected, bool optional) noexcept;

// VALUE lines "%s, Argument '%s'='...'"; always true.
bool TraceArgShort(const wchar_t* method, const wchar_t* argument, SHORT value) noexcept;
bool TraceArgLong(const wchar_t* method, const wchar_t* argument, LONG value) noexcept;
bool TraceArgString(const wchar_t* method, const wchar_t* argument, const wchar_t* value) noexcept;
bool TraceArgDate(const wchar_t* method, const wchar_t* argument, DATE value) noexcept;
// A deadband as the C runtime's "%g" writes it.
bool TraceArgFloat(const wchar_t* method, const wchar_t* argument, float value) noexcept;

// ERROR "%s, %s Failed, Error=[0x%08X] '%s'" with the code's text ('' when it has none), after a
// failed call, which is passed to NoteCallFailure (whichever member path traced it).
void TraceFailure(const wchar_t* method, const wchar_t* call, HRESULT result) noexcept;
// The same line for a call that was not made (a member refusing while its connection is lost).
void TraceRefusal(const wchar_t* method, const wchar_t* call, HRESULT result) noexcept;
// ERROR "%s, '%s' interface not supported."
void TraceNoInterface(const wchar_t* method, const wchar_t* interfaceName) noexcept;
// What a member answers that needs the server, or the server group, while its object has none:
// lostError with TraceRefusal's line while the connection is lost, else fallback with
// TraceNoInterface's line, the error object saying what is missing.
enum class Missing { Server, ServerGroup };
HRESULT AnswerWithout(const wchar_t* method, const wchar_t* interfaceName, HRESULT lostError,
                      HRESULT fallback, Missing missing) noexcept;

// Failed calls made through a frame are passed to one hook (the connections' recovery, which
// looks for transport errors); none is set unless a connection recovers.
void SetCallFailureHook(void (*hook)(HRESULT)) noexcept;
void NoteCallFailure(HRESULT result) noexcept;

// The entry of the outermost member on a thread runs one hook (the recovery steps that a
// single-threaded client's thread owes and has not pumped for); none is set unless one recovers.
// InMember: whether the calling thread is inside a member of the component.
void SetMemberEntryHook(void (*hook)()) noexcept;
void EnterMember() noexcept;
void LeaveMember() noexcept;
bool InMember() noexcept;

// EnterMember for a scope's life.
class MemberEntry {
public:
    MemberEntry() noexcept { EnterMember(); }
    ~MemberEntry() { LeaveMember(); }
    MemberEntry(const MemberEntry&) = delete;
    MemberEntry& operator=(const MemberEntry&) = delete;
};

// The text of an error code, from a loaded "opcproxy.dll" (the OPC proxy/stub library) else
// from the system. locale 0x0400/0x0800 mean the user's/system's default; with fallback set,
// the text in US English is taken when the asked language has none (for another locale only if
// it is English). *text is task memory owned by the caller. E_INVALIDARG: no text, or text null.
HRESULT GetErrorText(HRESULT code, LCID locale, bool fallback, LPWSTR* text) noexcept;

// "VT_I4 [3]", "VT_ARRAY | VT_VARIANT [12]", "<unknown> [16387]"; task memory owned by the
// caller (null only when out of memory).
LPWSTR GetVarTypeName(VARTYPE type) noexcept;

class MethodFrame {
public:
    // Writes the IN line. A frame left without Succeed hands its caller what its helpers noted
    // as the error object (trace/error_info.h).
    explicit MethodFrame(const wchar_t* method) noexcept : m_method(method), m_errors(method) {
        TraceIn(L"%s", method);
    }
    MethodFrame(const MethodFrame&) = delete;
    MethodFrame& operator=(const MethodFrame&) = delete;

    const wchar_t* Name() const noexcept { return m_method; }
    operator const wchar_t*() const noexcept { return m_method; }

    // INVOKE "%s, Calling %s", before a call on the OPC server or on COM.
    void Invoke(const wchar_t* call) const noexcept { TraceInvoke(L"%s, Calling %s", m_method, call); }
    // TraceFailure after a failed call; returns the code for `return frame.Failed(...)`.
    HRESULT Failed(const wchar_t* call, HRESULT result) const noexcept {
        TraceFailure(m_method, call, result);
        return result;
    }
    // TraceNoInterface for a missing interface; returns the code the member answers with.
    HRESULT NoInterface(const wchar_t* interfaceName, HRESULT result) const noexcept {
        TraceNoInterface(m_method, interfaceName);
        return result;
    }
    // Invoke, the call, and Failed when it fails; returns the call's result.
    template <class F>
    HRESULT Call(const wchar_t* call, F&& function) const {
        Invoke(call);
        HRESULT hr = function();
        if (FAILED(hr)) TraceFailure(m_method, call, hr);
        return hr;
    }
    // The OUT line; returns S_OK.
    HRESULT Succeed() const noexcept {
        m_errors.Succeeded();
        TraceOut(L"%s", m_method);
        return S_OK;
    }

private:
    const wchar_t* m_method;
    // Before the error scope: the steps the entry hook runs are not this member's failures.
    MemberEntry m_entry;
    errorinfo::Scope m_errors;
};
