// Conversions and client-array rules, on real oleaut32 VARIANTs and SAFEARRAYs.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "convert/convert.h"
#include "module/owners.h"

namespace {

// SAFEARRAYBOUND lists the element count before the lower bound, so the two arguments swap places:
// Vector(VT_I4, 1, 3) has the indices 1 to 3. The returned SafeArray owns the array until Detach
// hands it on, as the tests do when they place it in a VARIANT.
SafeArray Vector(VARTYPE vt, LONG lower, ULONG count) {
    SAFEARRAYBOUND bound{count, lower};
    return SafeArray::Attach(SafeArrayCreate(vt, 1, &bound));
}

// The index is the array's own, counted from its lower bound. T must be exactly as wide as the
// element type, because SafeArrayPutElement copies that many bytes from the address. Strings
// cannot go through here: for VT_BSTR the call wants the BSTR itself, not its address.
template <class T>
void Put(SAFEARRAY* sa, LONG index, T value) {
    ASSERT_EQ(S_OK, SafeArrayPutElement(sa, &index, &value));
}

// Uses EXPECT because a fatal assertion cannot stand in a function that returns a value; a failed
// read gives a zero T. For a BSTR the result is a copy, which the caller must free.
template <class T>
T Get(SAFEARRAY* sa, LONG index) {
    T value{};
    EXPECT_EQ(S_OK, SafeArrayGetElement(sa, &index, &value));
    return value;
}

}  // namespace

// Whole days are exact, and a millisecond comes back as the same millisecond, on both widths.
TEST(FileTimeToDate, WholeDaysAndMillisecondsExact) {
    // A FILETIME counts ticks of 100 ns, so a day is 86400 * 10,000,000 of them. The origin is
    // 109205 such days after tick 0 (1601-01-01), which is why tick 0 is expected as -109205.0.
    constexpr LONGLONG day = 864000000000LL, origin = 94353120000000000LL;  // 1899-12-30 00:00
    auto date = [](LONGLONG ticks) {
        return FileTimeToDate(FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)});
    };
    struct Case {
        LONGLONG ticks;
        double expected;
    };
    // The expected values are whole days or quarters of a day, which a double holds without
    // rounding, so they can be compared with plain equality.
    const Case exact[] = {
        {0, -109205.0},
        {origin, 0.0},
        {origin + day, 1.0},
        {origin - day, -1.0},
        {origin + 46000 * day, 46000.0},  // 2025-12-09 00:00
        {origin + day / 2, 0.5},
        {origin - day / 4, -0.25},  // the ticks before the origin stay on one line with those after
        {origin + 46000 * day + day / 4 * 3, 46000.75},
    };
    for (const Case& c : exact) EXPECT_EQ(c.expected, date(c.ticks)) << c.ticks;

    // Variant time of a millisecond: the day, then the millisecond of the day, back from DATE.
    for (LONGLONG ms : {0LL, 1LL, 999LL, 43200000LL, 86399999LL, 12345678LL}) {
        // A millisecond is 10000 ticks. Near 46000 neighbouring doubles lie 2^-37 day apart, about
        // 0.6 microseconds, so rounding back to the millisecond is unambiguous. The floor check
        // catches 86399999, the last millisecond, slipping into the next day.
        const double value = date(origin + 46000 * day + ms * 10000);
        EXPECT_EQ(46000.0, std::floor(value)) << ms;
        EXPECT_EQ(ms, std::llround((value - 46000.0) * 86400000.0)) << ms;
    }
}

