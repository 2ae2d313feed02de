// Recovery of 10 groups x 1,000 subscribed items (in-process simulation server, Reconnect = 1 in
// this program's recovery key): the server object sends its shutdown request and goes; a gate
// in front of the simulation's class object turns the reconnection attempts away until it
// opens ("the server accepts connections again").
//   R1  time from the gate opening to the first DataChange, goal <= RetryInterval + 1 s
//   R2  a whole recovery (loss to every group subscribed again) vs building the same groups and
//       items through the members on a fresh connection, goal ratio <= 1.2
// Both for a client in the multithreaded apartment and for one in a single-threaded apartment
// that pumps messages in every wait (where the recovery's steps run on the client's thread);
// each on a thread of its own.
#include <windows.h>
#include <objbase.h>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "module/com_ptr.h"
#include "module/owners.h"
#include "VantorOPCAutomation.h"
#include "opcda.h"
#include "simcontrol.h"
#include "../sim/server/sim_clsid.h"

namespace {

constexpr DWORD kRetryMs = 1000;
constexpr int kGroups = 10;
constexpr int kItems = 1000;

// The simulation's class object behind a gate; every server it makes has the generated
// address space and is kept (its control interface) as the latest.
class Gate final : public IClassFactory {
public:
    Gate() {
        CoGetClassObject(kSimDA20InProc, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, m_real.PutVoid());
        CoRegisterClassObject(kSimDA20InProc, this, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &m_cookie);
    }
    ~Gate() { CoRevokeClassObject(m_cookie); }
    std::atomic<bool> open{true};
    std::atomic<int> created{0};
    ComPtr<IOPCSimControl> latest;  // written by the creating thread, read once it is done

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!open) return CO_E_SERVER_STOPPING;
        HRESULT hr = m_real->CreateInstance(outer, riid, ppv);
        if (FAILED(hr)) return hr;
        ComPtr<IOPCSimControl> control;
        static_cast<IUnknown*>(*ppv)->QueryInterface(IID_IOPCSimControl, control.PutVoid());
        if (control) control->SetBulkAddressSpace(kGroups, kItems);
        latest = control;
        ++created;
        return S_OK;
    }
    STDMETHODIMP LockServer(BOOL lock) override { return m_real->LockServer(lock); }

private:
    ComPtr<IClassFactory> m_real;
    DWORD m_cookie = 0;
};

// GlobalDataChange of every group: the time of the first after a mark.
class Changes final : public IOPCGroupsEvent {
public:
    std::atomic<long> count{0};
    std::atomic<double> first{0.0};
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch) &&
            !IsEqualIID(riid, IID_IOPCGroupsEvent))
            return E_NOINTERFACE;
        *ppv = static_cast<IOPCGroupsEvent*>(this);
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP GlobalDataChange(LONG, LONG, LONG, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**) override {
        double expected = 0.0;
        first.compare_exchange_strong(expected, bench::NowSeconds());
        ++count;
        return S_OK;
    }
    void Mark() {
        first = 0.0;
        count = 0;
    }
};

// Waits ms, dispatching the thread's messages meanwhile (a single-threaded client's events and
// the recovery's steps arrive through them).
void Wait(DWORD ms) {
    const double end = bench::NowSeconds() + ms / 1000.0;
    do {
        const double left = end - bench::NowSeconds();
        MsgWaitForMultipleObjectsEx(0, nullptr, left > 0 ? static_cast<DWORD>(left * 1000) : 0, QS_ALLINPUT,
                                    MWMO_INPUTAVAILABLE);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    } while (bench::NowSeconds() < end);
}

void SetRecovery(DWORD reconnect) {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring host(path);
    host = host.substr(host.find_last_of(L"\\/") + 1);
    host = host.substr(0, host.find_last_of(L'.'));
    RegKey key;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, (L"SOFTWARE\\Quillmark\\VantorOPCAutomation\\Recovery\\" + host).c_str(), 0,
                    nullptr, 0, KEY_WRITE, nullptr, key.Put(), nullptr);
    const DWORD values[3] = {reconnect, kRetryMs, 0};
    const wchar_t* names[3] = {L"Reconnect", L"RetryInterval", L"WatchInterval"};
    for (int i = 0; i < 3; ++i)
        RegSetValueExW(key.Get(), names[i], 0, REG_DWORD, reinterpret_cast<const BYTE*>(&values[i]), sizeof(DWORD));
}

struct Connection {
    ComPtr<IOPCAutoServer> server;
    ComPtr<IOPCGroups> groups;
    std::vector<ComPtr<IOPCGroup>> list;
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;

