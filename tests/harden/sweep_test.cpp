// Bad input on every member, generated from the registered type library: every method and
// property of every object interface (server, groups, group, items, item, browser, activator)
// is called through IDispatch::Invoke with each argument in turn replaced by every value of a
// table of bad inputs, on connected, removed and disconnected objects, against the simulation
// server in-process and across processes (OPCSimServer.exe).
//
// What must hold for every call: it returns (a watchdog ends the run naming the member when a
// call takes longer than 10 s); a count that does not fit its arrays, or an array shorter than
// the count, fails; a failing member leaves its out arguments empty and writes an ERROR line to
// the trace; nothing the client passed is kept (the client object's reference count comes back);
// and at the end the component can unload and the simulation has no live group, server or thread.
#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include "harden/harden.h"

using namespace harden;

namespace {

// ---- argument storage for one call ----

// Owns everything one call's arguments point at: by-reference VARIANTs, arrays, strings and
// scalars, all at stable addresses, freed together after the call (whatever the callee left in
// an out place is freed too).
class ArgStore {
public:
    // Runs Clear(), so the storage goes when the enclosing block ends. Call relies on that: it
    // compares the client object's reference count only after the block holding its ArgStore has
    // closed.
    ~ArgStore() { Clear(); }
    // A deque does not move its existing elements when one is added at the end, so the pointer
    // returned stays good while later arguments of the same call are added. A vector could
    // reallocate and leave earlier VT_BYREF arguments dangling.
    VARIANT* NewVariant() {
        m_variants.emplace_back();
        VariantInit(&m_variants.back());
        return &m_variants.back();
    }
    // Takes ownership of the array, which may be null for an empty out place. The pointer is
    // recorded twice: the slot in m_arrays is what the callee sees and may overwrite, while
    // m_initialArrays remembers what was put there so that Clear can still find it.
    SAFEARRAY** NewArray(SAFEARRAY* initial) {
        m_arrays.push_back(initial);
        m_initialArrays.push_back(initial);
        return &m_arrays.back();
    }
    // The returned slot is what the callee may write to; Clear frees whatever string the slot
    // holds at that time. Null is a valid start and stands for an empty out place.
    BSTR* NewString(BSTR initial) {
        m_strings.push_back(initial);
        return &m_strings.back();
    }
    template <class T>
    T* NewScalar(T value) {
        // Each scalar takes one 8-byte slot whatever its type, and the static_assert below stops a
        // larger T from running into the next slot. The slot is written through a T*, so the
        // address can go straight into a by-reference VARIANT.
        m_scalars.emplace_back();
        static_assert(sizeof(T) <= sizeof(m_scalars.back()));
        T* p = reinterpret_cast<T*>(&m_scalars.back());
        *p = value;
        return p;
    }
    // Frees what the containers refer to first and empties them afterwards, so a second run finds
    // nothing to free. In a chain of by-reference VARIANTs each link is an element of m_variants;
    // clearing the outer one does not touch the inner one, which is therefore released just once.
    void Clear() {
        // Referents first: a top-level by-reference VARIANT owns nothing.
        for (VARIANT& v : m_variants) VariantClear(&v);
        // An out parameter's place is overwritten without freeing what it held (a client passes
        // an empty place there): the array given is freed here too.
        for (size_t i = 0; i < m_arrays.size(); ++i) {
            if (m_arrays[i]) SafeArrayDestroy(m_arrays[i]);
            // Compares the two records so that one array is not destroyed twice. If the slot still
            // holds the initial array A, the line above frees A and this one does nothing; if the
            // callee put B there, B goes first and A here; if the slot became null, only A is left
            // to free.
            if (m_initialArrays[i] && m_initialArrays[i] != m_arrays[i]) SafeArrayDestroy(m_initialArrays[i]);
        }
        for (BSTR s : m_strings) SysFreeString(s);
        m_variants.clear();
        m_arrays.clear();
        m_initialArrays.clear();
        m_strings.clear();
        m_scalars.clear();
    }

private:
    std::deque<VARIANT> m_variants;
    std::deque<SAFEARRAY*> m_arrays;
    std::deque<SAFEARRAY*> m_initialArrays;
    std::deque<BSTR> m_strings;
    std::deque<ULONGLONG> m_scalars;
};

// ---- what the sweep knows about the object tree it works on ----

struct Context {
    // Tree::Build puts the handles of the first two added items here. GoodElement takes them in
    // turn for ServerHandles arrays, and GoodArgument passes the first one as ServerHandle; both
    // use 0 while the list is empty.
    std::vector<LONG> liveItems;  // handles of two items (stale once removed)
    // This handle and removedGroup were handed out for a real item and a real group that Build
    // then removed, so they test stale handles and not merely invented numbers.
    LONG removedItem = 0;
    LONG removedGroup = 0;
    LONG group = 0;
    const wchar_t* progId = L"OPCSim.DA20";
    // Borrowed, like the two pointers below: Context releases none of them. Code that puts one
    // into a VARIANT has to add a reference, because VariantClear will release one.
    IUnknown* simServer = nullptr;  // a server the activator can wrap
    IDispatch* componentObject = nullptr;  // one of the component's own objects
    Stranger* stranger = nullptr;
};

// Makes a one-dimensional array whose first index is lower: count 2 with lower 5 gives the indices
// 5 and 6. SafeArrayCreate zeroes the elements, so an array that is not filled holds null strings,
// zeros or VT_EMPTY variants.
SAFEARRAY* Vector(VARTYPE vt, ULONG count, LONG lower = 0) {
    SAFEARRAYBOUND bound = {count, lower};
    return SafeArrayCreate(vt, 1, &bound);
}

// Two by two elements, both dimensions starting at index 0. Fill sees it as four consecutive
// elements.
SAFEARRAY* TwoDimensional(VARTYPE vt) {
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
    return SafeArrayCreate(vt, 2, bounds);
}

// Fills every element of a one- or two-dimensional array with values of its type.
void Fill(SAFEARRAY* array, const std::function<void(VARTYPE, void*, LONG)>& set) {
    // The setter gets the array's own element type, so one callback can serve arrays of several
    // types. Its index counts from 0 in memory order and does not follow the lower bound: an array
    // with the indices -1 and 0 still gives the setter 0 and 1.
    VARTYPE vt = VT_EMPTY;
    SafeArrayGetVartype(array, &vt);
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data))) return;
    ULONG count = 1;
    // Multiplies the sizes of the dimensions: 2 x 2 gives 4, a vector of two gives 2, and an empty
    // array gives 0, so the loop below does not run.
    for (UINT d = 0; d < array->cDims; ++d) count *= array->rgsabound[d].cElements;
    for (ULONG i = 0; i < count; ++i)
        set(vt, static_cast<BYTE*>(data) + i * array->cbElements, static_cast<LONG>(i));
    // Undoes the lock taken by SafeArrayAccessData. SafeArrayDestroy refuses a locked array, so
    // leaving this out would make the later cleanup fail.
    SafeArrayUnaccessData(array);
}

