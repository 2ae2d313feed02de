#include "module/dispatch.h"
#include <new>
#include <memory>
#include <string.h>
#include <stdlib.h>
#include "module/com_ptr.h"
#include "module/module.h"
#include "module/owners.h"

// Script arrays.
//
// VBScript and JScript cannot build typed SAFEARRAYs. VBScript passes VARIANT arrays (VT_ARRAY |
// VT_VARIANT, mostly through a by-reference VARIANT) and passes every variable as a by-reference
// VARIANT; JScript passes its array objects (an IDispatch with `length` and the index properties
// "0", "1", ...) and cannot take out arguments at all. The type information refuses all of them
// for SAFEARRAY(T)* and T* parameters with a type mismatch before the member runs. So Invoke
// rewrites such arguments first, where the type library declares those parameters:
// - an [in] array becomes a typed array built from the script's elements, each converted to T;
// - an [out] array or T* given as a by-reference VARIANT gets a typed place for the member to
//   fill; afterwards the VARIANT receives a T, or the array as a VARIANT array (lower bound 0),
//   the one array form every script engine reads;
// - a by-value argument for an [out] parameter (a JScript caller's placeholder, or anything else
//   passed by value) gets a typed place too, whose result is dropped.
// Arguments already in the typed form, and all other parameters, go to the type information
// untouched.
namespace {

constexpr UINT kMaxRefParams = 8;
constexpr UINT kMaxDims = 16;
constexpr UINT kMaxInterfaces = 24;

struct RefParam {
    UINT position;  // among the parameters a caller passes (lcid and retval not counted)
    VARTYPE type;   // T of SAFEARRAY(T)* or of T*
    bool array;
    bool in;
    bool out;
};

constexpr UINT kMaxName = 40;

wchar_t FoldAscii(wchar_t c) noexcept { return c >= L'a' && c <= L'z' ? c - (L'a' - L'A') : c; }

struct MemberPlan {
    wchar_t name[kMaxName] = {};  // upper-cased; empty when not plain ASCII or too long
    MEMBERID id = DISPID_UNKNOWN;
    INVOKEKIND kind = INVOKE_FUNC;
    bool restricted = true;
    UINT paramCount = 0;
    UINT refCount = 0;
    RefParam refs[kMaxRefParams] = {};
};

// Element types that a VARIANT can carry by value, so an element converts through one VARIANT.
bool IsScalarOrVariant(VARTYPE vt) noexcept {
    switch (vt) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4: case VT_INT:
    case VT_UINT: case VT_I8: case VT_UI8: case VT_R4: case VT_R8: case VT_CY: case VT_DATE:
    case VT_BSTR: case VT_BOOL: case VT_ERROR: case VT_DISPATCH: case VT_UNKNOWN: case VT_VARIANT:
        return true;
    default:
        return false;
    }
}

void KeepName(const wchar_t* name, MemberPlan& member) noexcept {
    if (!name) return;
    UINT i = 0;
    for (; name[i]; ++i) {
        if (i + 1 == kMaxName || name[i] > 0x7F) {
            member.name[0] = 0;
            return;
        }
        member.name[i] = FoldAscii(name[i]);
    }
    member.name[i] = 0;
}

void DescribeMember(const FUNCDESC& desc, MemberPlan& member) noexcept {
    member.id = desc.memid;
    member.kind = desc.invkind;
    member.restricted = (desc.wFuncFlags & FUNCFLAG_FRESTRICTED) != 0;
    for (SHORT i = 0; i < desc.cParams; ++i) {
        const ELEMDESC& param = desc.lprgelemdescParam[i];
        USHORT flags = param.paramdesc.wParamFlags;
        if (flags & (PARAMFLAG_FRETVAL | PARAMFLAG_FLCID)) continue;
        UINT position = member.paramCount++;
        const TYPEDESC& pointer = param.tdesc;
        if (pointer.vt != VT_PTR || !pointer.lptdesc) continue;
        const TYPEDESC& pointee = *pointer.lptdesc;
        bool array = pointee.vt == VT_SAFEARRAY;
        if (array && !pointee.lptdesc) continue;
        VARTYPE type = array ? pointee.lptdesc->vt : pointee.vt;
        if (!IsScalarOrVariant(type)) continue;
        bool out = (flags & PARAMFLAG_FOUT) != 0;
        bool in = (flags & PARAMFLAG_FIN) != 0 || !out;
        // VARIANT* takes a script's by-reference VARIANT as it is; only an out-only one is noted,
        // for the by-value arguments (see Prepare).
        if (!array && type == VT_VARIANT && in) continue;
        if (member.refCount == kMaxRefParams) continue;
        member.refs[member.refCount++] = {position, type, array, in, out};
    }
}

