// Trace log figures, measured side by side in one process: the component is loaded twice, as
// itself with tracing off and as a copy under another module name whose settings set the full
// level (0x175), both against the in-process simulation server (OPCSim.DA20). The floor is
// writing the rows the traced side wrote, one write call each on a file opened as the trace
// file is, and nothing else.
//   T1  OPCItem.Value read once from each of 1000 items: full level vs off
//   T2  the same: what tracing adds (full - off) vs the floor
//   T3  IOPCDataCallback::OnDataChange naming 1000 items, group + collection sinks: full vs off
//   T4  the same: full - off vs the floor
// Sections named on the command line (T1 T3; T2 and T4 come with them) run alone.
#include <windows.h>
#include <objbase.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_group.h"
#include "bench_util.h"
#include "common/trace_file.h"
#include "module/com_ptr.h"
#include "module/owners.h"
#include "VantorOPCAutomation.h"
#include "opcda.h"
#include "trace/trace.h"

using namespace bench;

namespace {

constexpr DWORD kFullLevel = 0x175;
constexpr wchar_t kTracedName[] = L"VantorTraced";

int g_argc;
char** g_argv;

bool Wanted(const char* section) {
    if (g_argc < 2) return true;
    for (int i = 1; i < g_argc; ++i)
        if (std::strcmp(g_argv[i], section) == 0) return true;
    return false;
}

std::wstring ExeDirectory() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, n);
    return dir.substr(0, dir.find_last_of(L'\\'));
}

void SetTraceSettings(const wchar_t* component, DWORD level) {
    std::wstring key = std::wstring(L"SOFTWARE\\Quillmark\\") + component + L"\\Trace\\bench_trace";
    RegKey k;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, k.Put(),
                        nullptr) != ERROR_SUCCESS)
        return;
    const DWORD unbounded = 0;
    RegSetValueExW(k.Get(), L"TraceLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof(level));
    RegSetValueExW(k.Get(), L"MaxEntries", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&unbounded),
                   sizeof(unbounded));
}

// One loaded instance of the component: a connected server, a group of 1000 items with no-op
// sinks on the group and the collection, and the items' objects.
struct Instance {
    ComPtr<IOPCAutoServer> server;
    ComPtr<IOPCGroups> groups;
    ComponentGroup group;
    ComPtr<IOPCDataCallback> callback;
    LONG groupHandle = 0;
    std::vector<ComPtr<OPCItem>> items;
    NullGroupSink groupSink;
    NullGroupsSink groupsSink;

    bool Start(const std::wstring& dll) {
        HMODULE module = LoadLibraryW(dll.c_str());
        if (!module) return false;
        auto get = reinterpret_cast<HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**)>(
            GetProcAddress(module, "DllGetClassObject"));
        ComPtr<IClassFactory> factory;
        if (!get || FAILED(get(CLSID_VantorOPCServer, IID_IClassFactory, factory.PutVoid())) ||
            FAILED(factory->CreateInstance(nullptr, IID_IOPCAutoServer, server.PutVoid())) ||
            FAILED(server->Connect(Bstr(L"OPCSim.DA20").Get(), Missing())) ||
            FAILED(server->get_OPCGroups(groups.Put())) ||
            !group.Create(groups.Get(), L"Static.Real8", 1000))
            return false;
        Advise(groups.Get(), IID_IOPCGroupsEvent, &groupsSink);
        Advise(group.group.Get(), IID_IOPCGroupEvent, &groupSink);
        group.group->QueryInterface(IID_IOPCDataCallback, callback.PutVoid());
        group.group->get_ServerHandle(&groupHandle);
        ComPtr<OPCItems> collection;
        group.group->get_OPCItems(collection.Put());
        if (!callback || !collection) return false;
        for (OPCHANDLE handle : group.handles) {
            items.emplace_back();
            if (FAILED(collection->GetOPCItem(static_cast<LONG>(handle), items.back().Put()))) return false;
        }
        return true;
    }
};

// The rows a body adds to the trace file, each with its line end.
std::vector<std::string> RowsWrittenBy(const std::wstring& traceFile, const std::function<void()>& body) {
    const size_t before = ReadFileBytes(traceFile).size();
    body();
    const std::string added = ReadFileBytes(traceFile).substr(before);
    std::vector<std::string> rows;
    for (size_t start = 0; start < added.size();) {
        size_t end = added.find('\n', start);
        end = end == std::string::npos ? added.size() : end + 1;
        rows.push_back(added.substr(start, end - start));
        start = end;
    }
    return rows;
}

