/*
 * Checks the arguments of Automation members, writes their values and failures to the trace, and
 * turns error codes and VARIANT types into readable text. A pointer check refuses null first and,
 * when asked to trace, passes the pointed-to value on to the matching trace function; VARIANTs go
 * through a shallow view in which references are resolved before the type is compared. Refusals
 * usually go two ways: a trace line naming the method, and a note for the error object without it.
 * The state kept here is two process-wide hooks, one for failed calls and one for member entry,
 * and a per-thread nesting depth that decides when the entry hook runs.
 */
#include "trace/frame.h"

#include <cmath>
#include <atomic>
#include <cwchar>

#include "module/owners.h"

namespace {

// The locale of every text conversion made for a trace line.
constexpr LCID kSystemDefaultLocale = 0x0800;
// The last language GetErrorText tries when the requested one has no text.
constexpr LANGID kEnglishUS = 0x0409;

// Indexed by the VARTYPE number itself, so the order is fixed and the unassigned number 15 needs
// its placeholder; without it VT_I1 (16) and all after it would get the wrong name.
constexpr const wchar_t* kVarTypeNames[] = {
    L"VT_EMPTY", L"VT_NULL", L"VT_I2", L"VT_I4", L"VT_R4",
    L"VT_R8", L"VT_CY", L"VT_DATE", L"VT_BSTR", L"VT_DISPATCH",
    L"VT_ERROR", L"VT_BOOL", L"VT_VARIANT", L"VT_UNKNOWN", L"VT_DECIMAL",
    L"<invalid>", L"VT_I1", L"VT_UI1", L"VT_UI2", L"VT_UI4",
};
// The bound to test before indexing: 20 names, for types 0 to 19.
constexpr unsigned kNamedVarTypes = sizeof(kVarTypeNames) / sizeof(kVarTypeNames[0]);

// The length excludes the terminator, which is added here. Detach hands the block to the caller,
// who must free it as task memory; null means the allocation failed.
LPWSTR CopyToTaskMem(const wchar_t* text, size_t length) noexcept {
    auto copy = TaskMem<wchar_t>::Alloc(length + 1);
    if (!copy) return nullptr;
    wmemcpy(copy.Get(), text, length);
    copy[length] = L'\0';
    return copy.Detach();
}

void TraceIsNull(const wchar_t* method, const wchar_t* argument) noexcept {
    TraceError(L"%s, %s is NULL.", method, argument);
    errorinfo::NoteText(L"%s is NULL.", argument);
}

// One lookup of a code's text in one language: the loaded OPC proxy/stub library's message
// table first, then the system's. Inserts are ignored and line breaks dropped.
bool LookupMessage(HRESULT code, LANGID language, wchar_t (&buffer)[1024]) noexcept {
    // No argument array is passed to FormatMessageW, so a message containing %1 must have its
    // inserts left alone.
    constexpr DWORD kOptions = FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;
    DWORD length = 0;
    // Only when the process has loaded it: it is never loaded for this purpose.
    if (HMODULE proxy = GetModuleHandleW(L"opcproxy.dll")) {
        length = FormatMessageW(kOptions | FORMAT_MESSAGE_FROM_HMODULE, proxy,
                                static_cast<DWORD>(code), language, buffer, _countof(buffer), nullptr);
    }
    if (length == 0) {
        length = FormatMessageW(kOptions | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                                static_cast<DWORD>(code), language, buffer, _countof(buffer), nullptr);
    }
    // Keeps the terminator inside the buffer. A length of 0, when both lookups failed, leaves an
    // empty string and returns false.
    if (length >= _countof(buffer)) length = _countof(buffer) - 1;
    buffer[length] = L'\0';
    return length > 0;
}

// Resolves a by-reference VARIANT in place to the value it refers to. The result tells why it
// failed: a null reference is reported, an unsupported type is not.
enum class Resolve { Done, NullReference, Unsupported };

// Expects VT_BYREF to be set. Reference and value share the VARIANT's union, so each case reads
// through the pointer and then overwrites it with the value. Nothing is duplicated: strings,
// arrays and objects still belong to whoever owned them before.
Resolve ResolveReference(VARIANT* v, bool allowVariant) noexcept {
    VARTYPE vt = V_VT(v);
    // Arrays are handled first because their element type does not matter here: only the
    // descriptor pointer is fetched. The mask drops VT_BYREF, so 0x6003 (by-reference array of
    // VT_I4) becomes 0x2003.
    if (vt & VT_ARRAY) {
        if (!V_ARRAYREF(v)) return Resolve::NullReference;
        V_ARRAY(v) = *V_ARRAYREF(v);
        V_VT(v) = static_cast<VARTYPE>((vt & 0x0FFF) | VT_ARRAY);
        return Resolve::Done;
    }
    VARTYPE base = static_cast<VARTYPE>(vt & ~VT_BYREF);
    switch (base) {
    case VT_I2: case VT_BOOL: case VT_UI2: case VT_I4: case VT_UI4: case VT_BSTR: case VT_R4:
    case VT_R8: case VT_DATE: case VT_CY: case VT_I1: case VT_UI1: break;
    case VT_VARIANT: if (allowVariant) break; return Resolve::Unsupported;
    default: return Resolve::Unsupported;
    }
    // Tested after the type, so an unsupported type is reported as such even when its pointer is
    // null, and before the switch below dereferences it.
    if (!V_BYREF(v)) return Resolve::NullReference;
    // Types are grouped by width, since only the bits are moved: a VT_BOOL travels as a 16-bit
    // unsigned value and gets its own type back after the switch.
    switch (base) {
    case VT_I2: case VT_BOOL: case VT_UI2: V_UI2(v) = *V_UI2REF(v); break;
    case VT_I4: case VT_UI4: V_UI4(v) = *V_UI4REF(v); break;
    // The string itself, not a copy: the VARIANT now holds the caller's pointer.
    case VT_BSTR: V_BSTR(v) = *V_BSTRREF(v); break;
    case VT_R4: V_R4(v) = *V_R4REF(v); break;
    case VT_R8: case VT_DATE: V_R8(v) = *V_R8REF(v); break;
    case VT_CY: V_CY(v) = *V_CYREF(v); break;
    case VT_I1: case VT_UI1: V_UI1(v) = *V_UI1REF(v); break;
    case VT_VARIANT: {
        // A client's Variant variable passed by reference: take the VARIANT it names, which
        // may itself refer to a value once more, but not to another VARIANT.
        const VARIANT* inner = V_VARIANTREF(v);
        *v = *inner;
        // Returns here because the copied VARIANT already carries its own type; going on to the
        // common ending would stamp VT_VARIANT over it. Passing false ends the recursion after one
        // more level.
        return (V_VT(v) & VT_BYREF) ? ResolveReference(v, false) : Resolve::Done;
    }
    default: break;
    }
    V_VT(v) = base;
    return Resolve::Done;
}

// The text VariantChangeTypeEx gives a double of at most six decimals below 1e9 in magnitude:
// its "%.15G" is then the shortest decimal, with the locale's separator. Written here because
// the platform's conversion costs more than the whole trace row (about 9 us under Wine). False
// for any other double, which takes the platform's conversion.
bool ShortDecimalText(double x, wchar_t (&out)[48]) noexcept {
    // Together with the limit of six decimals this keeps digits at or below 1e15, under 2^53, so
    // the scaled integer is exact in a double and fits the 15 significant digits of "%.15G".
    if (!(std::fabs(x) < 1e9)) return false;  // also NaN
    if (x == 0) {  // negative zero too
        wcscpy(out, L"0");
        return true;
    }
    const double magnitude = std::fabs(x);
    if (magnitude < 1e-4) return false;  // "%G" writes an exponent
    long long scale = 1;
    int decimals = 0;
    double digits = 0;
    // Looks for the fewest decimals that give back the same double. For 0.25, scale 1 gives 0 and
    // scale 10 gives 2 (0.2), neither equal; scale 100 gives 25, and 25 / 100 matches, so decimals
    // is 2. A value like 1.0 / 3 matches at no scale and is left to the platform.
    for (;; ++decimals, scale *= 10) {
        if (decimals > 6) return false;
        digits = std::nearbyint(magnitude * static_cast<double>(scale));
        // The double nearest the decimal digits / scale is the value: "%.15G" prints that decimal.
        if (digits / static_cast<double>(scale) == magnitude) break;
    }
    wchar_t separator[8];
    // The separator may be longer than one character, which is why it is copied as a string below.
    if (!GetLocaleInfoW(kSystemDefaultLocale, LOCALE_SDECIMAL, separator, _countof(separator))) return false;
    // Right to left: the decimals, the separator, the whole part, the sign.
    wchar_t text[48];
    // Filled from the end because digits come out lowest first. Sign, nine whole digits,
    // separator, six decimals and terminator fit easily in 48 characters.
    size_t at = _countof(text);
    text[--at] = L'\0';
    long long n = static_cast<long long>(digits);
    // Runs exactly decimals times, so zeros after the separator survive: 0.05 has digits 5 and
    // decimals 2, which gives "05".
    for (int i = 0; i < decimals; ++i, n /= 10) text[--at] = static_cast<wchar_t>(L'0' + n % 10);
    if (decimals > 0)
        for (size_t i = wcslen(separator); i > 0; --i) text[--at] = separator[i - 1];
    // Runs at least once, so a value below 1 gets its leading zero.
    do {
        text[--at] = static_cast<wchar_t>(L'0' + n % 10);
        n /= 10;
    } while (n > 0);
    if (x < 0) text[--at] = L'-';
    wcscpy(out, text + at);
    return true;
}

// VALUE "%s, Argument '%s'='%s'" with the value as text, or the type's name when it has no
// text. Objects are not asked for their default value: tracing must not call client code.
void TraceVariantValue(const wchar_t* method, const wchar_t* argument, const VARIANT* value) noexcept {
    VARTYPE vt = V_VT(value);
    wchar_t shortText[48];
    // Only VT_R8 takes the short path; other types, VT_R4 and VT_DATE included, go through the
    // conversion below.
    if (vt == VT_R8 && ShortDecimalText(V_R8(value), shortText)) {
        TraceValue(L"%s, Argument '%s'='%s'", method, argument, shortText);
        return;
    }
    Variant text;
    HRESULT hr = DISP_E_TYPEMISMATCH;
    // hr starts as a failure, so an object skips the conversion and ends up as its type name, such
    // as "VT_DISPATCH [9]".
    if (vt != VT_DISPATCH && vt != VT_UNKNOWN) {
        // VARIANT_ALPHABOOL writes a boolean as a word instead of -1 or 0. The source is only
        // read, since the result goes to a separate VARIANT; that is what makes the const_cast
        // acceptable.
        hr = VariantChangeTypeEx(text.Get(), const_cast<VARIANT*>(value), kSystemDefaultLocale,
                                 VARIANT_ALPHABOOL, VT_BSTR);
    }
    if (SUCCEEDED(hr) && text.Type() == VT_BSTR) {
        const wchar_t* s = V_BSTR(text.Get());
        TraceValue(L"%s, Argument '%s'='%s'", method, argument, s ? s : L"");
        return;
    }
    TaskMem<wchar_t> name(GetVarTypeName(vt));
    TraceValue(L"%s, Argument '%s'='%s'", method, argument, name ? name.Get() : L"");
}

}  // namespace