// Element values that would be good for a parameter, so that only the shape of an array is bad.
void GoodElement(const std::wstring& param, const Context& c, VARTYPE vt, void* at, LONG i) {
    static const wchar_t* const kIds[] = {L"Static.Int4", L"Writable.Int4", L"Writable.Real8"};
    switch (vt) {
    case VT_I4: {
        // Integer parameters that the name checks below don't know get 11, 12 and so on. Live
        // handles are reused in turn: with two handles, the four elements of a 2-D array become
        // first, second, first, second. PropertyIDs run from 1 to 6 and start again.
        LONG value = 11 + i;
        if (param == L"ServerHandles") value = c.liveItems.empty() ? 0 : c.liveItems[i % c.liveItems.size()];
        else if (param == L"PropertyIDs") value = 1 + i % 6;
        else if (param == L"RequestedDataTypes") value = i % 2 ? VT_R8 : VT_I4;
        *static_cast<LONG*>(at) = value;
        break;
    }
    case VT_I2: *static_cast<SHORT*>(at) = static_cast<SHORT>(VT_I4); break;
    // The string allocated here belongs to the array element, and SafeArrayDestroy frees it with
    // the array. Fill must therefore run on elements that hold no string yet, or the old one would
    // be lost.
    case VT_BSTR:
        *static_cast<BSTR*>(at) = SysAllocString(param == L"Branches" ? (i ? L"B" : L"Deep") : kIds[i % 3]);
        break;
    case VT_VARIANT:
        V_VT(static_cast<VARIANT*>(at)) = VT_I4;
        V_I4(static_cast<VARIANT*>(at)) = 5 + i;
        break;
    default: break;
    }
}

// One parameter of a member, read from its ELEMDESC.
struct Param {
    std::wstring name;
    VARTYPE vt = VT_EMPTY;        // the type, or the pointee's for a pointer
    VARTYPE element = VT_EMPTY;   // for SAFEARRAY(T)*: T
    bool pointer = false;
    // A parameter of type SAFEARRAY(T)* has pointer set as well, so code that tells the cases
    // apart must test array first.
    bool array = false;
    bool in = true;
    bool out = false;
    bool optional = false;
};

struct Member {
    std::wstring name;
    DISPID id = 0;
    INVOKEKIND kind = INVOKE_FUNC;
    std::vector<Param> params;
    bool hasRetval = false;
    // The index of the [in] long count that sizes the member's [in] arrays, or -1.
    int countParam = -1;
};

// What a good call passes for a parameter.
void GoodArgument(const Param& p, const Context& c, ArgStore& store, VARIANT* arg) {
    // Chooses by type first and by parameter name second. What it stores in arg is either owned by
    // the VARIANT, and released by VariantClear, or lies in store and is reached by reference. A
    // type it has no value for is passed as a missing argument.
    const std::wstring& n = p.name;
    if (p.array) {
        SAFEARRAY* a = nullptr;
        // Input arrays get two elements, the same number that GoodArgument passes for NumItems and
        // Count. A pure out array starts as a null pointer, which lets Call see afterwards whether
        // a failing member filled it.
        if (p.in) {
            a = Vector(p.element, 2);
            Fill(a, [&](VARTYPE vt, void* at, LONG i) { GoodElement(n, c, vt, at, i); });
        }
        V_VT(arg) = VT_BYREF | VT_ARRAY | p.element;
        V_ARRAYREF(arg) = store.NewArray(a);
        return;
    }
    // Non-array pointers refer to an empty VARIANT, a zero or a null string in store. The array
    // case has to come earlier, since an array pointer would land in the default branch here and
    // be sent as missing.
    if (p.pointer) {
        switch (p.vt) {
        case VT_VARIANT: V_VT(arg) = VT_BYREF | VT_VARIANT; V_VARIANTREF(arg) = store.NewVariant(); return;
        case VT_I4: V_VT(arg) = VT_BYREF | VT_I4; V_I4REF(arg) = store.NewScalar<LONG>(0); return;
        case VT_I2: V_VT(arg) = VT_BYREF | VT_I2; V_I2REF(arg) = store.NewScalar<SHORT>(0); return;
        case VT_BSTR: V_VT(arg) = VT_BYREF | VT_BSTR; V_BSTRREF(arg) = store.NewString(nullptr); return;
        default: V_VT(arg) = VT_ERROR; V_ERROR(arg) = DISP_E_PARAMNOTFOUND; return;
        }
    }
    switch (p.vt) {
    case VT_I2: V_VT(arg) = VT_I2; V_I2(arg) = n == L"Source" ? OPCCache : static_cast<SHORT>(VT_I4); return;
    case VT_I4: {
        LONG v = 1;
        // Two matches the length of the arrays built above, so a good call is consistent. The bad
        // counts are chosen against this number: 3 is one too many, while 0 still fits.
        if (n == L"NumItems" || n == L"Count") v = 2;
        else if (n == L"ServerHandle") v = c.liveItems.empty() ? 0 : c.liveItems[0];
        else if (n == L"ErrorCode") v = static_cast<LONG>(0xC0040007);
        else if (n == L"TransactionID" || n == L"ClientHandle") v = 7;
        V_VT(arg) = VT_I4;
        V_I4(arg) = v;
        return;
    }
    case VT_R4: V_VT(arg) = VT_R4; V_R4(arg) = 0.5f; return;
    case VT_BOOL: V_VT(arg) = VT_BOOL; V_BOOL(arg) = VARIANT_TRUE; return;
    case VT_BSTR: {
        const wchar_t* s = L"Static.Int4";
        if (n == L"ProgID") s = c.progId;
        else if (n == L"Branch") s = L"Static";
        else if (n == L"Name" || n == L"ClientName") s = L"Renamed";
        V_VT(arg) = VT_BSTR;
        V_BSTR(arg) = SysAllocString(s);
        return;
    }
    case VT_UNKNOWN:
        V_VT(arg) = VT_UNKNOWN;
        V_UNKNOWN(arg) = c.simServer;
        // The VARIANT needs a reference of its own because Call clears it after Invoke. Without
        // this AddRef each call would use up one of the references held by the test's simServer
        // pointer.
        if (c.simServer) c.simServer->AddRef();
        return;
    case VT_VARIANT:
        if (n == L"ItemSpecifier" || n == L"Value") {
            V_VT(arg) = VT_I4;
            V_I4(arg) = 1;
        } else if (n == L"Name") {
            V_VT(arg) = VT_BSTR;
            V_BSTR(arg) = SysAllocString(L"Fresh");
        } else {  // Node, NodeName, Flat, RequestedDataTypes, AccessPaths: left out
            V_VT(arg) = VT_ERROR;
            V_ERROR(arg) = DISP_E_PARAMNOTFOUND;
        }
        return;
    default:
        V_VT(arg) = VT_ERROR;
        V_ERROR(arg) = DISP_E_PARAMNOTFOUND;
    }
}

// ---- the table of bad inputs ----

enum class Shape { Other, BadCount, ShortArray };

// One row of the table. name goes into the label of the call, make builds the argument, and the
// other two fields tell Call which of its checks apply to the outcome.
struct BadValue {
    const char* name;
    // Builds the value for parameter p; the element type of array shapes follows p where p takes
    // an array (so a 2-D array is otherwise well typed), else VT_I4.
    std::function<void(const Param& p, const Context& c, ArgStore& store, VARIANT* arg)> make;
    // BadCount and ShortArray mark values that must not succeed when they replace the member's
    // count or one of its input arrays. With Other, a successful call is not reported.
    Shape shape = Shape::Other;
    // The argument check refuses a reference to a reference, or to a type it does not read,
    // without a trace line (as specified for CheckVariantArg).
    bool silent = false;
};

// Lets the array rows work for scalar parameters too: an array parameter gets its own element
// type, so only the shape is wrong, and another parameter gets an array of VT_I4, which is wrong
// as a whole.
VARTYPE ElementFor(const Param& p) { return p.array ? p.element : VT_I4; }

// 512 x 1024 characters of two bytes make 1,048,576 bytes. SysAllocStringLen leaves the characters
// unset when it is given a null source, so the loop has to write each one.
BSTR Megabyte() {
    BSTR s = SysAllocStringLen(nullptr, 512 * 1024);
    for (UINT i = 0; i < 512 * 1024; ++i) s[i] = static_cast<wchar_t>(L'A' + i % 26);
    return s;
}

