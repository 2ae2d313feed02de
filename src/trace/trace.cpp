#include "trace/trace.h"

#include <cstdio>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "module/owners.h"
#include "module/registry.h"

namespace {

CTrace g_trace;

const wchar_t kSettingsRoot[] = L"SOFTWARE\\Quillmark\\";

// Others may read, rename and delete the file while it is open, and another process of the same
// host may append to it (appends never overwrite each other).
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The style sheet: rule N is what button N toggles, so the order is part of the page's script.
struct StyleRule {
    const wchar_t* cssClass;
    const wchar_t* color;
    const wchar_t* weight;
    const wchar_t* background;
};
constexpr StyleRule kStyleRules[] = {
    {L"ERROR", L"red", L"bold", L"white"},
    {L"ERRORINFO", L"red", L"normal", L"#E0E0E0"},
    {L"SPECIAL", L"red", L"normal", L"white"},
    {L"SPECIALINFO", L"darkblue", L"normal", L"#E0E0E0"},
    {L"IN", L"green", L"normal", L"white"},
    {L"OUT", L"green", L"normal", L"#E0E0E0"},
    {L"INVOKE", L"magenta", L"normal", L"white"},
    {L"INVOKEDONE", L"magenta", L"normal", L"#E0E0E0"},
    {L"VALUE", L"blue", L"normal", L"white"},
    {L"VALUEINFO", L"blue", L"normal", L"#E0E0E0"},
    {L"MISC", L"darkblue", L"normal", L"white"},
    {L"MISCINFO", L"darkblue", L"normal", L"#E0E0E0"},
    {L"HEADER", L"black", L"bold", L"white"},
};
constexpr size_t kToggledRules = 12;  // the rules before HEADER have buttons

constexpr const wchar_t* kButtonLabels[kToggledRules] = {
    L"Error", L"Error Info", L"Special", L"Special Info", L"In", L"Out",
    L"Invoke", L"Invoke Done", L"Value", L"Value Info", L"Misc", L"Misc Info",
};

std::wstring Format(const wchar_t* format, ...) {
    wchar_t buffer[1024];
    va_list args;
    va_start(args, format);
    int n = _vsnwprintf(buffer, _countof(buffer) - 1, format, args);
    va_end(args);
    buffer[_countof(buffer) - 1] = L'\0';
    if (n < 0) n = static_cast<int>(wcslen(buffer));
    return std::wstring(buffer, static_cast<size_t>(n));
}

void AppendStyleRule(std::wstring& head, const wchar_t* prefix, const StyleRule& rule) {
    // The OUT rules carry a blank before the tab.
    head += wcscmp(rule.cssClass, L"OUT") == 0 ? L" \t." : L"\t.";
    head += prefix;
    head += rule.cssClass;
    head += Format(L"{COLOR:%s;FONT-STYLE:normal; FONT-WEIGHT:%s;BACKGROUND-COLOR:%s;"
                   L"FONT-FAMILY:Arial;FONT-SIZE:10pt}\n",
                   rule.color, rule.weight, rule.background);
}

void AppendButtonCell(std::wstring& head, size_t n) {
    head += Format(L"<td width='115'><BUTTON id='btn%u' class='x%s' onclick='btn%u_onclick()' "
                   L"style='WIDTH: 115px'>Hide %s</BUTTON></td>\n",
                   static_cast<unsigned>(n), kStyleRules[n].cssClass, static_cast<unsigned>(n),
                   kButtonLabels[n]);
}

void AppendIdentityRow(std::wstring& head, const wchar_t* label, const std::wstring& value) {
    head += L"  <tr><td bgcolor='#e0e0e0' width='100'>";
    head += label;
    head += L"</td><td width='*'>";
    head += HtmlEscape(value);
    head += L"</td></tr>\n";
}

std::wstring BuildHead(const ModuleInfo& host, const ModuleInfo& component, DWORD level) {
    std::wstring head;
    head.reserve(12 * 1024);
    head += L"<html>\n  <head>\n";
    head += L"  <title>";
    head += HtmlEscape(component.Name);
    head += L"- TRACE</title>\n";
    head += L"<meta name='generator' content='Trace generated' />\n";
    head += L"<meta name='author' content='Quillmark' />\n";
    head += L"<style>\n";
    for (const StyleRule& rule : kStyleRules) AppendStyleRule(head, L"", rule);
    for (size_t i = 0; i < kToggledRules; ++i) AppendStyleRule(head, L"x", kStyleRules[i]);
    head += L"</style>\n";
    head += L"<script id='clientEventHandlersJS' language='javascript'>\n";
    head += L"<!--\n";
    // A <button>'s label is its text: setting .value alone relabels it only in old browsers.
    head += L"  function ChangeButton(MyButton, MyStyle, ValueOn, ValueOff){"
            L"if(document.styleSheets[0].rules[MyStyle].style.display=='none'){"
            L"document.styleSheets[0].rules[MyStyle].style.display='';"
            L"document.all[MyButton].value=ValueOn;document.all[MyButton].innerText=ValueOn;}else{"
            L"document.styleSheets[0].rules[MyStyle].style.display='none';"
            L"document.all[MyButton].value=ValueOff;document.all[MyButton].innerText=ValueOff;}}\n";
    for (size_t n = 0; n < kToggledRules; ++n) {
        head += Format(L"  function btn%u_onclick(){ChangeButton('btn%u', %u, 'Hide %s', 'Show %s');}\n",
                       static_cast<unsigned>(n), static_cast<unsigned>(n),
                       static_cast<unsigned>(n), kButtonLabels[n], kButtonLabels[n]);
    }
    head += L"//-->\n";
    head += L"</script>\n";
    head += L"</head>\n";
    head += L"<body>\n";
    head += L"<h1 style='font-family:Arial' style='font-size:16pt'>Traceoutput</h1>\n";
    head += L"<table style='font-family:Arial' style='font-size:10pt' bgcolor='white' "
            L"align='justify' cellspacing='1' width='100%' border='0' borderColorDark='white' "
            L"borderColorLight='white' background='' borderColor='white'>\n";
    AppendIdentityRow(head, L"EXE-File", host.OriginalFilename);
    AppendIdentityRow(head, L"EXE-Build", host.BuildType);
    AppendIdentityRow(head, L"EXE-Version", host.FileVersion);
    AppendIdentityRow(head, L"EXE-Path", host.Path);
    AppendIdentityRow(head, L"EXE-Comment", host.Comments);
    AppendIdentityRow(head, L"DLL-Start", component.OriginalFilename);
    AppendIdentityRow(head, L"DLL-Build", component.BuildType);
    AppendIdentityRow(head, L"DLL-Version", component.FileVersion);
    AppendIdentityRow(head, L"DLL-Path", component.Path);
    AppendIdentityRow(head, L"DLL-Comment", component.Comments);
    AppendIdentityRow(head, L"DLL-Trace", Format(L"TraceLevel = %u", static_cast<unsigned>(level)));
    head += L"</table><hr />\n";
    head += L"<table style='font-family:Arial' style='FONT-SIZE:10pt' border='0' align='justify' "
            L"cellspacing='1' width='576'><tr>\n";
    for (size_t n = 0; n < kToggledRules; n += 2) AppendButtonCell(head, n);
    head += L"</tr></table><table style='font-family:Arial' style='font-size:10pt' border='0' "
            L"align='justify' cellspacing='1' width='576'><tr>\n";
    for (size_t n = 1; n < kToggledRules; n += 2) AppendButtonCell(head, n);
    head += L"</tr></table><hr/><table cols='4' style='font-family:Arial' style='font-size:12pt' "
            L"border='0' align='justify' cellspacing='1' width='100%'>\n";
    head += L"<tr class='HEADER'><td width='65'>Line No</td><td width='85'>Time</td>"
            L"<td width='40'>TID</td><td width='*'>Description</td></tr>\n";
    head += L"</table><table cols='5' style='font-family:Arial' style='font-size:10pt' border='0' "
            L"align='justify' cellspacing='1' width='100%'>\n";
    return head;
}

std::wstring QueryVersionString(const void* info, const std::wstring& block, const wchar_t* name) {
    std::wstring query = block + L"\\" + name;
    void* value = nullptr;
    UINT chars = 0;
    if (!VerQueryValueW(info, query.c_str(), &value, &chars) || !value || chars == 0) return {};
    const wchar_t* text = static_cast<const wchar_t*>(value);
    // The reported length may count the terminator.
    size_t length = wcsnlen(text, chars);
    return std::wstring(text, length);
}

}  // namespace

