// The shared IDispatch with script arrays: test doubles of two dual interfaces, whose IDispatch
// is DispatchImpl<I>, invoked late-bound through the real type information.
#include <functional>
#include <string>
#include <vector>
#include "common/component.h"
#include "module/object.h"
#include "VantorOPCAutomation.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Values and arrays as a caller builds them.

Variant Str(const wchar_t* s) { Variant v; V_VT(v.Get()) = VT_BSTR; V_BSTR(v.Get()) = SysAllocString(s); return v; }
Variant I4(LONG n) { Variant v; V_VT(v.Get()) = VT_I4; V_I4(v.Get()) = n; return v; }
Variant R8(double d) { Variant v; V_VT(v.Get()) = VT_R8; V_R8(v.Get()) = d; return v; }
Variant Null() { Variant v; V_VT(v.Get()) = VT_NULL; return v; }

// A VARIANT array (what VBScript's Array() makes), one dimension from `lower`.
SAFEARRAY* NewVariantArray(std::vector<Variant> items, LONG lower = 0) {
    // SAFEARRAYBOUND takes the element count first and the lower bound second. Two items with
    // `lower` 1 give the indices 1 and 2.
    SAFEARRAYBOUND bound = {static_cast<ULONG>(items.size()), lower};
    SAFEARRAY* sa = SafeArrayCreate(VT_VARIANT, 1, &bound);
    SafeArrayData<VARIANT> data(sa);
    // Detach moves each value into its slot, so the array owns the strings and the vector has
    // nothing left to free. `data` counts from 0 whatever `lower` is, because it addresses the raw
    // storage and not the script's indices.
    for (size_t i = 0; i < items.size(); ++i) items[i].Detach(&data[i]);
    return sa;
}

// The caller owns the returned array. The strings allocated here belong to it and go when the
// array is destroyed.
SAFEARRAY* NewBstrArray(std::vector<const wchar_t*> items) {
    SafeArray sa = SafeArray::Create(VT_BSTR, static_cast<ULONG>(items.size()));
    SafeArrayData<BSTR> data(sa.Get());
    for (size_t i = 0; i < items.size(); ++i) data[i] = SysAllocString(items[i]);
    return sa.Detach();
}

// What a member received in an array, as text: "vt lower: a, b".
std::wstring Describe(SAFEARRAY* sa) {
    if (!sa) return L"null";
    VARTYPE vt = VT_EMPTY;
    SafeArrayGetVartype(sa, &vt);
    // These start values describe an empty range, so the loop below does not run if a bound cannot
    // be read. A real empty array looks the same: its upper bound is one less than its lower
    // bound, and the text ends after the colon, as in "8 0:".
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(sa, 1, &lower);
    SafeArrayGetUBound(sa, 1, &upper);
    std::wstring text = std::to_wstring(vt) + L" " + std::to_wstring(lower) + L":";
    for (LONG i = lower; i <= upper; ++i) {
        Variant item;
        if (vt == VT_VARIANT) {
            // From a VARIANT array the whole VARIANT is copied, with its own type tag.
            SafeArrayGetElement(sa, &i, item.Get());
        } else {
            // A typed array yields only the bare value, so the tag is set by hand and the value is
            // written into the union. All simple union members start at the same address, so V_UI1
            // serves for LONG, short and BSTR alike. For a BSTR the call makes a copy, which
            // `item` then owns.
            V_VT(item.Get()) = vt;
            SafeArrayGetElement(sa, &i, &V_UI1(item.Get()));
        }
        // The type must be read before the next line turns the item into a string in place. A
        // double 2.5 gives "2.5/5"; read afterwards, each element would claim to be type 8.
        std::wstring type = std::to_wstring(item.Type());
        VariantChangeType(item.Get(), item.Get(), 0, VT_BSTR);
        text += L" " + std::wstring(V_BSTR(item.Get()));
        // Only VARIANT arrays get the type suffix, since in a typed array the leading number
        // already holds for every element.
        if (vt == VT_VARIANT) text += L"/" + type;
    }
    return text;
}

