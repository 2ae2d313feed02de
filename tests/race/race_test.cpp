// Free-threaded clients: several threads of the multithreaded apartment call one object of the
// component at once, as a C++ service or an HMI with a polling and an event thread does. A table
// of sections, each run against the in-process simulation and the local-server EXE:
//   Server  threads share one server object: Connect/Disconnect against every property, query,
//           browse, group add/remove, ClientName put/get and GetItemProperties
//   Group   threads toggle IsSubscribed and IsActive of one group while the simulation fires data
//           changes into it, with a C++ sink on the group's events
//   Items   threads run AddItems/Remove/Item batches on one items collection, and call its group's
//           and items' members, while another thread removes the group (OPCGroups.Remove, RemoveAll)
// Pass: no crash, no hang, every successful answer well-formed (a ClientName read is a string
// some thread put), every connection the simulation handed out unadvised exactly once, no event
// after an IsSubscribed = False that no put of True overlapped or followed, and at the end DllCanUnloadNow
// S_OK, no simulation group left and the local server ended by itself.
//
// A watchdog ends the program when a call has not returned within 30 s (RACE_WATCHDOG_MS), and a
// crash handler when a thread faults or a module aborts; both print each thread's last call (section, thread,
// member) first. RACE_SECONDS sets each section's duration (default 3), RACE_THREADS the number
// of calling threads of each (1: the same calls without overlap).
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include "harden/harden.h"

using harden::AddItems;
using harden::Elements;
using harden::Hex;
using harden::Narrow;
using harden::RemoveItems;

namespace {

// ---- who calls what: the watchdog's and the crash handler's view ----

// One calling thread: its name within the section and the member it is in (or was last in).
struct Slot {
    char name[24] = {};
    std::atomic<const char*> member{nullptr};
    std::atomic<ULONGLONG> since{0};
    std::atomic<bool> busy{false};
    std::atomic<unsigned long long> calls{0};
};

constexpr int kSlots = 12;
Slot g_slots[kSlots];
char g_section[64] = "(setup)";
DWORD g_callLimitMs = 30000;
constexpr ULONGLONG kProgramLimitMs = 110000;  // the whole program, well within ctest's time-out
ULONGLONG g_programStart = 0;

void PrintSlots(FILE* out) {
    ULONGLONG now = GetTickCount64();
    fprintf(out, "  section %s; each thread's last call:\n", g_section);
    for (Slot& s : g_slots) {
        if (!s.name[0]) continue;
        const char* member = s.member.load();
        fprintf(out, "    %-12s %-34s %s %llu ms, %llu calls\n", s.name, member ? member : "(none yet)",
                s.busy ? "running for" : "returned,", s.busy ? now - s.since.load() : 0ULL, s.calls.load());
    }
    fflush(out);
}

[[noreturn]] void Abort(const char* why, UINT code) {
    fflush(stdout);
    fprintf(stderr, "\nFAILED: %s\n", why);
    PrintSlots(stderr);
    TerminateProcess(GetCurrentProcess(), code);
    for (;;) Sleep(1000);
}

LONG WINAPI OnCrash(EXCEPTION_POINTERS* info) {
    char why[256];
    void* at = info->ExceptionRecord->ExceptionAddress;
    HMODULE module = nullptr;
    char path[MAX_PATH] = "?";
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<const char*>(at), &module))
        GetModuleFileNameA(module, path, MAX_PATH);
    const char* file = strrchr(path, '\\') ? strrchr(path, '\\') + 1 : path;
    snprintf(why, sizeof(why), "crash: exception 0x%08lX at %s+0x%llx on thread %lu",
             static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode), file,
             static_cast<unsigned long long>(static_cast<const char*>(at) - reinterpret_cast<const char*>(module)),
             GetCurrentThreadId());
    Abort(why, 4);
}

// std::terminate and abort() in any module of the process (they share the C runtime).
void OnAbort(int) { Abort("abort: a module of the process called abort() or std::terminate", 4); }

// Looks at every calling thread ten times a second; a call that does not return, or a program
// that runs past its limit, ends the program with every thread's last call.
void WatchdogMain() {
    for (;;) {
        Sleep(100);
        ULONGLONG now = GetTickCount64();
        for (Slot& s : g_slots) {
            if (s.busy && now - s.since.load() > g_callLimitMs) {
                char why[192];
                const char* member = s.member.load();
                snprintf(why, sizeof(why), "hang: %s of %s did not return within %lu ms", member ? member : "?",
                         s.name, static_cast<unsigned long>(g_callLimitMs));
                Abort(why, 3);
            }
        }
        if (now - g_programStart > kProgramLimitMs) Abort("the program ran past its time limit", 3);
    }
}

// A calling thread's handle on its slot: every call goes through it.
class Caller {
public:
    explicit Caller(int slot) : m_slot(g_slots[slot]) {}
    template <class F>
    HRESULT operator()(const char* member, F&& call) {
        m_slot.member = member;
        m_slot.since = GetTickCount64();
        m_slot.busy = true;
        HRESULT hr = call();
        m_slot.busy = false;
        ++m_slot.calls;
        return hr;
    }
    const char* Name() const { return m_slot.name; }
    ULONGLONG Since() const { return m_slot.since; }

private:
    Slot& m_slot;
};

void ResetSlots(const std::string& section) {
    snprintf(g_section, sizeof(g_section), "%s", section.c_str());
    for (Slot& s : g_slots) {
        s.name[0] = 0;
        s.member = nullptr;
        s.busy = false;
        s.calls = 0;
    }
}

int NameSlot(int slot, const char* name) {
    snprintf(g_slots[slot].name, sizeof(g_slots[slot].name), "%s", name);
    return slot;
}

// ---- findings ----

