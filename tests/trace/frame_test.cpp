// The method-frame helpers: results and trace texts of every check, the VARIANT argument rules,
// the type names and the error-text lookup with the stand-in opcproxy.dll.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "module/owners.h"
#include "test_support.h"
#include "trace/frame.h"

namespace {

// Passed as the method name in the direct helper calls; each line they write starts with it, so
// the expected texts are built from it through M.
const wchar_t kMethod[] = L"COPCTest::Member";

// The parts of a trace row that can be compared exactly. Row number, time and thread id are left
// out because they differ from run to run.
struct Line {
    std::wstring cssClass;
    std::wstring text;  // unescaped
};

// Runs the action in a trace session of its own at this level. The rows are read after the session
// has ended, and their messages are unescaped so that the expected texts can be written plainly.
std::vector<Line> LinesOf(DWORD level, const std::function<void()>& action) {
    std::vector<Line> lines;
    for (const Row& row : RowsOf(level, action)) lines.push_back({row.cssClass, Unescape(row.message)});
    return lines;
}

// One helper call: its result and the one line it writes (cssClass empty: no line).
struct CheckCase {
    const char* name;
    std::function<bool()> call;
    bool expected;
    // A null pointer, not an empty string, says that no line is expected; RunCases tests the
    // pointer before it looks at the text.
    const wchar_t* cssClass;
    std::wstring text;
};

// Runs each call twice: first with the error and value bits set, to check the result and the line,
// then with the in/out bit alone, where the same result must come back and nothing may be written.
void RunCases(const std::vector<CheckCase>& cases) {
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        bool result = false;
        // The call runs inside the session and hands its result out through the captured variable,
        // since LinesOf itself returns the written lines.
        std::vector<Line> lines = LinesOf(TRACE_ERROR | TRACE_VALUE, [&] { result = c.call(); });
        EXPECT_EQ(c.expected, result);
        if (c.cssClass) {
            // Exactly one line must exist before lines[0] is read. A failure here leaves RunCases,
            // so the remaining cases of the table are not run.
            ASSERT_EQ(1u, lines.size());
            EXPECT_EQ(c.cssClass, lines[0].cssClass);
            EXPECT_EQ(c.text, lines[0].text);
        } else {
            EXPECT_TRUE(lines.empty()) << ToUtf8(lines.empty() ? L"" : lines[0].text);
        }
        // The result never depends on the level.
        std::vector<Line> none = LinesOf(TRACE_INOUT, [&] { result = c.call(); });
        EXPECT_EQ(c.expected, result);
        // Both kinds of line the table expects, ERROR and VALUE, must be absent when their bits
        // are off.
        EXPECT_TRUE(none.empty());
    }
}

// Puts the method name before the rest of a line: M(L"pName is NULL.") gives "COPCTest::Member,
// pName is NULL."
std::wstring M(const std::wstring& rest) { return std::wstring(kMethod) + L", " + rest; }

// The date format depends on the machine's regional settings, so the expected text is asked from
// the platform. 0x0800 is the system default locale.
std::wstring DateText(DATE d) {
    Bstr text;
    EXPECT_EQ(S_OK, VarBstrFromDate(d, 0x0800, 0, text.Put()));
    return text.c_str();
}