// A VARIANT as text: arrays described, anything else by type and value.
std::wstring Describe(const VARIANT& v) {
    // The flag test also matches arrays passed by reference. Those hold a pointer to the SAFEARRAY
    // pointer and need one more dereference.
    if (V_VT(&v) & VT_ARRAY) return L"array " + Describe(V_ISBYREF(&v) ? *V_ARRAYREF(&v) : V_ARRAY(&v));
    Variant copy;
    // The conversion goes into a copy, so the VARIANT under test stays as it is. A value with no
    // string form, such as VT_NULL, is described by its type number alone.
    if (FAILED(VariantChangeType(copy.Get(), const_cast<VARIANT*>(&v), 0, VT_BSTR)))
        return L"vt " + std::to_wstring(V_VT(&v));
    return L"vt " + std::to_wstring(V_VT(&v)) + L" " + V_BSTR(copy.Get());
}

// A JScript array object as the engine hands it over: `length` and the index properties.
class ScriptArray final : public IDispatch {
public:
    explicit ScriptArray(std::vector<Variant> items) : m_items(std::move(items)) {}
    // The initial 1 stands for the test's own hold on the stack object. Once a call is over and
    // its VARIANTs are gone, the count must be back at 1, which the tests check.
    LONG refs = 1;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch)) return E_NOINTERFACE;
        AddRef();
        *ppv = this;
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }  // lives on the test's stack
    // With no type information on offer, a caller can reach the elements only by name, through
    // GetIDsOfNames and Invoke.
    STDMETHODIMP GetTypeInfoCount(UINT* n) override { *n = 0; return S_OK; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID, DISPID* id) override {
        if (wcscmp(names[0], L"length") == 0) { *id = kLength; return S_OK; }
        wchar_t* end = nullptr;
        unsigned long k = wcstoul(names[0], &end, 10);
        // The whole name must be a decimal index inside the array. "1" gives id 1, while an empty
        // name, "1x" and "2" on a two-element array are unknown names.
        if (*names[0] == 0 || *end != 0 || k >= m_items.size() || m_items[k].Type() == VT_ERROR)
            return DISP_E_UNKNOWNNAME;  // a hole, as in [1, , 3]
        *id = static_cast<DISPID>(k);
        return S_OK;
    }
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS*, VARIANT* result,
                        EXCEPINFO*, UINT*) override {
        // The flags are tested as a bit mask because a caller may combine a property get with a
        // method call.
        if (!(flags & DISPATCH_PROPERTYGET) || !result) return DISP_E_MEMBERNOTFOUND;
        if (id == kLength) { V_VT(result) = VT_I4; V_I4(result) = static_cast<LONG>(m_items.size()); return S_OK; }
        // The id is used directly as an index, so it has to be one that GetIDsOfNames handed out
        // for this array.
        return VariantCopy(result, m_items[id].Get());
    }

private:
    // Index ids run from 0 upwards and share the number space with this one, so it must lie above
    // the last index. In an array of 1001 elements, element 1000 would be answered as the length.
    static constexpr DISPID kLength = 1000;
    std::vector<Variant> m_items;
};

// ---------------------------------------------------------------------------------------------
// Test doubles: our dual interfaces with DispatchImpl<I>, recording what their members receive.

#define NOT_USED(name, ...) STDMETHODIMP name(__VA_ARGS__) override { return E_NOTIMPL; }

// MoveTo is the one member that does anything. The others exist because the class must override
// every pure member of the interface before it can be created.
class BrowserDouble final : public ComObject<Dual<OPCBrowser>> {
public:
    int calls = 0;
    // Kept only to compare addresses after the call. It holds no ownership, and an array converted
    // for the call may be gone by then, so it must not be read through.
    SAFEARRAY* receivedArray = nullptr;  // identity of what MoveTo got
    // The text is made while MoveTo runs, when the array is sure to be alive.
    std::wstring received;

    STDMETHODIMP MoveTo(SAFEARRAY** branches) override {
        ++calls;
        receivedArray = branches ? *branches : nullptr;
        received = branches ? Describe(*branches) : L"no pointer";
        return S_OK;
    }
    NOT_USED(get_Organization, LONG*) NOT_USED(get_Filter, BSTR*) NOT_USED(put_Filter, BSTR)
    NOT_USED(get_DataType, short*) NOT_USED(put_DataType, short)
    NOT_USED(get_AccessRights, LONG*) NOT_USED(put_AccessRights, LONG)
    NOT_USED(get_CurrentPosition, BSTR*) NOT_USED(get_Count, LONG*)
    NOT_USED(get__NewEnum, IUnknown**) NOT_USED(Item, VARIANT, BSTR*) NOT_USED(ShowBranches)
    NOT_USED(ShowLeafs, VARIANT) NOT_USED(MoveUp) NOT_USED(MoveToRoot) NOT_USED(MoveDown, BSTR)
    NOT_USED(GetItemID, BSTR, BSTR*) NOT_USED(GetAccessPaths, BSTR, VARIANT*)
};