// Reads a DWORD setting, asking for at most four bytes whatever the stored type; an absent or
// unreadable value gets its default, which is written back (a failed write is ignored).
DWORD LoadSetting(const std::wstring& keyPath, const wchar_t* name, DWORD fallback) {
    {
        RegKey key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, key.Put()) == ERROR_SUCCESS) {
            DWORD value = 0;
            DWORD bytes = sizeof(value);
            if (RegQueryValueExW(key.Get(), name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                                 &bytes) == ERROR_SUCCESS)
                return value;
        }
    }
    RegKey key;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                        key.Put(), nullptr) == ERROR_SUCCESS) {
        RegSetValueExW(key.Get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&fallback),
                       sizeof(fallback));
    }
    return fallback;
}

const wchar_t* BuildTypeFromFileFlags(DWORD flags) noexcept {
    switch (flags) {
    case 0x01: return L"Debug";
    case 0x02: return L"Pre-Release";
    case 0x04: return L"Patched";
    case 0x08: return L"Private Build";
    case 0x10: return L"Unknown";
    case 0x20: return L"Special Build";
    default: return L"Release";
    }
}

bool ModuleInfo::Build(HMODULE module) {
    *this = ModuleInfo();
    wchar_t path[MAX_PATH];
    DWORD chars = GetModuleFileNameW(module, path, MAX_PATH);
    if (chars == 0) return false;
    Path.assign(path, chars < MAX_PATH ? chars : MAX_PATH - 1);

    size_t slash = Path.find_last_of(L"\\/");
    Name = slash == std::wstring::npos ? Path : Path.substr(slash + 1);
    size_t dot = Name.rfind(L'.');
    if (dot != std::wstring::npos) Name.erase(dot);

    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(Path.c_str(), &ignored);
    if (size == 0) return true;
    std::vector<BYTE> info(size);
    if (!GetFileVersionInfoW(Path.c_str(), 0, size, info.data())) return true;

    void* value = nullptr;
    UINT bytes = 0;
    if (VerQueryValueW(info.data(), L"\\", &value, &bytes) && value && bytes >= sizeof(VS_FIXEDFILEINFO))
        BuildType = BuildTypeFromFileFlags(static_cast<const VS_FIXEDFILEINFO*>(value)->dwFileFlags);

    if (VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", &value, &bytes) && value &&
        bytes >= 2 * sizeof(WORD)) {
        const WORD* translation = static_cast<const WORD*>(value);
        std::wstring block = Format(L"\\StringFileInfo\\%04x%04x", translation[0], translation[1]);
        FileVersion = QueryVersionString(info.data(), block, L"FileVersion");
        OriginalFilename = QueryVersionString(info.data(), block, L"OriginalFilename");
        Comments = QueryVersionString(info.data(), block, L"Comments");
    }
    return true;
}

