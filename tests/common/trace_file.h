// Test helpers for reading what the component wrote to a file: the bytes (also while the
// component has the file open), UTF-8 text, and the trace's five character references undone.
#pragma once
#include <windows.h>
#include <cwchar>
#include <string>

// Empty when the file is missing.
inline std::string ReadFileBytes(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    std::string bytes;
    char buffer[65536];
    DWORD read = 0;
    while (ReadFile(h, buffer, sizeof(buffer), &read, nullptr) && read > 0) bytes.append(buffer, read);
    CloseHandle(h);
    return bytes;
}

inline std::wstring FromUtf8(const std::string& bytes) {
    if (bytes.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring text(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), &text[0], n);
    return text;
}

// Reverses the five character references the trace writes for & < > " '.
inline std::wstring Unescape(const std::wstring& html) {
    static const struct { const wchar_t* entity; wchar_t c; } kEntities[] = {
        {L"&amp;", L'&'}, {L"&lt;", L'<'}, {L"&gt;", L'>'}, {L"&quot;", L'"'}, {L"&#39;", L'\''}};
    std::wstring text;
    for (size_t i = 0; i < html.size();) {
        bool replaced = false;
        for (const auto& e : kEntities) {
            size_t n = wcslen(e.entity);
            if (html.compare(i, n, e.entity) == 0) {
                text += e.c;
                i += n;
                replaced = true;
                break;
            }
        }
        if (!replaced) text += html[i++];
    }
    return text;
}