// vt must be the array's real element type, since the VARIANT announces it to the callee. The
// store takes the array over; with a null array the argument is a valid reference to a null array
// pointer.
void ByRefArray(ArgStore& store, VARIANT* arg, VARTYPE vt, SAFEARRAY* a) {
    V_VT(arg) = VT_BYREF | VT_ARRAY | vt;
    V_ARRAYREF(arg) = store.NewArray(a);
}

// Builds the rows once for the whole program, but each make runs anew for each call, so no
// argument is shared between calls. Objects are taken from the Context given at the time of the
// call, not captured here, which keeps the table usable when the tree is rebuilt.
std::vector<BadValue> BadValues() {
    using P = const Param&;
    using C = const Context&;
    // Shortens the rows that need only a type and a value: it sets the type, and the setter fills
    // the matching union member. A string the setter allocates becomes the VARIANT's property and
    // is freed by VariantClear.
    auto scalar = [](VARTYPE vt, auto set) {
        return [vt, set](P, C, ArgStore&, VARIANT* a) { V_VT(a) = vt; set(a); };
    };
    std::vector<BadValue> t = {
        {"missing", [](P, C, ArgStore&, VARIANT* a) { V_VT(a) = VT_ERROR; V_ERROR(a) = DISP_E_PARAMNOTFOUND; }},
        {"VT_EMPTY", [](P, C, ArgStore&, VARIANT* a) { V_VT(a) = VT_EMPTY; }},
        {"VT_NULL", [](P, C, ArgStore&, VARIANT* a) { V_VT(a) = VT_NULL; }},
        {"VT_ERROR E_FAIL", scalar(VT_ERROR, [](VARIANT* a) { V_ERROR(a) = E_FAIL; })},
        {"VT_I2 -1", scalar(VT_I2, [](VARIANT* a) { V_I2(a) = -1; }), Shape::BadCount},
        {"VT_I4 -1", scalar(VT_I4, [](VARIANT* a) { V_I4(a) = -1; }), Shape::BadCount},
        {"VT_I4 0", scalar(VT_I4, [](VARIANT* a) { V_I4(a) = 0; })},
        {"VT_I4 3 (one more than the arrays)", scalar(VT_I4, [](VARIANT* a) { V_I4(a) = 3; }), Shape::BadCount},
        {"VT_I4 INT_MIN", scalar(VT_I4, [](VARIANT* a) { V_I4(a) = INT_MIN; }), Shape::BadCount},
        {"VT_I4 INT_MAX", scalar(VT_I4, [](VARIANT* a) { V_I4(a) = INT_MAX; }), Shape::BadCount},
        {"VT_UI4 max", scalar(VT_UI4, [](VARIANT* a) { V_UI4(a) = 0xFFFFFFFFu; })},
        {"VT_I8 huge", scalar(VT_I8, [](VARIANT* a) { V_I8(a) = 0x7FFFFFFFFFFFFFFFll; })},
        {"VT_R8 1e300", scalar(VT_R8, [](VARIANT* a) { V_R8(a) = 1e300; })},
        {"VT_R8 NaN", scalar(VT_R8, [](VARIANT* a) { V_R8(a) = std::numeric_limits<double>::quiet_NaN(); })},
        {"VT_R4 -inf", scalar(VT_R4, [](VARIANT* a) { V_R4(a) = -std::numeric_limits<float>::infinity(); })},
        {"VT_CY max", scalar(VT_CY, [](VARIANT* a) { V_CY(a).int64 = 0x7FFFFFFFFFFFFFFFll; })},
        {"VT_DATE -1e7", scalar(VT_DATE, [](VARIANT* a) { V_DATE(a) = -1e7; })},
        {"VT_BOOL true", scalar(VT_BOOL, [](VARIANT* a) { V_BOOL(a) = VARIANT_TRUE; })},
        {"VT_DECIMAL", [](P, C, ArgStore&, VARIANT* a) {
             // All 96 bits of the integer are set, with scale and sign left at zero: 2^96 - 1, or
             // 79228162514264337593543950335, the largest value a DECIMAL can hold and far outside
             // the range of a LONG.
             DECIMAL d = {};
             d.Hi32 = 0xFFFFFFFF;
             d.Lo64 = ~0ull;
             // The assignment has to come before the type is set. The DECIMAL covers the whole
             // VARIANT, and its reserved first word lies where the type is, so the zero from d
             // would wipe out a VT_DECIMAL written earlier.
             V_DECIMAL(a) = d;  // sets the whole VARIANT, type included
             V_VT(a) = VT_DECIMAL;
         }},
        {"VT_BSTR null", scalar(VT_BSTR, [](VARIANT* a) { V_BSTR(a) = nullptr; })},
        {"VT_BSTR empty", scalar(VT_BSTR, [](VARIANT* a) { V_BSTR(a) = SysAllocString(L""); })},
        {"VT_BSTR text", scalar(VT_BSTR, [](VARIANT* a) { V_BSTR(a) = SysAllocString(L"no such thing"); })},
        {"VT_BSTR embedded NUL", scalar(VT_BSTR, [](VARIANT* a) { V_BSTR(a) = SysAllocStringLen(L"Static\0.Int4", 12); })},
        {"VT_BSTR 1 MB", scalar(VT_BSTR, [](VARIANT* a) { V_BSTR(a) = Megabyte(); })},
        {"VT_DISPATCH null", scalar(VT_DISPATCH, [](VARIANT* a) { V_DISPATCH(a) = nullptr; })},
        {"VT_UNKNOWN null", scalar(VT_UNKNOWN, [](VARIANT* a) { V_UNKNOWN(a) = nullptr; })},
        {"VT_DISPATCH stranger", [](P, C c, ArgStore&, VARIANT* a) {
             V_VT(a) = VT_DISPATCH;
             V_DISPATCH(a) = c.stranger;
             // Gives the argument its own reference. Call releases it through VariantClear, so a
             // member that keeps nothing leaves the count as it was before the call.
             c.stranger->AddRef();
         }},
        {"VT_UNKNOWN stranger", [](P, C c, ArgStore&, VARIANT* a) {
             V_VT(a) = VT_UNKNOWN;
             V_UNKNOWN(a) = c.stranger;
             c.stranger->AddRef();
         }},
        {"VT_DISPATCH component object", [](P, C c, ArgStore&, VARIANT* a) {
             V_VT(a) = VT_DISPATCH;
             V_DISPATCH(a) = c.componentObject;
             if (c.componentObject) c.componentObject->AddRef();
         }},
        {"by-reference chain", [](P, C, ArgStore& s, VARIANT* a) {
             // The argument points at middle, and middle at inner, both in the store. The VARIANTs
             // have to stay alive for the whole call, which a local variable of this function
             // would not.
             VARIANT* inner = s.NewVariant();
             V_VT(inner) = VT_I4;
             V_I4(inner) = 1;
             VARIANT* middle = s.NewVariant();
             V_VT(middle) = VT_BYREF | VT_VARIANT;
             V_VARIANTREF(middle) = inner;
             V_VT(a) = VT_BYREF | VT_VARIANT;
             V_VARIANTREF(a) = middle;
         },
         Shape::Other, true},
        {"by-reference VT_EMPTY", [](P, C, ArgStore& s, VARIANT* a) {
             V_VT(a) = VT_BYREF | VT_VARIANT;
             V_VARIANTREF(a) = s.NewVariant();
         }},
        // The member reads through the reference and must leave the client's object alone
        // (a reference resolved in the platform's copy of the argument would be released).
        {"by-reference VARIANT holding the client's object", [](P, C c, ArgStore& s, VARIANT* a) {
             VARIANT* inner = s.NewVariant();
             V_VT(inner) = VT_DISPATCH;
             V_DISPATCH(inner) = c.stranger;
             // This reference belongs to inner and is released when the store clears it. The
             // argument itself is by reference and owns nothing, so clearing it does not touch the
             // object; a count that ends too low means that the callee released through the
             // reference.
             c.stranger->AddRef();
             V_VT(a) = VT_BYREF | VT_VARIANT;
             V_VARIANTREF(a) = inner;
         }},
        {"by-reference VT_I4", [](P, C, ArgStore& s, VARIANT* a) {
             V_VT(a) = VT_BYREF | VT_I4;
             // The value 2 agrees with the good arrays, so the reference is what is unusual here,
             // not the number. That is why the row has no count shape.
             V_I4REF(a) = s.NewScalar<LONG>(2);
         }},
        {"by-reference null BSTR", [](P, C, ArgStore& s, VARIANT* a) {
             V_VT(a) = VT_BYREF | VT_BSTR;
             V_BSTRREF(a) = s.NewString(nullptr);
         }},
        {"by-reference VT_DISPATCH null", [](P, C, ArgStore& s, VARIANT* a) {
             V_VT(a) = VT_BYREF | VT_DISPATCH;
             V_DISPATCHREF(a) = s.NewScalar<IDispatch*>(nullptr);
         },
         Shape::Other, true},
        {"removed item's handle", [](P, C c, ArgStore&, VARIANT* a) { V_VT(a) = VT_I4; V_I4(a) = c.removedItem; }},
        {"removed group's handle", [](P, C c, ArgStore&, VARIANT* a) { V_VT(a) = VT_I4; V_I4(a) = c.removedGroup; }},
        {"live group's handle", [](P, C c, ArgStore&, VARIANT* a) { V_VT(a) = VT_I4; V_I4(a) = c.group; }},
        {"array of BSTR by value", [](P, C, ArgStore&, VARIANT* a) {
             V_VT(a) = VT_ARRAY | VT_BSTR;
             // Passed by value, the array belongs to the argument and is destroyed by
             // VariantClear. It must not be put into the store as well, or it would be freed
             // twice. Its two strings stay null.
             V_ARRAY(a) = Vector(VT_BSTR, 2);
         }},
        {"array of I4 by value", [](P, C c, ArgStore&, VARIANT* a) {
             V_VT(a) = VT_ARRAY | VT_I4;
             V_ARRAY(a) = Vector(VT_I4, 2);
             // The name ServerHandles is passed on purpose instead of the parameter's own, so that
             // the elements are the two item handles whatever the parameter is called.
             Fill(V_ARRAY(a), [&](VARTYPE vt, void* at, LONG i) { GoodElement(L"ServerHandles", c, vt, at, i); });
         }},
        {"array of R8 by reference (wrong element type)", [](P, C, ArgStore& s, VARIANT* a) {
             ByRefArray(s, a, VT_R8, Vector(VT_R8, 2));
         }},
        {"array of BSTR by reference", [](P p, C, ArgStore& s, VARIANT* a) {
             SAFEARRAY* arr = Vector(VT_BSTR, 2);
             Fill(arr, [](VARTYPE, void* at, LONG) { *static_cast<BSTR*>(at) = SysAllocString(L"7"); });
             ByRefArray(s, a, VT_BSTR, arr);
             (void)p;
         }},
        {"array of I4 by reference", [](P, C, ArgStore& s, VARIANT* a) {
             SAFEARRAY* arr = Vector(VT_I4, 2);
             Fill(arr, [](VARTYPE, void* at, LONG i) { *static_cast<LONG*>(at) = 3 + i; });
             ByRefArray(s, a, VT_I4, arr);
         }},
        {"VARIANT array of junk", [](P, C c, ArgStore& s, VARIANT* a) {
             SAFEARRAY* arr = Vector(VT_VARIANT, 4);
             // Four elements, each wrong in its own way: a null object, a nested array of three
             // LONGs, a plain text and the client's object. The outer array owns them, so
             // destroying it also frees the inner array and the string and releases the object.
             Fill(arr, [&](VARTYPE, void* at, LONG i) {
                 VARIANT* v = static_cast<VARIANT*>(at);
                 switch (i) {
                 case 0: V_VT(v) = VT_DISPATCH; V_DISPATCH(v) = nullptr; break;
                 case 1: V_VT(v) = VT_ARRAY | VT_I4; V_ARRAY(v) = Vector(VT_I4, 3); break;
                 case 2: V_VT(v) = VT_BSTR; V_BSTR(v) = SysAllocString(L"x"); break;
                 default: V_VT(v) = VT_UNKNOWN; V_UNKNOWN(v) = c.stranger; c.stranger->AddRef(); break;
                 }
             });
             ByRefArray(s, a, VT_VARIANT, arr);
         }},
        {"VARIANT array of empties", [](P, C, ArgStore& s, VARIANT* a) {
             ByRefArray(s, a, VT_VARIANT, Vector(VT_VARIANT, 2));
         }},
        {"2-D array", [](P p, C c, ArgStore& s, VARIANT* a) {
             // The element type and the values follow the parameter, so the second dimension is
             // the only thing wrong for an array parameter. Code that looks only at the type would
             // let this one through.
             SAFEARRAY* arr = TwoDimensional(ElementFor(p));
             Fill(arr, [&](VARTYPE vt, void* at, LONG i) { GoodElement(p.name, c, vt, at, i); });
             ByRefArray(s, a, ElementFor(p), arr);
         }},
        {"lower bound 5", [](P p, C c, ArgStore& s, VARIANT* a) {
             // Valid indices are 5 and 6 here, and -1 and 0 in the next row. Neither row has a
             // shape that demands failure: the contents and the number of elements are good, and
             // only an assumption about the first index can go wrong.
             SAFEARRAY* arr = Vector(ElementFor(p), 2, 5);
             Fill(arr, [&](VARTYPE vt, void* at, LONG i) { GoodElement(p.name, c, vt, at, i); });
             ByRefArray(s, a, ElementFor(p), arr);
         }},
        {"lower bound -1", [](P p, C c, ArgStore& s, VARIANT* a) {
             SAFEARRAY* arr = Vector(ElementFor(p), 2, -1);
             Fill(arr, [&](VARTYPE vt, void* at, LONG i) { GoodElement(p.name, c, vt, at, i); });
             ByRefArray(s, a, ElementFor(p), arr);
         }},
        {"empty array", [](P p, C, ArgStore& s, VARIANT* a) { ByRefArray(s, a, ElementFor(p), Vector(ElementFor(p), 0)); },
         Shape::ShortArray},
        {"array shorter than the count", [](P p, C c, ArgStore& s, VARIANT* a) {
             // One element against the count of 2 from GoodArgument, so a member that trusts the
             // count would read past the end. Call reports a success as a fault if the member has
             // a count parameter.
             SAFEARRAY* arr = Vector(ElementFor(p), 1);
             Fill(arr, [&](VARTYPE vt, void* at, LONG i) { GoodElement(p.name, c, vt, at, i); });
             ByRefArray(s, a, ElementFor(p), arr);
         },
         Shape::ShortArray},
        {"null array", [](P p, C, ArgStore& s, VARIANT* a) { ByRefArray(s, a, ElementFor(p), nullptr); },
         Shape::ShortArray},
        {"array by value of the right type", [](P p, C c, ArgStore&, VARIANT* a) {
             V_VT(a) = VT_ARRAY | ElementFor(p);
             V_ARRAY(a) = Vector(ElementFor(p), 2);
             Fill(V_ARRAY(a), [&](VARTYPE vt, void* at, LONG i) { GoodElement(p.name, c, vt, at, i); });
         }},
        {"handles of removed items", [](P, C c, ArgStore& s, VARIANT* a) {
             SAFEARRAY* arr = Vector(VT_I4, 2);
             // Both elements are the same stale handle, so the row also covers a duplicate within
             // one array.
             Fill(arr, [&](VARTYPE, void* at, LONG) { *static_cast<LONG*>(at) = c.removedItem; });
             ByRefArray(s, a, VT_I4, arr);
         }},
        {"strings: 1 MB, empty, embedded NUL", [](P, C, ArgStore& s, VARIANT* a) {
             SAFEARRAY* arr = Vector(VT_BSTR, 2);
             // Element 0 is the long string and element 1 has three characters, a, NUL and b. The
             // length is given explicitly because SysAllocString would stop at the NUL and keep
             // only the a.
             Fill(arr, [](VARTYPE, void* at, LONG i) {
                 *static_cast<BSTR*>(at) = i ? SysAllocStringLen(L"a\0b", 3) : Megabyte();
             });
             ByRefArray(s, a, VT_BSTR, arr);
         }},
        {"array of arrays", [](P, C, ArgStore& s, VARIANT* a) {
             SAFEARRAY* arr = Vector(VT_VARIANT, 2);
             // Each element of the outer array owns an inner array of two empty VARIANTs. The
             // outer array is passed by value, so one VariantClear on the argument frees both
             // levels.
             Fill(arr, [](VARTYPE, void* at, LONG) {
                 VARIANT* v = static_cast<VARIANT*>(at);
                 V_VT(v) = VT_ARRAY | VT_VARIANT;
                 V_ARRAY(v) = Vector(VT_VARIANT, 2);
             });
             V_VT(a) = VT_ARRAY | VT_VARIANT;
             V_ARRAY(a) = arr;
             (void)s;
         }},
    };
    return t;
}