// One loop over the scalar types: what a client gets for each delivered type.
TEST(ToAutomationVariant, WidensOnlyTheTypesClientsCannotHold) {
    struct Case {
        VARTYPE in;
        // One signed 64-bit field serves all the types: -1LL in the VT_UI8 row is the pattern of
        // 2^64 - 1, whose nearest double is 2^64, and the expected literal rounds to the same
        // double.
        LONGLONG raw;  // bits stored in the value field
        VARTYPE out;
        double expected;
    };
    const Case cases[] = {
        {VT_I1, static_cast<CHAR>(-1), VT_I2, -1},
        {VT_UI2, 65535, VT_I4, 65535},
        {VT_UI4, 4294967295LL, VT_R8, 4294967295.0},
        {VT_UI4, 0x80000000LL, VT_R8, 2147483648.0},
        {VT_UI1, 200, VT_UI1, 200},
        {VT_I2, -5, VT_I2, -5},
        {VT_I4, -7, VT_I4, -7},
        {VT_BOOL, VARIANT_TRUE, VT_BOOL, -1},
        // The 64-bit integers, which VBScript cannot hold, as doubles (exact to 2^53).
        {VT_I8, 1LL << 40, VT_R8, static_cast<double>(1LL << 40)},
        {VT_I8, -(1LL << 53), VT_R8, -9007199254740992.0},
        {VT_UI8, -1LL, VT_R8, 18446744073709551615.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        Variant v;
        V_VT(v.Get()) = c.in;
        // Clears all eight bytes of the value first, so that the narrower writes below leave no
        // stray bits beside them.
        V_I8(v.Get()) = 0;
        switch (c.in) {
        case VT_I1: V_I1(v.Get()) = static_cast<CHAR>(c.raw); break;
        case VT_UI1: V_UI1(v.Get()) = static_cast<BYTE>(c.raw); break;
        // VARIANT_BOOL is a 16-bit integer in the same union, so VT_BOOL can be written through
        // the VT_I2 field.
        case VT_I2: case VT_BOOL: V_I2(v.Get()) = static_cast<SHORT>(c.raw); break;
        case VT_UI2: V_UI2(v.Get()) = static_cast<USHORT>(c.raw); break;
        case VT_I4: V_I4(v.Get()) = static_cast<LONG>(c.raw); break;
        case VT_UI4: V_UI4(v.Get()) = static_cast<ULONG>(c.raw); break;
        case VT_UI8: V_UI8(v.Get()) = static_cast<ULONGLONG>(c.raw); break;
        default: V_I8(v.Get()) = c.raw; break;
        }
        ASSERT_EQ(S_OK, ToAutomationVariant(v.Get()));
        ASSERT_EQ(c.out, v.Type());
        // Converting the result to a double lets one comparison serve all result types;
        // VARIANT_TRUE arrives as -1. The separate destination leaves the value under test alone.
        Variant asDouble;
        ASSERT_EQ(S_OK, VariantChangeType(asDouble.Get(), v.Get(), 0, VT_R8));
        EXPECT_EQ(c.expected, V_R8(asDouble.Get()));
    }
}

// Time stamps outside what a DATE holds come to the nearest instant it holds.
TEST(ClientDate, NearestRepresentableTime) {
    auto at = [](ULONGLONG ticks) { return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)}; };
    struct Case {
        ULONGLONG ticks;
        // The year 2000 is a marker, not a date: it says that the value must pass unchanged, and
        // the month and day of that row are not compared.
        WORD year, month, day;
    };
    // The ticks count as signed, so all bits set is one tick before 1601 and not the far future.
    // In the last row 3067671 days after 1601-01-01 is the first instant past the DATE range, and
    // the nearest one lies on the day before.
    const Case cases[] = {
        {0x7FFFFFFFFFFFFFFFULL, 9999, 12, 31},  // the time stamp
        {0xFFFFFFFFFFFFFFFFULL, 2000, 0, 0},    // -1 tick: inside (1600-12-31)
        {0x8000000000000000ULL, 100, 1, 1},     // the most negative
        {3067671ULL * 864000000000ULL, 9999, 12, 31},  // 10000-01-01 00:00
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ticks);
        const DATE date = ClientDate(at(c.ticks), L"test");
        SYSTEMTIME st{};
        ASSERT_TRUE(VariantTimeToSystemTime(date, &st)) << date;
        if (c.year == 2000) {
            EXPECT_EQ(date, FileTimeToDate(at(c.ticks)));  // unchanged inside the range
            continue;
        }
        EXPECT_EQ(st.wYear, c.year);
        EXPECT_EQ(st.wMonth, c.month);
        EXPECT_EQ(st.wDay, c.day);
        Bstr text;
        // Formatting fails for a date outside the range, so this shows that a client can also turn
        // the limit values into text.
        EXPECT_EQ(S_OK, VarBstrFromDate(date, LOCALE_USER_DEFAULT, 0, text.Put()));
    }
    // A zero time stamp gets no special treatment: it is 1601-01-01, inside the range, and
    // converts like other times.
    FILETIME zero{};
    EXPECT_EQ(ClientDate(zero, L"test"), FileTimeToDate(zero));
}