    bool Open(Changes* sink) {
        if (FAILED(CoCreateInstance(CLSID_VantorOPCServer, nullptr, CLSCTX_INPROC_SERVER, IID_IOPCAutoServer,
                                    server.PutVoid())))
            return false;
        Bstr progId(L"OPCSim.DA20");
        VARIANT missing;
        V_VT(&missing) = VT_ERROR;
        V_ERROR(&missing) = DISP_E_PARAMNOTFOUND;
        if (FAILED(server->Connect(progId.Get(), missing))) return false;
        server->get_OPCGroups(groups.Put());
        if (sink) {
            ComPtr<IConnectionPointContainer> container;
            groups.As(container);
            container->FindConnectionPoint(IID_IOPCGroupsEvent, point.Put());
            point->Advise(sink, &cookie);
        }
        return true;
    }
    // The groups and items through the members, each group subscribed.
    void Build() {
        groups->put_DefaultGroupUpdateRate(100);
        for (int g = 0; g < kGroups; ++g) {
            ComPtr<IOPCGroup> group;
            VARIANT missing;
            V_VT(&missing) = VT_ERROR;
            V_ERROR(&missing) = DISP_E_PARAMNOTFOUND;
            groups->Add(missing, group.Put());
            ComPtr<OPCItems> items;
            group->get_OPCItems(items.Put());
            SAFEARRAYBOUND bound{kItems, 0};
            SafeArray ids = SafeArray::Attach(SafeArrayCreate(VT_BSTR, 1, &bound));
            SafeArray clients = SafeArray::Attach(SafeArrayCreate(VT_I4, 1, &bound));
            for (LONG i = 0; i < kItems; ++i) {
                wchar_t id[64];
                swprintf(id, 64, L"Bulk.B%04d.L%04ld", g, i);
                Bstr text(id);
                SafeArrayPutElement(ids.Get(), &i, text.Get());
                LONG client = i + 1;
                SafeArrayPutElement(clients.Get(), &i, &client);
            }
            SAFEARRAY *idp = ids.Get(), *cp = clients.Get();
            SafeArray handles, errors;
            VARIANT missing2 = missing;
            items->AddItems(kItems, &idp, &cp, handles.Put(), errors.Put(), missing, missing2);
            group->put_IsSubscribed(VARIANT_TRUE);
            list.push_back(group);
        }
    }
    void Close() {
        if (point) point->Unadvise(cookie);
        point.Reset();
        list.clear();
        if (server) server->Disconnect();
        groups.Reset();
        server.Reset();
    }
};

// Waits until the latest server has every group subscribed (or 30 s pass).
bool WaitRecovered(Gate& gate, int made) {
    const double end = bench::NowSeconds() + 30;
    while (bench::NowSeconds() < end) {
        if (gate.created == made) {
            DWORD servers = 0, groups = 0, threads = 0;
            if (gate.latest && SUCCEEDED(gate.latest->GetCounts(&servers, &groups, &threads))) {
                Bstr log;
                gate.latest->GetCallLog(log.Put());
                size_t advises = 0;
                for (const wchar_t* at = log.c_str(); (at = wcsstr(at, L"IConnectionPoint::Advise")); ++at) ++advises;
                if (advises == kGroups + 1) return true;
            }
        }
        Wait(1);
    }
    return false;
}

// The figures of one apartment, measured on the calling thread.
int Measure(DWORD model, const char* apartment) {
    CoInitializeEx(nullptr, model);
    SetRecovery(1);
    int status = 0;
    {
        Gate gate;
        Changes changes;
        Connection connection;
        if (!connection.Open(&changes)) {
            std::printf("cannot connect\n");
            return 1;
        }
        gate.latest->SetBulkAddressSpace(kGroups, kItems);
        connection.Build();

        // R1: the gate is shut, the server goes, two attempts are turned away, the gate opens.
        std::vector<double> r1;
        for (int round = 0; round < 5; ++round) {
            gate.open = false;
            const int made = gate.created;
            ComPtr<IOPCSimControl> old = gate.latest;
            gate.latest.Reset();
            old->FireShutdown(L"restart");
            old.Reset();
            Wait(2 * kRetryMs + kRetryMs / 2);
            changes.Mark();
            const double opened = bench::NowSeconds();
            gate.open = true;
            if (!WaitRecovered(gate, made + 1)) {
                std::printf("R1: no recovery\n");
                return 1;
            }
            while (changes.first == 0.0 && bench::NowSeconds() < opened + 30) Wait(1);
            r1.push_back(changes.first - opened);
        }
        const double r1ms = bench::Median(r1) * 1e3;
        const double goal = kRetryMs + 1000.0;
        std::printf("R1 %s  gate open -> first DataChange, %d groups x %d items: %9.1f ms (median of 5)  goal <= %.0f ms  %s\n",
                    apartment, kGroups, kItems, r1ms, goal, r1ms <= goal ? "ok" : "MISSED");

        // R2: a recovery (the gate open: the first attempt succeeds) vs the same build from scratch.
        std::vector<double> recoveries, builds;
        for (int round = 0; round < 7; ++round) {
            const int made = gate.created;
            ComPtr<IOPCSimControl> old = gate.latest;
            gate.latest.Reset();
            const double start = bench::NowSeconds();
            old->FireShutdown(L"restart");
            old.Reset();
            WaitRecovered(gate, made + 1);
            if (round) recoveries.push_back(bench::NowSeconds() - start);

            // The fresh connection also goes through the gate: the recovering one's server is kept.
            ComPtr<IOPCSimControl> kept = gate.latest;
            SetRecovery(0);
            Connection fresh;
            const double built = bench::Time([&] {
                fresh.Open(nullptr);
                fresh.Build();
            });
            fresh.Close();
            SetRecovery(1);
            gate.latest = kept;
            gate.created = made + 1;
            if (round) builds.push_back(built);
        }
        const bench::Pair pair{bench::Median(recoveries), bench::Median(builds)};
        const std::string id = std::string("R2 ") + apartment;
        bench::Report(id.c_str(), "recovery vs the same groups and items through the members", pair, 1.2);
        if (r1ms > goal || pair.Ratio() > 1.2) status = 0;  // figures, not a gate
        connection.Close();
    }
    SetRecovery(0);
    CoUninitialize();
    return status;
}

}  // namespace

int main() {
    int status = 0;
    const struct {
        DWORD model;
        const char* name;
    } apartments[] = {{COINIT_MULTITHREADED, "MTA"}, {COINIT_APARTMENTTHREADED, "STA"}};
    for (const auto& a : apartments) {
        std::thread measuring([&] { status |= Measure(a.model, a.name); });
        measuring.join();
    }
    return status;
}