TEST(FrameChecks, PointerHelpers) {
    int value = 0;
    // Two ways to be null are told apart: a null argument, and a valid argument that points to a
    // null pointer. The second is refused only when the inner check is asked for.
    void* nullInner = nullptr;
    void* inner = &value;
    SHORT minusOne = -1;
    // The lowest LONG, written as -2147483648, shows that the sign and all ten digits reach the
    // text.
    LONG longValue = INT_MIN;
    // Day 36526 of the automation calendar is 1 January 2000, and the fraction .5 is noon, so the
    // value has both a date and a time part.
    DATE date = 36526.5;
    // Far beyond the year 9999, where the DATE range ends, so it has no date text. The check must
    // still return true and write <bad date>, because only a null pointer makes it fail.
    DATE badDate = 1e10;
    Bstr text(L"abc");
    // A null BSTR counts as an empty string by convention, so a valid pointer to one is accepted
    // and traced as ''.
    BSTR nullText = nullptr;
    BSTR textPtr = text.Get();
    VARIANT i4;
    V_VT(&i4) = VT_I4;
    V_I4(&i4) = 42;
    // The lambdas capture the locals above by reference, so the table must run before this
    // function returns. Among the TraceArg cases, the text 100%s%d must come out unchanged, which
    // it would not if an argument were used as a format string.
    std::vector<CheckCase> cases = {
        {"CheckPtr null", [] { return CheckPtr(kMethod, L"ppGroup", nullptr); }, false, L"ERROR", M(L"ppGroup is NULL.")},
        {"CheckPtr valid", [&] { return CheckPtr(kMethod, L"ppGroup", &value); }, true, nullptr, L""},
        {"CheckPtrPtr null", [] { return CheckPtrPtr<void>(kMethod, L"ppErrors", nullptr, false); }, false, L"ERROR", M(L"ppErrors is NULL.")},
        {"CheckPtrPtr null inner, no inner check", [&] { return CheckPtrPtr(kMethod, L"ppErrors", &nullInner, false); }, true, nullptr, L""},
        {"CheckPtrPtr null inner, inner check", [&] { return CheckPtrPtr(kMethod, L"ppErrors", &nullInner, true); }, false, L"ERROR", M(L"ppErrors contains a NULL.")},
        {"CheckPtrPtr valid", [&] { return CheckPtrPtr(kMethod, L"ppErrors", &inner, true); }, true, nullptr, L""},
        {"CheckShortPtr null", [] { return CheckShortPtr(kMethod, L"pValue", nullptr, true); }, false, L"ERROR", M(L"pValue is NULL.")},
        {"CheckShortPtr no trace", [&] { return CheckShortPtr(kMethod, L"pValue", &minusOne, false); }, true, nullptr, L""},
        {"CheckShortPtr -1", [&] { return CheckShortPtr(kMethod, L"pValue", &minusOne, true); }, true, L"VALUE", M(L"Argument 'pValue'='-1'")},
        {"CheckLongPtr null", [] { return CheckLongPtr(kMethod, L"pCount", nullptr, false); }, false, L"ERROR", M(L"pCount is NULL.")},
        {"CheckLongPtr INT_MIN", [&] { return CheckLongPtr(kMethod, L"pCount", &longValue, true); }, true, L"VALUE", M(L"Argument 'pCount'='-2147483648'")},
        {"CheckDatePtr null", [] { return CheckDatePtr(kMethod, L"pStartTime", nullptr, false); }, false, L"ERROR", M(L"pStartTime is NULL.")},
        {"CheckDatePtr date", [&] { return CheckDatePtr(kMethod, L"pStartTime", &date, true); }, true, L"VALUE", M(L"Argument 'pStartTime'='" + DateText(date) + L"'")},
        {"CheckDatePtr bad date", [&] { return CheckDatePtr(kMethod, L"pStartTime", &badDate, true); }, true, L"VALUE", M(L"Argument 'pStartTime'='<bad date>'")},
        {"CheckStringPtr null", [] { return CheckStringPtr(kMethod, L"pName", nullptr, false); }, false, L"ERROR", M(L"pName is NULL.")},
        {"CheckStringPtr text", [&] { return CheckStringPtr(kMethod, L"pName", &textPtr, true); }, true, L"VALUE", M(L"Argument 'pName'='abc'")},
        {"CheckStringPtr null BSTR", [&] { return CheckStringPtr(kMethod, L"pName", &nullText, true); }, true, L"VALUE", M(L"Argument 'pName'=''")},
        {"CheckVariantPtr null", [] { return CheckVariantPtr(kMethod, L"pValue", nullptr, true); }, false, L"ERROR", M(L"pValue is NULL.")},
        {"CheckVariantPtr no trace", [&] { return CheckVariantPtr(kMethod, L"pValue", &i4, false); }, true, nullptr, L""},
        {"CheckVariantPtr I4", [&] { return CheckVariantPtr(kMethod, L"pValue", &i4, true); }, true, L"VALUE", M(L"Argument 'pValue'='42'")},
        {"TraceArgShort", [] { return TraceArgShort(kMethod, L"DataType", -1); }, true, L"VALUE", M(L"Argument 'DataType'='-1'")},
        {"TraceArgLong", [] { return TraceArgLong(kMethod, L"NumItems", 7); }, true, L"VALUE", M(L"Argument 'NumItems'='7'")},
        {"TraceArgString percent", [] { return TraceArgString(kMethod, L"Node", L"100%s%d"); }, true, L"VALUE", M(L"Argument 'Node'='100%s%d'")},
        {"TraceArgString null", [] { return TraceArgString(kMethod, L"Node", nullptr); }, true, L"VALUE", M(L"Argument 'Node'=''")},
        {"TraceArgDate", [&] { return TraceArgDate(kMethod, L"StartTime", date); }, true, L"VALUE", M(L"Argument 'StartTime'='" + DateText(date) + L"'")},
    };
    RunCases(cases);
}