// ---- reading the type library ----

Param ReadParam(const ELEMDESC& e, const std::wstring& name) {
    Param p;
    p.name = name;
    USHORT flags = e.paramdesc.wParamFlags;
    p.out = (flags & PARAMFLAG_FOUT) != 0;
    // A parameter with neither flag counts as input; one marked only as out does not; one marked
    // as both is in and out. GoodArgument fills arrays according to this flag.
    p.in = (flags & PARAMFLAG_FIN) != 0 || !p.out;
    p.optional = (flags & PARAMFLAG_FOPT) != 0;
    const TYPEDESC* t = &e.tdesc;
    // Takes off one level of pointer. SAFEARRAY(BSTR)* is described as VT_PTR to VT_SAFEARRAY to
    // VT_BSTR and ends up with pointer and array set, vt VT_SAFEARRAY and element VT_BSTR.
    if (t->vt == VT_PTR && t->lptdesc) {
        p.pointer = true;
        t = t->lptdesc;
    }
    p.vt = t->vt;
    if (t->vt == VT_SAFEARRAY && t->lptdesc) {
        p.array = true;
        p.element = t->lptdesc->vt;
    }
    return p;
}

// Returns an empty list when the type attributes cannot be read, and the test then stops with a
// message about the interface. The Param and Member objects hold copies, so they stay valid after
// the type information is released.
std::vector<Member> ReadMembers(ITypeInfo* info) {
    std::vector<Member> members;
    TYPEATTR* attr = nullptr;
    if (FAILED(info->GetTypeAttr(&attr))) return members;
    // Copied now because attr must not be used after the release on the next line.
    WORD count = attr->cFuncs;
    info->ReleaseTypeAttr(attr);
    static const wchar_t* const kInherited[] = {L"QueryInterface", L"AddRef", L"Release", L"GetTypeInfoCount",
                                                L"GetTypeInfo", L"GetIDsOfNames", L"Invoke"};
    for (WORD i = 0; i < count; ++i) {
        FUNCDESC* f = nullptr;
        if (FAILED(info->GetFuncDesc(i, &f))) continue;
        // GetNames puts the member's own name at index 0 and the parameter names after it, so
        // parameter k is found at k + 1. A member called with two named parameters gives got = 3.
        BSTR names[16] = {};
        UINT got = 0;
        info->GetNames(f->memid, names, 16, &got);
        Member m;
        m.name = got ? ToString(names[0]) : L"?";
        m.id = f->memid;
        m.kind = f->invkind;
        bool inherited = std::any_of(std::begin(kInherited), std::end(kInherited),
                                     [&](const wchar_t* n) { return m.name == n; });
        for (SHORT k = 0; k < f->cParams; ++k) {
            const ELEMDESC& e = f->lprgelemdescParam[k];
            // The return value is not an argument when a member is called through Invoke: it comes
            // back in the result VARIANT. Counting it as a parameter would make even the good call
            // pass one argument too many.
            if (e.paramdesc.wParamFlags & PARAMFLAG_FRETVAL) {
                m.hasRetval = true;
                continue;
            }
            // A property put's value has no name of its own: it is named after the property.
            std::wstring pname = (k + 1 < static_cast<SHORT>(got)) ? ToString(names[k + 1]) : m.name;
            m.params.push_back(ReadParam(e, pname));
        }
        // The strings and the FUNCDESC are freed for inherited members too, which is why the check
        // that skips those comes only afterwards.
        for (UINT k = 0; k < got; ++k) SysFreeString(names[k]);
        info->ReleaseFuncDesc(f);
        if (inherited) continue;
        bool hasInArray = std::any_of(m.params.begin(), m.params.end(), [](const Param& p) { return p.array && p.in; });
        for (size_t k = 0; k < m.params.size(); ++k) {
            const Param& p = m.params[k];
            // Only a by-value LONG with one of these names counts, and only beside an input array.
            // A Count in a member without arrays sizes nothing, so a bad value there may succeed
            // without being reported.
            if (hasInArray && p.vt == VT_I4 && !p.pointer && (p.name == L"NumItems" || p.name == L"Count"))
                m.countParam = static_cast<int>(k);
        }
        members.push_back(std::move(m));
    }
    return members;
}

