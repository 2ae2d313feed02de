#include "trace/error_info.h"

#include <cstdarg>
#include <cwchar>

#include "module/owners.h"
#include "trace/frame.h"
#include "VantorOPCAutomation.h"

namespace {

enum class Kind { None, Code, Text, NoInterface, Unbound, NotConnected };

constexpr size_t kTextChars = 512;

// What the client's member on this thread has noted so far. Plain data: nothing to construct or
// destroy per thread.
struct MemberState {
    int depth;
    bool published;  // an error object of ours may still be set on this thread
    const wchar_t* method;
    errorinfo::ServerLookup lookup;
    void* object;
    Kind kind;
    HRESULT code;
    const wchar_t* call;
    wchar_t text[kTextChars];
};
thread_local MemberState t_member;

// The members a server's callback interrupted on this thread (a client's apartment that takes
// the callback while a member waits for its server), innermost last.
constexpr int kMaxScopes = 4;
thread_local MemberState t_interrupted[kMaxScopes];
thread_local int t_scopes;

// Labels of the interfaces the server calls ("IOPCDataCallback::OnDataChange") begin with I,
// those of the Automation objects with C or O.
bool IsCallback(const wchar_t* method) noexcept { return method && method[0] == L'I'; }

// _vsnwprintf (the runtime's, whose %s takes a wide string like the trace's formats), cut to
// capacity and always terminated.
void FormatV(wchar_t* out, size_t capacity, const wchar_t* format, va_list args) noexcept {
    int n = _vsnwprintf(out, capacity - 1, format, args);
    out[n < 0 ? capacity - 1 : static_cast<size_t>(n)] = L'\0';
}
void Format(wchar_t* out, size_t capacity, const wchar_t* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    FormatV(out, capacity, format, args);
    va_end(args);
}

// The objects as clients know them, by the class part of a trace label, with the interface that
// defines their members (the error object's GUID).
struct ObjectName {
    const wchar_t* label;
    const wchar_t* name;
    const IID* iid;
};
const ObjectName kObjects[] = {
    {L"COPCAutoServer", L"OPCServer", &IID_IOPCAutoServer}, {L"CCOPCAutoServer", L"OPCServer", &IID_IOPCAutoServer},
    {L"COPCGroups", L"OPCGroups", &IID_IOPCGroups},         {L"COPCGroup", L"OPCGroup", &IID_IOPCGroup},
    {L"COPCItems", L"OPCItems", &IID_OPCItems},             {L"OPCItems", L"OPCItems", &IID_OPCItems},
    {L"COPCItem", L"OPCItem", &IID_OPCItem},                {L"COPCBrowser", L"OPCBrowser", &IID_OPCBrowser},
    {L"COPCActivator", L"OPCActivator", &IID_IOPCActivator},
};

// "OPCGroup.SyncRead" for "COPCGroup::SyncRead" ("Name" for get_Name and put_Name), and the
// object's interface; null for a label of no Automation object (the server's callbacks).
const IID* SourceOf(const wchar_t* method, wchar_t (&out)[128]) noexcept {
    const wchar_t* colons = method ? wcsstr(method, L"::") : nullptr;
    if (!colons) return nullptr;
    const size_t classLength = static_cast<size_t>(colons - method);
    const wchar_t* member = colons + 2;
    if (!wcsncmp(member, L"get_", 4) || !wcsncmp(member, L"put_", 4)) member += 4;
    for (const ObjectName& object : kObjects) {
        if (wcslen(object.label) == classLength && !wcsncmp(method, object.label, classLength)) {
            Format(out, _countof(out), L"%s.%s", object.name, member);
            return object.iid;
        }
    }
    return nullptr;
}

bool Noting() noexcept { return t_member.depth > 0; }

bool Take(Kind kind, bool replace) noexcept {
    if (!Noting()) return false;
    if (t_member.kind != Kind::None && !replace) return false;
    t_member.kind = kind;
    return true;
}

// Only interface-specific codes are the server's to describe (the OPC codes and its own); for
// the others, the transport's among them, the server is not asked.
bool ServerDescribes(HRESULT code) noexcept { return HRESULT_FACILITY(code) == FACILITY_ITF; }

// The words for a noted code: the server's, in the server object's locale, else the component's
// message tables (the OPC proxy's and the system's).
void DescribeCode(HRESULT code, const wchar_t* call, wchar_t (&out)[kTextChars]) noexcept {
    LCID locale = LOCALE_SYSTEM_DEFAULT;
    TaskMem<wchar_t> text;
    if (t_member.lookup && ServerDescribes(code)) {
        ComPtr<IOPCServer> server = t_member.lookup(t_member.object, locale);
        if (server && FAILED(server->GetErrorString(code, locale, text.Put()))) text.Reset();
    }
    // In the server object's locale, else in the system's (or in English).
    if ((!text || !*text.Get()) && FAILED(GetErrorText(code, locale, true, text.Put())) &&
        FAILED(GetErrorText(code, LOCALE_SYSTEM_DEFAULT, true, text.Put())))
        text.Reset();
    if (text && *text.Get()) {
        Format(out, _countof(out), L"%s", text.Get());
        // Message tables end their texts with a line break or a blank.
        size_t n = wcslen(out);
        while (n > 0 && (out[n - 1] == L' ' || out[n - 1] == L'\r' || out[n - 1] == L'\n')) out[--n] = L'\0';
        return;
    }
    Format(out, _countof(out), L"%s failed with the error 0x%08X.", call ? call : L"A call",
           static_cast<unsigned>(code));
}

void Publish() noexcept {
    wchar_t source[128];
    const IID* iid = SourceOf(t_member.method, source);
    if (!iid) return;
    wchar_t description[kTextChars];
    switch (t_member.kind) {
    case Kind::Code:
        DescribeCode(t_member.code, t_member.call, description);
        break;
    case Kind::Text:
        Format(description, _countof(description), L"%s: %s", source, t_member.text);
        break;
    case Kind::NoInterface:
        Format(description, _countof(description),
               L"%s: the OPC server does not provide the interface %s.", source, t_member.text);
        break;
    case Kind::Unbound:
        Format(description, _countof(description),
               L"%s: the group was removed, or its server was disconnected.", source);
        break;
    case Kind::NotConnected:
        Format(description, _countof(description),
               L"%s: the server object is not connected to an OPC server (call Connect first).",
               source);
        break;
    case Kind::None:
        return;
    }
    ComPtr<ICreateErrorInfo> create;
    if (FAILED(CreateErrorInfo(create.Put()))) return;
    create->SetGUID(*iid);
    create->SetSource(source);
    create->SetDescription(description);
    ComPtr<IErrorInfo> info;
    if (FAILED(create.As(info))) return;
    if (FAILED(SetErrorInfo(0, info.Get()))) return;
    t_member.published = true;
}

}  // namespace