// The members of one interface with their typed-array parameters, read once from its FUNCDESCs.
struct InterfacePlan {
    UINT memberCount = 0;
    bool anyRewrites = false;  // false: every call goes to the type information as it is
    std::unique_ptr<MemberPlan[]> members;

    HRESULT Describe(ITypeInfo* info) noexcept {
        TYPEATTR* attr = nullptr;
        HRESULT hr = info->GetTypeAttr(&attr);
        if (FAILED(hr)) return hr;
        UINT count = attr->cFuncs;
        info->ReleaseTypeAttr(attr);
        members.reset(new (std::nothrow) MemberPlan[count]);
        if (!members) return E_OUTOFMEMORY;
        for (UINT i = 0; i < count; ++i) {
            FUNCDESC* desc = nullptr;
            if (FAILED(info->GetFuncDesc(i, &desc))) continue;
            DescribeMember(*desc, members[i]);
            Bstr name;
            if (SUCCEEDED(info->GetDocumentation(desc->memid, name.Put(), nullptr, nullptr, nullptr)))
                KeepName(name.Get(), members[i]);
            info->ReleaseFuncDesc(desc);
            if (members[i].refCount != 0) anyRewrites = true;
        }
        memberCount = count;
        return S_OK;
    }

    // The DISPID of a member name, compared without case as the type information does; false
    // when the name is not an ASCII member name of this plan (the type information answers).
    // Script engines ask for the name on every call, and the system's comparison walks the
    // members with a locale-aware compare each, which costs more than the call itself.
    bool FindName(const wchar_t* name, DISPID* id) const noexcept {
        if (!name) return false;
        for (const wchar_t* c = name; *c; ++c)
            if (*c > 0x7F) return false;
        for (UINT i = 0; i < memberCount; ++i) {
            const wchar_t* own = members[i].name;
            const wchar_t* asked = name;
            while (*own && FoldAscii(*asked) == *own) {
                ++own;
                ++asked;
            }
            if (*own == 0 && *asked == 0 && members[i].name[0] != 0) {
                *id = members[i].id;
                return true;
            }
        }
        return false;
    }

    // The member the type information will call: the first one with this DISPID whose invoke
    // kind the flags allow, restricted members left out.
    const MemberPlan* Find(DISPID id, WORD flags) const noexcept {
        for (UINT i = 0; i < memberCount; ++i) {
            const MemberPlan& m = members[i];
            if (m.id == id && (flags & m.kind) && !m.restricted) return &m;
        }
        return nullptr;
    }
};

}  // namespace

// An interface's type information with its plans: built once under the lock, published through
// the interface's slot, and never changed until the module ends.
struct dispatch::TypeCache {
    ComPtr<ITypeInfo> info;
    InterfacePlan plan;
    dispatch::Slot* slot = nullptr;
};

namespace {

class TypeCaches {
public:
    const dispatch::TypeCache* Get(dispatch::Slot& slot, REFIID iid, HRESULT& hr) noexcept {
        const dispatch::TypeCache* cache = slot.load(std::memory_order_acquire);
        if (cache) return cache;
        CsLock lock(m_lock);
        cache = slot.load(std::memory_order_acquire);
        if (cache) return cache;
        if (m_count == kMaxInterfaces) {
            hr = E_OUTOFMEMORY;
            return nullptr;
        }
        dispatch::TypeCache& built = m_caches[m_count];
        hr = g_module.GetTypeInfo(iid, built.info.Put());
        if (SUCCEEDED(hr)) hr = built.plan.Describe(built.info.Get());
        if (FAILED(hr)) {
            built = dispatch::TypeCache{};
            return nullptr;
        }
        built.slot = &slot;
        ++m_count;
        slot.store(&built, std::memory_order_release);
        return &built;
    }

