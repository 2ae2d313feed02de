// COPCAutoServer: the status properties (each one GetStatus call) and the queries it answers for
// the whole server (error texts, locales, item properties, the browser).
#include "server/server.h"

#include <vector>
#include "browser/browser.h"
#include "convert/convert.h"
#include "trace/frame.h"

namespace {

// The long, short and date results of the status properties through one check helper each.
bool CheckResult(const wchar_t* method, const wchar_t* argument, const DATE* p, bool trace) noexcept {
    return CheckDatePtr(method, argument, p, trace);
}
bool CheckResult(const wchar_t* method, const wchar_t* argument, const SHORT* p, bool trace) noexcept {
    return CheckShortPtr(method, argument, p, trace);
}
bool CheckResult(const wchar_t* method, const wchar_t* argument, const LONG* p, bool trace) noexcept {
    return CheckLongPtr(method, argument, p, trace);
}
bool CheckResult(const wchar_t* method, const wchar_t* argument, const BSTR* p, bool trace) noexcept {
    return CheckStringPtr(method, argument, p, trace);
}

}  // namespace

template <class Take>
HRESULT COPCAutoServer::ReadStatus(const MethodFrame& frame, const ComPtr<IOPCServer>& server,
                                   Take&& take) noexcept {
    if (!server) return NotConnected(frame, L"IOPCServer", E_FAIL);
    ServerStatus status;
    HRESULT hr = frame.Call(L"GetStatus", [&] { return server->GetStatus(status.Put()); });
    if (FAILED(hr)) return hr;
    if (!status) return frame.Failed(L"GetStatus", E_POINTER);
    take(status.Get());
    return S_OK;
}