// Both working members record what came in and then fill the out arrays with fixed values, so a
// test can predict every element that reaches the caller.
class ServerDouble final : public ComObject<Dual<IOPCAutoServer>> {
public:
    int calls = 0;
    // With a failure code here the members return before they write any out parameter, though the
    // call is still counted and its input recorded.
    HRESULT answer = S_OK;        // what the members return
    std::wstring receivedIds;     // GetItemProperties' PropertyIDs
    // Both members AND into this flag, so one bad entry keeps it false for the rest of the test.
    bool outsNullOnEntry = true;  // every out array arrived as a null array

    STDMETHODIMP QueryAvailableProperties(BSTR, LONG* count, SAFEARRAY** ids, SAFEARRAY** texts,
                                          SAFEARRAY** types) override {
        ++calls;
        // The script's own VARIANT may hold an old value, yet the member has to see a null array
        // pointer, as an [out] parameter demands.
        outsNullOnEntry = outsNullOnEntry && !*ids && !*texts && !*types;
        if (FAILED(answer)) return answer;
        *count = 3;
        *ids = SafeArray::Create(VT_I4, 3).Detach();
        *texts = NewBstrArray({L"Value", L"Quality", L"Time"});
        *types = SafeArray::Create(VT_I2, 3).Detach();
        SafeArrayData<LONG> i(*ids);
        SafeArrayData<short> t(*types);
        const LONG idValues[] = {2, 3, 4};
        const short typeValues[] = {12, 2, 7};
        for (int k = 0; k < 3; ++k) { i[k] = idValues[k]; t[k] = typeValues[k]; }
        return S_OK;
    }
    STDMETHODIMP GetItemProperties(BSTR, LONG count, SAFEARRAY** ids, SAFEARRAY** values,
                                   SAFEARRAY** errors) override {
        ++calls;
        receivedIds = Describe(*ids);
        outsNullOnEntry = outsNullOnEntry && !*values && !*errors;
        if (FAILED(answer)) return answer;
        *values = SafeArray::Create(VT_VARIANT, count).Detach();
        *errors = SafeArray::Create(VT_I4, count).Detach();
        SafeArrayData<VARIANT> v(*values);
        SafeArrayData<LONG> e(*errors);
        // Even positions get a double and odd ones a string, so the values differ in type within
        // one array. A count of 3 gives 0.5, "text", 2.5, with the errors 0, 1, 2.
        for (LONG k = 0; k < count; ++k) {
            (k % 2 ? Str(L"text") : R8(k + 0.5)).Detach(&v[k]);
            e[k] = k;
        }
        return S_OK;
    }
    NOT_USED(get_StartTime, DATE*) NOT_USED(get_CurrentTime, DATE*)
    NOT_USED(get_LastUpdateTime, DATE*) NOT_USED(get_MajorVersion, short*)
    NOT_USED(get_MinorVersion, short*) NOT_USED(get_BuildNumber, short*)
    NOT_USED(get_VendorInfo, BSTR*) NOT_USED(get_ServerState, LONG*) NOT_USED(get_ServerName, BSTR*)
    NOT_USED(get_ServerNode, BSTR*) NOT_USED(get_ClientName, BSTR*) NOT_USED(put_ClientName, BSTR)
    NOT_USED(get_LocaleID, LONG*) NOT_USED(put_LocaleID, LONG) NOT_USED(get_Bandwidth, LONG*)
    NOT_USED(get_OPCGroups, IOPCGroups**) NOT_USED(get_PublicGroupNames, VARIANT*)
    NOT_USED(GetOPCServers, VARIANT, VARIANT*) NOT_USED(Connect, BSTR, VARIANT) NOT_USED(Disconnect)
    NOT_USED(CreateBrowser, OPCBrowser**) NOT_USED(GetErrorString, LONG, BSTR*)
    NOT_USED(QueryAvailableLocaleIDs, VARIANT*)
    NOT_USED(LookupItemIDs, BSTR, LONG, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**)
};

// ---------------------------------------------------------------------------------------------
// Late-bound calls.

struct CallResult {
    HRESULT hr;
    // Index into rgvarg of the offending argument, counted in the reversed order. It stays 0xFFFF
    // if Invoke does not set it, and is 0 if the name lookup already failed.
    UINT argErr;
};

