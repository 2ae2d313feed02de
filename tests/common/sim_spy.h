// Test helpers for programs that drive the component against the simulation server: a class
// object registered in the test's apartment for a simulation CLSID (COM asks registered class
// objects first), which creates the real server through the real class object and keeps its
// control interface; the simulation's call log; the local server's process.
#pragma once
#include <windows.h>
#include <objbase.h>
#include <tlhelp32.h>
#include <functional>
#include <string>
#include <vector>
#include "common/component.h"
#include "simcontrol.h"

inline std::wstring ToString(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }

// VARIANT arguments (the callee does not own by-value arguments).
struct Arg {
    Variant v;
    static Arg Str(const wchar_t* s) { Arg a; V_VT(a.v.Get()) = VT_BSTR; V_BSTR(a.v.Get()) = SysAllocString(s); return a; }
    static Arg I4(LONG n) { Arg a; V_VT(a.v.Get()) = VT_I4; V_I4(a.v.Get()) = n; return a; }
    static Arg I2(SHORT n) { Arg a; V_VT(a.v.Get()) = VT_I2; V_I2(a.v.Get()) = n; return a; }
    static Arg Bool(VARIANT_BOOL b) { Arg a; V_VT(a.v.Get()) = VT_BOOL; V_BOOL(a.v.Get()) = b; return a; }
    static Arg Missing() { Arg a; V_VT(a.v.Get()) = VT_ERROR; V_ERROR(a.v.Get()) = DISP_E_PARAMNOTFOUND; return a; }
    operator VARIANT() const { return *v.Get(); }
};

class SimSpy final : public IClassFactory {
public:
    SimSpy(REFCLSID clsid, DWORD realContext, DWORD spyContext = CLSCTX_INPROC_SERVER) {
        m_hr = CoGetClassObject(clsid, realContext, nullptr, IID_IClassFactory, m_real.PutVoid());
        if (SUCCEEDED(m_hr))
            m_hr = CoRegisterClassObject(clsid, this, spyContext, REGCLS_MULTIPLEUSE, &m_cookie);
    }
    ~SimSpy() {
        if (m_cookie) CoRevokeClassObject(m_cookie);
    }
    HRESULT Status() const { return m_hr; }

    // Runs on every server the component creates, before the component sees it.
    std::function<void(IOPCSimControl*)> onCreate;
    std::vector<ComPtr<IOPCSimControl>> created;
    IOPCSimControl* Last() { return created.empty() ? nullptr : created.back().Get(); }
    // A new server of the real class, not seen by the component.
    template <class I>
    HRESULT CreateReal(ComPtr<I>& out) { return m_real->CreateInstance(nullptr, __uuidof(I), out.PutVoid()); }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        HRESULT hr = m_real->CreateInstance(outer, riid, ppv);
        if (FAILED(hr)) return hr;
        ComPtr<IOPCSimControl> control;
        static_cast<IUnknown*>(*ppv)->QueryInterface(IID_IOPCSimControl, control.PutVoid());
        if (control && onCreate) onCreate(control.Get());
        if (control) created.push_back(control);
        return S_OK;
    }
    STDMETHODIMP LockServer(BOOL lock) override { return m_real->LockServer(lock); }

private:
    ComPtr<IClassFactory> m_real;
    DWORD m_cookie = 0;
    HRESULT m_hr;
};

inline std::vector<std::wstring> LogLines(IOPCSimControl* control) {
    Bstr log;
    std::vector<std::wstring> lines;
    if (!control || FAILED(control->GetCallLog(log.Put()))) return lines;
    std::wstring text = ToString(log.Get());
    size_t start = 0;
    for (size_t end; (end = text.find(L'\n', start)) != std::wstring::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// The log lines that begin with prefix.
inline std::vector<std::wstring> Calls(IOPCSimControl* control, const std::wstring& prefix) {
    std::vector<std::wstring> hits;
    for (const std::wstring& line : LogLines(control))
        if (line.compare(0, prefix.size(), prefix) == 0) hits.push_back(line);
    return hits;
}

inline size_t CountCalls(IOPCSimControl* control, const std::wstring& prefix) {
    return Calls(control, prefix).size();
}

inline bool ServerProcessRunning() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32W entry = {sizeof(entry)};
    bool found = false;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry))
        found = _wcsicmp(entry.szExeFile, L"OPCSimServer.exe") == 0;
    CloseHandle(snapshot);
    return found;
}

inline bool WaitForServerExit() {
    for (int i = 0; i < 200; ++i) {
        if (!ServerProcessRunning()) return true;
        Sleep(100);
    }
    return false;
}

// The component's trace file of this test program, turned on (errors and MISC lines) in the
// registry before the component is first loaded.
inline std::wstring HostName() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path);
    p = p.substr(p.find_last_of(L"\\/") + 1);
    return p.substr(0, p.find_last_of(L'.'));
}

inline void EnableComponentTrace(DWORD level) {
    std::wstring key = L"SOFTWARE\\Quillmark\\VantorOPCAutomation\\Trace\\" + HostName();
    RegKey k;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, k.Put(), nullptr) !=
        ERROR_SUCCESS)
        return;
    DWORD maxEntries = 1000000;
    RegSetValueExW(k.Get(), L"TraceLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof(level));
    RegSetValueExW(k.Get(), L"MaxEntries", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&maxEntries),
                   sizeof(maxEntries));
}

// The trace file's text with the five character references undone.
inline std::wstring ComponentTraceText() {
    std::wstring path = L".\\" + HostName() + L"_VantorOPCAutomation_LOG.htm";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    std::string bytes;
    char buffer[65536];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read) bytes.append(buffer, read);
    CloseHandle(file);
    std::wstring html(bytes.size(), L'\0');
    html.resize(MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), &html[0],
                                    static_cast<int>(html.size())));
    static const struct { const wchar_t* entity; wchar_t c; } kEntities[] = {
        {L"&amp;", L'&'}, {L"&lt;", L'<'}, {L"&gt;", L'>'}, {L"&quot;", L'"'}, {L"&#39;", L'\''}};
    std::wstring text;
    for (size_t i = 0; i < html.size();) {
        bool replaced = false;
        for (const auto& e : kEntities) {
            size_t n = wcslen(e.entity);
            if (html.compare(i, n, e.entity) == 0) {
                text += e.c;
                i += n;
                replaced = true;
                break;
            }
        }
        if (!replaced) text += html[i++];
    }
    return text;
}

// Counts the occurrences of a line's text in the trace (from the given offset on).
inline size_t TraceCount(const std::wstring& text, size_t from = 0) {
    std::wstring all = ComponentTraceText();
    size_t n = 0;
    for (size_t at = all.find(text, from); at != std::wstring::npos; at = all.find(text, at + 1)) ++n;
    return n;
}
inline size_t TraceLength() { return ComponentTraceText().size(); }