// Gives a VARIANT with only its type set; the caller fills in the value. The results are not
// cleared in these tests, because the strings and arrays put into them still belong to other
// locals.
VARIANT MakeVariant(VARTYPE vt) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = vt;
    return v;
}

// Checks CheckVariantArg case by case: which types it accepts, what it writes, and what the
// resolved view holds afterwards. The last part checks that references are shared rather than
// copied.
TEST(FrameChecks, VariantArguments) {
    Bstr text(L"Random.Int4");
    BSTR textRef = text.Get();
    SHORT shortRef = -3;
    LONG longRef = 9;
    SafeArray array = SafeArray::Create(VT_I4, 2);
    // A by-reference array holds the address of a SAFEARRAY pointer, so the pointer needs a
    // variable that lives as long as the VARIANT. The same goes for textRef.
    SAFEARRAY* arrayRef = array.Get();

    VARIANT inner = MakeVariant(VT_BSTR);
    V_BSTR(&inner) = text.Get();
    // A reference to a VARIANT that holds the string directly. variantRefRef points to this one
    // and so has two levels: one level is resolved down to the string, two are refused without a
    // line.
    VARIANT innerByRef = MakeVariant(VT_BYREF | VT_VARIANT);
    V_VARIANTREF(&innerByRef) = &inner;

    struct VariantCase {
        const char* name;
        VARIANT value;
        // VT_VARIANT here means that any type will do, apart from references that cannot be
        // resolved. Other values must match the type found after a reference has been followed.
        VARTYPE expected;
        // When true, VT_EMPTY and a VT_ERROR argument marked as left out are accepted as not
        // specified. A value of the wrong type is still refused: VT_I4 for an expected VT_BSTR
        // fails even when optional.
        bool optional;
        bool result;
        const wchar_t* cssClass;
        std::wstring text;
        // The type the view must have after the call. A resolved reference loses its VT_BYREF
        // flag; a refused argument keeps its type as it came, for example VT_BYREF | VT_I4 for the
        // null reference.
        VARTYPE typeAfter;
    };
    auto make = [](VARTYPE vt, auto assign) { VARIANT v = MakeVariant(vt); assign(v); return v; };
    // DISP_E_PARAMNOTFOUND in a VT_ERROR is how automation passes an optional argument that the
    // caller left out.
    VARIANT error = make(VT_ERROR, [](VARIANT& v) { V_ERROR(&v) = DISP_E_PARAMNOTFOUND; });
    VARIANT i4 = make(VT_I4, [](VARIANT& v) { V_I4(&v) = 5; });
    VARIANT boolean = make(VT_BOOL, [](VARIANT& v) { V_BOOL(&v) = VARIANT_TRUE; });
    VARIANT bstr = make(VT_BSTR, [&](VARIANT& v) { V_BSTR(&v) = text.Get(); });
    VARIANT bstrRef = make(VT_BYREF | VT_BSTR, [&](VARIANT& v) { V_BSTRREF(&v) = &textRef; });
    VARIANT i2Ref = make(VT_BYREF | VT_I2, [&](VARIANT& v) { V_I2REF(&v) = &shortRef; });
    // A reference of a supported type that points nowhere: it must be refused with the "is NULL"
    // line and not be followed.
    VARIANT i4NullRef = make(VT_BYREF | VT_I4, [](VARIANT& v) { V_I4REF(&v) = nullptr; });
    VARIANT i4Ref = make(VT_BYREF | VT_I4, [&](VARIANT& v) { V_I4REF(&v) = &longRef; });
    VARIANT variantRef = make(VT_BYREF | VT_VARIANT, [&](VARIANT& v) { V_VARIANTREF(&v) = &inner; });
    VARIANT variantRefRef = make(VT_BYREF | VT_VARIANT, [&](VARIANT& v) { V_VARIANTREF(&v) = &innerByRef; });
    // This pointer is null too, yet no line is expected: the reference is refused for its type,
    // not reported as NULL.
    VARIANT unknownRef = make(VT_BYREF | VT_UNKNOWN, [](VARIANT& v) { V_UNKNOWNREF(&v) = nullptr; });
    VARIANT arrayValue = make(VT_ARRAY | VT_I4, [&](VARIANT& v) { V_ARRAY(&v) = array.Get(); });
    VARIANT arrayByRef = make(VT_BYREF | VT_ARRAY | VT_I4, [&](VARIANT& v) { V_ARRAYREF(&v) = &arrayRef; });
    VARIANT dispatch = make(VT_DISPATCH, [](VARIANT& v) { V_DISPATCH(&v) = nullptr; });
    VARIANT empty = MakeVariant(VT_EMPTY);

    const std::wstring a = L"Argument 'AccessPath'";
    // A mismatch line names the found and the wanted type with their numbers, so a VT_I4 for a
    // VT_BSTR reads 'VT_I4 [3]' instead of a 'VT_BSTR [8]'. Arrays of the right type are accepted
    // without a VALUE line.
    std::vector<VariantCase> cases = {
        {"optional left out", error, VT_BSTR, true, true, L"VALUE", M(a + L" was not specified."), VT_ERROR},
        {"optional empty", empty, VT_BSTR, true, true, L"VALUE", M(a + L" was not specified."), VT_EMPTY},
        {"optional given as number", i4, VT_BSTR, true, false, L"ERROR", M(L"AccessPath is a 'VT_I4 [3]' instead of a 'VT_BSTR [8]'."), VT_I4},
        {"required left out", error, VT_BSTR, false, false, L"ERROR", M(L"AccessPath is a 'VT_ERROR [10]' instead of a 'VT_BSTR [8]'."), VT_ERROR},
        {"string", bstr, VT_BSTR, false, true, L"VALUE", M(a + L"='Random.Int4'"), VT_BSTR},
        {"string by reference", bstrRef, VT_BSTR, false, true, L"VALUE", M(a + L"='Random.Int4'"), VT_BSTR},
        {"short by reference", i2Ref, VT_I2, false, true, L"VALUE", M(a + L"='-3'"), VT_I2},
        {"long by reference, any type", i4Ref, VT_VARIANT, false, true, L"VALUE", M(a + L"='9'"), VT_I4},
        {"null reference", i4NullRef, VT_I4, false, false, L"ERROR", M(L"AccessPath is NULL."), VT_BYREF | VT_I4},
        {"variant by reference", variantRef, VT_BSTR, false, true, L"VALUE", M(a + L"='Random.Int4'"), VT_BSTR},
        {"variant by reference twice", variantRefRef, VT_VARIANT, false, false, nullptr, L"", VT_BYREF | VT_VARIANT},
        {"object by reference", unknownRef, VT_VARIANT, false, false, nullptr, L"", VT_BYREF | VT_UNKNOWN},
        {"any type, left out", error, VT_VARIANT, false, true, L"VALUE", M(a + L"='VT_ERROR [10]'"), VT_ERROR},
        {"any type, boolean", boolean, VT_VARIANT, false, true, L"VALUE", M(a + L"='True'"), VT_BOOL},
        {"any type, object", dispatch, VT_VARIANT, false, true, L"VALUE", M(a + L"='VT_DISPATCH [9]'"), VT_DISPATCH},
        {"array", arrayValue, VT_ARRAY | VT_I4, false, true, nullptr, L"", VT_ARRAY | VT_I4},
        {"array by reference", arrayByRef, VT_ARRAY | VT_I4, false, true, nullptr, L"", VT_ARRAY | VT_I4},
        {"array of another type", arrayValue, VT_ARRAY | VT_BSTR, false, false, L"ERROR", M(L"AccessPath is a 'VT_ARRAY | VT_I4 [3]' instead of a 'VT_ARRAY | VT_BSTR [8]'."), VT_ARRAY | VT_I4},
    };
    for (const VariantCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy for each case, so that c.value stays untouched for the byte comparison after the
        // call.
        VARIANT argument = c.value;
        // Left uninitialised, so the type check after the call also shows that the view is filled
        // in when the argument is refused.
        VARIANT view;
        bool result = false;
        std::vector<Line> lines = LinesOf(TRACE_ERROR | TRACE_VALUE, [&] {
            result = CheckVariantArg(kMethod, L"AccessPath", argument, &view, c.expected, c.optional);
        });
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.typeAfter, V_VT(&view));
        // The argument itself is left as it came (the platform may clear it after the call).
        EXPECT_EQ(0, memcmp(&argument, &c.value, sizeof(VARIANT)));
        if (c.cssClass) {
            ASSERT_EQ(1u, lines.size());
            EXPECT_EQ(c.cssClass, lines[0].cssClass);
            EXPECT_EQ(c.text, lines[0].text);
        } else {
            EXPECT_TRUE(lines.empty());
        }
        // The session has ended by now, so this call shows that the result does not depend on a
        // running trace either.
        EXPECT_EQ(c.result, CheckVariantArg(kMethod, L"AccessPath", argument, &view, c.expected, c.optional));
    }
    // A resolved reference shares the caller's own string and array: the view owns nothing.
    VARIANT resolved;
    ASSERT_TRUE(CheckVariantArg(kMethod, L"AccessPath", bstrRef, &resolved, VT_BSTR, false));
    // Compares the pointers, not the texts. Clearing such a view with VariantClear would free a
    // string that the caller still uses.
    EXPECT_EQ(text.Get(), V_BSTR(&resolved));
    ASSERT_TRUE(CheckVariantArg(kMethod, L"AccessPath", arrayByRef, &resolved, VT_VARIANT, false));
    EXPECT_EQ(array.Get(), V_ARRAY(&resolved));
    // The out VARIANT traced through CheckVariantPtr is left as it was.
    VARIANT out = bstrRef;
    EXPECT_TRUE(CheckVariantPtr(kMethod, L"pValue", &out, true));
    EXPECT_EQ(VT_BYREF | VT_BSTR, V_VT(&out));
}