// Calls `name` with arguments in the caller's order (rgvarg gets them reversed); `named` gives
// parameter positions for the first arguments, which then travel as named arguments.
CallResult Call(IDispatch* object, const wchar_t* name, std::vector<VARIANT> args,
                std::vector<DISPID> named = {}) {
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return {hr, 0};
    // Named arguments come first in rgvarg, then the positional ones last to first.
    std::vector<VARIANT> rgvarg;
    for (size_t j = 0; j < named.size(); ++j) rgvarg.push_back(args[j]);
    // The condition compares before it decrements, so the unsigned index does not wrap below zero.
    // Five arguments with three named ones append args[4] and then args[3].
    for (size_t j = args.size(); j-- > named.size();) rgvarg.push_back(args[j]);
    // The VARIANTs are shallow copies and nothing here clears them. Whoever built the arguments
    // must keep them alive during the call and free them afterwards.
    DISPPARAMS params = {rgvarg.data(), named.empty() ? nullptr : named.data(),
                         static_cast<UINT>(rgvarg.size()), static_cast<UINT>(named.size())};
    // Starts at a value no real argument index here has, so an index of 0 can be told from one
    // that was not set.
    UINT argErr = 0xFFFF;
    Variant result;
    hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, result.Get(),
                        nullptr, &argErr);
    return {hr, argErr};
}

VARIANT ByValue(const Variant& v) { return *v.Get(); }  // a shallow copy, still owned by v
// The result points into `v`, so `v` must outlive the call. Whatever the callee stores shows up in
// `v`, which is how the tests read results back.
VARIANT ByRef(Variant& v) { VARIANT r; V_VT(&r) = VT_BYREF | VT_VARIANT; V_VARIANTREF(&r) = v.Get(); return r; }
// Passes a typed array by reference, as a caller with declared array types does. `vt` has to match
// the element type of the array, and a new array is returned through `sa`.
VARIANT ArrayRef(VARTYPE vt, SAFEARRAY** sa) { VARIANT r; V_VT(&r) = VT_BYREF | VT_ARRAY | vt; V_ARRAYREF(&r) = sa; return r; }

// Allocations through the task allocator (BSTRs, SAFEARRAYs) that are still live.
class AllocationCounter final : public IMallocSpy {
public:
    // Changed with interlocked operations, because COM calls the spy for the whole process and
    // from whichever thread allocates.
    volatile LONG live = 0;
    volatile LONG allocations = 0;
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IMallocSpy)) { *ppv = nullptr; return E_NOINTERFACE; }
        *ppv = this;
        return S_OK;
    }
    // Fixed counts will do, since the one instance is a global whose lifetime does not depend on
    // references.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(SIZE_T) PreAlloc(SIZE_T cb) override { return cb; }
    STDMETHODIMP_(void*) PostAlloc(void* p) override { if (p) { InterlockedIncrement(&live); InterlockedIncrement(&allocations); } return p; }
    // `spied` is false for a block allocated before the spy was registered. Counting its release
    // would push `live` down without a matching allocation.
    STDMETHODIMP_(void*) PreFree(void* p, BOOL spied) override { if (p && spied) InterlockedDecrement(&live); return p; }
    STDMETHODIMP_(void) PostFree(BOOL) override {}
    // A resized block remains one block, so neither counter changes. The original pointer must
    // still be handed back through `out`.
    STDMETHODIMP_(SIZE_T) PreRealloc(void* p, SIZE_T cb, void** out, BOOL) override { *out = p; return cb; }
    STDMETHODIMP_(void*) PostRealloc(void* p, BOOL) override { return p; }
    STDMETHODIMP_(void*) PreGetSize(void* p, BOOL) override { return p; }
    STDMETHODIMP_(SIZE_T) PostGetSize(SIZE_T cb, BOOL) override { return cb; }
    STDMETHODIMP_(void*) PreDidAlloc(void* p, BOOL) override { return p; }
    STDMETHODIMP_(int) PostDidAlloc(void*, BOOL, int actual) override { return actual; }
    STDMETHODIMP_(void) PreHeapMinimize() override {}
    STDMETHODIMP_(void) PostHeapMinimize() override {}
};

// Global because COM may hold on to the spy after it is revoked, until the last block allocated
// under it has been freed.
AllocationCounter g_allocations;

// Each test gets a fresh pair of doubles and calls them through Browser() and Server(). TearDown
// then proves that no reference is left.
class ScriptArraysTest : public ::testing::Test {
protected:
    // Declared first so that it is destroyed last: the objects below have to go while COM is still
    // initialised.
    ComApartment com;
    ComPtr<BrowserDouble> browser;
    ComPtr<ServerDouble> server;