bool CheckPtr(const wchar_t* method, const wchar_t* argument, const void* pointer) noexcept {
    if (pointer) return true;
    TraceIsNull(method, argument);
    return false;
}

// Tells two cases apart in the wording: the pointer itself is null, or, with checkInner, what it
// points to is. The outer test must come first because the inner one dereferences.
bool CheckPtrPtrImpl(const wchar_t* method, const wchar_t* argument, const void* const* pointer,
                     bool checkInner) noexcept {
    if (!pointer) {
        TraceIsNull(method, argument);
        return false;
    }
    if (checkInner && !*pointer) {
        TraceError(L"%s, %s contains a NULL.", method, argument);
        errorinfo::NoteText(L"%s contains a NULL.", argument);
        return false;
    }
    return true;
}

// Without trace the target is not read, so a member can check an out pointer before it has stored
// anything there. The checks for LONG, DATE, BSTR and VARIANT follow the same pattern.
bool CheckShortPtr(const wchar_t* method, const wchar_t* argument, const SHORT* pointer, bool trace) noexcept {
    if (!CheckPtr(method, argument, pointer)) return false;
    return trace ? TraceArgShort(method, argument, *pointer) : true;
}

bool CheckLongPtr(const wchar_t* method, const wchar_t* argument, const LONG* pointer, bool trace) noexcept {
    if (!CheckPtr(method, argument, pointer)) return false;
    return trace ? TraceArgLong(method, argument, *pointer) : true;
}