    void ReleaseAll() noexcept {
        CsLock lock(m_lock);
        for (UINT i = 0; i < m_count; ++i) {
            m_caches[i].slot->store(nullptr, std::memory_order_release);
            m_caches[i] = dispatch::TypeCache{};
        }
        m_count = 0;
    }

private:
    RecursiveLock m_lock;
    dispatch::TypeCache m_caches[kMaxInterfaces];
    UINT m_count = 0;
};

TypeCaches g_caches;

// Where rgvarg holds the argument of a parameter position (arguments are stored in reverse,
// named ones first), or -1 when the caller left it out.
int ArgumentIndex(const DISPPARAMS& params, const MemberPlan& member, UINT position) noexcept {
    for (UINT j = 0; j < params.cNamedArgs; ++j) {
        DISPID named = params.rgdispidNamedArgs[j];
        if (named == static_cast<DISPID>(position)) return static_cast<int>(j);
        if (named == DISPID_PROPERTYPUT && position + 1 == member.paramCount)
            return static_cast<int>(j);
    }
    UINT positional = params.cArgs - params.cNamedArgs;
    if (position < positional) return static_cast<int>(params.cArgs - 1 - position);
    return -1;
}

// The VARIANT a chain of by-reference VARIANTs ends in.
VARIANT* Deref(VARIANT* v) noexcept {
    for (int depth = 0; depth < 8 && V_VT(v) == (VT_BYREF | VT_VARIANT) && V_VARIANTREF(v); ++depth)
        v = V_VARIANTREF(v);
    return v;
}

// Converts one script value into the typed array's element slot, which takes over what the
// converted VARIANT holds (a BSTR, an interface, a VARIANT's contents).
HRESULT StoreElement(const VARIANT& from, VARTYPE element, LCID lcid, BYTE* slot,
                     ULONG size) noexcept {
    Variant converted;
    HRESULT hr = element == VT_VARIANT
                     ? VariantCopyInd(converted.Get(), const_cast<VARIANT*>(&from))
                     : VariantChangeTypeEx(converted.Get(), const_cast<VARIANT*>(&from), lcid, 0,
                                           element);
    if (FAILED(hr)) return hr == E_OUTOFMEMORY ? hr : DISP_E_TYPEMISMATCH;
    VARIANT raw;
    converted.Detach(&raw);
    if (element == VT_VARIANT) memcpy(slot, &raw, sizeof(VARIANT));
    else memcpy(slot, &V_UI1(&raw), size);
    return S_OK;
}

// The typed array for a VARIANT array: same dimensions and bounds, every element converted.
HRESULT TypedFromVariantArray(SAFEARRAY* source, VARTYPE element, LCID lcid,
                              SafeArray& out) noexcept {
    if (!source) return S_OK;  // an empty dynamic array stays a null array
    UINT dims = SafeArrayGetDim(source);
    if (dims == 0 || dims > kMaxDims || SafeArrayGetElemsize(source) != sizeof(VARIANT))
        return DISP_E_TYPEMISMATCH;
    SAFEARRAYBOUND bounds[kMaxDims];
    ULONG total = 1;
    for (UINT d = 0; d < dims; ++d) {
        LONG lower = 0, upper = -1;
        SafeArrayGetLBound(source, d + 1, &lower);
        SafeArrayGetUBound(source, d + 1, &upper);
        bounds[d] = {static_cast<ULONG>(upper - lower + 1), lower};
        total *= bounds[d].cElements;
    }
    SafeArray built = SafeArray::Attach(SafeArrayCreate(element, dims, bounds));
    if (!built) return E_OUTOFMEMORY;
    {
        SafeArrayData<VARIANT> from(source);
        SafeArrayData<BYTE> to(built.Get());
        if (FAILED(from.Status())) return from.Status();
        if (FAILED(to.Status())) return to.Status();
        ULONG size = SafeArrayGetElemsize(built.Get());
        for (ULONG i = 0; i < total; ++i) {
            HRESULT hr = StoreElement(from[i], element, lcid, to.Data() + i * size, size);
            if (FAILED(hr)) return hr;
        }
    }
    out = std::move(built);
    return S_OK;
}

HRESULT GetProperty(IDispatch* object, const wchar_t* name, LCID lcid, Variant& value) noexcept {
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, lcid, &id);
    if (FAILED(hr)) return hr;
    DISPPARAMS none = {};
    return object->Invoke(id, IID_NULL, lcid, DISPATCH_PROPERTYGET, &none, value.Put(), nullptr,
                          nullptr);
}