// ---- the object tree under test ----

enum class State { Connected, Removed, Disconnected };
const char* StateName(State s) {
    return s == State::Connected ? "connected" : s == State::Removed ? "removed" : "disconnected";
}

// Owns the component's objects for one stretch of calls, while context describes them to the
// argument builders. The order of use is Build, then Matches before each further member, then
// Release.
struct Tree {
    ComPtr<IOPCAutoServer> server;
    ComPtr<IOPCGroups> groups;
    ComPtr<IOPCGroup> group;
    ComPtr<OPCItems> items;
    ComPtr<OPCItem> item;
    ComPtr<OPCBrowser> browser;
    ComPtr<IOPCActivator> activator;
    ComPtr<IOPCGroups> lonerGroups;  // created directly, never attached
    ComPtr<IOPCGroup> lonerGroup;
    Context context;

    // Builds the tree: a group with two live items, a removed item and a removed group; then
    // brings it to the state.
    std::string Build(const Flavour& f, State state) {
        // Returns the name of the step that failed, or an empty string. The test asserts on that
        // text, so a tree that is only half built is not swept.
        if (FAILED(CoCreateInstance(CLSID_VantorOPCServer, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCAutoServer,
                                    server.PutVoid())))
            return "server not created";
        HRESULT hr = server->Connect(Bstr(f.progId).Get(), Missing());
        if (FAILED(hr)) return "Connect failed";
        server->get_OPCGroups(groups.Put());
        ComPtr<IOPCGroup> gone;
        VARIANT name;
        VariantInit(&name);
        // Both groups are added before one is removed, so the handle of the removed group was
        // given out while the other was alive and the two differ. The group that stays is the one
        // under test.
        if (FAILED(groups->Add(Missing(), group.Put())) || FAILED(groups->Add(Missing(), gone.Put())))
            return "groups.Add failed";
        group->get_ServerHandle(&context.group);
        gone->get_ServerHandle(&context.removedGroup);
        V_VT(&name) = VT_I4;
        V_I4(&name) = context.removedGroup;
        if (FAILED(groups->Remove(name))) return "groups.Remove failed";
        group->get_OPCItems(items.Put());
        std::vector<LONG> handles;
        if (FAILED(AddItems(items.Get(), {L"Static.Int4", L"Writable.Int4", L"Writable.Real8"}, &handles)) ||
            handles.size() != 3)
            return "AddItems failed";
        context.liveItems = {handles[0], handles[1]};
        context.removedItem = handles[2];
        RemoveItems(items.Get(), {handles[2]});
        // The results of this call and the next two are not checked. An object that could not be
        // made leaves its pointer null, and the test prints that it was not swept instead of
        // failing the tree.
        items->GetOPCItem(handles[0], item.Put());
        server->CreateBrowser(browser.Put());
        CoCreateInstance(CLSID_VantorOPCActivator, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCActivator,
                         activator.PutVoid());
        context.progId = f.progId;
        context.componentObject = group.Get();
        // The client's pointers to the group, its items and the item stay held while the things
        // behind them are removed, so the sweep calls objects that have outlived their place in
        // the server. The VARIANT name still has the type VT_I4 from the removal above, so only
        // its value changes.
        if (state == State::Removed) {
            RemoveItems(items.Get(), context.liveItems);
            V_I4(&name) = context.group;
            groups->Remove(name);
        } else if (state == State::Disconnected) {
            server->Disconnect();
            // These two objects exist only in the disconnected state, which is why their targets
            // are marked lonerOnly and skipped in the other states.
            CoCreateInstance(CLSID_VantorOPCGroups, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCGroups,
                             lonerGroups.PutVoid());
            CoCreateInstance(CLSID_VantorOPCGroup, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCGroup,
                             lonerGroup.PutVoid());
        }
        return "";
    }