// A failed check on any thread: counted, the first few printed at once.
class Findings {
public:
    void Add(const char* format, ...) {
        char text[512];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof(text), format, args);
        va_end(args);
        std::lock_guard<std::mutex> lock(m_mu);
        if (++m_count <= 12) printf("  finding: %s\n", text);
        fflush(stdout);
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m_mu);
        return m_count;
    }

private:
    std::mutex m_mu;
    size_t m_count = 0;
};

// What each member answered: calls and failures (with the last failing HRESULT), for the report.
class Tally {
public:
    // A call of caller's that has just returned hr.
    void Add(const Caller& caller, const char* member, HRESULT hr) {
        const ULONGLONG ms = GetTickCount64() - caller.Since();
        std::lock_guard<std::mutex> lock(m_mu);
        Entry& e = m_entries[member];
        ++e.calls;
        e.ms += ms;
        e.maxMs = std::max(e.maxMs, ms);
        if (FAILED(hr)) {
            ++e.failed;
            e.lastFailure = hr;
        }
    }
    void Print() {
        std::lock_guard<std::mutex> lock(m_mu);
        for (auto& [member, e] : m_entries) {
            printf("    %-34s %8zu calls, %7.2f ms each, longest %5llu ms", member.c_str(), e.calls,
                   static_cast<double>(e.ms) / static_cast<double>(e.calls), e.maxMs);
            if (e.failed) printf(", %zu failed (last %s)", e.failed, Hex(e.lastFailure).c_str());
            printf("\n");
        }
    }
    size_t Failed(const std::string& member) {
        std::lock_guard<std::mutex> lock(m_mu);
        return m_entries[member].failed;
    }

private:
    struct Entry {
        size_t calls = 0, failed = 0;
        ULONGLONG ms = 0, maxMs = 0;
        HRESULT lastFailure = S_OK;
    };
    std::mutex m_mu;
    std::map<std::string, Entry> m_entries;
};

// ---- the simulation's side ----

struct RaceFlavour {
    const char* name;
    const wchar_t* progId;
    const CLSID* clsid;
    bool local;
};
const RaceFlavour kInProc = {"DA20_InProc", L"OPCSim.DA20", &kSimDA20InProc, false};
const RaceFlavour kLocal = {"DA20_Local", L"OPCSim.DA20.Local", &kSimDA20Local, true};

struct Ledger {
    HRESULT hr = E_FAIL;
    DWORD advised = 0, open = 0, twice = 0, stray = 0, refused = 0;
};

Ledger ReadLedger(IOPCSimControl* control) {
    Ledger l;
    if (control) l.hr = control->GetConnectionCounts(&l.advised, &l.open, &l.twice, &l.stray, &l.refused);
    return l;
}

// A simulation server object of the section's flavour that the component does not see: it reads
// the module's connection ledger and counts, and keeps the local server's process running for the
// section (so that many Connects in a row do not each start it).
ComPtr<IOPCSimControl> Probe(const RaceFlavour& f) {
    ComPtr<IOPCSimControl> probe;
    CoCreateInstance(*f.clsid, nullptr, f.local ? CLSCTX_LOCAL_SERVER : CLSCTX_INPROC_SERVER, IID_IOPCSimControl,
                     probe.PutVoid());
    return probe;
}

// Base of every section: its flavour, findings, tally, the ledger before, and the end checks.
class Section {
public:
    Section(const char* kind, const RaceFlavour& f) : flavour(f) {
        ResetSlots(std::string(kind) + " " + f.name);
        NameSlot(0, "main");
        const char* text = getenv("RACE_SECONDS");
        seconds = text ? std::max(1.0, atof(text)) : 3.0;
    }

    // Starts the section's probe and reads the ledger; false (the section skipped) when the
    // flavour's simulation cannot be created.
    bool Begin() {
        m_list = harden::KeepServerListRunning();
        probe = Probe(flavour);
        if (!probe) return false;
        before = ReadLedger(probe.Get());
        EXPECT_EQ(before.hr, S_OK);
        // What an earlier section left in the local server is its finding, not this one's.
        DWORD threads = 0;
        EXPECT_EQ(probe->GetCounts(&m_serversBefore, &m_groupsBefore, &threads), S_OK);
        m_start = GetTickCount64();
        return true;
    }

    // The section's calling threads (RACE_THREADS: another number, 1 for a run without overlap).
    static int Threads(int given) {
        const char* text = getenv("RACE_THREADS");
        return text ? std::clamp(atoi(text), 1, 8) : given;
    }

