// The trace file kept open: another process reads each row as it is written, a file renamed or
// deleted while the process runs is followed by a new file with the head, rows of racing threads
// stay whole and numbered in file order, the entry limit holds across files, level 0 writes none.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "trace/trace.h"

namespace {

// trace_reader.exe beside this program, holding the trace file open for reading.
class ReaderProcess {
public:
    explicit ReaderProcess(const std::wstring& file) {
        SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
        HANDLE childIn = INVALID_HANDLE_VALUE, childOut = INVALID_HANDLE_VALUE, h = INVALID_HANDLE_VALUE;
        if (!CreatePipe(&childIn, &h, &inherit, 0)) return;
        FileHandle in(childIn);
        m_toChild.Reset(h);
        if (!CreatePipe(&h, &childOut, &inherit, 0)) return;
        FileHandle out(childOut);
        m_fromChild.Reset(h);
        SetHandleInformation(m_toChild.Get(), HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(m_fromChild.Get(), HANDLE_FLAG_INHERIT, 0);

        wchar_t self[MAX_PATH];
        std::wstring exe(self, GetModuleFileNameW(nullptr, self, MAX_PATH));
        exe = exe.substr(0, exe.find_last_of(L'\\')) + L"\\trace_reader.exe";
        std::wstring command = L"\"" + exe + L"\" \"" + file + L"\"";
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in.Get();
        startup.hStdOutput = out.Get();
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION process = {};
        if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                            &startup, &process))
            return;
        m_process.Reset(process.hProcess);
        CloseHandle(process.hThread);
    }
    ~ReaderProcess() {
        m_toChild.Reset();  // end of input ends the reader
        if (m_process) WaitForSingleObject(m_process.Get(), 10000);
    }

    // What the reader found added to the file since it last looked ("<reader gone>" if it ended).
    std::string Added() {
        DWORD n = 0;
        if (!WriteFile(m_toChild.Get(), "\n", 1, &n, nullptr)) return "<reader gone>";
        std::string count;
        char c = 0;
        while (ReadFile(m_fromChild.Get(), &c, 1, &n, nullptr) && n == 1 && c != '\n') count += c;
        if (c != '\n') return "<reader gone>";
        std::string bytes(std::stoul(count), '\0');
        for (size_t got = 0; got < bytes.size(); got += n)
            if (!ReadFile(m_fromChild.Get(), &bytes[got], static_cast<DWORD>(bytes.size() - got), &n, nullptr) || n == 0)
                return "<reader gone>";
        return bytes;
    }

private:
    FileHandle m_toChild, m_fromChild, m_process;
};

enum class Rotation { None, Deleted, Renamed, RenamedAndEmptied };

struct OpenFileCase {
    const char* name;
    DWORD level;
    DWORD maxEntries;
    int threads;
    bool reader;  // another process reads the file while it is written
    Rotation rotation;  // what happens to the file between the two halves of the rows
};

constexpr int kRowsPerHalf = 20;

// Each thread writes its rows of one half; the rows are long, so that a torn write would show.
void WriteHalf(const OpenFileCase& c, int half, ReaderProcess* reader) {
    const std::wstring filler(300, L'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRowsPerHalf; ++i) {
                TraceMisc(L"half %d thread %d row %d %s", half, t, i, filler.c_str());
                if (!reader) continue;
                // The row is in the file, whole and alone, when the writer returns.
                std::string added = reader->Added();
                std::string end = ToUtf8(L"row " + std::to_wstring(i) + L" " + filler + L"</td></tr>\n");
                EXPECT_EQ(1, std::count(added.begin(), added.end(), '\n'));
                EXPECT_EQ(end, added.substr(added.size() < end.size() ? 0 : added.size() - end.size()));
            }
        });
    for (auto& thread : threads) thread.join();
}