    // Whether the tree is still in the state it was built for (a member may have connected,
    // disconnected, removed or added something).
    bool Matches(State state) {
        // The server name serves as the sign of a connection: a null string is read as
        // disconnected. In that state nothing else is compared.
        Bstr name;
        server->get_ServerName(name.Put());
        if (state == State::Disconnected) return !name;
        LONG count = -1;
        if (!name || FAILED(groups->get_Count(&count))) return false;
        if (state == State::Removed) return count == 0;
        LONG handle = 0;
        ComPtr<OPCItem> again;
        // The order matters, because count is used twice: it is first compared as the number of
        // groups, 1, and then overwritten with the number of items, 2. At the end the first live
        // handle must still lead to the very same item object, so a removed and newly added item
        // does not pass.
        return count == 1 && SUCCEEDED(items->get_Count(&count)) && count == 2 &&
               SUCCEEDED(group->get_ServerHandle(&handle)) && handle == context.group &&
               SUCCEEDED(items->GetOPCItem(context.liveItems[0], again.Put())) && again.Get() == item.Get();
    }

    // Disconnects while the other objects are still held, then drops the children before their
    // parents. The server pointer may be null when creation failed. Afterwards Matches must not be
    // called, since it uses the server without a check; the test replaces the tree at once.
    void Release() {
        if (server) server->Disconnect();
        lonerGroup.Reset();
        lonerGroups.Reset();
        activator.Reset();
        browser.Reset();
        item.Reset();
        items.Reset();
        group.Reset();
        groups.Reset();
        server.Reset();
    }
};

struct Target {
    const char* name;
    const IID* iid;
    // Returns a pointer without adding a reference, valid as long as the tree holds the object.
    // Null means that Build did not get one.
    std::function<IDispatch*(Tree&)> get;
    bool lonerOnly = false;
};

// The names are also the keys of the library map, so they have to differ even where two targets
// share an interface, as the group in the tree and the group created alone do.
const Target kTargets[] = {
    {"server", &IID_IOPCAutoServer, [](Tree& t) -> IDispatch* { return t.server.Get(); }},
    {"groups", &IID_IOPCGroups, [](Tree& t) -> IDispatch* { return t.groups.Get(); }},
    {"group", &IID_IOPCGroup, [](Tree& t) -> IDispatch* { return t.group.Get(); }},
    {"items", &IID_OPCItems, [](Tree& t) -> IDispatch* { return t.items.Get(); }},
    {"item", &IID_OPCItem, [](Tree& t) -> IDispatch* { return t.item.Get(); }},
    {"browser", &IID_OPCBrowser, [](Tree& t) -> IDispatch* { return t.browser.Get(); }},
    {"activator", &IID_IOPCActivator, [](Tree& t) -> IDispatch* { return t.activator.Get(); }},
    {"groups created alone", &IID_IOPCGroups, [](Tree& t) -> IDispatch* { return t.lonerGroups.Get(); }, true},
    {"group created alone", &IID_IOPCGroup, [](Tree& t) -> IDispatch* { return t.lonerGroup.Get(); }, true},
};

// ---- the sweep ----

struct Tally {
    size_t calls = 0;
    std::map<HRESULT, size_t> results;
    std::vector<std::string> faults;
    size_t faultCount = 0;
    // Counts each fault but stores the text of the first 60 only: after 75 faults the list has 60
    // entries and faultCount is 75. The test fails on the counter, so the cut hides no failure.
    void Fault(const std::string& what) {
        if (++faultCount <= 60) faults.push_back(what);
    }
};

// Prints eight digits with leading zeros, so E_FAIL becomes 0x80004005. With the prefix and the
// terminator that takes 11 of the 16 characters.
std::string Hex(HRESULT hr) {
    char buffer[16];
    snprintf(buffer, sizeof(buffer), "0x%08lX", static_cast<unsigned long>(hr));
    return buffer;
}

// Failures the component answers without an ERROR line: GetErrorString's unresolved code (a
// MISC line), Attach's null server (no line at all), and MoveTo's array of another shape or type
// (no line named).
bool SilentByDesign(const std::wstring& member, HRESULT hr) {
    return (member == L"GetErrorString" && hr == E_FAIL) || (member == L"Attach" && hr == E_INVALIDARG) ||
           (member == L"MoveTo" && hr == E_INVALIDARG);
}

class Sweep {
public:
    // Keeps references only, so the watchdog, the trace and the tally have to outlive the sweep.
    Sweep(Watchdog& dog, TraceTail& trace, Tally& tally) : m_dog(dog), m_trace(trace), m_tally(tally) {}