    void SetUp() override {
        ASSERT_EQ(Make(browser), S_OK);
        ASSERT_EQ(Make(server), S_OK);
    }
    void TearDown() override {
        // The doubles count their references: nothing the layer took may still be held.
        EXPECT_EQ(static_cast<IUnknown*>(browser.Get()->GetUnknown())->Release(), 0u);
        // The Release above already gave up this reference, so the pointer is dropped without
        // releasing it a second time.
        browser.Detach();
        EXPECT_EQ(static_cast<IUnknown*>(server.Get()->GetUnknown())->Release(), 0u);
        server.Detach();
        EXPECT_EQ(g_module.GetLockCount(), 0);
    }
    // The cast selects the dual interface, so the late-bound call enters through that interface's
    // own IDispatch.
    IDispatch* Browser() { return static_cast<OPCBrowser*>(browser.Get()); }
    IDispatch* Server() { return static_cast<IOPCAutoServer*>(server.Get()); }
};

// ---------------------------------------------------------------------------------------------
// [in] SAFEARRAY(BSTR)*: OPCBrowser.MoveTo(Branches).

struct InCase {
    const char* name;
    // A function rather than a stored value, so each use gets a fresh VARIANT. The JScript row
    // also needs g_scriptArray, which is set only when a test runs.
    std::function<Variant()> value;  // the script's value; passed by value unless byRef
    bool byRef;
    HRESULT hr;
    const wchar_t* received;  // what MoveTo got (vt 8 = VT_BSTR), or null: not called
};

Variant VariantArrayOf(std::vector<Variant> items, LONG lower = 0) {
    Variant v;
    V_VT(v.Get()) = VT_ARRAY | VT_VARIANT;
    V_ARRAY(v.Get()) = NewVariantArray(std::move(items), lower);
    return v;
}

// Moves every argument into the vector, in order; an initializer_list would allow only copies. A
// named variable passed here is emptied too.
template <class... T>
std::vector<Variant> Vars(T&&... values) {
    std::vector<Variant> items;
    (items.push_back(std::move(values)), ...);
    return items;
}

std::vector<Variant> Items(std::initializer_list<const wchar_t*> names) {
    std::vector<Variant> items;
    for (const wchar_t* n : names) items.push_back(Str(n));
    return items;
}

// Points at a ScriptArray on the stack of the current iteration or round, so the JScript row may
// be evaluated only while that object exists.
ScriptArray* g_scriptArray;  // set by the JScript rows, checked for references afterwards

// Each row is judged by the text Describe makes of the array MoveTo receives. The number before
// the colon is the lower bound, so a script array from 1 must arrive as "8 1:".
const InCase kInCases[] = {
    {"variant array by value", [] { return VariantArrayOf(Items({L"Plant", L"Line 1"})); }, false,
     S_OK, L"8 0: Plant Line 1"},
    {"variant array in a by-ref VARIANT (a VBScript variable)",
     [] { return VariantArrayOf(Items({L"Plant", L"Line 1"})); }, true, S_OK, L"8 0: Plant Line 1"},
    {"elements of other types convert; bounds are kept",
     [] {
         std::vector<Variant> items;
         items.push_back(I4(7));
         items.push_back(R8(2.5));
         items.push_back(Str(L"x"));
         // The lower bound 1 must survive the conversion to strings. Integer 7, double 2.5 and "x"
         // arrive as three BSTRs at indices 1 to 3.
         return VariantArrayOf(std::move(items), 1);
     },
     false, S_OK, L"8 1: 7 2.5 x"},
    {"empty variant array", [] { return VariantArrayOf({}); }, false, S_OK, L"8 0:"},
    {"element that does not convert", [] {
         std::vector<Variant> items = Items({L"a"});
         // Null has no string form. One such element refuses the whole call, even though "a"
         // before it converts.
         items.push_back(Null());
         return VariantArrayOf(std::move(items));
     }, false, DISP_E_TYPEMISMATCH, nullptr},
    {"JScript array object",
     [] {
         Variant v;
         V_VT(v.Get()) = VT_DISPATCH;
         V_DISPATCH(v.Get()) = g_scriptArray;
         // The VARIANT releases its object when it is destroyed, so it needs a reference of its
         // own. Without this the count would end at 0 instead of 1.
         g_scriptArray->AddRef();
         return v;
     },
     false, S_OK, L"8 0: Plant Line 1"},
    {"not an array at all (left to the type information)", [] { return I4(5); }, false,
     DISP_E_TYPEMISMATCH, nullptr},
};