bool CheckDatePtr(const wchar_t* method, const wchar_t* argument, const DATE* pointer, bool trace) noexcept {
    if (!CheckPtr(method, argument, pointer)) return false;
    return trace ? TraceArgDate(method, argument, *pointer) : true;
}

bool CheckStringPtr(const wchar_t* method, const wchar_t* argument, const BSTR* pointer, bool trace) noexcept {
    if (!CheckPtr(method, argument, pointer)) return false;
    return trace ? TraceArgString(method, argument, *pointer) : true;
}

// Expecting VT_VARIANT means no type is refused, but with trace set the result is still false when
// a by-reference value cannot be resolved. The local view shares the original's pointers and so is
// not cleared.
bool CheckVariantPtr(const wchar_t* method, const wchar_t* argument, const VARIANT* pointer, bool trace) noexcept {
    if (!CheckPtr(method, argument, pointer)) return false;
    if (!trace) return true;
    VARIANT view;
    return CheckVariantArg(method, argument, *pointer, &view, VT_VARIANT, false);
}

// Works on the view throughout: copy, resolve a reference, compare the type, trace. Because the
// type is compared after resolving, a VT_BYREF | VT_I4 argument satisfies an expected VT_I4, and
// the member reads the LONG directly from the view.
bool CheckVariantArg(const wchar_t* method, const wchar_t* argument, const VARIANT& argumentValue,
                     VARIANT* view, VARTYPE expected, bool optional) noexcept {
    *view = argumentValue;  // shallow
    VARIANT* value = view;
    if (V_VT(value) & VT_BYREF) {
        switch (ResolveReference(value, true)) {
        case Resolve::Done: break;
        case Resolve::NullReference: TraceIsNull(method, argument); return false;
        case Resolve::Unsupported:
            errorinfo::NoteText(L"%s refers to a value of a type that cannot be passed by reference.", argument);
            return false;
        }
    }
    VARTYPE vt = V_VT(value);
    if (expected != VT_VARIANT && vt != expected) {
        // Automation clients pass VT_ERROR for an omitted optional argument. The decision rests on
        // the type alone, and the view keeps that type for the member to test.
        if (optional && (vt == VT_ERROR || vt == VT_EMPTY)) {
            TraceValue(L"%s, Argument '%s' was not specified.", method, argument);
            return true;
        }
        // The names are task memory released on leaving the block. An empty string replaces a name
        // that could not be allocated, since "%s" needs a valid pointer.
        TaskMem<wchar_t> actual(GetVarTypeName(vt));
        TaskMem<wchar_t> wanted(GetVarTypeName(expected));
        const wchar_t* actualName = actual ? actual.Get() : L"";
        const wchar_t* wantedName = wanted ? wanted.Get() : L"";
        TraceError(L"%s, %s is a '%s' instead of a '%s'.", method, argument, actualName, wantedName);
        errorinfo::NoteText(L"%s is a '%s' instead of a '%s'.", argument, actualName, wantedName);
        return false;
    }
    // An array of the right type is accepted without a VALUE line, as it has no single text to
    // show.
    if (vt & VT_ARRAY) return true;
    // Tested here so that the conversion to text is not paid for when values are not traced.
    if (TraceOn(TRACE_VALUE)) TraceVariantValue(method, argument, value);
    return true;
}

