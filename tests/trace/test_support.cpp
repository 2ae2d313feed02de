/*
 * Drives the trace logger from a test and reads back what it wrote. A session writes level and
 * entry limit to the registry, starts the shared logger and remembers its file path; ending it
 * shuts the logger down, and the file's bytes are then split into rows. The logger, the current
 * directory and the registry values are shared by the whole process, so sessions must follow one
 * another, not overlap.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include "module/owners.h"

namespace {

// Must equal the end of the head in the trace file character for character, since the rows are
// found by searching for it.
const wchar_t kHeadEnd[] =
    L"</table><table cols='5' style='font-family:Arial' style='font-size:10pt' border='0' "
    L"align='justify' cellspacing='1' width='100%'>\n";

std::wstring ExeDirectory() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, n);
    return dir.substr(0, dir.find_last_of(L'\\'));
}

// Leaves pos on the end marker, not past it, so the next lead has to begin with that marker. In
// "<tr class='a'><td width='65'>12</td>" the first call takes "a" and stops at pos 12, the quote
// that opens the next lead "'><td width='65'>".
bool TakeField(const std::wstring& row, size_t& pos, const std::wstring& lead,
               const std::wstring& end, std::wstring* field) {
    if (row.compare(pos, lead.size(), lead) != 0) return false;
    pos += lead.size();
    size_t stop = row.find(end, pos);
    if (stop == std::wstring::npos) return false;
    *field = row.substr(pos, stop - pos);
    pos = stop;
    return true;
}

}  // namespace

std::wstring SelfComponentKey() { return L"SOFTWARE\\Quillmark\\trace_test"; }
std::wstring SelfSettingsKey() { return SelfComponentKey() + L"\\Trace\\trace_test"; }

bool KeyExists(const std::wstring& path) {
    RegKey key;
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.Put()) == ERROR_SUCCESS;
}

void DeleteKey(const std::wstring& path) { RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str()); RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str()); }

// A failed ASSERT_EQ returns from this function only; the caller carries on.
void SetDword(const std::wstring& path, const wchar_t* name, DWORD value) {
    RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                             KEY_WRITE, nullptr, key.Put(), nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key.Get(), name, 0, REG_DWORD,
                                            reinterpret_cast<const BYTE*>(&value), sizeof(value)));
}

bool ReadValue(const std::wstring& path, const wchar_t* name, DWORD* type, std::vector<BYTE>* data) {
    RegKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.Put()) != ERROR_SUCCESS)
        return false;
    DWORD bytes = 0;
    // Asks for the size alone, so that data can be sized before the second query fills it.
    if (RegQueryValueExW(key.Get(), name, nullptr, type, nullptr, &bytes) != ERROR_SUCCESS) return false;
    data->resize(bytes);
    return RegQueryValueExW(key.Get(), name, nullptr, type, data->data(), &bytes) == ERROR_SUCCESS;
}

bool FileExists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string ToUtf8(const std::wstring& text) {
    // WideCharToMultiByte fails on a length of 0, so empty text is answered here.
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string bytes(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &bytes[0], n,
                        nullptr, nullptr);
    return bytes;
}

// Created on first use and the same for the rest of the run; the process id keeps parallel runs
// apart.
const std::wstring& TestDirectory() {
    static const std::wstring dir = [] {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        std::wstring d = std::wstring(temp) + L"vantor_trace_test_" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(d.c_str(), nullptr);
        return d;
    }();
    return dir;
}

TraceSession::TraceSession(DWORD level, DWORD maxEntries, HMODULE module) {
    // The folder and both settings must be in place before Initialize.
    SetCurrentDirectoryW(TestDirectory().c_str());
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(module, path, MAX_PATH);
    std::wstring name(path);
    name = name.substr(name.find_last_of(L'\\') + 1);
    name = name.substr(0, name.rfind(L'.'));
    // The component part follows the module, the last part stays fixed: opcproxy.dll gives
    // SOFTWARE\Quillmark\opcproxy\Trace\trace_test.
    std::wstring key = L"SOFTWARE\\Quillmark\\" + name + L"\\Trace\\trace_test";
    SetDword(key, L"TraceLevel", level);
    SetDword(key, L"MaxEntries", maxEntries);
    CTrace::Instance().Initialize(module ? module : GetModuleHandleW(nullptr));
    m_file = CTrace::Instance().TraceFilePath();
    m_open = true;
}

void TraceSession::End() {
    // Lets the destructor run after an explicit End without a second Shutdown.
    if (!m_open) return;
    m_open = false;
    CTrace::Instance().Shutdown();
}

std::vector<Row> TraceSession::Rows() const { return RowsIn(Bytes()); }

std::vector<Row> RowsIn(const std::string& bytes) {
    std::wstring text = FromUtf8(bytes);
    std::vector<Row> rows;
    size_t start = text.find(kHeadEnd);
    // Without a complete head the result is empty and no test failure is raised.
    if (start == std::wstring::npos) return rows;
    start += wcslen(kHeadEnd);
    while (start < text.size()) {
        size_t end = text.find(L'\n', start);
        std::wstring line = text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        start = end == std::wstring::npos ? text.size() : end + 1;
        Row row;
        size_t pos = 0;
        // The fields are taken strictly left to right, and the closing tags must end the line, so
        // trailing text also fails the row.
        bool ok = TakeField(line, pos, L"<tr class='", L"'", &row.cssClass) &&
                  TakeField(line, pos, L"'><td width='65'>", L"</td>", &row.number) &&
                  TakeField(line, pos, L"</td><td width='85'>", L"</td>", &row.time) &&
                  TakeField(line, pos, L"</td><td width='40'>", L"</td>", &row.threadId) &&
                  TakeField(line, pos, L"</td><td width='15'>", L"</td>", &row.symbol) &&
                  TakeField(line, pos, L"</td><td width='*'>", L"</td></tr>", &row.message) &&
                  pos + wcslen(L"</td></tr>") == line.size();
        EXPECT_TRUE(ok) << "row does not parse: " << ToUtf8(line.substr(0, 300));
        // Rows parsed before the bad one are still returned.
        if (!ok) break;
        rows.push_back(row);
    }
    return rows;
}

HMODULE LoadFixture() {
    // A full path, because sessions change the current directory.
    std::wstring path = ExeDirectory() + L"\\trace_fixture\\opcproxy.dll";
    return LoadLibraryW(path.c_str());
}