    ULONGLONG Deadline() const { return GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000); }

    // After the component has let everything go: the connections the simulation handed out in
    // this section were each unadvised once; no group, no server object left; the component can
    // unload; the local server ends by itself once the probe goes.
    void End() {
        double elapsed = static_cast<double>(GetTickCount64() - m_start) / 1000.0;
        Ledger after = ReadLedger(probe.Get());
        EXPECT_EQ(after.hr, S_OK);
        const DWORD advised = after.advised - before.advised;
        const DWORD open = after.open - before.open, twice = after.twice - before.twice;
        const DWORD stray = after.stray - before.stray, refused = after.refused - before.refused;
        if (open) findings.Add("%lu connection(s) never unadvised (leaked advise)", static_cast<unsigned long>(open));
        if (twice) findings.Add("%lu connection(s) unadvised more than once", static_cast<unsigned long>(twice));
        if (stray) findings.Add("%lu unadvise(s) naming a cookie never handed out", static_cast<unsigned long>(stray));

        DWORD servers = 0, groups = 0, threads = 0;
        EXPECT_EQ(probe->GetCounts(&servers, &groups, &threads), S_OK);
        if (groups > m_groupsBefore)
            findings.Add("%lu simulation group(s) left at the end", static_cast<unsigned long>(groups - m_groupsBefore));
        if (servers > m_serversBefore)
            findings.Add("%lu simulation server object(s) left beside the probe",
                         static_cast<unsigned long>(servers - m_serversBefore));
        probe.Reset();
        m_list.Reset();
        if (CanUnloadComponent() != S_OK) findings.Add("DllCanUnloadNow does not answer S_OK at the end");
        if (flavour.local && m_serversBefore == 1 && !WaitForServerExit(10))
            findings.Add("the local server did not end by itself");

        unsigned long long calls = 0;
        printf("[ race ] %s: %.1f s; calls per thread:", g_section, elapsed);
        for (Slot& s : g_slots) {
            if (!s.name[0]) continue;
            printf(" %s %llu,", s.name, s.calls.load());
            calls += s.calls;
        }
        printf(" (%.0f calls/s)\n", static_cast<double>(calls) / elapsed);
        tally.Print();
        printf("  connections: advised %lu, refused %lu, open %lu, unadvised twice %lu, stray unadvises %lu; "
               "findings %zu\n",
               static_cast<unsigned long>(advised), static_cast<unsigned long>(refused),
               static_cast<unsigned long>(open), static_cast<unsigned long>(twice), static_cast<unsigned long>(stray),
               findings.Count());
        fflush(stdout);
        s_totalCalls += calls;
        s_totalSeconds += elapsed;
        s_totalFindings += findings.Count();
        ++s_sections;
        EXPECT_EQ(findings.Count(), 0u) << g_section;
    }

    // A server object of the component connected to the flavour's simulation.
    HRESULT NewServer(Caller& main, ComPtr<IOPCAutoServer>& server) {
        HRESULT hr = main("CoCreateInstance VantorOPCServer", [&] {
            return CoCreateInstance(CLSID_VantorOPCServer, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCAutoServer,
                                    server.PutVoid());
        });
        if (FAILED(hr)) return hr;
        return main("Connect", [&] { return server->Connect(Bstr(flavour.progId).Get(), Missing()); });
    }

    const RaceFlavour& flavour;
    double seconds = 3;
    Findings findings;
    Tally tally;
    ComPtr<IOPCSimControl> probe;
    Ledger before;

    static inline unsigned long long s_totalCalls = 0;
    static inline double s_totalSeconds = 0;
    static inline size_t s_totalFindings = 0;
    static inline int s_sections = 0;

private:
    ComPtr<IUnknown> m_list;
    DWORD m_serversBefore = 0, m_groupsBefore = 0;  // the probe's own server among them
    ULONGLONG m_start = 0;
};

// A worker thread of a section: its own apartment membership and random stream.
template <class Body>
std::thread Worker(Body body) {
    return std::thread([body]() mutable {
        ComApartment mta;
        body();
    });
}

// ---- section: one server object ----

// The strings threads put as ClientName: a read must give back one of them exactly.
std::vector<std::wstring> ClientNames() {
    std::vector<std::wstring> names;
    for (int k = 0; k < 8; ++k) names.push_back(L"race client " + std::to_wstring(k) + L" " + std::wstring(5 + 9 * k, L'a' + k));
    return names;
}

// What a connected and a disconnected server object answer, read from one thread beforehand.
struct ServerBaseline {
    std::set<std::wstring> vendor, serverName, errorString, clientName;
};

HRESULT ReadString(IOPCAutoServer* server, HRESULT (STDMETHODCALLTYPE IOPCAutoServer::*get)(BSTR*), std::wstring* out) {
    Bstr b;
    HRESULT hr = (server->*get)(b.Put());
    if (SUCCEEDED(hr)) *out = ToString(b.Get());
    return hr;
}