namespace {

// A VARIANT array of the given elements (taken over).
VARIANT VariantArray(std::vector<VARIANT> elements) {
    // The elements are moved in bit by bit, without VariantCopy, so the array owns whatever they
    // hold and the caller must not clear them afterwards. The result is a plain VARIANT that
    // somebody has to clear or pass to an owner.
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(elements.size()));
    for (size_t i = 0; i < elements.size(); ++i) static_cast<VARIANT*>(array->pvData)[i] = elements[i];
    VARIANT v;
    V_VT(&v) = VT_ARRAY | VT_VARIANT;
    V_ARRAY(&v) = array;
    return v;
}

// Only borrows the pointer: the target must outlive the VARIANT, and clearing the VARIANT does not
// touch it. A null target is accepted, to build a reference that cannot be resolved.
VARIANT Ref(LONG* target) {
    VARIANT v;
    V_VT(&v) = VT_BYREF | VT_I4;
    V_I4REF(&v) = target;
    return v;
}

// Element i of a VARIANT array.
const VARIANT& At(const VARIANT& v, size_t i) { return static_cast<const VARIANT*>(V_ARRAY(&v)->pvData)[i]; }

}  // namespace

// By-reference values become the client's own values at any depth; the other elements are
// widened as values are.
TEST(ToClientValue, ResolvesReferencesAtAnyDepth) {
    LONG target = 42;
    Variant top;
    *top.Get() = Ref(&target);
    ASSERT_EQ(S_OK, ToClientValue(top.Get()));
    EXPECT_EQ(VT_I4, top.Type());
    EXPECT_EQ(42, V_I4(top.Get()));

    // A value that needs widening sits beside the reference, so one pass over the inner array has
    // to do both: 42 comes out as VT_I4 and the VT_UI8 7 as VT_R8.
    VARIANT wide;
    V_VT(&wide) = VT_UI8;
    V_UI8(&wide) = 7;
    Variant nested;
    *nested.Get() = VariantArray({VariantArray({Ref(&target), wide})});
    ASSERT_EQ(S_OK, ToClientValue(nested.Get()));
    // Taken only after the conversion, because At refers into the array the VARIANT holds at that
    // moment.
    const VARIANT& inner = At(*nested.Get(), 0);
    ASSERT_EQ(VT_ARRAY | VT_VARIANT, V_VT(&inner));
    EXPECT_EQ(VT_I4, V_VT(&At(inner, 0)));
    EXPECT_EQ(42, V_I4(&At(inner, 0)));
    EXPECT_EQ(VT_R8, V_VT(&At(inner, 1)));

    // A reference to a VARIANT that holds such an array.
    VARIANT held = VariantArray({Ref(&target)});
    Variant viaVariant;
    V_VT(viaVariant.Get()) = VT_BYREF | VT_VARIANT;
    V_VARIANTREF(viaVariant.Get()) = &held;
    ASSERT_EQ(S_OK, ToClientValue(viaVariant.Get()));
    ASSERT_EQ(VT_ARRAY | VT_VARIANT, viaVariant.Type());
    // The two VARIANTs are cleared separately, so they must not share an array; a shared one would
    // be destroyed twice.
    EXPECT_NE(V_ARRAY(viaVariant.Get()), V_ARRAY(&held));
    EXPECT_EQ(VT_I4, V_VT(&At(*viaVariant.Get(), 0)));
    target = 0;  // the server's memory changes: the client's copy does not
    EXPECT_EQ(42, V_I4(&At(*viaVariant.Get(), 0)));
    // A plain VARIANT has no destructor, and the conversion left it with the test, so it is
    // cleared by hand.
    VariantClear(&held);

    // DECIMAL passes as it is (the scripting clients hold it).
    Variant decimal;
    // A DECIMAL overlays the whole VARIANT, its type field included, so it is made by converting a
    // VT_I4 in place instead of being filled in field by field.
    V_VT(decimal.Get()) = VT_I4;
    V_I4(decimal.Get()) = 5;
    ASSERT_EQ(S_OK, VariantChangeType(decimal.Get(), decimal.Get(), 0, VT_DECIMAL));
    EXPECT_EQ(S_OK, ToClientValue(decimal.Get()));
    EXPECT_EQ(VT_DECIMAL, decimal.Type());
}