bool TraceArgShort(const wchar_t* method, const wchar_t* argument, SHORT value) noexcept {
    TraceValue(L"%s, Argument '%s'='%d'", method, argument, static_cast<int>(value));
    return true;
}

bool TraceArgLong(const wchar_t* method, const wchar_t* argument, LONG value) noexcept {
    TraceValue(L"%s, Argument '%s'='%d'", method, argument, static_cast<int>(value));
    return true;
}

bool TraceArgString(const wchar_t* method, const wchar_t* argument, const wchar_t* value) noexcept {
    // A null BSTR is the empty string.
    TraceValue(L"%s, Argument '%s'='%s'", method, argument, value ? value : L"");
    return true;
}

bool TraceArgDate(const wchar_t* method, const wchar_t* argument, DATE value) noexcept {
    // The bit is tested before the date is converted, so the lines below can go straight to CTrace
    // without testing it again.
    if (!TraceOn(TRACE_VALUE)) return true;
    Bstr text;
    if (SUCCEEDED(VarBstrFromDate(value, kSystemDefaultLocale, 0, text.Put())))
        CTrace::Instance().Value(L"%s, Argument '%s'='%s'", method, argument, text.c_str());
    else
        CTrace::Instance().Value(L"%s, Argument '%s'='<bad date>'", method, argument);
    return true;
}

