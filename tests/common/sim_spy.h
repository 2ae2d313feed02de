// Test helpers for programs that drive the component against the simulation server: its flavours;
// a class object registered in the test's apartment for a simulation CLSID (COM asks registered
// class objects first), which creates the real server through the real class object and keeps
// its control interface; the simulation's call log; the local server's process; the component's
// unloading and its trace file.
#pragma once
#include <windows.h>
#include <objbase.h>
#include <tlhelp32.h>
#include <functional>
#include <string>
#include <vector>
#include "common/component.h"
#include "common/trace_file.h"
#include "common/values.h"
#include "simcontrol.h"
#include "../sim/server/sim_clsid.h"

// The simulation server's flavours: DA 2.0 and DA 1.0, in-process and as the local-server EXE.
struct Flavour {
    const char* name;
    const wchar_t* progId;
    const CLSID* clsid;
    bool da10;
    bool local;
};

inline const Flavour kFlavours[] = {
    {"DA20_InProc", L"OPCSim.DA20", &kSimDA20InProc, false, false},
    {"DA10_InProc", L"OPCSim.DA10", &kSimDA10InProc, true, false},
    {"DA20_Local", L"OPCSim.DA20.Local", &kSimDA20Local, false, true},
    {"DA10_Local", L"OPCSim.DA10.Local", &kSimDA10Local, true, true},
};

// The test name suffix of a flavour (INSTANTIATE_TEST_SUITE_P's name generator).
inline std::string FlavourName(const ::testing::TestParamInfo<Flavour>& info) { return info.param.name; }

// The OPC server list (a local server): every Connect asks it for the server's CLSID.
inline constexpr CLSID kServerListClsid = {0x13486D51, 0x4821, 0x11D2, {0xA4, 0x94, 0x3C, 0xB3, 0x06, 0xC1, 0x00, 0x00}};

class SimSpy final : public IClassFactory {
public:
    // Which servers the spy holds: all it saw (their control interfaces keep them alive until
    // `created` is cleared), or only the last (an earlier one goes when the component lets it go).
    enum Keep { KeepAll, KeepLast };

    SimSpy(REFCLSID clsid, DWORD realContext, DWORD spyContext = CLSCTX_INPROC_SERVER, Keep keep = KeepAll)
        : m_keep(keep), m_clsid(clsid), m_realContext(realContext) {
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
    int creations = 0;
    // While set to a failure, every creation is refused with it (and counted in refusals).
    volatile LONG refusal = S_OK;
    volatile LONG refusals = 0;
    IOPCSimControl* Last() { return created.empty() ? nullptr : created.back().Get(); }
    // The last server's control interface, which the spy then no longer holds.
    ComPtr<IOPCSimControl> TakeLast() {
        ComPtr<IOPCSimControl> last;
        if (!created.empty()) last = std::move(created.back());
        created.clear();
        return last;
    }
    // A server of the same module, for its module-wide counts.
    ComPtr<IOPCSimControl> Probe() {
        ComPtr<IOPCSimControl> control;
        m_real->CreateInstance(nullptr, IID_IOPCSimControl, control.PutVoid());
        return control;
    }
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
        *ppv = nullptr;
        if (const HRESULT refused = refusal; FAILED(refused)) {
            InterlockedIncrement(&refusals);
            return refused;
        }
        HRESULT hr = m_real->CreateInstance(outer, riid, ppv);
        if (FAILED(hr) && m_realContext == CLSCTX_LOCAL_SERVER) {
            // The local server ended (or is ending): its class object is asked for anew, which
            // starts a new process once the old one has stopped serving.
            ComPtr<IClassFactory> fresh;
            if (FAILED(CoGetClassObject(m_clsid, m_realContext, nullptr, IID_IClassFactory, fresh.PutVoid())))
                return hr;
            m_real = fresh;
            hr = m_real->CreateInstance(outer, riid, ppv);
        }
        if (FAILED(hr)) return hr;
        if (m_keep == KeepLast) created.clear();
        ComPtr<IOPCSimControl> control;
        static_cast<IUnknown*>(*ppv)->QueryInterface(IID_IOPCSimControl, control.PutVoid());
        if (control && onCreate) onCreate(control.Get());
        if (control) created.push_back(control);
        ++creations;
        return S_OK;
    }
    STDMETHODIMP LockServer(BOOL lock) override { return m_real->LockServer(lock); }

private:
    ComPtr<IClassFactory> m_real;
    DWORD m_cookie = 0;
    HRESULT m_hr;
    Keep m_keep;
    CLSID m_clsid;
    DWORD m_realContext;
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

// The running simulation EXEs (OPCSimServer.exe): how many, and the process id of the last found.
inline int SimServerProcesses(DWORD* pid = nullptr) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry = {sizeof(entry)};
    int found = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (_wcsicmp(entry.szExeFile, L"OPCSimServer.exe") != 0) continue;
        if (pid) *pid = entry.th32ProcessID;
        ++found;
    }
    CloseHandle(snapshot);
    return found;
}

inline bool ServerProcessRunning() { return SimServerProcesses() > 0; }

// Ends the one running simulation EXE as a crash would (TerminateProcess), and waits until it is
// gone; false when there is none or more than one.
inline bool KillSimServer() {
    DWORD pid = 0;
    if (SimServerProcesses(&pid) != 1) return false;
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (!process) return false;
    bool ended = TerminateProcess(process, 99) && WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

inline bool WaitForServerExit(int seconds = 20) {
    for (int i = 0; i < seconds * 10; ++i) {
        if (!ServerProcessRunning()) return true;
        Sleep(100);
    }
    return false;
}

// S_OK when the component, if loaded, could unload now.
inline HRESULT CanUnloadComponent() {
    HMODULE module = GetModuleHandleW(L"VantorOPCAutomation.dll");
    if (!module) return S_OK;
    auto canUnload = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(GetProcAddress(module, "DllCanUnloadNow"));
    return canUnload();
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
    return Unescape(FromUtf8(ReadFileBytes(L".\\" + HostName() + L"_VantorOPCAutomation_LOG.htm")));
}

// Counts the occurrences of a line's text in the trace (from the given offset on).
inline size_t TraceCount(const std::wstring& text, size_t from = 0) {
    std::wstring all = ComponentTraceText();
    size_t n = 0;
    for (size_t at = all.find(text, from); at != std::wstring::npos; at = all.find(text, at + 1)) ++n;
    return n;
}
inline size_t TraceLength() { return ComponentTraceText().size(); }