TEST(FrameChecks, FailureAndInterfaceLines) {
    std::vector<Line> lines = LinesOf(TRACE_ERROR, [] {
        TraceFailure(kMethod, L"SyncIO::Read", E_INVALIDARG);
        // A code without a message text: the line must still be written, with the code in hex and
        // empty quotes.
        TraceFailure(kMethod, L"GetStatus", static_cast<HRESULT>(0x8FFF1234));
        TraceNoInterface(kMethod, L"IOPCSyncIO");
    });
    ASSERT_EQ(3u, lines.size());
    TaskMem<wchar_t> text;
    // The system's message depends on the installed language, so the expected text is fetched here
    // instead of being spelled out.
    ASSERT_EQ(S_OK, GetErrorText(E_INVALIDARG, 0x0800, true, text.Put()));
    EXPECT_EQ(M(L"SyncIO::Read Failed, Error=[0x80070057] '" + std::wstring(text.Get()) + L"'"), lines[0].text);
    EXPECT_EQ(M(L"GetStatus Failed, Error=[0x8FFF1234] ''"), lines[1].text);
    EXPECT_EQ(M(L"'IOPCSyncIO' interface not supported."), lines[2].text);
    for (const Line& line : lines) EXPECT_EQ(L"ERROR", line.cssClass);
    EXPECT_TRUE(LinesOf(TRACE_INOUT | TRACE_VALUE, [] { TraceFailure(kMethod, L"Read", E_FAIL); }).empty());
}

