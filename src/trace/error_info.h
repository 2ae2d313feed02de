// The error object (IErrorInfo) that a failing member leaves for its caller, so that an
// early-bound caller's GetErrorInfo and a late-bound caller's EXCEPINFO carry words, not only a
// code: a description and a source "Object.Member" (OPCGroup.SyncRead).
//
// The method frame drives it. The outermost frame of a thread is the client's member: entering
// it clears an error object this component left on the thread before, so no older text outlives
// the next call. The frame's failure helpers (argument checks, TraceFailure, TraceNoInterface)
// note why the member fails; nothing is formatted or looked up until a note is made, and the
// words of a code are looked up once, when a member that did not succeed leaves its frame.
// Frames of the server's callbacks (no Automation object) leave nothing.
//
// Late-bound callers need nothing more: the type information's Invoke, to which the shared
// IDispatch hands every call, answers a member's failure with DISP_E_EXCEPTION and fills the
// EXCEPINFO from this error object (scode the member's code), taking it from the thread.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include "module/com_ptr.h"
#include "opcda.h"

namespace errorinfo {

// The method frame's ends. Leave publishes what was noted unless the member succeeded. Enter
// answers true for a frame that opens a scope of its own (a server's callback delivered inside
// a member, whose event handlers call members of their own), which Leave then closes.
bool Enter(const wchar_t* method) noexcept;
void Leave(bool succeeded, bool scope) noexcept;

// The error object's part of a method frame, and all of it for a member that writes its trace
// lines without one. A scope left without Succeeded publishes what was noted.
class Scope {
public:
    explicit Scope(const wchar_t* method) noexcept : m_opened(Enter(method)) {}
    ~Scope() { Leave(m_succeeded, m_opened); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    // Const: frames reach it through const references.
    void Succeeded() const noexcept { m_succeeded = true; }

private:
    mutable bool m_succeeded = false;
    bool m_opened;
};

// The object of the client's member, for the server's words for a code it returned: `lookup`
// answers the OPC server of `object` and the server object's locale. Only the outermost member's
// object is taken (it lives until its member returns); the lookup runs only when a member fails
// with a code.
using ServerLookup = ComPtr<IOPCServer> (*)(void* object, LCID& locale) noexcept;
void UseServer(ServerLookup lookup, void* object) noexcept;
// For a class T with ComPtr<IOPCServer> ServerForErrorText(LCID&).
template <class T>
void UseServerOf(T* object) noexcept {
    UseServer([](void* self, LCID& locale) noexcept {
        return static_cast<T*>(self)->ServerForErrorText(locale);
    }, object);
}

// Notes. The first note of a member is kept, except that NoteTextInstead takes the place of any
// earlier one, and NoteUnbound and NoteNotConnected that of a missing interface (missing because
// the group was removed or the server disconnected).
// A code: described by the server's words, else the component's message tables.
void NoteCode(const wchar_t* call, HRESULT code) noexcept;
// An argument or state check: the text after the member's name ("NumItems is negative.").
void NoteText(const wchar_t* format, ...) noexcept;
// The same, in place of what the failure noted on its way (a code whose words say less).
void NoteTextInstead(const wchar_t* format, ...) noexcept;
void NoteNoInterface(const wchar_t* interfaceName) noexcept;
// A group, items collection or item no longer bound to a server group.
void NoteUnbound() noexcept;
// A server object without a connection.
void NoteNotConnected() noexcept;

}  // namespace errorinfo