// The floor: the rows written to a file opened as the trace file is, one write call each.
class Floor {
public:
    explicit Floor(const std::wstring& path)
        : m_file(CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    void Write(const std::vector<std::string>& rows) {
        DWORD written = 0;
        for (const std::string& row : rows)
            WriteFile(m_file.Get(), row.data(), static_cast<DWORD>(row.size()), &written, nullptr);
    }

private:
    FileHandle m_file;
};

// Full vs off, and what full adds beyond off against the floor.
void Measure(const char* idFull, const char* whatFull, double goalFull, const char* idFloor,
             const char* whatFloor, const std::wstring& traceFile, Floor& floor,
             const std::function<void()>& off, const std::function<void()>& full) {
    const std::vector<std::string> rows = RowsWrittenBy(traceFile, full);
    size_t bytes = 0;
    for (const std::string& row : rows) bytes += row.size();
    const std::vector<double> m = Interleaved(31, {off, full, [&] { floor.Write(rows); }});
    Report(idFull, whatFull, {m[1], m[0]}, goalFull);
    Report(idFloor, whatFloor, {m[1] - m[0], m[2]}, 1.5);
    std::printf("     %zu rows of %zu bytes on average: %.2f us a row traced (full - off), %.2f us a row "
                "written (floor)\n",
                rows.size(), rows.empty() ? size_t(0) : bytes / rows.size(),
                rows.empty() ? 0.0 : (m[1] - m[0]) * 1e6 / static_cast<double>(rows.size()),
                rows.empty() ? 0.0 : m[2] * 1e6 / static_cast<double>(rows.size()));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    g_argc = argc;
    g_argv = argv;
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;

    // The trace file lands in the current folder of the process.
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring folder = std::wstring(temp) + L"vantor_bench_trace";
    CreateDirectoryW(folder.c_str(), nullptr);
    SetCurrentDirectoryW(folder.c_str());
    const std::wstring tracedDll = folder + L"\\" + kTracedName + L".dll";
    const std::wstring traceFile = folder + L"\\bench_trace_" + kTracedName + L"_LOG.htm";
    const std::wstring floorFile = folder + L"\\floor.htm";
    if (!CopyFileW((ExeDirectory() + L"\\VantorOPCAutomation.dll").c_str(), tracedDll.c_str(), FALSE)) {
        std::printf("cannot copy the component\n");
        return 1;
    }
    SetTraceSettings(L"VantorOPCAutomation", 0);
    SetTraceSettings(kTracedName, kFullLevel);

    {
        Instance off, full;
        if (!off.Start(ExeDirectory() + L"\\VantorOPCAutomation.dll") || !full.Start(tracedDll)) {
            std::printf("set-up failed\n");
            CoUninitialize();
            return 1;
        }
        Floor floor(floorFile);
        Callback cb(off.group.handles, 1000), cbFull(full.group.handles, 1000);
        // The items hold values (VT_R8, 0.5 * i) before they are read.
        cb.Send(off.callback.Get(), static_cast<DWORD>(off.groupHandle));
        cbFull.Send(full.callback.Get(), static_cast<DWORD>(full.groupHandle));

        if (Wanted("T1")) {
            auto reads = [](const Instance& side) {
                for (const ComPtr<OPCItem>& item : side.items) {
                    Variant value;
                    item->get_Value(value.Put());
                }
            };
            Measure("T1", "OPCItem.Value of 1000 items: full level vs off", 0, "T2",
                    "OPCItem.Value of 1000 items: full - off vs the floor", traceFile, floor,
                    [&] { reads(off); }, [&] { reads(full); });
        }
        if (Wanted("T3")) {
            Measure("T3", "OnDataChange, 1000 items: full level vs off", 3.0, "T4",
                    "OnDataChange, 1000 items: full - off vs the floor", traceFile, floor,
                    [&] { cb.Send(off.callback.Get(), static_cast<DWORD>(off.groupHandle)); },
                    [&] { cbFull.Send(full.callback.Get(), static_cast<DWORD>(full.groupHandle)); });
        }
        off.server->Disconnect();
        full.server->Disconnect();
    }
    CoUninitialize();
    DeleteFileW(traceFile.c_str());
    DeleteFileW(floorFile.c_str());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::wstring(L"SOFTWARE\\Quillmark\\") + kTracedName).c_str());
    return 0;
}
