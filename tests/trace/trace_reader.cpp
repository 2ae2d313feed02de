// Another process reading the trace file while the component writes it: it opens the file once,
// as a log viewer would (sharing reading, writing, renaming and deletion), keeps it open, and for
// every line on its standard input writes to its standard output what was added to the file
// since, as "<byte count>\n<bytes>". End of input ends it.
//   trace_reader.exe FILE
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE), out = GetStdHandle(STD_OUTPUT_HANDLE);
    char c = 0;
    DWORD n = 0;
    while (ReadFile(in, &c, 1, &n, nullptr) && n == 1) {
        if (c != '\n') continue;
        std::string added;
        char buffer[65536];
        while (ReadFile(file, buffer, sizeof(buffer), &n, nullptr) && n > 0) added.append(buffer, n);
        std::string reply = std::to_string(added.size()) + "\n" + added;
        WriteFile(out, reply.data(), static_cast<DWORD>(reply.size()), &n, nullptr);
    }
    CloseHandle(file);
    return 0;
}