void ServerSection(const RaceFlavour& f) {
    Section s("Server", f);
    if (!s.Begin()) GTEST_SKIP() << "simulation server " << f.name << " not available";
    Caller main(0);
    ComPtr<IOPCAutoServer> server;
    ASSERT_EQ(main("CoCreateInstance VantorOPCServer", [&] {
        return CoCreateInstance(CLSID_VantorOPCServer, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCAutoServer,
                                server.PutVoid());
    }), S_OK);

    const std::vector<std::wstring> names = ClientNames();
    ServerBaseline base;
    for (bool connected : {false, true}) {
        if (connected) {
            ASSERT_EQ(server->Connect(Bstr(f.progId).Get(), Missing()), S_OK);
        }
        std::wstring text;
        if (SUCCEEDED(ReadString(server.Get(), &IOPCAutoServer::get_VendorInfo, &text))) base.vendor.insert(text);
        if (SUCCEEDED(ReadString(server.Get(), &IOPCAutoServer::get_ServerName, &text))) base.serverName.insert(text);
        if (SUCCEEDED(ReadString(server.Get(), &IOPCAutoServer::get_ClientName, &text))) base.clientName.insert(text);
        // The text follows the LocaleID, which the threads switch between these two.
        for (LONG locale : {0x407, 0x409}) {
            server->put_LocaleID(locale);
            Bstr error;
            if (SUCCEEDED(server->GetErrorString(E_FAIL, error.Put()))) base.errorString.insert(ToString(error.Get()));
        }
    }
    for (const std::wstring& n : names) base.clientName.insert(n);

    const ULONGLONG until = s.Deadline();
    const int kThreads = s.Threads(5);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Two threads connect and disconnect (a Connect takes 0.1-0.3 s), two put and read
        // ClientName, the others call every member meanwhile; a single thread does it all.
        const bool connector = kThreads > 1 && t < 2, namer = kThreads > 3 && (t == 2 || t == 3);
        std::string name = (connector ? "connector" : namer ? "clientname" : "server") + std::to_string(t);
        int slot = NameSlot(1 + t, name.c_str());
        threads.push_back(Worker([&, slot, t, connector, namer] {
            Caller call(slot);
            std::mt19937 random(1000 + t);
            while (GetTickCount64() < until) {
                HRESULT hr = S_OK;
                auto run = [&](const char* m, auto&& body) {
                    hr = call(m, body);
                    s.tally.Add(call, m, hr);
                };
                if (connector) {
                    if (random() % 3 == 0) run("Disconnect", [&] { return server->Disconnect(); });
                    run("Connect", [&] { return server->Connect(Bstr(f.progId).Get(), Missing()); });
                    // Connected for a while: a Connect leaves the server disconnected meanwhile.
                    Sleep(random() % 300);
                    continue;
                }
                unsigned op = random() % 20;
                if (kThreads > 1 && op < 2) op = 2 + random() % 18;  // the connector's
                // Two threads put and read ClientName only, as fast as they go.
                if (namer) op = random() % 2 ? 2 : 3;
                switch (op) {
                case 0:
                    run("Connect", [&] { return server->Connect(Bstr(f.progId).Get(), Missing()); });
                    break;
                case 1:
                    // Disconnect less often than the others, so the server is mostly connected.
                    if (random() % 3 == 0) run("Disconnect", [&] { return server->Disconnect(); });
                    break;
                case 2: case 17: {
                    const std::wstring& n = names[random() % names.size()];
                    run("put_ClientName", [&] { return server->put_ClientName(Bstr(n.c_str()).Get()); });
                    break;
                }
                case 3: case 4: case 18: {
                    Bstr b;
                    run("get_ClientName", [&] { return server->get_ClientName(b.Put()); });
                    if (SUCCEEDED(hr) && !base.clientName.count(ToString(b.Get())))
                        s.findings.Add("%s: ClientName read \"%s\", a string no thread put", call.Name(),
                                       Narrow(ToString(b.Get())).c_str());
                    break;
                }
                case 5: {
                    Bstr b;
                    run("get_VendorInfo", [&] { return server->get_VendorInfo(b.Put()); });
                    if (SUCCEEDED(hr) && !base.vendor.count(ToString(b.Get())))
                        s.findings.Add("%s: VendorInfo read \"%s\"", call.Name(), Narrow(ToString(b.Get())).c_str());
                    run("get_ServerName", [&] { return server->get_ServerName(b.Put()); });
                    if (SUCCEEDED(hr) && !base.serverName.count(ToString(b.Get())))
                        s.findings.Add("%s: ServerName read \"%s\"", call.Name(), Narrow(ToString(b.Get())).c_str());
                    run("get_ServerNode", [&] { return server->get_ServerNode(b.Put()); });
                    break;
                }
                case 6: {
                    DATE d = 0;
                    run("get_StartTime", [&] { return server->get_StartTime(&d); });
                    run("get_CurrentTime", [&] { return server->get_CurrentTime(&d); });
                    if (SUCCEEDED(hr) && d <= 0) s.findings.Add("%s: CurrentTime %f", call.Name(), d);
                    run("get_LastUpdateTime", [&] { return server->get_LastUpdateTime(&d); });
                    break;
                }
                case 7: {
                    short n = 0;
                    LONG l = 0;
                    run("get_MajorVersion", [&] { return server->get_MajorVersion(&n); });
                    run("get_MinorVersion", [&] { return server->get_MinorVersion(&n); });
                    run("get_BuildNumber", [&] { return server->get_BuildNumber(&n); });
                    run("get_ServerState", [&] { return server->get_ServerState(&l); });
                    run("get_Bandwidth", [&] { return server->get_Bandwidth(&l); });
                    break;
                }
                case 8: {
                    LONG l = 0;
                    run("put_LocaleID", [&] { return server->put_LocaleID(random() % 2 ? 0x409 : 0x407); });
                    run("get_LocaleID", [&] { return server->get_LocaleID(&l); });
                    break;
                }
                case 9: {
                    Variant v;
                    run("get_PublicGroupNames", [&] { return server->get_PublicGroupNames(v.Put()); });
                    run("QueryAvailableLocaleIDs", [&] { return server->QueryAvailableLocaleIDs(v.Put()); });
                    break;
                }
                case 10: {
                    Bstr b;
                    run("GetErrorString", [&] { return server->GetErrorString(E_FAIL, b.Put()); });
                    if (SUCCEEDED(hr) && !base.errorString.count(ToString(b.Get())))
                        s.findings.Add("%s: GetErrorString read \"%s\"", call.Name(), Narrow(ToString(b.Get())).c_str());
                    break;
                }
                case 11: {
                    LONG count = 0;
                    SafeArray ids, descriptions, types;
                    run("QueryAvailableProperties", [&] {
                        return server->QueryAvailableProperties(Bstr(L"Writable.Int4").Get(), &count, ids.Put(),
                                                                descriptions.Put(), types.Put());
                    });
                    if (hr == S_OK && (count <= 0 || Elements(ids.Get()).size() != static_cast<size_t>(count)))
                        s.findings.Add("%s: QueryAvailableProperties count %ld with %zu ids", call.Name(), count,
                                       Elements(ids.Get()).size());
                    break;
                }
                case 12: case 13: {
                    // Now and then a long list: reading it keeps the call between its check of the
                    // server and its call into it for a while.
                    const LONG count = random() % 4 ? 4 : 20000;
                    SafeArray ids = Longs(std::vector<LONG>(count, 1)), values, errors;
                    SAFEARRAY* idp = ids.Get();
                    run("GetItemProperties", [&] {
                        return server->GetItemProperties(Bstr(L"Writable.Int4").Get(), count, &idp, values.Put(),
                                                         errors.Put());
                    });
                    if (hr == S_OK && Elements(errors.Get()).size() != static_cast<size_t>(count))
                        s.findings.Add("%s: GetItemProperties gave %zu errors for %ld properties", call.Name(),
                                       Elements(errors.Get()).size(), count);
                    break;
                }
                case 14: {
                    SafeArray ids = Longs({1, 2}), newIds, errors;
                    SAFEARRAY* idp = ids.Get();
                    run("LookupItemIDs", [&] {
                        return server->LookupItemIDs(Bstr(L"Writable.Int4").Get(), 2, &idp, newIds.Put(), errors.Put());
                    });
                    break;
                }
                case 15: {
                    ComPtr<OPCBrowser> browser;
                    run("CreateBrowser", [&] { return server->CreateBrowser(browser.Put()); });
                    if (FAILED(hr) || !browser) break;
                    run("OPCBrowser.ShowBranches", [&] { return browser->ShowBranches(); });
                    LONG count = 0;
                    run("OPCBrowser.Count", [&] { return browser->get_Count(&count); });
                    if (SUCCEEDED(hr) && count > 0) {
                        Bstr item;
                        run("OPCBrowser.Item", [&] { return browser->Item(I4(1), item.Put()); });
                        if (hr == S_OK && item.Length() == 0) s.findings.Add("%s: OPCBrowser.Item(1) empty", call.Name());
                    }
                    break;
                }
                case 16: {
                    // Rarely: it asks the server list, half a second.
                    Variant v;
                    if (random() % 64 == 0) run("GetOPCServers", [&] { return server->GetOPCServers(Missing(), v.Put()); });
                    break;
                }
                default: {
                    ComPtr<IOPCGroups> groups;
                    run("get_OPCGroups", [&] { return server->get_OPCGroups(groups.Put()); });
                    if (FAILED(hr) || !groups) break;
                    // Names as long as the ClientName strings: freed blocks of the one are
                    // handed out again for the other.
                    const std::wstring group = L"race group " + std::to_wstring(t) + L" " +
                                               std::wstring(5 + 9 * (random() % 8), L'x');
                    ComPtr<IOPCGroup> g;
                    VARIANT name;
                    V_VT(&name) = VT_BSTR;
                    Bstr text(group.c_str());
                    V_BSTR(&name) = text.Get();
                    run("OPCGroups.Add", [&] { return groups->Add(name, g.Put()); });
                    if (SUCCEEDED(hr) && g) {
                        Bstr got;
                        run("OPCGroup.get_Name", [&] { return g->get_Name(got.Put()); });
                        if (SUCCEEDED(hr) && ToString(got.Get()) != group)
                            s.findings.Add("%s: a group added as \"%s\" is called \"%s\"", call.Name(),
                                           Narrow(group).c_str(), Narrow(ToString(got.Get())).c_str());
                        run("OPCGroups.Remove", [&] { return groups->Remove(name); });
                    }
                    break;
                }
                }
            }
        }));
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(main("Disconnect", [&] { return server->Disconnect(); }), S_OK);
    main("Release", [&] { server.Reset(); return S_OK; });
    s.End();
}

