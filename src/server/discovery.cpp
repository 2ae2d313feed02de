/*
 * Looks up OPC servers and creates them. FindServerClsid turns a ProgID into a class, asking the
 * server-list component first and reading the registry only when that component cannot be created.
 * ActivationContext then chooses the context for that class, and CreateServer creates it there.
 * Both the server list and the servers are made through CreateOn. GetOPCServers stands apart: it
 * walks HKEY_CLASSES_ROOT itself. The functions keep no state between calls.
 */
#include "server/discovery.h"

#include <cwchar>
#include <new>
#include <vector>
#include "convert/convert.h"
#include "server/server.h"
#include "trace/log_wording.h"

namespace {

// The server-list class (the header declares it without defining it).
const CLSID kServerListClsid = {0x13486D51, 0x4821, 0x11D2, {0xA4, 0x94, 0x3C, 0xB3, 0x06, 0xC1, 0x00, 0x00}};

// Reads the default value of a key below HKEY_CLASSES_ROOT into a 522-byte buffer.
bool ReadClassesValue(const wchar_t* key, const wchar_t* subkey, wchar_t (&buffer)[261]) noexcept {
    wmemset(buffer, 0, 261);
    RegKey outer, inner;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key, 0, KEY_READ, outer.Put()) != ERROR_SUCCESS) return false;
    if (RegOpenKeyExW(outer.Get(), subkey, 0, KEY_READ, inner.Put()) != ERROR_SUCCESS) return false;
    // 522 - 2 = 520 bytes may be filled, so the last of the 261 zeroed characters stays zero even
    // if the stored string has no terminator. A longer value fails the query and counts as
    // unreadable.
    DWORD type = 0, size = sizeof(buffer) - sizeof(wchar_t);  // always terminated
    if (RegQueryValueExW(inner.Get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer),
                         &size) != ERROR_SUCCESS)
        return false;
    return type == REG_SZ || type == REG_EXPAND_SZ;
}

// Creates the class in that context (on the node when one is named) and takes its interface I;
// the lines go out under frame's label.
template <class I>
HRESULT CreateOn(const MethodFrame& frame, REFCLSID clsid, DWORD context, const wchar_t* node,
                 ComPtr<I>& out) noexcept {
    COSERVERINFO info = {0, const_cast<wchar_t*>(node), nullptr, 0};
    MULTI_QI mqi = {&__uuidof(I), nullptr, S_OK};
    HRESULT hr = frame.Call(L"CoCreateInstanceEx", [&] {
        return CoCreateInstanceEx(clsid, nullptr, context, node && *node ? &info : nullptr, 1, &mqi);
    });
    // Takes over the returned reference before any check, so it is released on every path out.
    ComPtr<IUnknown> entry = ComPtr<IUnknown>::Attach(mqi.pItf);
    if (FAILED(hr)) return hr;
    // The call has its own result and the requested interface another; both must succeed before
    // the pointer counts.
    if (FAILED(mqi.hr)) return frame.Failed(L"mqi.hr", mqi.hr);
    entry.As(out);
    if (!out) return frame.Failed(L"mqi.hr", E_NOINTERFACE);
    return S_OK;
}

// The server-list component on the node (null node: this machine), or null.
ComPtr<IOPCServerList> CreateEnumerator(const wchar_t* node) noexcept {
    MethodFrame frame(log_wording::kServerCreateEnumerator);
    TraceMisc(L"Creating a server enumerator on Node '%s'", node ? node : L"");
    ComPtr<IOPCServerList> list;
    if (FAILED(CreateOn(frame, kServerListClsid, node && *node ? CLSCTX_REMOTE_SERVER : CLSCTX_LOCAL_SERVER,
                        node, list)))
        return nullptr;
    frame.Succeed();
    return list;
}

}  // namespace

// Expects a non-null node. ActivationContext does not make this test and treats either name as
// remote, so a caller must drop a local name before asking it.
bool IsLocalName(const wchar_t* node) noexcept {
    return _wcsicmp(node, L"localhost") == 0 || _wcsicmp(node, L"127.0.0.1") == 0;
}

bool IsInprocWrapper(REFCLSID clsid) noexcept {
    wchar_t key[64] = L"CLSID\\";
    // The prefix takes 6 of the 64 characters, leaving 58 for the GUID text, which needs 39 with
    // its terminator.
    if (!StringFromGUID2(clsid, key + 6, 58)) return false;
    wchar_t path[261];
    if (!ReadClassesValue(key, L"InprocServer32", path)) return false;
    const wchar_t* slash = wcsrchr(path, L'\\');
    // Only the file name after the last backslash is compared, ignoring case; a value without a
    // backslash never matches.
    return slash && _wcsicmp(slash + 1, L"opcdisp.dll") == 0;
}