TEST(ToClientValue, RefusesWhatCannotBeResolved) {
    LONG target = 1;
    VARIANT refToRef = Ref(&target);
    VARIANT deep = Ref(&target);
    // Runs kMaxValueDepth + 1 times, and the array built around each case in the loop below adds
    // one level more, so the reference lies under kMaxValueDepth + 2 arrays.
    for (int i = 0; i <= kMaxValueDepth; ++i) deep = VariantArray({deep});
    VARIANT refs[3];
    refs[0] = Ref(nullptr);
    V_VT(&refs[1]) = VT_BYREF | VT_VARIANT;
    // Following this reference leads to a VARIANT that is itself a reference, so one step does not
    // reach a value.
    V_VARIANTREF(&refs[1]) = &refToRef;
    refs[2] = deep;
    // Each entry moves into exactly one VARIANT array. That matters for the deep one, which owns
    // nested arrays and must be released once.
    for (VARIANT& r : refs) {
        Variant v;
        *v.Get() = VariantArray({r});
        EXPECT_EQ(kValueRefused, ToClientValue(v.Get()));
        // A refusal empties the whole value, so no half-resolved array is left behind.
        // ToAutomationArray behaves differently and keeps its input when it refuses.
        EXPECT_EQ(VT_EMPTY, v.Type());
    }
    EXPECT_EQ(E_POINTER, ToClientValue(nullptr));
}

TEST(ToAutomationVariant, StringsAndNullPointer) {
    Variant s;
    V_VT(s.Get()) = VT_BSTR;
    V_BSTR(s.Get()) = SysAllocString(L"text");
    // The same pointer afterwards proves that the string was neither copied nor reallocated.
    BSTR before = V_BSTR(s.Get());
    EXPECT_EQ(S_OK, ToAutomationVariant(s.Get()));
    EXPECT_EQ(VT_BSTR, s.Type());
    EXPECT_EQ(before, V_BSTR(s.Get()));
    EXPECT_EQ(E_POINTER, ToAutomationVariant(nullptr));
}

// Arrays of the three widened types, element by element.
TEST(ToAutomationArray, WidensEveryElement) {
    {
        Variant v;
        SafeArray sa = Vector(VT_UI4, 0, 2);
        // Both values exceed the largest LONG, 2147483647, and would turn negative in a VT_I4,
        // hence the array of doubles.
        Put<ULONG>(sa.Get(), 0, 0x80000000u);
        Put<ULONG>(sa.Get(), 1, 4294967295u);
        V_VT(v.Get()) = VT_ARRAY | VT_UI4;
        // Detach passes ownership to the VARIANT; without it both owners would destroy the same
        // array.
        V_ARRAY(v.Get()) = sa.Detach();
        ASSERT_EQ(S_OK, ToAutomationVariant(v.Get()));
        ASSERT_EQ(VT_ARRAY | VT_R8, v.Type());
        EXPECT_EQ(2147483648.0, Get<double>(V_ARRAY(v.Get()), 0));
        EXPECT_EQ(4294967295.0, Get<double>(V_ARRAY(v.Get()), 1));
    }
    {
        Variant v;
        SafeArray sa = Vector(VT_I1, 0, 1);
        // The byte is 0xFF, which has to be sign-extended to -1; zero extension would give 255.
        Put<CHAR>(sa.Get(), 0, -1);
        V_VT(v.Get()) = VT_ARRAY | VT_I1;
        V_ARRAY(v.Get()) = sa.Detach();
        ASSERT_EQ(S_OK, ToAutomationArray(v.Get()));
        ASSERT_EQ(VT_ARRAY | VT_I2, v.Type());
        EXPECT_EQ(-1, Get<SHORT>(V_ARRAY(v.Get()), 0));
    }
    {
        Variant v;
        SafeArray sa = Vector(VT_UI2, 0, 1);
        Put<USHORT>(sa.Get(), 0, 65535);
        V_VT(v.Get()) = VT_ARRAY | VT_UI2;
        V_ARRAY(v.Get()) = sa.Detach();
        ASSERT_EQ(S_OK, ToAutomationArray(v.Get()));
        ASSERT_EQ(VT_ARRAY | VT_I4, v.Type());
        EXPECT_EQ(65535, Get<LONG>(V_ARRAY(v.Get()), 0));
    }
}