// ---- section: one group ----

// The group's events: counts them, checks their shape, and counts those that arrive while the
// group is known to be unsubscribed.
class GroupSink final : public IOPCGroupEvent {
public:
    GroupSink(Findings& findings, std::function<bool()> quiet) : m_findings(findings), m_quiet(std::move(quiet)) {}
    std::atomic<size_t> events{0}, late{0};

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch) && !IsEqualIID(riid, IID_IOPCGroupEvent))
            return E_NOINTERFACE;
        *ppv = static_cast<IOPCGroupEvent*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_refs); }
    STDMETHODIMP_(ULONG) Release() override { return InterlockedDecrement(&m_refs); }
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP DataChange(LONG, LONG n, SAFEARRAY** h, SAFEARRAY** v, SAFEARRAY** q, SAFEARRAY** t) override {
        ++events;
        if (m_quiet()) ++late;
        std::vector<LONG> handles = Elements(h ? *h : nullptr);
        bool known = std::all_of(handles.begin(), handles.end(), [](LONG c) { return c >= 100 && c < 103; });
        if (n < 1 || n > 3 || handles.size() != static_cast<size_t>(n) || !known || !v || !*v || !q || !*q || !t || !*t)
            m_findings.Add("a DataChange event of %ld items with %zu handles, unknown handles or missing arrays", n,
                           handles.size());
        return S_OK;
    }
    STDMETHODIMP AsyncReadComplete(LONG, LONG, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**) override {
        return S_OK;
    }
    STDMETHODIMP AsyncWriteComplete(LONG, LONG, SAFEARRAY**, SAFEARRAY**) override { return S_OK; }
    STDMETHODIMP AsyncCancelComplete(LONG) override { return S_OK; }
    LONG Refs() const { return m_refs; }

private:
    Findings& m_findings;
    std::function<bool()> m_quiet;
    volatile LONG m_refs = 0;
};

// Whether the group is known to be unsubscribed: a put of False has returned, and no put of True
// overlapped it or has begun since (an overlapping one may have been served after it).
class Quiet {
public:
    struct Token {
        bool alone;
        unsigned long trueBegins;
    };
    void TrueBegins() {
        std::lock_guard<std::mutex> lock(m_mu);
        ++m_truesRunning;
        ++m_trueBegins;
        m_quiet = false;
    }
    void TrueEnds() {
        std::lock_guard<std::mutex> lock(m_mu);
        --m_truesRunning;
    }
    Token FalseBegins() {
        std::lock_guard<std::mutex> lock(m_mu);
        return {m_truesRunning == 0, m_trueBegins};
    }
    void FalseReturned(const Token& t) {
        std::lock_guard<std::mutex> lock(m_mu);
        if (t.alone && t.trueBegins == m_trueBegins) m_quiet = true;
    }
    bool Now() {
        std::lock_guard<std::mutex> lock(m_mu);
        return m_quiet;
    }

private:
    std::mutex m_mu;
    int m_truesRunning = 0;
    unsigned long m_trueBegins = 0;
    bool m_quiet = false;
};