// One status property: the out check, the record's field, the value trace.
#define VANTOR_STATUS_PROPERTY(Member, Type, Arg, Expression)                                  \
    STDMETHODIMP COPCAutoServer::Member(Type* p) {                                             \
        MethodFrame frame(L"COPCAutoServer::" #Member);                                        \
        if (!CheckResult(frame, Arg, p, false)) return E_INVALIDARG;                           \
        ComPtr<IOPCServer> server = Server();                                                  \
        if (!server) return NotConnected(frame, L"IOPCServer", E_FAIL);                         \
        *p = 0;                                                                                \
        HRESULT hr = ReadStatus(frame, server, [&](const OPCSERVERSTATUS& s) { *p = (Expression); }); \
        if (FAILED(hr)) return hr;                                                             \
        CheckResult(frame, Arg, p, true);                                                      \
        return frame.Succeed();                                                                \
    }

VANTOR_STATUS_PROPERTY(get_StartTime, DATE, L"pStartTime", ClientDate(s.ftStartTime, frame))
VANTOR_STATUS_PROPERTY(get_CurrentTime, DATE, L"pCurrentTime", ClientDate(s.ftCurrentTime, frame))
VANTOR_STATUS_PROPERTY(get_LastUpdateTime, DATE, L"pLastUpdateTime", ClientDate(s.ftLastUpdateTime, frame))
VANTOR_STATUS_PROPERTY(get_MajorVersion, SHORT, L"pMajorVersion", static_cast<SHORT>(s.wMajorVersion))
VANTOR_STATUS_PROPERTY(get_MinorVersion, SHORT, L"pMinorVersion", static_cast<SHORT>(s.wMinorVersion))
VANTOR_STATUS_PROPERTY(get_BuildNumber, SHORT, L"pBuildNumber", static_cast<SHORT>(s.wBuildNumber))
VANTOR_STATUS_PROPERTY(get_Bandwidth, LONG, L"pBandwidth", static_cast<LONG>(s.dwBandWidth))
VANTOR_STATUS_PROPERTY(get_VendorInfo, BSTR, L"pVendorInfo", Bstr(s.szVendorInfo).Detach())
#undef VANTOR_STATUS_PROPERTY

STDMETHODIMP COPCAutoServer::get_ServerState(LONG* pServerState) {
    MethodFrame frame(L"COPCAutoServer::get_ServerState");
    if (!CheckLongPtr(frame, L"pServerState", pServerState, false)) return E_INVALIDARG;
    *pServerState = 6;  // OPCDisconnected
    if (ComPtr<IOPCServer> server = Server()) {
        HRESULT hr = ReadStatus(frame, server, [&](const OPCSERVERSTATUS& s) {
            // Outside OPCRunning..OPCTest a state reads as OPCFailed.
            *pServerState = s.dwServerState >= 1 && s.dwServerState <= 5 ? static_cast<LONG>(s.dwServerState) : 2;
        });
        if (FAILED(hr)) return hr;
    }
    CheckLongPtr(frame, L"pServerState", pServerState, true);
    return frame.Succeed();
}

STDMETHODIMP COPCAutoServer::GetErrorString(LONG ErrorCode, BSTR* ErrorString) {
    MethodFrame frame(L"COPCAutoServer::GetErrorString");
    TraceArgLong(frame, L"ErrorCode", ErrorCode);
    if (!CheckStringPtr(frame, L"ErrorString", ErrorString, false)) return E_INVALIDARG;
    *ErrorString = nullptr;
    const unsigned code = static_cast<unsigned>(ErrorCode);

    // A text of our own table (and the system's) first: it needs no server.
    TaskMem<wchar_t> text;
    const LCID locale = LocaleID();
    if (SUCCEEDED(GetErrorText(ErrorCode, locale, false, text.Put())) && text) {
        *ErrorString = Bstr(text.Get()).Detach();
        if (!*ErrorString) return E_OUTOFMEMORY;
        TraceMisc(L"%s -> Message : [0x%08X] '%s'", frame.Name(), code, text.Get());
        return frame.Succeed();
    }
    ComPtr<IOPCServer> server = Server();
    if (!server) return NotConnected(frame, L"IOPCServer", E_NOINTERFACE);

    frame.Invoke(L"GetErrorString");
    // A success without a string counts as a failure of the server.
    if (SUCCEEDED(server->GetErrorString(ErrorCode, locale, text.Put())) && text) {
        *ErrorString = Bstr(text.Get()).Detach();
        if (!*ErrorString) return E_OUTOFMEMORY;
        TraceMisc(L"%s -> from OPC Server: [0x%08X] '%s'", frame.Name(), code, text.Get());
        return frame.Succeed();
    }
    if (SUCCEEDED(GetErrorText(ErrorCode, locale, true, text.Put())) && text) {
        *ErrorString = Bstr(text.Get()).Detach();
        if (!*ErrorString) return E_OUTOFMEMORY;
        TraceMisc(L"%s -> Message: [0x%08X] '%s'", frame.Name(), code, text.Get());
        return frame.Succeed();
    }
    TraceMisc(L"%s -> Couldn't resolve ErrorCode:[0x%08X]", frame.Name(), code);
    return E_FAIL;
}

STDMETHODIMP COPCAutoServer::QueryAvailableLocaleIDs(VARIANT* LocaleIDs) {
    MethodFrame frame(L"COPCAutoServer::QueryAvailableLocaleIDs");
    if (!CheckVariantPtr(frame, L"LocaleIDs", LocaleIDs, false)) return E_INVALIDARG;
    VariantInit(LocaleIDs);
    ComPtr<IOPCCommon> common = Common();
    if (!common) return NotConnected(frame, L"IOPCCommon", E_FAIL);
    DWORD count = 0;
    TaskMem<LCID> locales;
    HRESULT hr = frame.Call(L"QueryAvailableLocaleIDs", [&] {
        return common->QueryAvailableLocaleIDs(&count, locales.Put());
    });
    if (FAILED(hr)) return hr;
    if (!locales) return frame.Failed(L"QueryAvailableLocaleIDs", E_POINTER);
    ResultArray<LONG> array(static_cast<LONG>(count));
    if (!array.Valid()) return E_OUTOFMEMORY;
    for (DWORD i = 0; i < count; ++i) array.Set(static_cast<LONG>(i), static_cast<LONG>(locales[i]));
    StoreArray(LocaleIDs, array.Detach(), VT_I4);
    CheckVariantPtr(frame, L"LocaleIDs", LocaleIDs, true);
    return frame.Succeed();
}

STDMETHODIMP COPCAutoServer::QueryAvailableProperties(BSTR ItemID, LONG* pCount, SAFEARRAY** ppPropertyIDs,
                                                      SAFEARRAY** ppDescriptions, SAFEARRAY** ppDataTypes) {
    MethodFrame frame(L"COPCAutoServer::QueryAvailableProperties");
    TraceArgString(frame, L"ItemID", ItemID);
    if (!CheckLongPtr(frame, L"pCount", pCount, false) ||
        !CheckPtrPtr(frame, L"ppPropertyIDs", ppPropertyIDs, false) ||
        !CheckPtrPtr(frame, L"ppDescriptions", ppDescriptions, false) ||
        !CheckPtrPtr(frame, L"ppDataTypes", ppDataTypes, false))
        return E_INVALIDARG;
    *pCount = 0;
    *ppPropertyIDs = *ppDescriptions = *ppDataTypes = nullptr;
    ComPtr<IOPCItemProperties> properties = ItemProperties();
    if (!properties) return NotConnected(frame, L"IOPCItemProperties", E_FAIL);

    DWORD count = 0;
    TaskMem<DWORD> ids;
    TaskStrings descriptions(count);
    TaskMem<VARTYPE> types;
    Bstr item = Bstr::Copy(ItemID);
    if (!item) item = Bstr(L"");
    HRESULT hr = frame.Call(L"QueryAvailableProperties", [&] {
        return properties->QueryAvailableProperties(item.Get(), &count, ids.Put(), descriptions.Put(), types.Put());
    });
    if (FAILED(hr)) return hr;
    if (!ids || !descriptions || !types) return frame.Failed(L"QueryAvailableProperties", E_POINTER);

    const LONG n = static_cast<LONG>(count);
    ResultArray<LONG> idArray(n);
    ResultArray<BSTR> textArray(n);
    ResultArray<SHORT> typeArray(n);
    if (n < 0 || !idArray.Valid() || !textArray.Valid() || !typeArray.Valid()) return E_OUTOFMEMORY;
    for (LONG i = 0; i < n; ++i) {
        idArray.Set(i, static_cast<LONG>(ids[i]));
        if (FAILED(textArray.Set(i, Bstr(descriptions[i]).Get()))) return E_OUTOFMEMORY;
        typeArray.Set(i, static_cast<SHORT>(types[i]));
    }
    *pCount = n;
    *ppPropertyIDs = idArray.Detach();
    *ppDescriptions = textArray.Detach();
    *ppDataTypes = typeArray.Detach();
    CheckLongPtr(frame, L"pCount", pCount, true);
    CheckPtrPtr(frame, L"ppPropertyIDs", ppPropertyIDs, true);
    CheckPtrPtr(frame, L"ppDescriptions", ppDescriptions, true);
    CheckPtrPtr(frame, L"ppDataTypes", ppDataTypes, true);
    return frame.Succeed();
}

// GetItemProperties and LookupItemIDs: the interface, and Count property IDs read from the
// client's array at indices 0 to Count - 1 (refused when the array holds fewer elements, before
// the server is asked).
HRESULT COPCAutoServer::CheckPropertyCall(const MethodFrame& frame, const ComPtr<IOPCItemProperties>& properties,
                                          LONG Count, SAFEARRAY** ppPropertyIDs,
                                          std::vector<DWORD>& ids) noexcept {
    if (!properties) return NotConnected(frame, L"IOPCItemProperties", E_FAIL);
    SAFEARRAY* array = ppPropertyIDs ? *ppPropertyIDs : nullptr;
    if (!CheckCount(frame, L"Count", Count)) return E_INVALIDARG;
    if (!CheckCountFits(frame, L"Count", Count, L"ppPropertyIDs", array)) return E_INVALIDARG;
    try {
        ids.resize(static_cast<size_t>(Count));
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    ArrayReader<LONG> reader(array);
    for (LONG i = 0; i < Count; ++i) ids[i] = static_cast<DWORD>(reader[i]);
    return S_OK;
}

STDMETHODIMP COPCAutoServer::GetItemProperties(BSTR ItemID, LONG Count, SAFEARRAY** ppPropertyIDs,
                                               SAFEARRAY** ppPropertyValues, SAFEARRAY** ppErrors) {
    MethodFrame frame(L"COPCAutoServer::GetItemProperties");
    TraceArgString(frame, L"ItemID", ItemID);
    TraceArgLong(frame, L"Count", Count);
    if (!CheckPtrPtr(frame, L"ppPropertyValues", ppPropertyValues, false) ||
        !CheckPtrPtr(frame, L"ppErrors", ppErrors, false))
        return E_INVALIDARG;
    *ppPropertyValues = *ppErrors = nullptr;
    // One reference for the check and the call: another thread may disconnect meanwhile.
    ComPtr<IOPCItemProperties> properties = ItemProperties();
    std::vector<DWORD> ids;
    HRESULT hr = CheckPropertyCall(frame, properties, Count, ppPropertyIDs, ids);
    if (FAILED(hr)) return hr;

    TaskVariants values(static_cast<DWORD>(Count));
    TaskMem<HRESULT> errors;
    Bstr item = Bstr::Copy(ItemID);
    if (!item) item = Bstr(L"");
    hr = frame.Call(L"GetItemProperties", [&] {
        return properties->GetItemProperties(item.Get(), static_cast<DWORD>(Count), ids.data(), values.Put(),
                                             errors.Put());
    });
    if (FAILED(hr)) return hr;
    if (!values || !errors) return frame.Failed(L"GetItemProperties", E_POINTER);

    ResultArray<VARIANT> valueArray(Count);
    ResultArray<LONG> errorArray(Count);
    if (!valueArray.Valid() || !errorArray.Valid()) return E_OUTOFMEMORY;
    for (LONG i = 0; i < Count; ++i) {
        HRESULT code = errors[i];
        const HRESULT given = ToClientValue(values.At(i));
        if (FAILED(given) && SUCCEEDED(code)) {
            TraceRefusedValue(frame, i, given);
            code = given;
        }
        valueArray.Move(i, values.At(i));
        errorArray.Set(i, code);
    }
    *ppPropertyValues = valueArray.Detach();
    *ppErrors = errorArray.Detach();
    CheckPtrPtr(frame, L"ppPropertyValues", ppPropertyValues, true);
    CheckPtrPtr(frame, L"ppErrors", ppErrors, true);
    return frame.Succeed();
}

STDMETHODIMP COPCAutoServer::LookupItemIDs(BSTR ItemID, LONG Count, SAFEARRAY** ppPropertyIDs,
                                           SAFEARRAY** ppNewItemIDs, SAFEARRAY** ppErrors) {
    MethodFrame frame(L"COPCAutoServer::LookupItemIDs");
    TraceArgString(frame, L"ItemID", ItemID);
    TraceArgLong(frame, L"Count", Count);
    if (!CheckPtrPtr(frame, L"ppNewItemIDs", ppNewItemIDs, false) ||
        !CheckPtrPtr(frame, L"ppErrors", ppErrors, false))
        return E_INVALIDARG;
    *ppNewItemIDs = *ppErrors = nullptr;
    // One reference for the check and the call: another thread may disconnect meanwhile.
    ComPtr<IOPCItemProperties> properties = ItemProperties();
    std::vector<DWORD> ids;
    HRESULT hr = CheckPropertyCall(frame, properties, Count, ppPropertyIDs, ids);
    if (FAILED(hr)) return hr;

    DWORD count = static_cast<DWORD>(Count);
    TaskStrings newIDs(count);
    TaskMem<HRESULT> errors;
    Bstr item = Bstr::Copy(ItemID);
    if (!item) item = Bstr(L"");
    hr = frame.Call(L"LookupItemIDs", [&] {
        return properties->LookupItemIDs(item.Get(), count, ids.data(), newIDs.Put(), errors.Put());
    });
    if (FAILED(hr)) return hr;
    if (!newIDs || !errors) return frame.Failed(L"LookupItemIDs", E_POINTER);

    ResultArray<BSTR> idArray(Count);
    ResultArray<LONG> errorArray(Count);
    if (!idArray.Valid() || !errorArray.Valid()) return E_OUTOFMEMORY;
    for (LONG i = 0; i < Count; ++i) {
        if (newIDs[i] && FAILED(idArray.Set(i, Bstr(newIDs[i]).Get()))) return E_OUTOFMEMORY;
        errorArray.Set(i, errors[i]);
    }
    *ppNewItemIDs = idArray.Detach();
    *ppErrors = errorArray.Detach();
    CheckPtrPtr(frame, L"ppNewItemIDs", ppNewItemIDs, true);
    CheckPtrPtr(frame, L"ppErrors", ppErrors, true);
    return frame.Succeed();
}

STDMETHODIMP COPCAutoServer::get_PublicGroupNames(VARIANT* pPublicGroups) {
    MethodFrame frame(L"COPCAutoServer::get_PublicGroupNames");
    if (!CheckVariantPtr(frame, L"pPublicGroups", pPublicGroups, false)) return E_INVALIDARG;
    TraceError(L"%s, 'E_NOTIMPL'", frame.Name());
    errorinfo::NoteText(L"this member is not implemented.");
    return E_NOTIMPL;
}

STDMETHODIMP COPCAutoServer::CreateBrowser(OPCBrowser** ppBrowser) {
    MethodFrame frame(L"COPCAutoServer::CreateBrowser");
    if (!CheckPtr(frame, L"ppBrowser", ppBrowser)) return E_INVALIDARG;
    *ppBrowser = nullptr;
    ComPtr<IOPCServer> server = Server();
    if (!server) return NotConnected(frame, L"IOPCServer", E_FAIL);
    ComPtr<COPCBrowser> browser;
    HRESULT hr = Make(browser);
    if (FAILED(hr)) {
        TraceError(L"%s, 'hResult=[0x%08X]'", frame.Name(), static_cast<unsigned>(hr));
        return hr;
    }
    if (!browser->Initialize(server.Get())) {
        TraceError(L"%s, '!pBrowser->Initialize'", frame.Name());
        errorinfo::NoteNoInterface(L"IOPCBrowseServerAddressSpace");
        return E_FAIL;
    }
    hr = browser->QueryInterface(IID_OPCBrowser, reinterpret_cast<void**>(ppBrowser));
    if (FAILED(hr)) return frame.NoInterface(L"OPCBrowser", hr);
    return frame.Succeed();
}