HRESULT FindServerClsid(const MethodFrame& frame, const wchar_t* progID, const wchar_t* node,
                        CLSID& clsid) noexcept {
    if (!progID) progID = L"";
    clsid = GUID_NULL;
    // Once the server list exists its answer is final: a failure returns at once and the registry
    // is not tried.
    if (ComPtr<IOPCServerList> list = CreateEnumerator(node)) {
        HRESULT hr = frame.Call(L"CLSIDFromProgID", [&] { return list->CLSIDFromProgID(progID, &clsid); });
        if (FAILED(hr)) {
            clsid = GUID_NULL;
            errorinfo::NoteTextInstead(L"no OPC server is registered with the ProgID '%s'.", progID);
            return hr;
        }
    } else {
        frame.Invoke(L"RegConnectRegistry");
        wchar_t text[261];
        // An empty ProgID is not looked up, and malformed CLSID text resets clsid, so both end in
        // the GUID_NULL check below.
        if (*progID && ReadClassesValue(progID, L"CLSID", text) && FAILED(CLSIDFromString(text, &clsid)))
            clsid = GUID_NULL;
    }
    // Also catches a server list that reported success but left the class null.
    if (IsEqualGUID(clsid, GUID_NULL)) {
        TraceError(L"%s, 'Lookup CLSID for %s Failed'", frame.Name(), progID);
        errorinfo::NoteTextInstead(L"no OPC server is registered with the ProgID '%s'.", progID);
        return E_FAIL;
    }
    return S_OK;
}

DWORD ActivationContext(REFCLSID clsid, const wchar_t* node) noexcept {
    // A named node decides first, so this machine's registry is consulted only for a local
    // activation.
    if (node && *node) return CLSCTX_REMOTE_SERVER;
    if (IsInprocWrapper(clsid)) return CLSCTX_LOCAL_SERVER;
    return CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
}

HRESULT CreateServer(const MethodFrame& frame, REFCLSID clsid, DWORD context, const wchar_t* node,
                     ComPtr<IOPCServer>& server) noexcept {
    return CreateOn(frame, clsid, context, node, server);
}

STDMETHODIMP COPCAutoServer::GetOPCServers(VARIANT Node, VARIANT* pOPCServers) {
    MethodFrame frame(L"COPCAutoServer::GetOPCServers");
    // Node is checked and otherwise unused: the list is this machine's.
    VARIANT nodeArg;
    if (!CheckVariantArg(frame, L"Node", Node, &nodeArg, VT_BSTR, true)) return E_INVALIDARG;
    if (!CheckVariantPtr(frame, L"pOPCServers", pOPCServers, false)) return E_INVALIDARG;
    VariantInit(pOPCServers);  // [out, retval]: initialised, never cleared
    // The names are gathered first because the result array needs its size when it is built.
    std::vector<Bstr> names;
    frame.Invoke(L"RegConnectRegistry");
    try {
        wchar_t name[260];
        for (DWORD index = 0;; ++index) {
            // Set again on each round, since the enumeration overwrites it with the length of the
            // name it returned.
            DWORD length = 260;
            if (RegEnumKeyExW(HKEY_CLASSES_ROOT, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS)
                break;
            RegKey key, opc;
            if (RegOpenKeyExW(HKEY_CLASSES_ROOT, name, 0, KEY_READ, key.Put()) != ERROR_SUCCESS) continue;
            // A key counts as a server when it has an OPC subkey; its own name is what goes into
            // the list.
            if (RegOpenKeyExW(key.Get(), L"OPC", 0, KEY_READ, opc.Put()) != ERROR_SUCCESS) continue;
            Bstr copy(name);
            if (!copy) throw std::bad_alloc();
            names.push_back(std::move(copy));
        }
    } catch (...) {
        // Exceptions must not cross the COM boundary. The caller's variant was initialised above
        // and stays empty.
        TraceError(L"%s, 'pArray == NULL'", frame.Name());
        return E_OUTOFMEMORY;
    }
    ResultArray<BSTR> array(static_cast<LONG>(names.size()));
    bool filled = array.Valid();
    // Stops at the first element that cannot be stored, so a partly filled array is never
    // returned.
    for (size_t i = 0; filled && i < names.size(); ++i)
        filled = SUCCEEDED(array.Set(static_cast<LONG>(i), names[i].Get()));
    if (!filled) {
        TraceError(L"%s, 'pArray == NULL'", frame.Name());
        return E_OUTOFMEMORY;
    }
    StoreArray(pOPCServers, array.Detach(), VT_BSTR);
    CheckVariantPtr(frame, L"pOPCServers", pOPCServers, true);
    return frame.Succeed();
}