void GroupSection(const RaceFlavour& f) {
    Section s("Group", f);
    if (!s.Begin()) GTEST_SKIP() << "simulation server " << f.name << " not available";
    Caller main(0);
    Quiet quiet;
    GroupSink sink(s.findings, [&] { return quiet.Now(); });
    {
        ComPtr<IOPCAutoServer> server;
        ComPtr<IOPCSimControl> control;
        {
            SimSpy spy(*f.clsid, f.local ? CLSCTX_LOCAL_SERVER : CLSCTX_INPROC_SERVER, CLSCTX_INPROC_SERVER,
                       SimSpy::KeepLast);
            ASSERT_EQ(spy.Status(), S_OK);
            ASSERT_EQ(s.NewServer(main, server), S_OK);
            control = spy.TakeLast();
        }
        ASSERT_TRUE(control);
        ComPtr<IOPCGroups> groups;
        ComPtr<IOPCGroup> group;
        ComPtr<OPCItems> items;
        ASSERT_EQ(server->get_OPCGroups(groups.Put()), S_OK);
        ASSERT_EQ(groups->Add(Arg::Str(L"race group"), group.Put()), S_OK);
        ASSERT_EQ(group->put_IsActive(VARIANT_TRUE), S_OK);
        ASSERT_EQ(group->get_OPCItems(items.Put()), S_OK);
        std::vector<LONG> handles;
        ASSERT_EQ(AddItems(items.Get(), {L"Writable.Int4", L"Dynamic.Ramp", L"Static.Int4"}, &handles), S_OK);
        ComPtr<IConnectionPointContainer> container;
        ComPtr<IConnectionPoint> point;
        DWORD cookie = 0;
        ASSERT_EQ(group->QueryInterface(IID_IConnectionPointContainer, container.PutVoid()), S_OK);
        ASSERT_EQ(container->FindConnectionPoint(IID_IOPCGroupEvent, point.Put()), S_OK);
        ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);

        const ULONGLONG until = s.Deadline();
        std::atomic<bool> firing{true};
        std::vector<std::thread> threads;
        // The simulation's side: a new value and a data change of the group as fast as they go.
        int firerSlot = NameSlot(1, "firer");
        threads.push_back(Worker([&, firerSlot] {
            Caller call(firerSlot);
            for (LONG value = 0; firing; ++value) {
                VARIANT v = I4(value);
                call("IOPCSimControl::SetItemValue", [&] { return control->SetItemValue(L"Writable.Int4", v); });
                HRESULT hr = call("IOPCSimControl::FireDataChange", [&] { return control->FireDataChange(0); });
                s.tally.Add(call, "IOPCSimControl::FireDataChange", hr);
                Sleep(1);
            }
        }));
        const int kThreads = s.Threads(3);
        std::vector<std::thread> togglers;
        for (int t = 0; t < kThreads; ++t) {
            std::string name = "toggler" + std::to_string(t);
            int slot = NameSlot(2 + t, name.c_str());
            togglers.push_back(Worker([&, slot, t] {
                Caller call(slot);
                std::mt19937 random(2000 + t);
                while (GetTickCount64() < until) {
                    const unsigned op = random() % 8;
                    HRESULT hr;
                    if (op < 3) {
                        quiet.TrueBegins();
                        hr = call("put_IsSubscribed(True)", [&] { return group->put_IsSubscribed(VARIANT_TRUE); });
                        quiet.TrueEnds();
                        s.tally.Add(call, "put_IsSubscribed(True)", hr);
                    } else if (op < 6) {
                        const Quiet::Token token = quiet.FalseBegins();
                        hr = call("put_IsSubscribed(False)", [&] { return group->put_IsSubscribed(VARIANT_FALSE); });
                        if (hr == S_OK) quiet.FalseReturned(token);
                        s.tally.Add(call, "put_IsSubscribed(False)", hr);
                    } else if (op == 6) {
                        VARIANT_BOOL active = random() % 2 ? VARIANT_TRUE : VARIANT_FALSE;
                        hr = call("put_IsActive", [&] { return group->put_IsActive(active); });
                        s.tally.Add(call, "put_IsActive", hr);
                    } else {
                        VARIANT_BOOL b = 7;
                        hr = call("get_IsSubscribed", [&] { return group->get_IsSubscribed(&b); });
                        s.tally.Add(call, "get_IsSubscribed", hr);
                        if (SUCCEEDED(hr) && b != VARIANT_TRUE && b != VARIANT_FALSE)
                            s.findings.Add("%s: IsSubscribed read %d", call.Name(), b);
                        hr = call("get_IsActive", [&] { return group->get_IsActive(&b); });
                        s.tally.Add(call, "get_IsActive", hr);
                    }
                }
            }));
        }
        for (std::thread& t : togglers) t.join();
        firing = false;
        for (std::thread& t : threads) t.join();
        for (const char* put : {"put_IsSubscribed(True)", "put_IsSubscribed(False)", "put_IsActive"})
            if (size_t n = s.tally.Failed(put)) s.findings.Add("%zu call(s) of %s failed", n, put);
        // Counted while the threads ran; the checks below see to the single-threaded ones.
        const size_t late = sink.late;
        if (late) s.findings.Add("%zu event(s) arrived after IsSubscribed = False had returned", late);
        printf("  events %zu, late %zu\n", sink.events.load(), late);

        // One thread again: the flag tells the truth, a subscription delivers, an unsubscription
        // silences the group.
        VARIANT_BOOL b = 0;
        EXPECT_EQ(main("put_IsActive", [&] { return group->put_IsActive(VARIANT_TRUE); }), S_OK);
        EXPECT_EQ(main("put_IsSubscribed(False)", [&] { return group->put_IsSubscribed(VARIANT_FALSE); }), S_OK);
        EXPECT_EQ(group->get_IsSubscribed(&b), S_OK);
        EXPECT_EQ(b, VARIANT_FALSE);
        size_t events = sink.events;
        main("IOPCSimControl::FireDataChange", [&] { return control->FireDataChange(0); });
        if (sink.events != events) s.findings.Add("an event arrived after a single-threaded IsSubscribed = False");
        HRESULT hr = main("put_IsSubscribed(True)", [&] { return group->put_IsSubscribed(VARIANT_TRUE); });
        if (hr != S_OK) s.findings.Add("a single-threaded IsSubscribed = True afterwards failed: %s", Hex(hr).c_str());
        events = sink.events;
        main("IOPCSimControl::FireDataChange", [&] { return control->FireDataChange(0); });
        if (hr == S_OK && sink.events == events) s.findings.Add("no event after a single-threaded IsSubscribed = True");
        EXPECT_EQ(main("put_IsSubscribed(False)", [&] { return group->put_IsSubscribed(VARIANT_FALSE); }), S_OK);

        EXPECT_EQ(main("Unadvise", [&] { return point->Unadvise(cookie); }), S_OK);
        point.Reset();
        container.Reset();
        hr = main("OPCGroups.Remove", [&] { return groups->Remove(Arg::Str(L"race group")); });
        // OPC_S_INUSE is the usual answer: the server's group goes when the component lets it go.
        if (FAILED(hr)) s.findings.Add("OPCGroups.Remove of the group afterwards answered %s", Hex(hr).c_str());
        items.Reset();
        group.Reset();
        groups.Reset();
        control.Reset();
        EXPECT_EQ(main("Disconnect", [&] { return server->Disconnect(); }), S_OK);
        main("Release", [&] { server.Reset(); return S_OK; });
    }
    EXPECT_EQ(sink.Refs(), 0);
    s.End();
}