// The frame object writes IN, INVOKE, the failure, OUT, each under its own bit.
TEST(FrameChecks, MethodFrameLines) {
    // A small method in the usual order: check the out pointer, make the call through the frame,
    // trace the value, then report success. The call's result is a parameter, so both the good and
    // the failing path can be run.
    auto member = [](HRESULT callResult) -> HRESULT {
        MethodFrame frame(L"COPCGroup::get_UpdateRate");
        LONG rate = 0;
        // The last argument is false because rate holds nothing worth tracing before the call.
        // After the call the same check is made with true, which writes the 250.
        if (!CheckLongPtr(frame, L"pUpdateRate", &rate, false)) return E_INVALIDARG;
        // Call writes the INVOKE line, runs the lambda and passes its HRESULT back. On failure it
        // has already written the ERROR line, so the method only has to return.
        HRESULT hr = frame.Call(L"GetState", [&] { rate = 250; return callResult; });
        if (FAILED(hr)) return hr;
        CheckLongPtr(frame, L"pUpdateRate", &rate, true);
        return frame.Succeed();
    };
    using L = std::vector<std::pair<std::wstring, std::wstring>>;
    // Runs the member at one level, checks the HRESULT it returns and gives back its lines as
    // pairs, which can be compared as a whole, order included.
    auto run = [&](DWORD level, HRESULT callResult, HRESULT expected) {
        L out;
        HRESULT hr = S_OK;
        for (const Line& line : LinesOf(level, [&] { hr = member(callResult); })) out.push_back({line.cssClass, line.text});
        EXPECT_EQ(expected, hr);
        return out;
    };
    const std::wstring m = L"COPCGroup::get_UpdateRate";
    EXPECT_EQ((L{{L"IN", m}, {L"INVOKE", m + L", Calling GetState"}, {L"VALUE", m + L", Argument 'pUpdateRate'='250'"}, {L"OUT", m}}),
              run(0x0171, S_OK, S_OK));
    EXPECT_EQ((L{{L"IN", m}, {L"OUT", m}}), run(TRACE_INOUT, S_OK, S_OK));
    L failed = run(0x0171, E_NOTIMPL, E_NOTIMPL);
    // IN, INVOKE and ERROR: a failed call writes no OUT line, since the method returns before
    // Succeed.
    ASSERT_EQ(3u, failed.size());
    EXPECT_EQ(L"ERROR", failed[2].first);
    // Position 0 means that the line begins with this text. The system's message after the quote
    // varies with the language and is not compared.
    EXPECT_EQ(0u, failed[2].second.find(m + L", GetState Failed, Error=[0x80004001] '"));

    std::vector<Line> lines = LinesOf(TRACE_ERROR, [] {
        MethodFrame frame(L"COPCGroup::SyncRead");
        // NoInterface and Failed return the code they are given, so a method can write its line
        // and leave in one return statement.
        EXPECT_EQ(E_FAIL, frame.NoInterface(L"IOPCSyncIO", E_FAIL));
        EXPECT_EQ(E_ABORT, frame.Failed(L"SyncIO::Read", E_ABORT));
    });
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(L"COPCGroup::SyncRead, 'IOPCSyncIO' interface not supported.", lines[0].text);
    EXPECT_EQ(0u, lines[1].text.find(L"COPCGroup::SyncRead, SyncIO::Read Failed, Error=[0x80004004] '"));
}