bool TraceArgFloat(const wchar_t* method, const wchar_t* argument, float value) noexcept {
    if (!TraceOn(TRACE_VALUE)) return true;
    wchar_t text[64];
    // "%g" keeps six significant digits, which hides the noise of widening a float: 0.1f prints as
    // "0.1".
    swprintf(text, 64, L"%g", static_cast<double>(value));
    TraceValue(L"%s, Argument '%s'='%s'", method, argument, text);
    return true;
}

// For a call that was really made: the line and the error note come first, then the failure hook.
// Use TraceRefusal when no call took place, so that the hook does not see a failure that never
// happened.
void TraceFailure(const wchar_t* method, const wchar_t* call, HRESULT result) noexcept {
    TraceRefusal(method, call, result);
    NoteCallFailure(result);
}

void TraceRefusal(const wchar_t* method, const wchar_t* call, HRESULT result) noexcept {
    // Done before the level test, so the error object learns of the code even when error tracing
    // is off.
    errorinfo::NoteCode(call, result);
    if (!TraceOn(TRACE_ERROR)) return;
    TaskMem<wchar_t> text;
    // The result can be ignored: on failure text stays null and the line shows an empty
    // description.
    GetErrorText(result, kSystemDefaultLocale, true, text.Put());
    CTrace::Instance().Error(L"%s, %s Failed, Error=[0x%08X] '%s'", method, call,
                             static_cast<unsigned>(result), text ? text.Get() : L"");
}

namespace {
// Atomic because the hook may be set on one thread while calls fail on another.
std::atomic<void (*)(HRESULT)> g_callFailureHook{nullptr};
}  // namespace

void SetCallFailureHook(void (*hook)(HRESULT)) noexcept { g_callFailureHook.store(hook); }

void NoteCallFailure(HRESULT result) noexcept {
    // Loaded once into a local, so the pointer tested is the pointer called even if the hook is
    // replaced in between.
    if (auto hook = g_callFailureHook.load(std::memory_order_relaxed)) hook(result);
}

namespace {
std::atomic<void (*)()> g_memberEntryHook{nullptr};
// Counts the members nested on this thread; a member called from within another raises it to 2.
thread_local int t_memberDepth = 0;
}  // namespace

void SetMemberEntryHook(void (*hook)()) noexcept { g_memberEntryHook.store(hook); }

void EnterMember() noexcept {
    // The depth is raised before the hook runs, so members the hook itself enters on this thread
    // count as nested and do not start it again. InMember is also already true inside the hook.
    if (t_memberDepth++ != 0) return;
    if (auto hook = g_memberEntryHook.load(std::memory_order_relaxed)) hook();
}

// Must match one EnterMember on the same thread; MemberEntry ensures this by pairing them in its
// constructor and destructor. A missed call would leave the depth above zero and keep the entry
// hook from running on that thread again.
void LeaveMember() noexcept { --t_memberDepth; }