    // One call: the good arguments, with parameter `bad` (or none: -1) replaced by value.
    void Call(IDispatch* target, const Member& m, const Context& c, int bad, const BadValue* value,
              const std::string& where, int extraArgs = 0) {
        // Taken before any argument is built. In between, the arguments may add references of
        // their own, for example from 1 to 2, and these are gone again when the block below ends;
        // a count still at 2 is then a reference kept by the callee.
        LONG strangerRefs = c.stranger ? c.stranger->Refs() : 0;
        std::string label;
        {
        ArgStore store;
        size_t n = m.params.size();
        size_t passed = n + static_cast<size_t>(std::max(extraArgs, 0));
        // For a member with three parameters, an extraArgs of 0 passes three arguments, 1 passes
        // four and -1 passes none at all.
        if (extraArgs < 0) passed = 0;
        std::vector<VARIANT> args(passed);
        for (VARIANT& a : args) VariantInit(&a);
        // rgvarg holds the arguments in reverse order.
        for (size_t k = 0; k < std::min(n, passed); ++k) {
            // With three arguments, parameter 0 goes to args[2] and parameter 2 to args[0]. With a
            // fourth, the parameters move up by one and the extra value takes args[0], the place
            // of the last argument.
            VARIANT* a = &args[passed - 1 - k];
            if (static_cast<int>(k) == bad) value->make(m.params[k], c, store, a);
            else GoodArgument(m.params[k], c, store, a);
        }
        for (size_t k = n; k < passed; ++k) {
            V_VT(&args[passed - 1 - k]) = VT_I4;
            V_I4(&args[passed - 1 - k]) = 1;
        }
        DISPID put = DISPID_PROPERTYPUT;
        DISPPARAMS params = {passed ? args.data() : nullptr, nullptr, static_cast<UINT>(passed), 0};
        WORD flags = DISPATCH_METHOD;
        if (m.kind == INVOKE_PROPERTYGET) flags = DISPATCH_METHOD | DISPATCH_PROPERTYGET;
        if (m.kind == INVOKE_PROPERTYPUT || m.kind == INVOKE_PROPERTYPUTREF) {
            flags = m.kind == INVOKE_PROPERTYPUT ? DISPATCH_PROPERTYPUT : DISPATCH_PROPERTYPUTREF;
            if (passed) {
                // A property put must name its value with DISPID_PROPERTYPUT. The value is the
                // last parameter and so lies at the start of the reversed array, where named
                // arguments are expected. Without arguments there is nothing to name.
                params.rgdispidNamedArgs = &put;
                params.cNamedArgs = 1;
            }
        }
        Variant result;
        EXCEPINFO excep = {};
        UINT argErr = 0;
        label = where + " " + Narrow(m.name) + (bad >= 0 ? " arg '" + Narrow(m.params[bad].name) + "' = " +
                                                                            value->name
                                                                      : extraArgs < 0 ? " without arguments"
                                                                                      : extraArgs ? " with an extra argument"
                                                                                                  : " good call");
        // The text from this Next() is dropped, and the one taken after Invoke is searched for an
        // ERROR line. Keeping one on each side of the call stops a line written for an earlier
        // call from being credited to this one.
        m_trace.Next();
        static const bool verbose = getenv("HARDEN_VERBOSE") != nullptr;
        if (verbose) {
            printf("%s\n", label.c_str());
            // Flushed before the call, so that the label is already out if the process dies inside
            // Invoke.
            fflush(stdout);
        }
        HRESULT hr;
        {
            // The inner block limits the watchdog to Invoke itself; building the arguments and
            // checking the results do not count against the time.
            Watched watch(m_dog, label);
            hr = target->Invoke(m.id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result.Get(), &excep, &argErr);
        }
        // Must be noted before hr is replaced below. DISP_E_EXCEPTION means the member ran and
        // failed, and only then is an ERROR line demanded. When Invoke itself refuses the
        // arguments, as with DISP_E_TYPEMISMATCH, the member did not necessarily run and no line
        // is expected.
        bool memberFailed = hr == DISP_E_EXCEPTION;
        std::string written = m_trace.Next();
        if (hr == DISP_E_EXCEPTION) hr = excep.scode;  // the member's own failure
        ++m_tally.calls;
        ++m_tally.results[hr];
        // The caller owns the strings in an EXCEPINFO. The structure was zeroed, so after a call
        // that filled in nothing these are null, which SysFreeString accepts.
        SysFreeString(excep.bstrSource);
        SysFreeString(excep.bstrDescription);
        SysFreeString(excep.bstrHelpFile);

        // Looks only at members that have a count beside an input array. Example: NumItems
        // replaced by 3 while the arrays hold 2 elements must fail, and so must NumItems 2 with an
        // array of one. The same short array given to a scalar parameter is not judged here.
        if (bad >= 0 && m.countParam >= 0 && SUCCEEDED(hr)) {
            bool countBad = bad == m.countParam && value->shape == Shape::BadCount;
            bool arrayShort = m.params[bad].array && m.params[bad].in && value->shape == Shape::ShortArray;
            if (countBad || arrayShort) m_tally.Fault(label + ": succeeded (" + Hex(hr) + ") with a count that does not fit");
        }
        // A member still answering E_NOTIMPL is being built elsewhere; nothing more to check.
        if (FAILED(hr) && hr != E_NOTIMPL) {
            // Out places stay empty when the member fails.
            for (size_t k = 0; k < std::min(n, passed); ++k) {
                // The replaced argument is left out because it holds the bad value from the table,
                // which may well be non-empty before the call.
                if (static_cast<int>(k) == bad || !m.params[k].out) continue;
                const VARIANT* a = &args[passed - 1 - k];
                // Only VARIANT and array places are examined. Other out types, such as numbers and
                // strings, keep this initial true and are not reported.
                bool empty = true;
                if (V_VT(a) == (VT_BYREF | VT_VARIANT)) empty = V_VT(V_VARIANTREF(a)) == VT_EMPTY;
                else if (V_VT(a) & VT_ARRAY) empty = *V_ARRAYREF(a) == nullptr;
                if (!empty) m_tally.Fault(label + ": failed (" + Hex(hr) + ") but filled out argument '" + Narrow(m.params[k].name) + "'");
            }
            // An unbound group answers E_FAIL without a line, as specified.
            // With an extra argument the platform applies it to the member's result, so the
            // failure may be another member's.
            bool silent = (value && value->silent) || (m_unboundGroup && hr == E_FAIL) || extraArgs > 0 ||
                          SilentByDesign(m.name, hr);
            if (memberFailed && !silent && TraceTail::Count(written, "ERROR") == 0)
                m_tally.Fault(label + ": failed (" + Hex(hr) + ") without an ERROR line");
        }
        // A VARIANT has no destructor of its own, so the arguments are cleared by hand. This
        // happens while the store still exists; it frees what they own by value, and the store
        // then frees what they only refer to.
        for (VARIANT& a : args) VariantClear(&a);
        }
        // Whatever the call did, it keeps nothing the client gave it and releases nothing the client
        // holds; except OPCItem.Write, whose cache keeps the value written whatever the server
        // answers (as specified) until the next value replaces it.
        bool keeps = *m_iid == IID_OPCItem && m.name == L"Write";
        if (c.stranger && !keeps && c.stranger->Refs() > strangerRefs)
            m_tally.Fault(label + ": keeps a reference to the client's object");
        // Write is exempt in this direction as well: an earlier call may have left the client's
        // object in the item's cache, and the next value written releases it, so the count can
        // rightly fall below the one taken before the call.
        if (c.stranger && !keeps && c.stranger->Refs() < strangerRefs)
            m_tally.Fault(label + ": releases a reference the client holds on its object");
    }

    // Makes three calls with good values, as they are, without arguments and with one extra, then
    // one for each pair of parameter and table row. The tree is not checked in between: if a call
    // disconnects or removes something, the remaining calls for this member run on the changed
    // objects.
    void Run(IDispatch* target, const IID& iid, const Member& m, const Context& c, const std::string& where,
             bool unboundGroup) {
        m_iid = &iid;
        m_unboundGroup = unboundGroup;
        static const std::vector<BadValue> table = BadValues();
        Call(target, m, c, -1, nullptr, where);
        Call(target, m, c, -1, nullptr, where, -1);
        Call(target, m, c, -1, nullptr, where, 1);
        for (size_t k = 0; k < m.params.size(); ++k)
            for (const BadValue& v : table) Call(target, m, c, static_cast<int>(k), &v, where);
    }

private:
    Watchdog& m_dog;
    TraceTail& m_trace;
    Tally& m_tally;
    bool m_unboundGroup = false;
    // Starts at a valid IID because Call dereferences it; Run sets it for each member. It is kept
    // as a pointer, so the IID passed to Run has to live on, as those in kTargets do.
    const IID* m_iid = &IID_NULL;
};

