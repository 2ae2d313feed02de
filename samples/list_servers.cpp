// VantorOPCAutomation sample in C++: the OPC servers of this machine, as GetOPCServers returns
// them (an array of strings). Windows' script hosts list them too (samples/demo.vbs); the script
// engines under Wine read only arrays of Variants, so there this sample shows the list.
//   list_servers.exe [Node]
#include <windows.h>
#include <objbase.h>
#include <cstdio>
#include "VantorOPCAutomation.h"

int wmain(int argc, wchar_t** argv) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
    int status = 1;
    IOPCAutoServer* server = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_VantorOPCServer, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IOPCAutoServer, reinterpret_cast<void**>(&server));
    if (SUCCEEDED(hr)) {
        VARIANT node, names;
        VariantInit(&node);
        VariantInit(&names);
        if (argc > 1) {
            V_VT(&node) = VT_BSTR;
            V_BSTR(&node) = SysAllocString(argv[1]);
        } else {
            V_VT(&node) = VT_ERROR;
            V_ERROR(&node) = DISP_E_PARAMNOTFOUND;  // the optional argument left out
        }
        hr = server->GetOPCServers(node, &names);
        if (SUCCEEDED(hr) && V_VT(&names) == (VT_ARRAY | VT_BSTR)) {
            LONG low = 0, high = -1;
            SafeArrayGetLBound(V_ARRAY(&names), 1, &low);
            SafeArrayGetUBound(V_ARRAY(&names), 1, &high);
            std::printf("OPC servers on this machine (%ld):\n", high - low + 1);
            for (LONG i = low; i <= high; ++i) {
                BSTR name = nullptr;
                if (SUCCEEDED(SafeArrayGetElement(V_ARRAY(&names), &i, &name))) {
                    std::printf("  %ls\n", name);
                    SysFreeString(name);
                }
            }
            status = 0;
        }
        VariantClear(&names);
        VariantClear(&node);
        server->Release();
    }
    if (status) std::printf("GetOPCServers failed: 0x%08lX\n", static_cast<unsigned long>(hr));
    CoUninitialize();
    return status;
}