// The typed array for a JScript array object: `length` elements read from the index properties,
// a missing index counting as undefined (Empty).
HRESULT TypedFromArrayObject(IDispatch* object, VARTYPE element, LCID lcid,
                             SafeArray& out) noexcept {
    Variant length;
    if (FAILED(GetProperty(object, L"length", lcid, length)) ||
        FAILED(VariantChangeTypeEx(length.Get(), length.Get(), lcid, 0, VT_I4)) ||
        V_I4(length.Get()) < 0)
        return DISP_E_TYPEMISMATCH;
    ULONG count = static_cast<ULONG>(V_I4(length.Get()));
    SafeArray built = SafeArray::Create(element, count);
    if (!built) return E_OUTOFMEMORY;
    {
        SafeArrayData<BYTE> to(built.Get());
        if (FAILED(to.Status())) return to.Status();
        ULONG size = SafeArrayGetElemsize(built.Get());
        for (ULONG k = 0; k < count; ++k) {
            wchar_t name[16];
            _ultow(k, name, 10);
            Variant item;
            HRESULT hr = GetProperty(object, name, lcid, item);
            if (FAILED(hr) && hr != DISP_E_UNKNOWNNAME && hr != DISP_E_MEMBERNOTFOUND)
                return DISP_E_TYPEMISMATCH;
            hr = StoreElement(*item.Get(), element, lcid, to.Data() + k * size, size);
            if (FAILED(hr)) return hr;
        }
    }
    out = std::move(built);
    return S_OK;
}

// The typed array for an [in] argument; S_FALSE when the value is no script array.
HRESULT TypedFromScriptValue(const VARIANT& value, VARTYPE element, LCID lcid,
                             SafeArray& out) noexcept {
    switch (V_VT(&value)) {
    case VT_ARRAY | VT_VARIANT:
        return TypedFromVariantArray(V_ARRAY(&value), element, lcid, out);
    case VT_BYREF | VT_ARRAY | VT_VARIANT:
        if (!V_ARRAYREF(&value)) return S_FALSE;
        return TypedFromVariantArray(*V_ARRAYREF(&value), element, lcid, out);
    case VT_DISPATCH:
        if (!V_DISPATCH(&value)) return S_FALSE;
        return TypedFromArrayObject(V_DISPATCH(&value), element, lcid, out);
    case VT_BYREF | VT_DISPATCH:
        if (!V_DISPATCHREF(&value) || !*V_DISPATCHREF(&value)) return S_FALSE;
        return TypedFromArrayObject(*V_DISPATCHREF(&value), element, lcid, out);
    default:
        break;
    }
    // A typed array held in a VARIANT (a script variable that received one).
    if (V_VT(&value) == (VT_ARRAY | element)) {
        if (!V_ARRAY(&value)) return S_OK;
        return SafeArrayCopy(V_ARRAY(&value), out.Put());
    }
    return S_FALSE;
}