namespace errorinfo {

bool Enter(const wchar_t* method) noexcept {
    MemberState& state = t_member;
    bool scope = false;
    if (state.depth > 0 && IsCallback(method) && t_scopes < kMaxScopes) {
        t_interrupted[t_scopes++] = state;
        state.depth = 0;
        scope = true;
    }
    if (state.depth++ > 0) return false;
    if (state.published) {
        SetErrorInfo(0, nullptr);
        state.published = false;
    }
    state.method = method;
    state.lookup = nullptr;
    state.kind = Kind::None;
    return scope;
}

void Leave(bool succeeded, bool scope) noexcept {
    MemberState& state = t_member;
    if (--state.depth > 0) return;
    if (!succeeded && state.kind != Kind::None) Publish();
    state.lookup = nullptr;
    state.kind = Kind::None;
    if (!scope) return;
    const bool published = state.published;
    state = t_interrupted[--t_scopes];
    state.published = state.published || published;
}

void UseServer(ServerLookup lookup, void* object) noexcept {
    MemberState& state = t_member;
    if (state.depth != 1 || state.lookup) return;
    state.lookup = lookup;
    state.object = object;
}

void NoteCode(const wchar_t* call, HRESULT code) noexcept {
    if (!Take(Kind::Code, false)) return;
    t_member.code = code;
    t_member.call = call;
}

void NoteText(const wchar_t* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    if (Take(Kind::Text, false)) FormatV(t_member.text, kTextChars, format, args);
    va_end(args);
}

void NoteTextInstead(const wchar_t* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    if (Take(Kind::Text, true)) FormatV(t_member.text, kTextChars, format, args);
    va_end(args);
}

void NoteNoInterface(const wchar_t* interfaceName) noexcept {
    // Every connected server object has its server's IOPCServer.
    if (interfaceName && !wcscmp(interfaceName, L"IOPCServer")) {
        Take(Kind::NotConnected, false);
        return;
    }
    if (!Take(Kind::NoInterface, false)) return;
    Format(t_member.text, kTextChars, L"%s", interfaceName ? interfaceName : L"");
}

void NoteUnbound() noexcept {
    Take(Kind::Unbound, t_member.kind == Kind::NoInterface);
}

void NoteNotConnected() noexcept {
    Take(Kind::NotConnected, t_member.kind == Kind::NoInterface);
}

}  // namespace errorinfo