// ---- section: one items collection ----

const std::vector<const wchar_t*> kBatch = {L"Static.Int4", L"Writable.Int4", L"Static.Real8", L"Writable.String"};

void ItemsSection(const RaceFlavour& f) {
    Section s("Items", f);
    if (!s.Begin()) GTEST_SKIP() << "simulation server " << f.name << " not available";
    Caller main(0);
    ComPtr<IOPCAutoServer> server;
    ASSERT_EQ(s.NewServer(main, server), S_OK);
    ComPtr<IOPCGroups> groups;
    ASSERT_EQ(server->get_OPCGroups(groups.Put()), S_OK);
    std::set<std::wstring> ids(kBatch.begin(), kBatch.end());
    ids.insert(L"Dynamic.Ramp");

    const ULONGLONG until = s.Deadline();
    const int kThreads = s.Threads(3);
    for (int t = 0; t < kThreads; ++t) NameSlot(1 + t, ("items" + std::to_string(t)).c_str());
    const int removerSlot = NameSlot(1 + kThreads, "remover");
    std::mt19937 random(3000);
    int rounds = 0;
    // Rounds: a new group, threads on its items collection, and the group removed under them.
    while (GetTickCount64() < until) {
        ++rounds;
        ComPtr<IOPCGroup> group;
        ComPtr<OPCItems> items;
        const std::wstring name = L"race items " + std::to_wstring(rounds);
        ASSERT_EQ(main("OPCGroups.Add", [&] { return groups->Add(Arg::Str(name.c_str()), group.Put()); }), S_OK);
        ASSERT_EQ(group->get_OPCItems(items.Put()), S_OK);
        // Two items that stay until the group goes, for the group's and the items' own members.
        std::vector<LONG> kept;
        ASSERT_EQ(AddItems(items.Get(), {L"Static.Int4", L"Writable.Int4"}, &kept), S_OK);
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.push_back(Worker([&, slot = 1 + t, seed = random()] {
                Caller call(slot);
                std::mt19937 r(seed);
                while (!stop) {
                    HRESULT hr;
                    switch (r() % 7) {
                    case 0: case 1: {
                        std::vector<LONG> handles, errors;
                        hr = call("OPCItems.AddItems", [&] { return AddItems(items.Get(), kBatch, &handles, &errors); });
                        s.tally.Add(call, "OPCItems.AddItems", hr);
                        if (hr == S_OK && (handles.size() != kBatch.size() ||
                                           std::count(handles.begin(), handles.end(), 0) ||
                                           std::count_if(errors.begin(), errors.end(), [](LONG e) { return e != 0; })))
                            s.findings.Add("%s: AddItems S_OK with %zu handles, a 0 handle or an error", call.Name(),
                                           handles.size());
                        if (SUCCEEDED(hr) && !handles.empty()) {
                            handles.erase(std::remove(handles.begin(), handles.end(), 0), handles.end());
                            hr = call("OPCItems.Remove", [&] { return RemoveItems(items.Get(), handles); });
                            s.tally.Add(call, "OPCItems.Remove", hr);
                        }
                        break;
                    }
                    case 2: {
                        LONG count = -1;
                        hr = call("OPCItems.Count", [&] { return items->get_Count(&count); });
                        s.tally.Add(call, "OPCItems.Count", hr);
                        if (SUCCEEDED(hr) && count < 0) s.findings.Add("%s: Count %ld", call.Name(), count);
                        if (FAILED(hr) || count <= 0) break;
                        ComPtr<OPCItem> item;
                        hr = call("OPCItems.Item", [&] { return items->Item(I4(1 + static_cast<LONG>(r() % count)), item.Put()); });
                        s.tally.Add(call, "OPCItems.Item", hr);
                        if (FAILED(hr) || !item) break;
                        Bstr id;
                        hr = call("OPCItem.get_ItemID", [&] { return item->get_ItemID(id.Put()); });
                        s.tally.Add(call, "OPCItem.get_ItemID", hr);
                        if (SUCCEEDED(hr) && !ids.count(ToString(id.Get())))
                            s.findings.Add("%s: an item's ItemID reads \"%s\"", call.Name(), Narrow(ToString(id.Get())).c_str());
                        break;
                    }
                    case 4: {
                        SafeArray h = Longs(kept), values, errors;
                        SAFEARRAY* hp = h.Get();
                        VARIANT q = Missing(), t = Missing();
                        hr = call("OPCGroup.SyncRead", [&] {
                            return group->SyncRead(OPCCache, 2, &hp, values.Put(), errors.Put(), &q, &t);
                        });
                        s.tally.Add(call, "OPCGroup.SyncRead", hr);
                        if (hr == S_OK && Elements(errors.Get()).size() != 2)
                            s.findings.Add("%s: SyncRead of 2 items gave %zu errors", call.Name(), Elements(errors.Get()).size());
                        break;
                    }
                    case 5: {
                        SafeArray h = Longs(kept), errors;
                        SAFEARRAY* hp = h.Get();
                        const VARIANT_BOOL active = r() % 2 ? VARIANT_TRUE : VARIANT_FALSE;
                        hr = call("OPCItems.SetActive", [&] { return items->SetActive(2, &hp, active, errors.Put()); });
                        s.tally.Add(call, "OPCItems.SetActive", hr);
                        hr = call("OPCGroup.put_IsActive", [&] { return group->put_IsActive(active); });
                        s.tally.Add(call, "OPCGroup.put_IsActive", hr);
                        break;
                    }
                    case 6: {
                        ComPtr<OPCItem> item;
                        hr = call("OPCItems.GetOPCItem", [&] { return items->GetOPCItem(kept[r() % 2], item.Put()); });
                        s.tally.Add(call, "OPCItems.GetOPCItem", hr);
                        if (FAILED(hr) || !item) break;
                        Variant value;
                        hr = call("OPCItem.Read", [&] { return harden::ReadItem(item.Get(), value.Put()); });
                        s.tally.Add(call, "OPCItem.Read", hr);
                        if (hr == S_OK && value.Type() != VT_I4)
                            s.findings.Add("%s: an Int4 item read as type %d", call.Name(), value.Type());
                        hr = call("OPCItem.put_IsActive", [&] { return item->put_IsActive(VARIANT_TRUE); });
                        s.tally.Add(call, "OPCItem.put_IsActive", hr);
                        break;
                    }
                    default: {
                        ComPtr<OPCItem> item;
                        hr = call("OPCItems.AddItem", [&] { return items->AddItem(Bstr(L"Dynamic.Ramp").Get(), 7, item.Put()); });
                        s.tally.Add(call, "OPCItems.AddItem", hr);
                        if (FAILED(hr) || !item) break;
                        LONG handle = 0;
                        hr = call("OPCItem.get_ServerHandle", [&] { return item->get_ServerHandle(&handle); });
                        ComPtr<OPCItem> again;
                        hr = call("OPCItems.GetOPCItem", [&] { return items->GetOPCItem(handle, again.Put()); });
                        s.tally.Add(call, "OPCItems.GetOPCItem", hr);
                        hr = call("OPCItems.Remove", [&] { return RemoveItems(items.Get(), {handle}); });
                        s.tally.Add(call, "OPCItems.Remove", hr);
                        break;
                    }
                    }
                }
            }));
        }
        threads.push_back(Worker([&, delay = 1 + random() % 15, all = rounds % 2 == 0] {
            Caller call(removerSlot);
            Sleep(static_cast<DWORD>(delay));
            HRESULT hr = all ? call("OPCGroups.RemoveAll", [&] { return groups->RemoveAll(); })
                             : call("OPCGroups.Remove", [&] { return groups->Remove(Arg::Str(name.c_str())); });
            s.tally.Add(call, all ? "OPCGroups.RemoveAll" : "OPCGroups.Remove", hr);
            if (FAILED(hr)) s.findings.Add("removing the group failed: %s", Hex(hr).c_str());
            Sleep(5);  // the others go on calling the removed group's members a while
            stop = true;
        }));
        for (std::thread& t : threads) t.join();
    }
    printf("  %d rounds\n", rounds);
    groups.Reset();
    EXPECT_EQ(main("Disconnect", [&] { return server->Disconnect(); }), S_OK);
    main("Release", [&] { server.Reset(); return S_OK; });
    s.End();
}