size_t AppendHtmlEscaped(wchar_t* out, size_t length, size_t capacity, const wchar_t* text) noexcept {
    if (length >= capacity) return length;
    for (const wchar_t* p = text ? text : L""; *p; ++p) {
        const wchar_t* replacement = nullptr;
        switch (*p) {
        case L'&': replacement = L"&amp;"; break;
        case L'<': replacement = L"&lt;"; break;
        case L'>': replacement = L"&gt;"; break;
        case L'"': replacement = L"&quot;"; break;
        case L'\'': replacement = L"&#39;"; break;
        default: break;
        }
        size_t need = replacement ? wcslen(replacement) : (IS_HIGH_SURROGATE(*p) && p[1] ? 2 : 1);
        if (length + need + 1 > capacity) break;
        if (replacement) {
            wmemcpy(out + length, replacement, need);
        } else {
            wmemcpy(out + length, p, need);
            p += need - 1;
        }
        length += need;
    }
    out[length] = L'\0';
    return length;
}

std::wstring HtmlEscape(const std::wstring& text) {
    std::wstring escaped;
    escaped.reserve(text.size());
    for (wchar_t c : text) {
        switch (c) {
        case L'&': escaped += L"&amp;"; break;
        case L'<': escaped += L"&lt;"; break;
        case L'>': escaped += L"&gt;"; break;
        case L'"': escaped += L"&quot;"; break;
        case L'\'': escaped += L"&#39;"; break;
        default: escaped += c; break;
        }
    }
    return escaped;
}

