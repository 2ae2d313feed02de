// Shared pieces of the hardening programs: the simulation flavours, the object tree a client
// builds, leak checks (component unload, simulation counts, the EXE's exit, private bytes) and a
// watchdog that ends a program whose call does not return.
#pragma once
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <atomic>
#include <functional>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "common/component.h"
#include "VantorOPCAutomation.h"
#include "opcda.h"
#include "simcontrol.h"

namespace harden {

inline constexpr CLSID kSimDA20 = {0x0250EEC2, 0x7D95, 0x4B4A, {0x98, 0xA6, 0xD8, 0x6F, 0x7A, 0xEC, 0x4A, 0x30}};
inline constexpr CLSID kSimDA10 = {0x2C770B38, 0x3445, 0x4694, {0xBB, 0xBF, 0x25, 0x0F, 0x41, 0x7B, 0x34, 0x6D}};
inline constexpr CLSID kSimDA20Local = {0x867B2E09, 0x0CFA, 0x46E8, {0x82, 0xA6, 0xBE, 0x88, 0xB1, 0xE0, 0xFE, 0x95}};
inline constexpr CLSID kSimDA10Local = {0x9A51CDA6, 0x2FF9, 0x4030, {0x92, 0x04, 0x31, 0xC6, 0x09, 0xE1, 0x6E, 0xCB}};

struct Flavour {
    const char* name;
    const wchar_t* progId;
    const CLSID* clsid;
    bool local;
};

inline const Flavour kFlavours[] = {
    {"DA20_InProc", L"OPCSim.DA20", &kSimDA20, false},
    {"DA10_InProc", L"OPCSim.DA10", &kSimDA10, false},
    {"DA20_Local", L"OPCSim.DA20.Local", &kSimDA20Local, true},
    {"DA10_Local", L"OPCSim.DA10.Local", &kSimDA10Local, true},
};

inline constexpr CLSID kServerListClsid = {0x13486D51, 0x4821, 0x11D2, {0xA4, 0x94, 0x3C, 0xB3, 0x06, 0xC1, 0x00, 0x00}};

// Every Connect asks the server list (a local server) for the CLSID; one more client of it keeps
// its host process running between connections, as on a machine where something else uses it.
inline ComPtr<IUnknown> KeepServerListRunning() {
    ComPtr<IUnknown> list;
    CoCreateInstance(kServerListClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, list.PutVoid());
    return list;
}

inline VARIANT Missing() {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_ERROR;
    V_ERROR(&v) = DISP_E_PARAMNOTFOUND;
    return v;
}

inline std::wstring ToString(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }
inline std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

inline SafeArray Longs(const std::vector<LONG>& values) {
    SafeArray a = SafeArray::Create(VT_I4, static_cast<ULONG>(values.size()));
    SafeArrayData<LONG> data(a.Get());
    for (size_t i = 0; i < values.size(); ++i) data[i] = values[i];
    return a;
}

inline SafeArray Strings(const std::vector<const wchar_t*>& values) {
    SafeArray a = SafeArray::Create(VT_BSTR, static_cast<ULONG>(values.size()));
    SafeArrayData<BSTR> data(a.Get());
    for (size_t i = 0; i < values.size(); ++i) data[i] = SysAllocString(values[i]);
    return a;
}

inline std::vector<LONG> Elements(SAFEARRAY* array) {
    std::vector<LONG> out;
    if (!array) return out;
    SafeArrayData<LONG> data(array);
    if (FAILED(data.Status())) return out;
    for (ULONG i = 0; i < array->rgsabound[0].cElements; ++i) out.push_back(data[i]);
    return out;
}

// Adds items by ID; the server handles of those the server accepted (0 where refused).
inline HRESULT AddItems(OPCItems* items, const std::vector<const wchar_t*>& ids,
                        std::vector<LONG>* handles, std::vector<LONG>* errors = nullptr) {
    std::vector<LONG> clients;
    for (size_t i = 0; i < ids.size(); ++i) clients.push_back(static_cast<LONG>(100 + i));
    SafeArray idArray = Strings(ids), clientArray = Longs(clients), out, errs;
    SAFEARRAY *idp = idArray.Get(), *cp = clientArray.Get();
    HRESULT hr = items->AddItems(static_cast<LONG>(ids.size()), &idp, &cp, out.Put(), errs.Put(),
                                 Missing(), Missing());
    if (handles) *handles = Elements(out.Get());
    if (errors) *errors = Elements(errs.Get());
    return hr;
}

// OPCItem.Read from the device as a script calls it: quality and timestamp left out.
inline HRESULT ReadItem(OPCItem* item, VARIANT* value) {
    VARIANT quality = Missing(), stamp = Missing();
    return item->Read(OPCDevice, value, &quality, &stamp);
}

inline HRESULT RemoveItems(OPCItems* items, const std::vector<LONG>& handles) {
    SafeArray h = Longs(handles), errs;
    SAFEARRAY* hp = h.Get();
    return items->Remove(static_cast<LONG>(handles.size()), &hp, errs.Put());
}

// Intercepts the creation of the simulation server so that the test holds the control interface
// of the very server the component connects to (COM asks the apartment's registered class
// objects first).
class SimSpy final : public IClassFactory {
public:
    SimSpy(REFCLSID clsid, DWORD realContext) {
        m_hr = CoGetClassObject(clsid, realContext, nullptr, IID_IClassFactory, m_real.PutVoid());
        if (SUCCEEDED(m_hr))
            m_hr = CoRegisterClassObject(clsid, this, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &m_cookie);
    }
    ~SimSpy() {
        if (m_cookie) CoRevokeClassObject(m_cookie);
    }
    HRESULT Status() const { return m_hr; }
    std::function<void(IOPCSimControl*)> onCreate;
    ComPtr<IOPCSimControl> last;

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
        last.Reset();
        static_cast<IUnknown*>(*ppv)->QueryInterface(IID_IOPCSimControl, last.PutVoid());
        if (last && onCreate) onCreate(last.Get());
        return S_OK;
    }
    STDMETHODIMP LockServer(BOOL lock) override { return m_real->LockServer(lock); }

private:
    ComPtr<IClassFactory> m_real;
    DWORD m_cookie = 0;
    HRESULT m_hr;
};