TEST(ToAutomationArray, TwoDimensionsKeepTheirBounds) {
    SAFEARRAYBOUND bounds[2] = {{2, 1}, {3, 5}};  // first dimension 1..2, second 5..7
    Variant v;
    V_VT(v.Get()) = VT_ARRAY | VT_UI2;
    V_ARRAY(v.Get()) = SafeArrayCreate(VT_UI2, 2, bounds);
    for (LONG i = 1; i <= 2; ++i)
        for (LONG j = 5; j <= 7; ++j) {
            LONG index[2] = {i, j};
            // Gives 60015 to 60027, different for each position, so a swapped index shows. All of
            // them exceed 32767, so they also show that the values are widened as unsigned.
            USHORT value = static_cast<USHORT>(60000 + i * 10 + j);
            ASSERT_EQ(S_OK, SafeArrayPutElement(V_ARRAY(v.Get()), index, &value));
        }
    ASSERT_EQ(S_OK, ToAutomationVariant(v.Get()));
    ASSERT_EQ(VT_ARRAY | VT_I4, v.Type());
    SAFEARRAY* sa = V_ARRAY(v.Get());
    ASSERT_EQ(2u, SafeArrayGetDim(sa));
    LONG lower = 0, upper = 0;
    // Dimensions are numbered from 1 here, leftmost first. The differing sizes and lower bounds
    // make an exchange of the two dimensions visible.
    SafeArrayGetLBound(sa, 1, &lower);
    SafeArrayGetUBound(sa, 1, &upper);
    EXPECT_EQ(1, lower);
    EXPECT_EQ(2, upper);
    SafeArrayGetLBound(sa, 2, &lower);
    SafeArrayGetUBound(sa, 2, &upper);
    EXPECT_EQ(5, lower);
    EXPECT_EQ(7, upper);
    for (LONG i = 1; i <= 2; ++i)
        for (LONG j = 5; j <= 7; ++j) {
            LONG index[2] = {i, j};
            LONG value = 0;
            ASSERT_EQ(S_OK, SafeArrayGetElement(sa, index, &value));
            EXPECT_EQ(60000 + i * 10 + j, value);
        }
}

TEST(ToAutomationArray, RefusalsLeaveTheVariantAsItWas) {
    Variant v;
    V_VT(v.Get()) = VT_ARRAY | VT_UI4;
    V_ARRAY(v.Get()) = Vector(VT_UI4, 0, 1).Detach();
    SAFEARRAY* sa = V_ARRAY(v.Get());
    // A lock means that somebody may hold a pointer to the data, so the array must not be
    // replaced. The checks below expect the same type and the same array after both refusals.
    ASSERT_EQ(S_OK, SafeArrayLock(sa));
    EXPECT_EQ(E_UNEXPECTED, ToAutomationArray(v.Get()));
    EXPECT_EQ(E_UNEXPECTED, ToAutomationVariant(v.Get()));
    EXPECT_EQ(VT_ARRAY | VT_UI4, v.Type());
    EXPECT_EQ(sa, V_ARRAY(v.Get()));
    // The lock has to go before the VARIANT is cleared, since a locked array cannot be destroyed.
    ASSERT_EQ(S_OK, SafeArrayUnlock(sa));

    Variant other;
    V_VT(other.Get()) = VT_ARRAY | VT_I4;
    V_ARRAY(other.Get()) = Vector(VT_I4, 0, 1).Detach();
    // The array function accepts only the types it widens, so the choice is made before calling
    // it; ToAutomationVariant makes that choice itself and lets this array through.
    EXPECT_EQ(E_INVALIDARG, ToAutomationArray(other.Get()));
    EXPECT_EQ(S_OK, ToAutomationVariant(other.Get()));  // not a widened type: unchanged
    EXPECT_EQ(VT_ARRAY | VT_I4, other.Type());
}