TEST_F(ScriptArraysTest, InArraysReachTheMemberTyped) {
    for (const InCase& c : kInCases) {
        SCOPED_TRACE(c.name);
        ScriptArray script(Items({L"Plant", L"Line 1"}));
        g_scriptArray = &script;
        // All rows share one double, so the count restarts for each.
        browser->calls = 0;
        {
            // The inner block destroys the VARIANT and its reference to the script object before
            // the count is checked below.
            Variant value = c.value();
            VARIANT arg = c.byRef ? ByRef(value) : ByValue(value);
            CallResult r = Call(Browser(), L"MoveTo", {arg});
            EXPECT_EQ(r.hr, c.hr);
            if (c.received) {
                EXPECT_EQ(browser->calls, 1);
                EXPECT_EQ(browser->received, c.received);
            } else {
                EXPECT_EQ(browser->calls, 0);
            }
            // Only the array rows check the index; the plain number is refused by the type
            // information. c.value() builds a second VARIANT just to look at its type. MoveTo has
            // a single argument, so its index is 0.
            if (c.hr == DISP_E_TYPEMISMATCH && c.value().Type() == (VT_ARRAY | VT_VARIANT)) {
                EXPECT_EQ(r.argErr, 0u);
            }
            if (c.byRef) {
                EXPECT_EQ(value.Type(), VT_ARRAY | VT_VARIANT);  // an [in] stays as it was
            }
        }
        EXPECT_EQ(script.refs, 1);
    }
}

TEST_F(ScriptArraysTest, TypedInArrayPassesThroughUntouched) {
    SafeArray branches = SafeArray::Attach(NewBstrArray({L"Plant"}));
    // The argument needs the address of an array pointer, so a second variable holds it while
    // `branches` remains the owner.
    SAFEARRAY* raw = branches.Get();
    ASSERT_EQ(Call(Browser(), L"MoveTo", {ArrayRef(VT_BSTR, &raw)}).hr, S_OK);
    EXPECT_EQ(browser->receivedArray, branches.Get());  // the caller's own array, not a copy
    EXPECT_EQ(browser->received, L"8 0: Plant");
}

// ---------------------------------------------------------------------------------------------
// [out] SAFEARRAY(long/BSTR/short)*: QueryAvailableProperties(ItemID, Count, PropertyIDs,
// Descriptions, DataTypes).

TEST_F(ScriptArraysTest, OutArraysComeBackAsVariantArrays) {
    Variant item = Str(L"Random.Int4");
    LONG count = -1;
    VARIANT countRef;
    V_VT(&countRef) = VT_BYREF | VT_I4;
    V_I4REF(&countRef) = &count;
    // `texts` starts with a string to show that an old value in an out VARIANT is replaced. The
    // other two start empty.
    Variant ids, texts = Str(L"an old value, freed"), types;
    CallResult r = Call(Server(), L"QueryAvailableProperties",
                        {ByValue(item), countRef, ByRef(ids), ByRef(texts), ByRef(types)});
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_TRUE(server->outsNullOnEntry);
    EXPECT_EQ(count, 3);
    // 12 = VT_VARIANT; each element keeps the member's element type (3 VT_I4, 8 VT_BSTR, 2 VT_I2).
    EXPECT_EQ(Describe(*ids.Get()), L"array 12 0: 2/3 3/3 4/3");
    EXPECT_EQ(Describe(*texts.Get()), L"array 12 0: Value/8 Quality/8 Time/8");
    EXPECT_EQ(Describe(*types.Get()), L"array 12 0: 12/2 2/2 7/2");
}

TEST_F(ScriptArraysTest, TypedAndVariantOutArraysMix) {
    Variant item = Str(L"Random.Int4");
    Variant count, texts;
    // Null on entry, because with typed references the member sees the caller's own pointers and
    // expects no array there.
    SAFEARRAY* ids = nullptr;
    SAFEARRAY* types = nullptr;
    ASSERT_EQ(Call(Server(), L"QueryAvailableProperties",
                   {ByValue(item), ByRef(count), ArrayRef(VT_I4, &ids), ByRef(texts),
                    ArrayRef(VT_I2, &types)}).hr,
              S_OK);
    // The call has just created these arrays and the caller owns them, so they are attached now to
    // be freed at the end of the test.
    SafeArray ownIds = SafeArray::Attach(ids), ownTypes = SafeArray::Attach(types);
    EXPECT_EQ(Describe(ids), L"3 0: 2 3 4");  // typed, as before
    EXPECT_EQ(Describe(types), L"2 0: 12 2 7");
    EXPECT_EQ(Describe(*texts.Get()), L"array 12 0: Value/8 Quality/8 Time/8");
    // The count went in as a by-ref VARIANT that was empty and comes back as a VT_I4 holding 3.
    EXPECT_EQ(Describe(*count.Get()), L"vt 3 3");
}