// ---- leak checks ----

inline HRESULT CanUnloadComponent() {
    HMODULE module = GetModuleHandleW(L"VantorOPCAutomation.dll");
    if (!module) return S_OK;
    auto canUnload = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(GetProcAddress(module, "DllCanUnloadNow"));
    return canUnload();
}

// The module-wide live counts of the in-process simulation, the probe itself not counted.
struct SimCounts {
    HRESULT hr = E_FAIL;
    DWORD servers = 0, groups = 0, threads = 0;
};
inline SimCounts InProcSimCounts(REFCLSID clsid) {
    SimCounts c;
    ComPtr<IOPCSimControl> probe;
    c.hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCSimControl, probe.PutVoid());
    if (SUCCEEDED(c.hr)) c.hr = probe->GetCounts(&c.servers, &c.groups, &c.threads);
    if (c.servers > 0) --c.servers;
    if (c.threads > 0) --c.threads;  // the probe's worker
    return c;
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

inline bool WaitForServerExit(int seconds = 20) {
    for (int i = 0; i < seconds * 10; ++i) {
        if (!ServerProcessRunning()) return true;
        Sleep(100);
    }
    return false;
}

// The process's private committed bytes. Wine leaves PrivateUsage at 0, so the address space
// is walked instead (committed private regions are what private bytes count).
inline SIZE_T PrivateBytes() {
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof(counters);
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                         sizeof(counters));
    if (counters.PrivateUsage) return counters.PrivateUsage;
    SIZE_T total = 0;
    MEMORY_BASIC_INFORMATION region;
    for (BYTE* at = nullptr; VirtualQuery(at, &region, sizeof(region)) == sizeof(region);) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) total += region.RegionSize;
        BYTE* next = static_cast<BYTE*>(region.BaseAddress) + region.RegionSize;
        if (next <= at) break;
        at = next;
    }
    return total;
}

// ---- watchdog ----

// Ends the process with the name of the step that has not returned within the limit: a hang
// must fail the run, naming the member, rather than hold it until the runner's time limit.
// HARDEN_WATCHDOG_MS sets another limit (a long one leaves a hang to be examined in a debugger).
class Watchdog {
public:
    explicit Watchdog(DWORD limitMs = 10000) : m_limit(Limit(limitMs)), m_thread([this] { Run(); }) {}
    ~Watchdog() {
        m_stop = true;
        m_thread.join();
    }
    void Enter(const std::string& step) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_step = step;
        m_start = GetTickCount64();
        m_busy = true;
    }
    void Leave() { m_busy = false; }