// Client arrays are read at absolute indices: a one-based array reads 0 at position 0, and its
// last element is never reached.
TEST(ArrayReader, ReadsAbsoluteIndicesOnly) {
    SafeArray oneBased = Vector(VT_I4, 1, 3);
    Put<LONG>(oneBased.Get(), 1, 11);
    Put<LONG>(oneBased.Get(), 2, 22);
    Put<LONG>(oneBased.Get(), 3, 33);
    ArrayReader<LONG> reader(oneBased.Get());
    ASSERT_TRUE(reader.Readable());
    std::vector<LONG> positions;
    // Three positions cover the indices 0, 1 and 2. Index 0 lies below the lower bound and gives
    // 0, while the 33 at index 3 stays unread.
    for (LONG k = 0; k < 3; ++k) positions.push_back(reader[k]);
    EXPECT_EQ((std::vector<LONG>{0, 11, 22}), positions);
    EXPECT_EQ(0, reader[-1]);
    EXPECT_EQ(0, reader[1000000]);
}

TEST(ArrayReader, NeverReadsIntoAPlaceOfAnotherSize) {
    SafeArray shorts = Vector(VT_I2, 0, 2);
    // The value shows a wrong read: the two shorts 7 and 0 taken together as one LONG would give
    // 7, where the test expects 0.
    Put<SHORT>(shorts.Get(), 0, 7);
    // The element type is the right one here, so only the number of dimensions can make the reader
    // refuse.
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
    SafeArray twoD = SafeArray::Attach(SafeArrayCreate(VT_I4, 2, bounds));
    // In a 32-bit build a BSTR is as wide as a LONG, so the element size alone would not tell the
    // two apart.
    SafeArray strings = Vector(VT_BSTR, 0, 1);
    struct Case {
        const char* name;
        SAFEARRAY* array;
    } cases[] = {{"null", nullptr}, {"VT_I2 read as long", shorts.Get()},
                 {"two dimensions", twoD.Get()}, {"BSTR read as long", strings.Get()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArrayReader<LONG> reader(c.array);
        EXPECT_FALSE(reader.Readable());
        EXPECT_EQ(0, reader[0]);
    }
    // The array is unlocked again when the reader ends.
    { ArrayReader<SHORT> reader(shorts.Get()); EXPECT_EQ(7, reader[0]); }
    // The same array was also given to a refused reader in the loop above, so the count shows that
    // a refusal leaves no lock either.
    EXPECT_EQ(0u, shorts.Get()->cLocks);
}

TEST(ArrayReader, StringsAndDataTypes) {
    SafeArray ids = Vector(VT_BSTR, 0, 2);
    BSTR id = SysAllocString(L"Random.Int4");
    LONG index = 0;
    // For VT_BSTR the call takes the string itself and stores a copy, so the original is freed
    // right after.
    ASSERT_EQ(S_OK, SafeArrayPutElement(ids.Get(), &index, id));
    SysFreeString(id);
    ArrayReader<BSTR> reader(ids.Get());
    EXPECT_STREQ(L"Random.Int4", reader[0]);
    // Element 1 was never set and index 2 is past the end; both read as a null BSTR.
    EXPECT_EQ(nullptr, reader[1]);
    EXPECT_EQ(nullptr, reader[2]);

    SafeArray longs = Vector(VT_I4, 0, 1);
    // Only the low 16 bits count as the type: 0x12340005 gives 5, which is VT_R8.
    Put<LONG>(longs.Get(), 0, 0x12340005);
    EXPECT_EQ(VT_R8, DataTypeReader(longs.Get())[0]);
    SafeArray shorts = Vector(VT_I2, 0, 1);
    // The short is taken as an unsigned 16-bit type, so -1 reads as 0xFFFF.
    Put<SHORT>(shorts.Get(), 0, -1);
    EXPECT_EQ(0xFFFF, DataTypeReader(shorts.Get())[0]);
    EXPECT_EQ(VT_EMPTY, DataTypeReader(nullptr)[0]);
}

TEST(ResultArray, OneDimensionLowerBoundZero) {
    ResultArray<LONG> longs(3);
    ASSERT_TRUE(longs.Valid());
    EXPECT_EQ(S_OK, longs.Set(2, 42));
    // Three elements have the indices 0 to 2, so 3 is the first one refused.
    EXPECT_EQ(E_INVALIDARG, longs.Set(3, 1));
    SafeArray sa = SafeArray::Attach(longs.Detach());
    VARTYPE vt = VT_EMPTY;
    SafeArrayGetVartype(sa.Get(), &vt);
    EXPECT_EQ(VT_I4, vt);
    EXPECT_EQ(1u, SafeArrayGetDim(sa.Get()));
    EXPECT_EQ(0, sa.Get()->rgsabound[0].lLbound);
    EXPECT_EQ(3u, sa.Get()->rgsabound[0].cElements);
    // The array must leave ResultArray unlocked, or its new owner could not destroy it.
    EXPECT_EQ(0u, sa.Get()->cLocks);
    EXPECT_EQ(42, Get<LONG>(sa.Get(), 2));

    ResultArray<BSTR> strings(1);
    Bstr mine(L"copied");
    ASSERT_EQ(S_OK, strings.Set(0, mine.Get()));
    SafeArray ss = SafeArray::Attach(strings.Detach());
    BSTR got = Get<BSTR>(ss.Get(), 0);
    EXPECT_STREQ(L"copied", got);
    EXPECT_NE(mine.Get(), got);
    SysFreeString(got);

    // A count of zero still gives a real array without elements, not a null pointer.
    ResultArray<LONG> empty(0);
    EXPECT_TRUE(empty.Valid());
    SafeArray es = SafeArray::Attach(empty.Detach());
    EXPECT_EQ(0u, es.Get()->rgsabound[0].cElements);
}

TEST(ArgumentRules, NegativeCountsAndOmittedOutputs) {
    EXPECT_FALSE(CheckCount(L"T::M", L"NumItems", -1));
    EXPECT_TRUE(CheckCount(L"T::M", L"NumItems", 0));

    VARIANT omitted;
    V_VT(&omitted) = VT_ERROR;
    V_ERROR(&omitted) = DISP_E_PARAMNOTFOUND;
    VARIANT otherError;
    V_VT(&otherError) = VT_ERROR;
    V_ERROR(&otherError) = E_FAIL;
    Variant supplied;
    // With false, only DISP_E_PARAMNOTFOUND counts as omitted. With true, another error code such
    // as E_FAIL does as well, but a VARIANT that is not VT_ERROR still counts as supplied.
    EXPECT_TRUE(IsOmitted(&omitted, false));
    EXPECT_FALSE(IsOmitted(&otherError, false));
    EXPECT_TRUE(IsOmitted(&otherError, true));
    EXPECT_FALSE(IsOmitted(supplied.Get(), true));

    // A supplied out VARIANT holding an old array is cleared before the new one is stored.
    Variant out;
    V_VT(out.Get()) = VT_ARRAY | VT_I4;
    V_ARRAY(out.Get()) = Vector(VT_I4, 0, 5).Detach();
    // The new array differs from the old in type and length, two SHORTs after five LONGs, so both
    // checks below notice if the old one stayed. Detach lets the array outlive the temporary, and
    // the VARIANT owns it from then on.
    StoreArray(out.Get(), ResultArray<SHORT>(2).Detach(), VT_I2);
    EXPECT_EQ(VT_ARRAY | VT_I2, out.Type());
    EXPECT_EQ(2u, V_ARRAY(out.Get())->rgsabound[0].cElements);
}