// One type library read for the whole program.
std::map<std::string, std::vector<Member>> ReadLibrary() {
    // A failure leaves the map or one of its entries empty and is not reported here. The test
    // looks up each target's name and asserts that the list is not empty.
    std::map<std::string, std::vector<Member>> out;
    ComPtr<ITypeLib> lib;
    if (FAILED(LoadRegTypeLib(LIBID_VantorOPCAutomation, 1, 0, LOCALE_NEUTRAL, lib.Put()))) return out;
    for (const Target& t : kTargets) {
        ComPtr<ITypeInfo> info;
        if (FAILED(lib->GetTypeInfoOfGuid(*t.iid, info.Put()))) continue;
        // The dispatch side of a dual interface, where Invoke's members live.
        TYPEATTR* attr = nullptr;
        info->GetTypeAttr(&attr);
        // Noted before attr is released. If the library hands out the vtable side, the block below
        // asks for index -1, by which a dual interface refers to its other half; if that fails,
        // the original description is used.
        bool isInterface = attr && attr->typekind == TKIND_INTERFACE;
        if (attr) info->ReleaseTypeAttr(attr);
        if (isInterface) {
            HREFTYPE ref = 0;
            ComPtr<ITypeInfo> dispatchInfo;
            if (SUCCEEDED(info->GetRefTypeOfImplType(-1, &ref)) && SUCCEEDED(info->GetRefTypeInfo(ref, dispatchInfo.Put())))
                info = std::move(dispatchInfo);
        }
        out[t.name] = ReadMembers(info.Get());
    }
    return out;
}

class SweepTest : public ::testing::TestWithParam<Flavour> {};

TEST_P(SweepTest, EveryMemberTakesBadInput) {
    static TraceTail trace(L"sweep_test", 0x0001);  // ERROR lines
    // Declared before the COM pointers of this test, so it is destroyed after them and COM is
    // still initialised when they release their objects.
    ComApartment com;
    ASSERT_TRUE(SUCCEEDED(com.hr));
    const Flavour& f = GetParam();
    Watchdog dog;
    Tally tally;
    // Starts with the test's own reference and must be back at exactly 1 at the end. It is
    // declared ahead of the trees, so it outlives whatever may hold a pointer to it.
    Stranger stranger;
    auto library = ReadLibrary();
    for (const Target& t : kTargets)
        ASSERT_FALSE(library[t.name].empty()) << t.name << ": interface not found in the registered type library";

    ComPtr<IUnknown> serverList = KeepServerListRunning();
    // Across processes one more client keeps the EXE running between trees.
    ComPtr<IUnknown> keeper;
    if (f.local) {
        // The wait has to come before the keeper is created, because the keeper itself starts the
        // EXE and would keep it from exiting.
        ASSERT_TRUE(WaitForServerExit()) << "OPCSimServer.exe of an earlier test left";
        HRESULT hr = CoCreateInstance(*f.clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, keeper.PutVoid());
        if (FAILED(hr)) GTEST_SKIP() << "local simulation server not available";
    }
    ComPtr<IUnknown> simServer;  // what the activator is given to wrap
    ASSERT_EQ(CoCreateInstance(*f.clsid, nullptr, f.local ? CLSCTX_LOCAL_SERVER : CLSCTX_INPROC_SERVER, IID_IUnknown,
                               simServer.PutVoid()), S_OK);

    Sweep sweep(dog, trace, tally);
    DWORD start = GetTickCount();
    size_t members = 0;
    DWORD building = 0;
    size_t trees = 0;
    for (State state : {State::Connected, State::Removed, State::Disconnected}) {
        for (const Target& t : kTargets) {
            if (t.lonerOnly && state != State::Disconnected) continue;
            std::string where = std::string(f.name) + " " + StateName(state) + " " + t.name;
            std::unique_ptr<Tree> tree;
            for (const Member& m : library[t.name]) {
                // A tree is used until a member changes what the state promises.
                if (!tree || !tree->Matches(state)) {
                    // The watch covers releasing the old tree as well as building the new one,
                    // since both make calls that might hang.
                    Watched watch(dog, where + ": building the object tree before " + Narrow(m.name));
                    DWORD at = GetTickCount();
                    // The old tree disconnects and lets go of its objects before the new one
                    // connects, so the two do not overlap in the simulation.
                    if (tree) tree->Release();
                    tree.reset(new Tree);
                    std::string failed = tree->Build(f, state);
                    building += GetTickCount() - at;
                    ++trees;
                    ASSERT_EQ(failed, "") << where;
                    // Build does not set these two, so they have to be filled in after each
                    // rebuild. Rows such as the stranger ones use the pointer without checking it
                    // for null.
                    tree->context.stranger = &stranger;
                    tree->context.simServer = simServer.Get();
                }
                IDispatch* target = t.get(*tree);
                if (!target) {
                    // A member that makes the object fails; other programs test it.
                    printf("[ sweep ] %s: no object, not swept\n", where.c_str());
                    // Gives up only this target in this state. The tree that was built is still
                    // released after the loop.
                    break;
                }
                // Counts each member once per state and target, so a member swept in three states
                // adds three to the number printed.
                ++members;
                // True for the removed or disconnected group and for the group created alone, as
                // both have the same IID. Sweep then accepts E_FAIL from them without an ERROR
                // line.
                bool unboundGroup = *t.iid == IID_IOPCGroup && state != State::Connected;
                sweep.Run(target, *t.iid, m, tree->context, where, unboundGroup);
            }
            Watched watch(dog, where + ": releasing the object tree");
            if (tree) tree->Release();
        }
    }
    // These three must go before the final checks. The keeper and simServer hold the simulation
    // server alive, so the EXE could not exit, or the in-process count of servers could not reach
    // zero, while they exist.
    simServer.Reset();
    keeper.Reset();
    serverList.Reset();

    printf("[ sweep ] %s: %zu calls on %zu members in %lu ms (%zu object trees built in %lu ms); results:", f.name,
           tally.calls, members, static_cast<unsigned long>(GetTickCount() - start), trees,
           static_cast<unsigned long>(building));
    // The map is ordered by the signed HRESULT, so failure codes, which are negative, are printed
    // before S_OK.
    for (auto& [hr, count] : tally.results) printf(" %s x%zu", Hex(hr).c_str(), count);
    printf("\n");
    // Faults are reported only now, so one bad member does not stop the sweep and a single run
    // shows the faults of the other members too.
    for (const std::string& fault : tally.faults) ADD_FAILURE() << fault;
    EXPECT_EQ(tally.faultCount, 0u) << "faults in all (the first 60 are listed)";

    // Nothing kept: the client object's references, the component, the simulation.
    EXPECT_EQ(stranger.Refs(), 1) << "references to a client object kept";
    EXPECT_EQ(CanUnloadComponent(), S_OK);
    if (f.local) {
        EXPECT_TRUE(WaitForServerExit()) << "OPCSimServer.exe still running";
    } else {
        SimCounts counts = InProcSimCounts(*f.clsid);
        ASSERT_EQ(counts.hr, S_OK);
        EXPECT_EQ(counts.servers, 0u);
        EXPECT_EQ(counts.groups, 0u);
        EXPECT_EQ(counts.threads, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Flavours, SweepTest, ::testing::ValuesIn(kFlavours),
                         [](const ::testing::TestParamInfo<Flavour>& info) { return std::string(info.param.name); });

}  // namespace