private:
    static DWORD Limit(DWORD given) {
        const char* text = getenv("HARDEN_WATCHDOG_MS");
        return text ? static_cast<DWORD>(strtoul(text, nullptr, 10)) : given;
    }
    void Run() {
        while (!m_stop) {
            Sleep(100);
            if (!m_busy) continue;
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_busy && GetTickCount64() - m_start > m_limit) {
                fprintf(stderr, "\nFAILED: no return within %lu ms: %s\n",
                        static_cast<unsigned long>(m_limit), m_step.c_str());
                fflush(stderr);
                fflush(stdout);
                TerminateProcess(GetCurrentProcess(), 3);
            }
        }
    }
    DWORD m_limit;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_busy{false};
    std::mutex m_mutex;
    std::string m_step;
    ULONGLONG m_start = 0;
    std::thread m_thread;
};

// Scope of one watched step.
class Watched {
public:
    Watched(Watchdog& dog, const std::string& step) : m_dog(dog) { m_dog.Enter(step); }
    ~Watched() { m_dog.Leave(); }

private:
    Watchdog& m_dog;
};

// ---- a client object that is not the component's ----

// An IDispatch that knows nothing: what a confused client passes where the component expects
// something else. Its reference count shows whether the component keeps what it was given.
class Stranger final : public IDispatch {
public:
    LONG Refs() const { return m_refs; }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch)) return E_NOINTERFACE;
        *ppv = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_refs); }
    STDMETHODIMP_(ULONG) Release() override { return InterlockedDecrement(&m_refs); }
    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        if (count) *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info) *info = nullptr;
        return DISP_E_BADINDEX;
    }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return DISP_E_MEMBERNOTFOUND;
    }

private:
    volatile LONG m_refs = 1;
};

// ---- trace log ----

// Turns on the trace log for this program (before the component loads) and reads the lines
// written since the last look, so a test can see that a failure left its line.
class TraceTail {
public:
    TraceTail(const wchar_t* host, DWORD level) {
        std::wstring key = std::wstring(L"SOFTWARE\\Quillmark\\VantorOPCAutomation\\Trace\\") + host;
        HKEY h = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h,
                            nullptr) == ERROR_SUCCESS) {
            DWORD unlimited = 0;
            RegSetValueExW(h, L"TraceLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof(level));
            RegSetValueExW(h, L"MaxEntries", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&unlimited), sizeof(unlimited));
            RegCloseKey(h);
        }
        wchar_t full[MAX_PATH];
        std::wstring relative = std::wstring(L".\\") + host + L"_VantorOPCAutomation_LOG.htm";
        GetFullPathNameW(relative.c_str(), MAX_PATH, full, nullptr);
        m_path = full;
        DeleteFileW(m_path.c_str());
    }
    ~TraceTail() { DeleteFileW(m_path.c_str()); }

    // The text written since the last call. The file is emptied when it grows large (the
    // component opens it for every line, so it simply starts again).
    std::string Next() {
        std::string text;
        HANDLE file = CreateFileW(m_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            m_offset = 0;
            return text;
        }
        LARGE_INTEGER size = {};
        GetFileSizeEx(file, &size);
        if (static_cast<ULONGLONG>(size.QuadPart) < m_offset) m_offset = 0;
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(m_offset);
        SetFilePointerEx(file, at, nullptr, FILE_BEGIN);
        size_t length = static_cast<size_t>(size.QuadPart - static_cast<LONGLONG>(m_offset));
        text.resize(length);
        DWORD read = 0;
        if (length) ReadFile(file, &text[0], static_cast<DWORD>(length), &read, nullptr);
        text.resize(read);
        m_offset += read;
        CloseHandle(file);
        if (m_offset > (16u << 20)) {
            DeleteFileW(m_path.c_str());
            m_offset = 0;
        }
        return text;
    }
    static size_t Count(const std::string& text, const char* rowClass) {
        std::string needle = std::string("<tr class='") + rowClass + "'";
        size_t n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }

private:
    std::wstring m_path;
    ULONGLONG m_offset = 0;
};

}  // namespace harden
