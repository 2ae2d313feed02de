// Shared helpers of the trace tests: a trace session over the private registry and a temporary
// folder, and a reader of the rows written to the trace file.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "common/trace_file.h"
#include "trace/trace.h"

// HKLM key of the settings when this test program is host and component.
std::wstring SelfSettingsKey();
// HKLM key above it that the component owns.
std::wstring SelfComponentKey();

bool KeyExists(const std::wstring& path);
void DeleteKey(const std::wstring& path);
void SetDword(const std::wstring& path, const wchar_t* name, DWORD value);
// Type and raw bytes of a value; false when it cannot be read.
bool ReadValue(const std::wstring& path, const wchar_t* name, DWORD* type, std::vector<BYTE>* data);

bool FileExists(const std::wstring& path);
std::string ToUtf8(const std::wstring& text);

// The folder (below the prefix's temporary folder) that tests make current, so the trace file
// ".\host_component_LOG.htm" lands there and never in the source tree.
const std::wstring& TestDirectory();

struct Row {
    std::wstring cssClass, number, time, threadId, symbol, message;  // message as in the file
};

// The rows after the head in the bytes of a trace file; a row that does not parse fails the
// calling test.
std::vector<Row> RowsIn(const std::string& bytes);

// Writes the settings, starts the logger for module (nullptr: this program) and ends it when
// the session ends; the file is read after End.
class TraceSession {
public:
    explicit TraceSession(DWORD level, DWORD maxEntries = CTrace::kDefaultMaxEntries,
                          HMODULE module = nullptr);
    ~TraceSession() { End(); }
    void End();

    const std::wstring& FilePath() const { return m_file; }
    std::string Bytes() const { return ReadFileBytes(m_file); }
    // The rows after the head; a row that does not parse fails the calling test.
    std::vector<Row> Rows() const;

private:
    std::wstring m_file;
    bool m_open = false;
};

// Runs one action in its own session at the level and returns the rows it wrote.
template <class F>
std::vector<Row> RowsOf(DWORD level, F&& action) {
    TraceSession session(level);
    action();
    session.End();
    return session.Rows();
}

HMODULE LoadFixture();  // bin/trace_fixture/opcproxy.dll