TEST_F(ScriptArraysTest, ScriptPlaceholdersForOutArraysDropTheResults) {
    // JScript passes every argument by value: it cannot receive the arrays, but may call.
    Variant item = Str(L"Random.Int4"), empty, missing;
    // This error code is Automation's standard mark for an omitted argument, the other placeholder
    // tried here besides an empty value.
    V_VT(missing.Get()) = VT_ERROR;
    V_ERROR(missing.Get()) = DISP_E_PARAMNOTFOUND;
    Variant count;
    EXPECT_EQ(Call(Server(), L"QueryAvailableProperties",
                   {ByValue(item), ByRef(count), ByValue(empty), ByValue(missing), ByValue(empty)}).hr,
              S_OK);
    EXPECT_EQ(server->calls, 1);
    EXPECT_EQ(empty.Type(), VT_EMPTY);
}

TEST_F(ScriptArraysTest, FailingMemberLeavesTheCallersVariantsAlone) {
    server->answer = E_FAIL;
    // `ids` and `texts` hold recognisable values, so a write-back made despite the failure would
    // show.
    Variant item = Str(L"Random.Int4"), count, ids = I4(11), texts = Str(L"kept"), types;
    EXPECT_EQ(Call(Server(), L"QueryAvailableProperties",
                   {ByValue(item), ByRef(count), ByRef(ids), ByRef(texts), ByRef(types)}).hr,
              DISP_E_EXCEPTION);  // the member's E_FAIL, as the type information reports it
    EXPECT_EQ(Describe(*ids.Get()), L"vt 3 11");
    EXPECT_EQ(Describe(*texts.Get()), L"vt 8 kept");
}

// ---------------------------------------------------------------------------------------------
// [in] SAFEARRAY(long)* and [out] SAFEARRAY(VARIANT)*: GetItemProperties(ItemID, Count,
// PropertyIDs, PropertyValues, Errors), positional and with named arguments.

TEST_F(ScriptArraysTest, InAndOutArraysTogether) {
    Variant item = Str(L"Random.Int4"), count = I4(3), values, errors;
    std::vector<Variant> raw;
    raw.push_back(Str(L"5"));
    raw.push_back(R8(2.0));
    raw.push_back(I4(3));
    // The string "5", the double 2.0 and the integer 3 must all become LONGs, which the member
    // sees as "3 0: 5 2 3".
    Variant ids = VariantArrayOf(std::move(raw));
    ASSERT_EQ(Call(Server(), L"GetItemProperties",
                   {ByValue(item), ByValue(count), ByRef(ids), ByRef(values), ByRef(errors)}).hr,
              S_OK);
    EXPECT_EQ(server->receivedIds, L"3 0: 5 2 3");
    // The member's array already holds VARIANTs, so each element keeps its own type: 5 for the
    // doubles, 8 for the string.
    EXPECT_EQ(Describe(*values.Get()), L"array 12 0: 0.5/5 text/8 2.5/5");
    EXPECT_EQ(Describe(*errors.Get()), L"array 12 0: 0/3 1/3 2/3");
}

TEST_F(ScriptArraysTest, NamedArgumentsFindTheirParameters) {
    // ItemID and Count positional; PropertyValues (3), PropertyIDs (2) and Errors (4) named.
    Variant values, ids = VariantArrayOf(Items({L"7", L"8"})), errors, item = Str(L"x"), count = I4(2);
    // The named arguments go out in the order listed, followed by the positional ones reversed:
    // values, ids, errors, count, item. Only the positions 3, 2, 4 tell the callee which parameter
    // each of the first three belongs to.
    ASSERT_EQ(Call(Server(), L"GetItemProperties",
                   {ByRef(values), ByValue(ids), ByRef(errors), ByValue(item), ByValue(count)},
                   {3, 2, 4}).hr,
              S_OK);
    EXPECT_EQ(server->receivedIds, L"3 0: 7 8");
    EXPECT_EQ(Describe(*values.Get()), L"array 12 0: 0.5/5 text/8");
    EXPECT_EQ(Describe(*errors.Get()), L"array 12 0: 0/3 1/3");
}