// A member's typed out array as a VARIANT array: same element counts, lower bounds 0.
HRESULT VariantArrayFromTyped(SAFEARRAY* typed, VARTYPE declared, Variant& out) noexcept {
    out.Reset();
    if (!typed) return S_OK;
    VARTYPE element = declared;
    if (FAILED(SafeArrayGetVartype(typed, &element))) element = declared;
    UINT dims = SafeArrayGetDim(typed);
    ULONG size = SafeArrayGetElemsize(typed);
    if (!IsScalarOrVariant(element) || dims == 0 || dims > kMaxDims ||
        size > (element == VT_VARIANT ? sizeof(VARIANT) : sizeof(LONGLONG)))
        return E_UNEXPECTED;
    SAFEARRAYBOUND bounds[kMaxDims];
    ULONG total = 1;
    for (UINT d = 0; d < dims; ++d) {
        LONG lower = 0, upper = -1;
        SafeArrayGetLBound(typed, d + 1, &lower);
        SafeArrayGetUBound(typed, d + 1, &upper);
        bounds[d] = {static_cast<ULONG>(upper - lower + 1), 0};
        total *= bounds[d].cElements;
    }
    SafeArray built = SafeArray::Attach(SafeArrayCreate(VT_VARIANT, dims, bounds));
    if (!built) return E_OUTOFMEMORY;
    {
        SafeArrayData<BYTE> from(typed);
        SafeArrayData<VARIANT> to(built.Get());
        if (FAILED(from.Status())) return from.Status();
        if (FAILED(to.Status())) return to.Status();
        for (ULONG i = 0; i < total; ++i) {
            BYTE* item = from.Data() + i * size;
            HRESULT hr;
            if (element == VT_VARIANT) {
                hr = VariantCopy(&to[i], reinterpret_cast<VARIANT*>(item));
            } else {
                VARIANT view;  // borrows the element; never cleared
                VariantInit(&view);
                V_VT(&view) = element;
                memcpy(&V_UI1(&view), item, size);
                hr = VariantCopy(&to[i], &view);
            }
            if (FAILED(hr)) return hr;
        }
    }
    V_VT(out.Get()) = VT_ARRAY | VT_VARIANT;
    V_ARRAY(out.Get()) = built.Detach();
    return S_OK;
}

// One rewritten argument: the typed array or the T handed to the member (owned here) and, for
// an out parameter, the caller's VARIANT that receives it afterwards (null: the result is dropped).
struct Rewrite {
    SAFEARRAY* array = nullptr;  // the member gets its address; whatever it holds at the end goes
    Variant scalar;              // for T*: the member gets the address of the value
    VARIANT* target = nullptr;

    Rewrite() noexcept = default;
    Rewrite(const Rewrite&) = delete;
    Rewrite& operator=(const Rewrite&) = delete;
    ~Rewrite() { SafeArray owned = SafeArray::Attach(array); }
};

// S_OK: rewritten into `rewrite`; S_FALSE: left to the type information as it is.
HRESULT Prepare(const RefParam& param, VARIANT& arg, LCID lcid, Rewrite& rewrite) noexcept {
    if (V_VT(&arg) == (VT_BYREF | (param.array ? VT_ARRAY : 0) | param.type)) return S_FALSE;
    VARIANT* ref = V_VT(&arg) == (VT_BYREF | VT_VARIANT) && V_VARIANTREF(&arg)
                       ? Deref(V_VARIANTREF(&arg)) : nullptr;
    // A by-value argument for an out-only parameter is a placeholder whatever it holds: the type
    // information would convert it, and Wine's frees the caller's string when that fails.
    if (!param.in && !ref && (V_VT(&arg) & VT_BYREF)) return S_FALSE;
    if (!param.array && param.type == VT_VARIANT) {
        // An out-only VARIANT*: a left-out argument reaches the member as it is (the member
        // tells it from a supplied place); any other by-value value gets a place of its own.
        bool leftOut = V_VT(&arg) == VT_ERROR && V_ERROR(&arg) == DISP_E_PARAMNOTFOUND;
        if (ref || leftOut) return S_FALSE;
        return S_OK;  // the place is rewrite.scalar; its result is dropped
    }
    if (param.array) {
        SafeArray built;
        if (param.in) {
            HRESULT hr = TypedFromScriptValue(ref ? *ref : arg, param.type, lcid, built);
            if (hr != S_OK) return hr;
        }
        rewrite.array = built.Detach();
    } else if (param.in) {
        // Only a by-reference VARIANT: a by-value T the type information passes on itself.
        if (!ref) return S_FALSE;
        HRESULT hr = VariantChangeTypeEx(rewrite.scalar.Get(), ref, lcid, 0, param.type);
        if (FAILED(hr)) return hr == E_OUTOFMEMORY ? hr : DISP_E_TYPEMISMATCH;
    } else {
        V_VT(rewrite.scalar.Get()) = param.type;  // zeroed by VariantInit
    }
    if (param.out) rewrite.target = ref;
    return S_OK;
}