// ---- the table ----

struct Case {
    const char* name;
    void (*run)(const RaceFlavour&);
    const RaceFlavour* flavour;
};

const Case kCases[] = {
    {"Server_DA20_InProc", ServerSection, &kInProc}, {"Group_DA20_InProc", GroupSection, &kInProc},
    {"Items_DA20_InProc", ItemsSection, &kInProc},   {"Server_DA20_Local", ServerSection, &kLocal},
    {"Group_DA20_Local", GroupSection, &kLocal},     {"Items_DA20_Local", ItemsSection, &kLocal},
};

// The watchdog, the crash handler and the summary line, for the whole program.
class RaceEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g_programStart = GetTickCount64();
        if (const char* text = getenv("RACE_WATCHDOG_MS")) g_callLimitMs = static_cast<DWORD>(strtoul(text, nullptr, 10));
        SetUnhandledExceptionFilter(OnCrash);
        signal(SIGABRT, OnAbort);
        std::thread(WatchdogMain).detach();
    }
    void TearDown() override {
        printf("[ race ] summary: %d sections, %llu calls in %.1f s (%.0f calls/s), findings %zu\n", Section::s_sections,
               Section::s_totalCalls, Section::s_totalSeconds,
               Section::s_totalSeconds > 0 ? static_cast<double>(Section::s_totalCalls) / Section::s_totalSeconds : 0.0,
               Section::s_totalFindings);
        fflush(stdout);
    }
};
const auto* g_environment = ::testing::AddGlobalTestEnvironment(new RaceEnvironment);

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class Race : public ::testing::TestWithParam<Case> {};

TEST_P(Race, Section) {
    ComApartment mta;
    ASSERT_TRUE(SUCCEEDED(mta.hr));
    GetParam().run(*GetParam().flavour);
}

INSTANTIATE_TEST_SUITE_P(Sections, Race, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