TEST_F(ScriptArraysTest, ElementThatDoesNotConvertNamesItsArgument) {
    struct Case {
        const char* name;
        std::function<Variant()> ids;
    };
    ScriptArray script(Vars(I4(1), Str(L"not a number")));
    const Case cases[] = {
        {"variant array", [] { return VariantArrayOf(Items({L"1", L"two"})); }},
        {"JScript array",
         [&] {
             Variant v;
             V_VT(v.Get()) = VT_DISPATCH;
             V_DISPATCH(v.Get()) = &script;
             script.AddRef();
             return v;
         }},
        {"object without length", [&] {
             Variant v;
             V_VT(v.Get()) = VT_DISPATCH;
             // This object does offer IDispatch but knows no `length`, so it cannot be read as an
             // array.
             V_DISPATCH(v.Get()) = static_cast<IOPCAutoServer*>(server.Get());
             // Balances the release made when the VARIANT is destroyed. TearDown expects the
             // server's count to reach exactly 0.
             server->AddRef();
             return v;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Variant item = Str(L"x"), count = I4(2), ids = c.ids(), values = Str(L"kept"), errors;
        CallResult r = Call(Server(), L"GetItemProperties",
                            {ByValue(item), ByValue(count), ByValue(ids), ByRef(values), ByRef(errors)});
        EXPECT_EQ(r.hr, DISP_E_TYPEMISMATCH);
        // Five positional arguments are reversed: errors 0, values 1, ids 2, count 3, item 4.
        EXPECT_EQ(r.argErr, 2u);  // rgvarg index of PropertyIDs
        // Conversion has to finish before the member runs. The count needs no reset between rows
        // because none of them gets that far.
        EXPECT_EQ(server->calls, 0);
        EXPECT_EQ(Describe(*values.Get()), L"vt 8 kept");
    }
    EXPECT_EQ(script.refs, 1);
}

// Every kind of call above, repeated: the task allocator's live blocks stay level, so no BSTR,
// array or VARIANT the layer built or replaced is left behind.
TEST_F(ScriptArraysTest, NothingLeaks) {
    ASSERT_EQ(CoRegisterMallocSpy(&g_allocations), S_OK);
    // Everything a round creates is local to it, so when it returns all its blocks should be free
    // again. Results are ignored, since failing calls belong to the mix.
    auto round = [&] {
        ScriptArray script(Items({L"Plant", L"Line 1"}));
        g_scriptArray = &script;
        for (const InCase& c : kInCases) {
            Variant value = c.value();
            Call(Browser(), L"MoveTo", {c.byRef ? ByRef(value) : ByValue(value)});
        }
        Variant item = Str(L"Random.Int4"), count, ids, texts = Str(L"old"), types = I4(1);
        Call(Server(), L"QueryAvailableProperties",
             {ByValue(item), ByRef(count), ByRef(ids), ByRef(texts), ByRef(types)});
        Variant empty;
        Call(Server(), L"QueryAvailableProperties",
             {ByValue(item), ByRef(count), ByValue(empty), ByValue(empty), ByValue(empty)});
        Variant n = I4(2), in = VariantArrayOf(Items({L"7", L"8"})), values, errors;
        Call(Server(), L"GetItemProperties",
             {ByValue(item), ByValue(n), ByRef(in), ByRef(values), ByRef(errors)});
        // "7" converts and "x" does not, so the call fails with a partly filled array that still
        // has to be freed. `values` and `errors` hold the arrays of the previous call at this
        // point.
        Variant bad = VariantArrayOf(Items({L"7", L"x"}));
        Call(Server(), L"GetItemProperties",
             {ByValue(item), ByValue(n), ByRef(bad), ByRef(values), ByRef(errors)});
    };
    round();  // warms the allocator's and the type information's caches
    LONG before = g_allocations.live;
    for (int i = 0; i < 20; ++i) round();
    EXPECT_EQ(g_allocations.live, before);
    EXPECT_GT(g_allocations.allocations, 20 * 10);  // the counter does see the arrays come and go
    // Three calls per round reach the server, two for the properties and one for the values,
    // because the bad array is refused first. That makes 63 over 21 rounds, well above the limit,
    // so the level count does not come from calls that did nothing.
    EXPECT_GT(server->calls, 20);
    CoRevokeMallocSpy();
}

}  // namespace