HRESULT InvokeRewritten(ITypeInfo* info, const MemberPlan& member, void* self, DISPID id,
                        LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* excep, UINT* argErr) noexcept {
    // Shallow copies: the caller keeps owning its arguments; only rewritten entries change.
    std::unique_ptr<VARIANT[]> args(new (std::nothrow) VARIANT[params->cArgs]);
    if (!args) return E_OUTOFMEMORY;
    memcpy(args.get(), params->rgvarg, params->cArgs * sizeof(VARIANT));
    Rewrite rewrites[kMaxRefParams];
    for (UINT k = 0; k < member.refCount; ++k) {
        const RefParam& param = member.refs[k];
        int index = ArgumentIndex(*params, member, param.position);
        if (index < 0) continue;
        HRESULT hr = Prepare(param, params->rgvarg[index], lcid, rewrites[k]);
        if (FAILED(hr)) {
            if (argErr) *argErr = static_cast<UINT>(index);
            return hr;
        }
        if (hr == S_FALSE) continue;
        if (param.array) {
            V_VT(&args[index]) = VT_BYREF | VT_ARRAY | param.type;
            V_ARRAYREF(&args[index]) = &rewrites[k].array;
        } else if (param.type == VT_VARIANT) {
            V_VT(&args[index]) = VT_BYREF | VT_VARIANT;
            V_VARIANTREF(&args[index]) = rewrites[k].scalar.Get();
        } else {
            V_VT(&args[index]) = VT_BYREF | param.type;
            V_BYREF(&args[index]) = &V_UI1(rewrites[k].scalar.Get());
        }
    }
    DISPPARAMS rewritten = {args.get(), params->rgdispidNamedArgs, params->cArgs,
                            params->cNamedArgs};
    HRESULT hr = info->Invoke(self, id, flags, &rewritten, result, excep, argErr);
    if (FAILED(hr)) return hr;
    for (UINT k = 0; k < member.refCount; ++k) {
        Rewrite& rewrite = rewrites[k];
        if (!rewrite.target) continue;
        Variant back;
        if (member.refs[k].array) {
            HRESULT converted = VariantArrayFromTyped(rewrite.array, member.refs[k].type, back);
            if (FAILED(converted)) return converted;
        } else {
            back = std::move(rewrite.scalar);
        }
        Variant old = Variant::Attach(rewrite.target);
        back.Detach(rewrite.target);
    }
    return hr;
}

}  // namespace

namespace dispatch {

HRESULT GetTypeInfoCount(UINT* count) noexcept {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
}

HRESULT GetTypeInfo(Slot& slot, REFIID iid, UINT index, LCID, ITypeInfo** info) noexcept {
    if (!info) return E_POINTER;
    *info = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    HRESULT hr = S_OK;
    const TypeCache* cache = g_caches.Get(slot, iid, hr);
    if (!cache) return hr;
    cache->info.CopyTo(info);
    return S_OK;
}

HRESULT GetIDsOfNames(Slot& slot, REFIID iid, REFIID riid, LPOLESTR* names, UINT count, LCID,
                      DISPID* ids) noexcept {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    HRESULT hr = S_OK;
    const TypeCache* cache = g_caches.Get(slot, iid, hr);
    if (!cache) return hr;
    // A member name alone (no parameter names) is found in the plan.
    if (count == 1 && names && ids && cache->plan.FindName(names[0], &ids[0])) return S_OK;
    return cache->info->GetIDsOfNames(names, count, ids);
}

HRESULT Invoke(Slot& slot, REFIID iid, void* self, DISPID id, REFIID riid, LCID lcid,
               WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
               UINT* argErr) noexcept {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    HRESULT hr = S_OK;
    const TypeCache* cache = g_caches.Get(slot, iid, hr);
    if (!cache) return hr;
    ITypeInfo* info = cache->info.Get();
    if (!cache->plan.anyRewrites) return info->Invoke(self, id, flags, params, result, excep, argErr);
    const MemberPlan* member = cache->plan.Find(id, flags);
    bool wellFormed = params && params->cNamedArgs <= params->cArgs &&
                      (params->cArgs == 0 || params->rgvarg) &&
                      (params->cNamedArgs == 0 || params->rgdispidNamedArgs);
    if (!member || member->refCount == 0 || !wellFormed || params->cArgs == 0)
        return info->Invoke(self, id, flags, params, result, excep, argErr);
    return InvokeRewritten(info, *member, self, id, lcid, flags, params, result, excep, argErr);
}

void ReleaseCaches() noexcept { g_caches.ReleaseAll(); }

}  // namespace dispatch
