// Helpers of the simulation's out-of-process tests: COM for the program, child processes,
// registry reads.
#pragma once
#include <windows.h>
#include <objbase.h>
#include <tlhelp32.h>
#include <string>
#include <gtest/gtest.h>
#include "module/com_ptr.h"
#include "module/owners.h"

// The factory class of opcproxy.dll's proxy/stubs.
inline const CLSID kProxyClsid = {0xEDB96AB1, 0x0DAF, 0x4933, {0xBF, 0x6F, 0x8F, 0x4B, 0x5F, 0xAF, 0xA1, 0xF7}};
inline const CLSID kServerListClsid = {0x13486D51, 0x4821, 0x11D2, {0xA4, 0x94, 0x3C, 0xB3, 0x06, 0xC1, 0x00, 0x00}};
inline const GUID kCatDA10 = {0x63D5F430, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};
inline const GUID kCatDA20 = {0x63D5F432, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};

inline std::wstring GuidText(REFGUID g) {
    wchar_t text[40] = {};
    StringFromGUID2(g, text, 40);
    return text;
}

// Runs a command line (a program of the Wine prefix or of bin/) and returns its exit code.
inline DWORD RunProcess(const std::wstring& commandLine, DWORD timeoutMs = 60000) {
    STARTUPINFOW si = {sizeof(si)};
    PROCESS_INFORMATION pi = {};
    std::wstring cmd = commandLine;
    if (!CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return static_cast<DWORD>(-1);
    DWORD code = static_cast<DWORD>(-2);
    if (WaitForSingleObject(pi.hProcess, timeoutMs) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

// The default (or named) string value of HKCR\<path>; empty when missing.
inline std::wstring ReadClassesRoot(const std::wstring& path, const wchar_t* name = nullptr) {
    RegKey key;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, key.Put()) != ERROR_SUCCESS) return {};
    wchar_t buffer[1024] = {};
    DWORD bytes = sizeof(buffer) - sizeof(wchar_t), type = 0;
    if (RegQueryValueExW(key.Get(), name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes) != ERROR_SUCCESS ||
        type != REG_SZ)
        return {};
    return buffer;
}

inline bool EndsWithNoCase(const std::wstring& s, const std::wstring& tail) {
    return s.size() >= tail.size() && lstrcmpiW(s.c_str() + s.size() - tail.size(), tail.c_str()) == 0;
}

// Number of running processes of the prefix with this executable name.
inline int CountProcesses(const wchar_t* exeName) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    int count = 0;
    PROCESSENTRY32W entry = {sizeof(entry)};
    for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry))
        if (lstrcmpiW(entry.szExeFile, exeName) == 0) ++count;
    CloseHandle(snap);
    return count;
}

// Waits until no process of that name is left; false when one still runs after the timeout.
inline bool WaitForNoProcess(const wchar_t* exeName, DWORD timeoutMs) {
    for (DWORD waited = 0;; waited += 200) {
        if (CountProcesses(exeName) == 0) return true;
        if (waited >= timeoutMs) return false;
        Sleep(200);
    }
}

// The whole program runs in the multithreaded apartment, like the component.
class ComEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)); }
    void TearDown() override { CoUninitialize(); }
};