CTrace& CTrace::Instance() noexcept { return g_trace; }

void CTrace::Initialize(HMODULE component) noexcept {
    Lock lock(m_lock);
    PublishLevelOnExit publish{*this};
    try {
        m_started = false;
        m_lineCounter = 0;
        m_file.Reset();
        // Without both identities there is no key, no file and so no tracing.
        if (!m_host.Build(nullptr) || !m_component.Build(component)) {
            m_host = ModuleInfo();
            m_component = ModuleInfo();
            return;
        }
        m_settingsKey = kSettingsRoot + m_component.Name + L"\\Trace\\" + m_host.Name;
        LoadSettings();
        // Resolved once, so that a host that changes its current directory keeps one file.
        std::wstring relative = L".\\" + m_host.Name + L"_" + m_component.Name + L"_LOG.htm";
        wchar_t full[MAX_PATH];
        DWORD chars = GetFullPathNameW(relative.c_str(), MAX_PATH, full, nullptr);
        m_filePath = chars > 0 && chars < MAX_PATH ? std::wstring(full, chars) : relative;
        m_started = true;
        WriteHeader();
    } catch (...) {
        m_started = false;
    }
}

void CTrace::Shutdown() noexcept {
    Lock lock(m_lock);
    PublishLevelOnExit publish{*this};
    m_started = false;
    m_file.Reset();
    // Swapping with empty values frees the strings' memory, which assignment would keep.
    { ModuleInfo empty; std::swap(m_host, empty); }
    { ModuleInfo empty; std::swap(m_component, empty); }
    std::wstring().swap(m_settingsKey);
    std::wstring().swap(m_filePath);
    m_maxEntries = 0;
    m_traceLevel = 0;
    m_lineCounter = 0;
}

DWORD CTrace::GetLevel() noexcept { return m_level.load(std::memory_order_acquire); }

void CTrace::LoadSettings() noexcept {
    try {
        m_traceLevel = LoadSetting(m_settingsKey, L"TraceLevel", 0);
        m_maxEntries = LoadSetting(m_settingsKey, L"MaxEntries", kDefaultMaxEntries);
    } catch (...) {
        m_traceLevel = 0;
    }
}

void CTrace::WriteHeader() noexcept {
    m_file.Reset();
    if (m_traceLevel == 0) return;
    // The content an earlier run left is discarded; the head follows on the open file.
    if (!FileHandle(CreateFileW(m_filePath.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)))
        return;
    OpenFile(true);
}