// A double's VALUE text is what VariantChangeTypeEx makes of it in the system locale, whether
// the frame writes it itself (short decimals) or asks the platform (everything else).
TEST(FrameChecks, DoubleValuesReadAsThePlatformWritesThem) {
    // The values sit around points where the notation may change: 999999999.0 against 1e9, small
    // fractions, very large and very small numbers. 0.1 + 0.2 is a different double from 0.3, and
    // 4503599627370496.5 is stored as 4503599627370496, because doubles of that size are 1 apart.
    const double values[] = {
        0.0, -0.0, 1.0, -1.0, 0.5, 1.5, 499.5, -12.25, 0.1, 0.3, 0.1 + 0.2, 1.0 / 3.0, 0.0001,
        0.00012, 0.00001, 123456.789, 999999999.0, 999999999.5, 1e9, -1e9, 123456789.123456,
        1234.5678901, 4503599627370496.5, 1e15, 1e20, 1e-20, 3.14159265358979, 2.5e-4,
    };
    for (double value : values) {
        SCOPED_TRACE(value);
        VARIANT v = MakeVariant(VT_R8);
        V_R8(&v) = value;
        Variant text;
        // The platform's own conversion supplies the expected text, so the test also holds on
        // systems whose decimal separator is a comma.
        ASSERT_EQ(S_OK, VariantChangeTypeEx(text.Get(), &v, LOCALE_SYSTEM_DEFAULT, VARIANT_ALPHABOOL, VT_BSTR));
        std::vector<Line> lines = LinesOf(TRACE_VALUE, [&] { CheckVariantPtr(kMethod, L"pValue", &v, true); });
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(std::wstring(kMethod) + L", Argument 'pValue'='" + V_BSTR(text.Get()) + L"'", lines[0].text);
    }
}

