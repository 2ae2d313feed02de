// Shared pieces of the hardening programs, beside those of tests/common: the object tree a client
// builds, leak checks (simulation counts, private bytes, nothing left at the end), a watchdog that
// ends a program whose call does not return, a stranger client object and the trace log's tail.
#pragma once
#include <windows.h>
#include <psapi.h>
#include <atomic>
#include <functional>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "common/sim_spy.h"
#include "VantorOPCAutomation.h"
#include "opcda.h"

namespace harden {

// Every Connect asks the server list (a local server) for the CLSID; one more client of it keeps
// its host process running between connections, as on a machine where something else uses it.
inline ComPtr<IUnknown> KeepServerListRunning() {
    ComPtr<IUnknown> list;
    CoCreateInstance(kServerListClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, list.PutVoid());
    return list;
}

inline std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

inline std::string Hex(HRESULT hr) {
    char buffer[16];
    snprintf(buffer, sizeof(buffer), "0x%08lX", static_cast<unsigned long>(hr));
    return buffer;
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

// ---- leak checks ----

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

// What a program leaves at its end: nothing. The component can unload; the local EXE has ended, or
// the in-process simulation has no live server, group or thread.
inline void ExpectNothingLeft(const Flavour& f) {
    EXPECT_EQ(CanUnloadComponent(), S_OK);
    if (f.local) {
        EXPECT_TRUE(WaitForServerExit()) << "OPCSimServer.exe still running";
        return;
    }
    SimCounts counts = InProcSimCounts(*f.clsid);
    ASSERT_EQ(counts.hr, S_OK);
    EXPECT_EQ(counts.servers, 0u);
    EXPECT_EQ(counts.groups, 0u);
    EXPECT_EQ(counts.threads, 0u);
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
// must fail the run, naming the member, rather than hold it until the runner's time limit. The
// limit is far above any call's time on a quiet machine; on this 2-core machine under a load
// of 8 to 10, a call that starts the local server took over 10 s while still progressing.
// HARDEN_WATCHDOG_MS sets another limit (a long one leaves a hang to be examined in a debugger).
class Watchdog {
public:
    explicit Watchdog(DWORD limitMs = 30000) : m_limit(Limit(limitMs)), m_thread([this] { Run(); }) {}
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