// Opens the file at the trace path for appending and keeps it open (the one before is closed
// first, so that a file deleted while open is really gone). Every row is then one write on it,
// with no buffer in the process: what a row wrote is in the file when the call returns. With
// head set, a file found empty (new, or emptied by a rotation) gets the head first.
bool CTrace::OpenFile(bool head) noexcept {
    m_file.Reset();
    m_nextRotationCheck = GetTickCount64() + kRotationCheckMs;
    m_file.Reset(CreateFileW(m_filePath.c_str(), FILE_APPEND_DATA, kShareAll, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!m_file) return false;
    LARGE_INTEGER size;
    if (head && GetFileSizeEx(m_file.Get(), &size) && size.QuadPart == 0) {
        try {
            std::wstring text = L"\xFEFF" + BuildHead(m_host, m_component, m_traceLevel);
            WriteText(text.c_str(), text.size());
        } catch (...) {
        }
    }
    return true;
}

// UTF-8; the head starts with a byte-order mark so browsers know it.
bool CTrace::WriteText(const wchar_t* text, size_t length) noexcept {
    if (length == 0 || !m_file) return length == 0;
    char* bytes = m_bytes;
    std::string large;
    if (length > kBufferChars) {
        try {
            large.resize(3 * length);
        } catch (...) {
            return false;
        }
        bytes = &large[0];
    }
    // Rows are mostly ASCII, which is copied; anything else takes the system's encoder.
    int count = 0;
    size_t i = 0;
    while (i < length && text[i] < 0x80) {
        bytes[i] = static_cast<char>(text[i]);
        ++i;
    }
    if (i == length) {
        count = static_cast<int>(length);
    } else {
        const int capacity = static_cast<int>(length > kBufferChars ? large.size() : sizeof(m_bytes));
        count = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), bytes, capacity,
                                    nullptr, nullptr);
        if (count <= 0) return false;
    }
    DWORD written = 0;
    return WriteFile(m_file.Get(), bytes, static_cast<DWORD>(count), &written, nullptr) &&
           written == static_cast<DWORD>(count);
}

// A row goes to the open file. Once a second the file is opened again by its path, which sees
// a rotation: when the file was renamed or deleted, a new one with the head takes its place.
// Without an open file (it could not be opened) every row tries again, as rows always did.
void CTrace::WriteRow(size_t length) noexcept {
    if (!m_file) OpenFile(false);
    else if (GetTickCount64() >= m_nextRotationCheck) OpenFile(true);
    WriteText(m_row, length);
}

// Builds the row for the message in m_message into m_row and returns its length. The message is
// escaped and cut where it would not fit, the row's closing markup always does.
size_t CTrace::FormatRow(const wchar_t* cssClass, const wchar_t* symbol) noexcept {
    static const wchar_t kRowEnd[] = L"</td></tr>\n";
    constexpr size_t kRowEndChars = _countof(kRowEnd) - 1;
    SYSTEMTIME now;
    GetLocalTime(&now);
    // What "<tr class='%s'><td width='65'>%08u</td><td width='85'>%02d:%02d:%02d.%03d</td>
    // <td width='40'>%04X</td><td width='15'>%s</td><td width='*'>" gives, without a formatter,
    // which would cost a third of the row.
    wchar_t* out = m_row;
    auto text = [&out](const wchar_t* s) {
        while (*s) *out++ = *s++;
    };
    auto digits = [&out](unsigned value, int width, unsigned base) {
        wchar_t buffer[16];
        int n = 0;
        do {
            buffer[n++] = L"0123456789ABCDEF"[value % base];
            value /= base;
        } while (value != 0 || n < width);
        while (n > 0) *out++ = buffer[--n];
    };
    text(L"<tr class='");
    text(cssClass);
    text(L"'><td width='65'>");
    digits(m_lineCounter, 8, 10);
    text(L"</td><td width='85'>");
    digits(now.wHour, 2, 10);
    *out++ = L':';
    digits(now.wMinute, 2, 10);
    *out++ = L':';
    digits(now.wSecond, 2, 10);
    *out++ = L'.';
    digits(now.wMilliseconds, 3, 10);
    text(L"</td><td width='40'>");
    digits(static_cast<unsigned>(GetCurrentThreadId()), 4, 16);
    text(L"</td><td width='15'>");
    text(symbol);
    text(L"</td><td width='*'>");
    *out = L'\0';
    size_t length = AppendHtmlEscaped(m_row, static_cast<size_t>(out - m_row),
                                      kBufferChars - kRowEndChars, m_message);
    wmemcpy(m_row + length, kRowEnd, kRowEndChars + 1);
    return length + kRowEndChars;
}