TEST(FrameTypes, VarTypeNames) {
    // The index is the VARTYPE number, so the order matters and the length must match the loop's
    // limit of 20. Number 15 belongs to no type and reads <invalid>.
    const wchar_t* names[] = {
        L"VT_EMPTY", L"VT_NULL", L"VT_I2", L"VT_I4", L"VT_R4", L"VT_R8", L"VT_CY",
        L"VT_DATE", L"VT_BSTR", L"VT_DISPATCH", L"VT_ERROR", L"VT_BOOL", L"VT_VARIANT",
        L"VT_UNKNOWN", L"VT_DECIMAL", L"<invalid>", L"VT_I1", L"VT_UI1", L"VT_UI2", L"VT_UI4",
    };
    // Copies the name into a wstring before TaskMem lets go of it. A null result becomes "(null)",
    // because a wstring must not be built from a null pointer.
    auto name = [](VARTYPE vt) {
        TaskMem<wchar_t> text(GetVarTypeName(vt));
        return std::wstring(text ? text.Get() : L"(null)");
    };
    for (unsigned vt = 0; vt < 20; ++vt) {
        EXPECT_EQ(std::wstring(names[vt]) + L" [" + std::to_wstring(vt) + L"]", name(static_cast<VARTYPE>(vt)));
        EXPECT_EQ(L"VT_ARRAY | " + std::wstring(names[vt]) + L" [" + std::to_wstring(vt) + L"]",
                  name(static_cast<VARTYPE>(VT_ARRAY | vt)));
    }
    // Without the array flag the whole number is shown: VT_BYREF | VT_I4 is 0x4000 + 3 = 16387.
    // With it, only the low 12 bits count, so 0xFFFF gives 4095 and a by-reference array of VT_I4
    // shows 3 with no sign of the reference.
    struct { VARTYPE vt; const wchar_t* text; } others[] = {
        {20, L"<unknown> [20]"},
        {VT_BYREF | VT_I4, L"<unknown> [16387]"},
        {VT_ARRAY | VT_RECORD, L"VT_ARRAY | <unknown> [36]"},
        {VT_BYREF | VT_ARRAY | VT_I4, L"VT_ARRAY | VT_I4 [3]"},
        {0xFFFF, L"VT_ARRAY | <unknown> [4095]"},
    };
    for (const auto& o : others) EXPECT_EQ(o.text, name(o.vt)) << o.vt;
}

struct ErrorTextCase {
    const char* name;
    HRESULT code;
    LCID locale;
    // Lets the lookup try another language when the asked one has no text. It does not promise a
    // result: the German request for a text known only in English fails with it as well.
    bool fallback;
    HRESULT result;
    const wchar_t* text;  // nullptr: any text from the system's table
};

void RunErrorTextCases(const std::vector<ErrorTextCase>& cases) {
    for (const ErrorTextCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A junk value, so that the null check below shows that GetErrorText itself resets the
        // pointer when it fails.
        LPWSTR raw = reinterpret_cast<LPWSTR>(static_cast<uintptr_t>(0xDEADBEEF));
        EXPECT_EQ(c.result, GetErrorText(c.code, c.locale, c.fallback, &raw));
        // Takes over the returned memory before the checks, so it is released even when an ASSERT
        // leaves the function early.
        TaskMem<wchar_t> text(raw);
        if (FAILED(c.result)) {
            EXPECT_EQ(nullptr, raw);
            continue;
        }
        ASSERT_NE(nullptr, raw);
        std::wstring s(raw);
        EXPECT_FALSE(s.empty());
        // System messages usually end in a line break, which would split a trace line, so none may
        // be left in the text.
        EXPECT_EQ(std::wstring::npos, s.find_first_of(L"\r\n"));
        if (c.text) {
            EXPECT_EQ(c.text, s);
        }
    }
}

