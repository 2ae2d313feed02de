// CTrace: the process-wide HTML trace log.
//
// The level mask and the entry limit are read from
// HKLM\SOFTWARE\Quillmark\<component>\Trace\<host> when the DLL is loaded; a level of 0 (the
// default) writes nothing at all. Callers test a category bit before formatting anything:
//
//     if (CTrace::Instance().GetLevel() & TRACE_MISC)
//         CTrace::Instance().Misc(L"Creating a server enumerator on Node '%s'", node);
//
// or use the Trace* shorthands and the method frame in trace/frame.h, which do the test for them.
// Formats follow the wide printf rules of the C runtime: %s takes a wide string.
#pragma once
#include <atomic>
#include <windows.h>
#include <cstdarg>
#include <string>

#include "module/owners.h"

enum : DWORD {
    TRACE_ERROR = 0x0001,
    TRACE_SPECIAL = 0x0004,
    TRACE_INOUT = 0x0010,
    TRACE_INVOKE = 0x0020,
    TRACE_VALUE = 0x0040,
    TRACE_MISC = 0x0100,
};

// Identity of one module, shown in the head of the trace file.
struct ModuleInfo {
    std::wstring Name;  // file name without extension
    std::wstring Path;
    std::wstring BuildType;
    std::wstring FileVersion;
    std::wstring OriginalFilename;
    std::wstring Comments;

    // Reads the record of a loaded module (nullptr: the process executable). False when the
    // module's file name is not available.
    bool Build(HMODULE module);
};

// Text of the file-flags word of a module's fixed version information.
const wchar_t* BuildTypeFromFileFlags(DWORD flags) noexcept;

class CTrace {
public:
    static constexpr size_t kBufferChars = 32768;
    static constexpr DWORD kDefaultMaxEntries = 10000;
    // How often a row opens the file again by its path, to see whether it was renamed or
    // deleted (an operator rotating logs).
    static constexpr ULONGLONG kRotationCheckMs = 1000;

    static CTrace& Instance() noexcept;

    // Started by the DLL's process attach with its own module handle; ended by process detach.
    void Initialize(HMODULE component) noexcept;
    void Shutdown() noexcept;

    // 0 while the logger is not started or tracing is off.
    DWORD GetLevel() noexcept;

    // Category writers: they do not test their bit (the caller does), only that tracing is on.
    void Error(const wchar_t* format, ...) noexcept;
    void Special(const wchar_t* format, ...) noexcept;
    void In(const wchar_t* format, ...) noexcept;
    void Out(const wchar_t* format, ...) noexcept;
    void Invoke(const wchar_t* format, ...) noexcept;
    void Value(const wchar_t* format, ...) noexcept;
    void Misc(const wchar_t* format, ...) noexcept;
    void WriteLine(const wchar_t* cssClass, const wchar_t* symbol, const wchar_t* format,
                   va_list args) noexcept;

    // Deletes HKLM\SOFTWARE\Quillmark\<component> with everything below it (unregistration).
    void RemoveSettings() noexcept;

    // Read-only views for diagnostics and tests.
    std::wstring SettingsKeyPath();
    // HKLM\SOFTWARE\Quillmark\<component>\<section>\<host>: the key of another per-host
    // setting beside the trace's own (empty before the logger starts).
    std::wstring SettingsKeyFor(const wchar_t* section);
    std::wstring TraceFilePath();
    DWORD MaxEntries();

    virtual ~CTrace() = default;

private:
    // Not under the lock: called by Initialize, which holds it.
    void LoadSettings() noexcept;
    void WriteHeader() noexcept;
    bool OpenFile(bool head) noexcept;
    // Writes text to the open file with one write call; false when it was not written.
    bool WriteText(const wchar_t* text, size_t length) noexcept;
    void WriteRow(size_t length) noexcept;
    size_t FormatRow(const wchar_t* cssClass, const wchar_t* symbol) noexcept;

    // An SRW lock needs neither creation nor destruction, so a line written on another thread
    // before start or while the DLL ends never meets a lock that does not exist.
    class Lock {
    public:
        explicit Lock(SRWLOCK& l) noexcept : l_(l) { AcquireSRWLockExclusive(&l_); }
        ~Lock() { ReleaseSRWLockExclusive(&l_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        SRWLOCK& l_;
    };

    SRWLOCK m_lock = SRWLOCK_INIT;
    bool m_started = false;  // both module records were built
    ModuleInfo m_host;
    ModuleInfo m_component;
    std::wstring m_settingsKey;
    std::wstring m_filePath;
    DWORD m_maxEntries = 0;
    DWORD m_traceLevel = 0;
    // What GetLevel answers (m_traceLevel once started, else 0), published under m_lock and
    // read without it: every member of every object asks for it several times per call.
    std::atomic<DWORD> m_level{0};
    struct PublishLevelOnExit {
        CTrace& trace;
        ~PublishLevelOnExit() {
            trace.m_level.store(trace.m_started ? trace.m_traceLevel : 0, std::memory_order_release);
        }
    };
    DWORD m_lineCounter = 0;
    // The trace file, opened by the head and kept open; every row is one write on it. Closed
    // when no file could be opened, after which each row tries again.
    FileHandle m_file;
    ULONGLONG m_nextRotationCheck = 0;
    // Working buffers of one line, guarded by the lock.
    wchar_t m_message[kBufferChars] = {};
    wchar_t m_row[kBufferChars] = {};
    char m_bytes[3 * kBufferChars] = {};  // the row in UTF-8: at most three bytes per unit
};

// Reads a DWORD below HKEY_LOCAL_MACHINE; an absent or unreadable value gets its default, which
// is written back.
DWORD LoadSetting(const std::wstring& keyPath, const wchar_t* name, DWORD fallback);

// Shorthands that test the category bit first and then write the line.
void TraceError(const wchar_t* format, ...) noexcept;
void TraceSpecial(const wchar_t* format, ...) noexcept;
void TraceIn(const wchar_t* format, ...) noexcept;
void TraceOut(const wchar_t* format, ...) noexcept;
void TraceInvoke(const wchar_t* format, ...) noexcept;
void TraceValue(const wchar_t* format, ...) noexcept;
void TraceMisc(const wchar_t* format, ...) noexcept;

// True when the category bit is set in the current level.
inline bool TraceOn(DWORD bit) noexcept { return (CTrace::Instance().GetLevel() & bit) != 0; }

// Appends text to out with & < > " ' replaced by character references. Stops before a character
// whose replacement would not fit in capacity (including the terminator) and returns the new
// length; out stays terminated.
size_t AppendHtmlEscaped(wchar_t* out, size_t length, size_t capacity, const wchar_t* text) noexcept;
std::wstring HtmlEscape(const std::wstring& text);