bool InMember() noexcept { return t_memberDepth > 0; }

void TraceNoInterface(const wchar_t* method, const wchar_t* interfaceName) noexcept {
    TraceError(L"%s, '%s' interface not supported.", method, interfaceName);
    errorinfo::NoteNoInterface(interfaceName);
}

// A failure code in lostError means the connection is lost and takes precedence over the missing
// interface; a success code such as S_OK selects the fallback. TraceRefusal is used because no
// call was made, so the failure hook stays out of it.
HRESULT AnswerWithout(const wchar_t* method, const wchar_t* interfaceName, HRESULT lostError,
                      HRESULT fallback, Missing missing) noexcept {
    if (FAILED(lostError)) {
        TraceRefusal(method, interfaceName, lostError);
        return lostError;
    }
    TraceNoInterface(method, interfaceName);
    if (missing == Missing::Server)
        errorinfo::NoteNotConnected();
    else
        errorinfo::NoteUnbound();
    return fallback;
}

HRESULT GetErrorText(HRESULT code, LCID locale, bool fallback, LPWSTR* text) noexcept {
    if (!text) return E_INVALIDARG;
    *text = nullptr;

    LANGID language;
    // The two default locales are replaced by the actual language of the user or system; any other
    // locale is reduced to its language part.
    if (locale == LOCALE_USER_DEFAULT) language = LANGIDFROMLCID(GetUserDefaultLCID());
    else if (locale == LOCALE_SYSTEM_DEFAULT) language = LANGIDFROMLCID(GetSystemDefaultLCID());
    else language = LANGIDFROMLCID(locale);

    wchar_t buffer[1024];
    bool found = LookupMessage(code, language, buffer);
    if (!found && fallback) {
        // A default locale may end in US English whatever its language. An explicit one may do so
        // only within English: 0x0809 (British) can fall back to 0x0409, while 0x0407 (German)
        // without a text gives E_INVALIDARG.
        if (locale == LOCALE_USER_DEFAULT || locale == LOCALE_SYSTEM_DEFAULT) {
            // The default locale's own number is tried as a language identifier before US English;
            // the first lookup that succeeds leaves its text in the buffer.
            found = LookupMessage(code, static_cast<LANGID>(locale), buffer) ||
                    LookupMessage(code, kEnglishUS, buffer);
        } else if (PRIMARYLANGID(language) == LANG_ENGLISH) {
            found = LookupMessage(code, kEnglishUS, buffer);
        }
    }
    if (!found) return E_INVALIDARG;
    *text = CopyToTaskMem(buffer, wcslen(buffer));
    return *text ? S_OK : E_OUTOFMEMORY;
}

LPWSTR GetVarTypeName(VARTYPE type) noexcept {
    wchar_t buffer[256];
    int n;
    // For an array the mask keeps only the element type, so by-value and by-reference arrays read
    // alike: 0x200C and 0x600C both give "VT_ARRAY | VT_VARIANT [12]". In the other branch the
    // whole number is used, so a by-reference scalar is reported as unknown.
    if (type & VT_ARRAY) {
        unsigned base = type & 0x0FFF;
        n = base < kNamedVarTypes
                ? _snwprintf(buffer, _countof(buffer) - 1, L"VT_ARRAY | %s [%u]", kVarTypeNames[base], base)
                : _snwprintf(buffer, _countof(buffer) - 1, L"VT_ARRAY | <unknown> [%u]", base);
    } else {
        unsigned number = type;
        n = number < kNamedVarTypes
                ? _snwprintf(buffer, _countof(buffer) - 1, L"%s [%u]", kVarTypeNames[number], number)
                : _snwprintf(buffer, _countof(buffer) - 1, L"<unknown> [%u]", number);
    }
    // _snwprintf returns a negative count and writes no terminator when the text is cut, so the
    // end is set here and the length is then measured instead of taken from n.
    buffer[_countof(buffer) - 1] = L'\0';
    return CopyToTaskMem(buffer, n < 0 ? wcslen(buffer) : static_cast<size_t>(n));
}