TEST(TraceOpenFile, RowsReachTheFileAsTheyAreWrittenAndRotationStartsANewFile) {
    const OpenFileCase cases[] = {
        {"another process reads each row as it is written", TRACE_MISC, 10000, 1, true, Rotation::None},
        {"deleted while running: a new file with its head follows", TRACE_MISC, 10000, 1, false, Rotation::Deleted},
        {"renamed while running: the old file keeps its rows, a new file with its head follows",
         TRACE_MISC, 10000, 1, false, Rotation::Renamed},
        {"renamed and an empty file put in its place: the empty file gets the head", TRACE_MISC, 10000, 1,
         false, Rotation::RenamedAndEmptied},
        {"two threads: rows whole, numbered in file order", TRACE_MISC, 10000, 2, false, Rotation::None},
        {"two threads across a rename: numbering goes on in the new file", TRACE_MISC, 10000, 2, false,
         Rotation::Renamed},
        {"the entry limit counts the rows of every file", TRACE_MISC, 30, 1, false, Rotation::Renamed},
        {"level 0: no file", 0, 10000, 1, false, Rotation::None},
    };
    const std::wstring file = TestDirectory() + L"\\trace_test_trace_test_LOG.htm";
    const std::wstring renamed = file + L".1";
    for (const OpenFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteFileW(file.c_str());
        DeleteFileW(renamed.c_str());
        TraceSession session(c.level, c.maxEntries);
        ASSERT_EQ(file, session.FilePath());
        const std::string head = session.Bytes();  // written at start
        EXPECT_EQ(c.level != 0, !head.empty());
        std::unique_ptr<ReaderProcess> reader;
        if (c.reader) {
            reader = std::make_unique<ReaderProcess>(file);
            EXPECT_EQ(head, reader->Added());
        }

        WriteHalf(c, 1, reader.get());
        switch (c.rotation) {
        case Rotation::None: break;
        case Rotation::Deleted: EXPECT_TRUE(DeleteFileW(file.c_str())); break;
        case Rotation::Renamed: EXPECT_TRUE(MoveFileW(file.c_str(), renamed.c_str())); break;
        case Rotation::RenamedAndEmptied:
            EXPECT_TRUE(MoveFileW(file.c_str(), renamed.c_str()));
            EXPECT_TRUE(FileHandle(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                               FILE_ATTRIBUTE_NORMAL, nullptr)));
            break;
        }
        // The first row after the check interval sees it.
        if (c.rotation != Rotation::None) Sleep(static_cast<DWORD>(CTrace::kRotationCheckMs) + 100);
        WriteHalf(c, 2, reader.get());
        reader.reset();
        session.End();

        if (c.level == 0) {
            EXPECT_FALSE(FileExists(file));
            continue;
        }
        // Every file starts with the head; together they hold the rows in the order of their
        // numbers, the first half's gone with a deleted file.
        const std::string current = session.Bytes();
        EXPECT_EQ(head, current.substr(0, head.size()));
        std::vector<Row> rows;
        const int half = c.threads * kRowsPerHalf;
        if (c.rotation == Rotation::Renamed || c.rotation == Rotation::RenamedAndEmptied) {
            const std::string old = ReadFileBytes(renamed);
            EXPECT_EQ(head, old.substr(0, head.size()));
            rows = RowsIn(old);
            EXPECT_EQ(static_cast<size_t>(half), rows.size());
        }
        const std::vector<Row> newer = RowsIn(current);
        rows.insert(rows.end(), newer.begin(), newer.end());
        const int first = c.rotation == Rotation::Deleted ? half + 1 : 1;
        const int written = 2 * half;
        const int last = c.maxEntries != 0 && written > static_cast<int>(c.maxEntries)
                             ? static_cast<int>(c.maxEntries) + 1 : written;
        ASSERT_EQ(static_cast<size_t>(last - first + 1), rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(first + static_cast<int>(i), std::stoi(rows[i].number)) << i;
        }
        if (last != written)
            EXPECT_EQ(L"MaxEntries=30 reached, later lines are not written.", rows.back().message);
    }
}

}  // namespace