// These two codes are in the facility for interface-specific errors, whose numbers mean something
// only to the interface that defines them. Their texts are therefore looked for in opcproxy.dll.
const HRESULT kInvalidHandle = static_cast<HRESULT>(0xC0040001);
const HRESULT kUnknownItemId = static_cast<HRESULT>(0xC0040004);
const HRESULT kUnknownCode = static_cast<HRESULT>(0x8FFF1234);

TEST(FrameErrorText, SystemTable) {
    // With the DLL already in the process, the last case would find a text, so the test first
    // makes sure that it is not loaded.
    ASSERT_EQ(nullptr, GetModuleHandleW(L"opcproxy.dll"));
    EXPECT_EQ(E_INVALIDARG, GetErrorText(E_INVALIDARG, 0x0409, true, nullptr));
    RunErrorTextCases({
        {"system code, English", E_INVALIDARG, 0x0409, false, S_OK, nullptr},
        {"system code, system default", E_OUTOFMEMORY, 0x0800, true, S_OK, nullptr},
        {"system code, user default", E_OUTOFMEMORY, 0x0400, true, S_OK, nullptr},
        {"unknown code", kUnknownCode, 0x0409, true, E_INVALIDARG, nullptr},
        {"OPC code while no opcproxy.dll is loaded", kInvalidHandle, 0x0409, true, E_INVALIDARG, nullptr},
    });
}

// The stand-in opcproxy.dll, loaded by full path, is found by its base name; its table comes
// before the system's, and it is used only while the process has it loaded.
TEST(FrameErrorText, OpcProxyTableWhileLoaded) {
    HMODULE fixture = LoadFixture();
    ASSERT_NE(nullptr, fixture);
    ASSERT_EQ(fixture, GetModuleHandleW(L"opcproxy.dll"));
    // Each lookup relies on the fixture staying loaded until the FreeLibrary below. An ASSERT that
    // fails inside RunErrorTextCases returns only from that function, so the library is still
    // freed.
    RunErrorTextCases({
        {"OPC code, English", kInvalidHandle, 0x0409, false, S_OK, L"Fixture: the handle is not valid. "},
        {"line breaks dropped", kUnknownItemId, 0x0409, false, S_OK, L"Fixture: unknown item identifier. "},
        {"German text", kUnknownItemId, 0x0407, false, S_OK, L"Fixture: unbekannte Kennung. "},
        {"German asked, only English known", kInvalidHandle, 0x0407, false, E_INVALIDARG, nullptr},
        {"German asked, only English known, fallback", kInvalidHandle, 0x0407, true, E_INVALIDARG, nullptr},
        {"English (UK), no fallback", kInvalidHandle, 0x0809, false, E_INVALIDARG, nullptr},
        {"English (UK), fallback", kInvalidHandle, 0x0809, true, S_OK, L"Fixture: the handle is not valid. "},
        {"system default, fallback", kInvalidHandle, 0x0800, true, S_OK, L"Fixture: the handle is not valid. "},
        {"code the system knows too", E_INVALIDARG, 0x0409, false, S_OK, L"Fixture: an argument is not valid. "},
        {"code only the system knows", E_OUTOFMEMORY, 0x0409, false, S_OK, nullptr},
    });
    FreeLibrary(fixture);
    // This holds only if the lookups took no lasting reference to the DLL; one extra reference
    // would keep it loaded.
    ASSERT_EQ(nullptr, GetModuleHandleW(L"opcproxy.dll"));
    // The code found a text a moment ago and must fail now, so neither the text nor the module
    // handle may be remembered between calls.
    RunErrorTextCases({{"unloaded again", kInvalidHandle, 0x0409, true, E_INVALIDARG, nullptr}});
}

}  // namespace