void CTrace::WriteLine(const wchar_t* cssClass, const wchar_t* symbol, const wchar_t* format,
                       va_list args) noexcept {
    Lock lock(m_lock);
    if (!m_started || m_traceLevel == 0) return;
    size_t length;
    if (m_maxEntries != 0 && m_lineCounter >= m_maxEntries) {
        // One closing note at the limit, then nothing: the file cannot grow without bound.
        if (m_lineCounter > m_maxEntries) return;
        ++m_lineCounter;
        _snwprintf(m_message, kBufferChars - 1,
                   L"MaxEntries=%u reached, later lines are not written.",
                   static_cast<unsigned>(m_maxEntries));
        m_message[kBufferChars - 1] = L'\0';
        length = FormatRow(L"MISC", L"-");
    } else {
        ++m_lineCounter;
        // A message longer than the buffer is cut; _vsnwprintf leaves it unterminated then.
        int n = _vsnwprintf(m_message, kBufferChars - 1, format ? format : L"", args);
        m_message[n < 0 ? kBufferChars - 1 : static_cast<size_t>(n)] = L'\0';
        length = FormatRow(cssClass, symbol);
    }
    WriteRow(length);
}

#define TRACE_WRITER(member, cssClass, symbol)                  \
    void CTrace::member(const wchar_t* format, ...) noexcept {  \
        va_list args;                                           \
        va_start(args, format);                                 \
        WriteLine(cssClass, symbol, format, args);              \
        va_end(args);                                           \
    }
TRACE_WRITER(Error, L"ERROR", L"*")
TRACE_WRITER(Special, L"SPECIAL", L"!")
TRACE_WRITER(In, L"IN", L"&rarr;")
TRACE_WRITER(Out, L"OUT", L"&larr;")
TRACE_WRITER(Invoke, L"INVOKE", L">")
TRACE_WRITER(Value, L"VALUE", L"=")
TRACE_WRITER(Misc, L"MISC", L"-")
#undef TRACE_WRITER

#define TRACE_SHORTHAND(function, bit, cssClass, symbol)             \
    void function(const wchar_t* format, ...) noexcept {             \
        CTrace& trace = CTrace::Instance();                          \
        if (!(trace.GetLevel() & (bit))) return;                     \
        va_list args;                                                \
        va_start(args, format);                                      \
        trace.WriteLine(cssClass, symbol, format, args);             \
        va_end(args);                                                \
    }
TRACE_SHORTHAND(TraceError, TRACE_ERROR, L"ERROR", L"*")
TRACE_SHORTHAND(TraceSpecial, TRACE_SPECIAL, L"SPECIAL", L"!")
TRACE_SHORTHAND(TraceIn, TRACE_INOUT, L"IN", L"&rarr;")
TRACE_SHORTHAND(TraceOut, TRACE_INOUT, L"OUT", L"&larr;")
TRACE_SHORTHAND(TraceInvoke, TRACE_INVOKE, L"INVOKE", L">")
TRACE_SHORTHAND(TraceValue, TRACE_VALUE, L"VALUE", L"=")
TRACE_SHORTHAND(TraceMisc, TRACE_MISC, L"MISC", L"-")
#undef TRACE_SHORTHAND

void CTrace::RemoveSettings() noexcept {
    Lock lock(m_lock);
    try {
        if (m_component.Name.empty()) return;
        DeleteKeyTree(HKEY_LOCAL_MACHINE, (kSettingsRoot + m_component.Name).c_str());
    } catch (...) {
    }
}

std::wstring CTrace::SettingsKeyFor(const wchar_t* section) {
    Lock lock(m_lock);
    if (!m_started) return {};
    return kSettingsRoot + m_component.Name + L"\\" + section + L"\\" + m_host.Name;
}

std::wstring CTrace::SettingsKeyPath() {
    Lock lock(m_lock);
    return m_settingsKey;
}

std::wstring CTrace::TraceFilePath() {
    Lock lock(m_lock);
    return m_filePath;
}

DWORD CTrace::MaxEntries() {
    Lock lock(m_lock);
    return m_maxEntries;
}
