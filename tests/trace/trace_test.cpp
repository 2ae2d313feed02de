// The trace log: settings in the registry, the head byte for byte, rows, level bits, the entry
// limit, escaping, long messages, the lock and the removal of the settings.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "trace/frame.h"
#include "trace/trace.h"

namespace {

// Keeps the order and the duplicates of the rows, so comparing the result with a list checks which
// categories were written and also in what sequence. No rows give an empty vector, which is what a
// level without category bits is compared with.
std::vector<std::wstring> Classes(const std::vector<Row>& rows) {
    std::vector<std::wstring> classes;
    for (const Row& row : rows) classes.push_back(row.cssClass);
    return classes;
}

// Calls each shorthand once, in a fixed order on which the callers rely: the class lists in
// LevelBitsSelectCategories and the symbols table in the row test are written in this same
// sequence. The one-letter texts let a row be traced back to its call, as "e" is for the first
// row. Reordering or adding a call means changing those tables too.
void WriteEveryCategory() {
    TraceError(L"e");
    TraceSpecial(L"s");
    TraceIn(L"i");
    TraceOut(L"o");
    TraceInvoke(L"v");
    TraceValue(L"a");
    TraceMisc(L"m");
}

TEST(TraceSettings, DefaultsAreWrittenBackAndLevelZeroWritesNoFile) {
    // With the whole component key gone, Initialize finds neither value and has to fall back to
    // its defaults. The current directory is set before Initialize because the trace file is
    // expected in that directory.
    DeleteKey(SelfComponentKey());
    SetCurrentDirectoryW(TestDirectory().c_str());
    std::wstring file = TestDirectory() + L"\\trace_test_trace_test_LOG.htm";
    {
        // Leaves a marker in the place of the trace file. A start that opened the file for writing
        // would discard it, so finding "earlier run" unchanged at the end proves that level 0 did
        // not touch the file, which a mere check for existence could not show. The handle shares
        // nothing and is closed before tracing starts.
        HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        WriteFile(h, "earlier run", 11, &written, nullptr);
        CloseHandle(h);
    }

    CTrace& trace = CTrace::Instance();
    // A null name gives the handle of the test program itself, so host and component are the same
    // module here. That is why the file name carries trace_test twice, whereas with the fixture
    // module the second part is the fixture's name.
    trace.Initialize(GetModuleHandleW(nullptr));
    EXPECT_EQ(SelfSettingsKey(), trace.SettingsKeyPath());
    EXPECT_EQ(file, trace.TraceFilePath());
    EXPECT_EQ(0u, trace.GetLevel());
    EXPECT_EQ(10000u, trace.MaxEntries());
    trace.Error(L"not written at level 0");
    trace.Shutdown();

    // Read after Shutdown and straight from the registry, not through CTrace: the defaults have to
    // be stored there, so that someone can find the values by name and edit them.
    struct { const wchar_t* name; DWORD expected; } defaults[] = {{L"TraceLevel", 0}, {L"MaxEntries", 10000}};
    for (const auto& d : defaults) {
        DWORD type = 0;
        std::vector<BYTE> data;
        ASSERT_TRUE(ReadValue(SelfSettingsKey(), d.name, &type, &data)) << ToUtf8(d.name);
        EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
        // Stops the test before the cast below would read four bytes from a shorter buffer.
        ASSERT_EQ(4u, data.size());
        EXPECT_EQ(d.expected, *reinterpret_cast<DWORD*>(data.data()));
    }
    EXPECT_EQ("earlier run", ReadFileBytes(file));
    // Shutdown also resets the object: the key path is empty again and the level is 0, although
    // the singleton itself lives on and is started again by other tests.
    EXPECT_EQ(L"", trace.SettingsKeyPath());
    EXPECT_EQ(0u, trace.GetLevel());
    DeleteKey(SelfComponentKey());
}

// TraceLevel is read as at most four raw bytes, whatever its registry type.
TEST(TraceSettings, LevelIsReadAsRawBytes) {
    // The first two cases hold exactly four bytes and are taken as a little-endian number whatever
    // their type says: the wide string "1" with its terminator is 31 00 00 00, hence level 0x31.
    // The third holds six bytes, which do not fit, so the level becomes 0 and the stored value is
    // replaced by a DWORD.
    struct Case {
        const char* name;
        DWORD type;
        std::vector<BYTE> data;
        DWORD expectedLevel;
        bool replacedByDword;
    } cases[] = {
        {"dword", REG_DWORD, {0x10, 0, 0, 0}, 0x10, false},
        {"short string", REG_SZ, {'1', 0, 0, 0}, 0x31, false},
        {"long string", REG_SZ, {'1', 0, '7', 0, 0, 0}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteKey(SelfComponentKey());
        // RegOpenKeyExW below opens only a key that exists, and the tree has just been deleted, so
        // this write has to come first: it brings the settings key back into being.
        SetDword(SelfSettingsKey(), L"MaxEntries", 10000);
        {
            HKEY key;
            ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, SelfSettingsKey().c_str(), 0,
                                                   KEY_WRITE, &key));
            // Stores type and bytes exactly as the case gives them, with no conversion, which a
            // DWORD helper could not do for the string cases.
            RegSetValueExW(key, L"TraceLevel", 0, c.type, c.data.data(), static_cast<DWORD>(c.data.size()));
            RegCloseKey(key);
        }
        SetCurrentDirectoryW(TestDirectory().c_str());
        CTrace::Instance().Initialize(GetModuleHandleW(nullptr));
        EXPECT_EQ(c.expectedLevel, CTrace::Instance().GetLevel());
        CTrace::Instance().Shutdown();
        DWORD type = 0;
        std::vector<BYTE> data;
        ASSERT_TRUE(ReadValue(SelfSettingsKey(), L"TraceLevel", &type, &data));
        // The type left in the registry tells whether Initialize rewrote the value: a four-byte
        // string stays REG_SZ, while the six-byte one has become REG_DWORD.
        EXPECT_EQ(c.replacedByDword ? static_cast<DWORD>(REG_DWORD) : c.type, type);
    }
    DeleteKey(SelfComponentKey());
}

// Builds the whole expected start of the file; only the two paths and the level vary. The level is
// shown in decimal, so 0x0171 appears as "TraceLevel = 369". The comparison is byte for byte,
// which makes even the blank before the tab in the .OUT rules part of the expectation.
std::string ExpectedHead(const std::wstring& exePath, const std::wstring& dllPath, DWORD level) {
    // The order of the style rules matters to the page: button N switches rule number N of the
    // first style sheet. Rule 0 is .ERROR and rule 11 is .MISCINFO, matching btn0 to btn11, so a
    // rule inserted among the first twelve would make buttons hide the wrong rows. The buttons use
    // the separate x classes, so hiding a category does not hide its button.
    std::wstring head =
        L"<html>\n  <head>\n"
        L"  <title>opcproxy- TRACE</title>\n"
        L"<meta name='generator' content='Trace generated' />\n"
        L"<meta name='author' content='Quillmark' />\n"
        L"<style>\n"
        L"\t.ERROR{COLOR:red;FONT-STYLE:normal; FONT-WEIGHT:bold;BACKGROUND-COLOR:white;FONT-FAMILY:Arial;FONT-SIZE:10pt}\n"
        L"\t.ERRORINFO{COLOR:red;FONT-STYLE:normal; FONT-WEIGHT:normal;BACKGROUND-COLOR:#E0E0E0;FONT-FAMILY:Arial;FONT-SIZE:10pt}\n"
        L"\t.SPECIAL{COLOR:red;FONT-STYLE:normal; FONT-WEIGHT:normal;BACKGROUND-COLOR:white;FONT-FAMILY:Arial;FONT-SIZE:10pt}\n"
        L"\t.SPECIALINFO{COLOR:darkblue;FONT-STYLE:normal; FONT-WEIGHT:normal;BACKGROUND-COLOR:#E0E0E0;FONT-FAMILY:Arial;FONT-SIZE:10pt}\n"
        L"\t.IN{COLOR:green;FONT-STYLE:normal; FONT-WEIGHT:normal;BACKGROUND-COLOR:white;FONT-FAMILY:Arial;FONT-SIZE:10pt}\n"
        L" \t.OUT{COLOR:green;FONT-STYLE:normal; FONT-WEIGHT:normal;BACKGROUND-COLOR:#E0E0E0;FONT-FAMILY:Arial;FONT-SIZE:10pt}\n"
        L"\t.INVOKE{COLOR:magenta;FONT-STYLE:normal; FONT-WEIGHT:normal;BACKGROUND-COLOR:white;FONT-FAMILY:Arial;FONT-SIZE:10pt}\n"
        L"\t.INVOKEDONE{COLOR:magenta;FONT-STYLE:normal; FONT-WEIGHT:normal;BACKGROUND-COLOR:#E0E0E0;FONT-FAMILY:Arial;FONT-SIZE:10pt}\n"
        L"\t.VALUE{COLOR:blue;FONT-STYLE:normal; FONT-WEIGHT:normal;BACKGROUND-COLOR:white;FONT-FAMILY:Arial;FONT-SIZE:10pt}\n"
        L"\t.VALUEINFO{COLOR:blue;FONT-STYLE:normal; FONT-WEIGHT:normal;BACKGROUND-COLOR:#E0E0E0;FONT-FAMILY:Arial;FONT-SIZE:10pt}\n"
        L"\t.MISC{COLOR:darkblue;FONT-STYLE:normal; FONT-WEIGHT:normal;BACKGROUND-COLOR:white;FONT-FAMILY:Arial;FONT-SIZE:10pt}\n"
        L"\t.MISCINFO{COLOR:darkblue;FONT-STYLE:normal; FONT-WEIGHT:normal;BACKGROUND-COLOR:#E0E0E0;FONT-FAMILY:Arial;FONT-SIZE:10pt}\n"
        L"\t.HEADER{COLOR:black;FONT-STYLE:normal; FONT-WEIGHT:bold;BACKGROUND-COLOR:white;FONT-FAMILY:Arial;FONT-SIZE:10pt}\n"
        L"\t.xERROR{COLOR:red;FONT-STYLE:normal; FONT-WEIGHT:bold;BACKGROUND-COLOR:white;FONT-FAMILY:Arial;FONT-SIZE:10pt}\n"
        L"\t.xERRORINFO{COLOR:red;FONT-STYLE:normal; FONT-WEIGHT:normal;BACKGROUND-COLOR:#E0E0E0;FONT-FAMILY:Arial;FONT-SIZE:10pt}\n"
        L"\t.xSPECIAL{COLOR:red;FONT-STYLE:normal; FONT-WEIGHT:normal;BACKGROUND-COLOR:white;FONT-FAMILY:Arial;FONT-SIZE:10pt}\n"
        L"\t.xSPECIALINFO{COLOR:darkblue;FONT-STYLE:normal; FONT-WEIGHT:normal;BACKGROUND-COLOR:#E0E0E0;FONT-FAMILY:Arial;FONT-SIZE:10pt}\n"
        L"\t.xIN{COLOR:green;FONT-STYLE:normal; FONT-WEIGHT:normal;BACKGROUND-COLOR:white;FONT-FAMILY:Arial;FONT-SIZE:10pt}\n"
        L" \t.xOUT{COLOR:green;FONT-STYLE:normal; FONT-WEIGHT:normal;BACKGROUND-COLOR:#E0E0E0;FONT-FAMILY:Arial;FONT-SIZE:10pt}\n"
        L"\t.xINVOKE{COLOR:magenta;FONT-STYLE:normal; FONT-WEIGHT:normal;BACKGROUND-COLOR:white;FONT-FAMILY:Arial;FONT-SIZE:10pt}\n"
        L"\t.xINVOKEDONE{COLOR:magenta;FONT-STYLE:normal; FONT-WEIGHT:normal;BACKGROUND-COLOR:#E0E0E0;FONT-FAMILY:Arial;FONT-SIZE:10pt}\n"
        L"\t.xVALUE{COLOR:blue;FONT-STYLE:normal; FONT-WEIGHT:normal;BACKGROUND-COLOR:white;FONT-FAMILY:Arial;FONT-SIZE:10pt}\n"
        L"\t.xVALUEINFO{COLOR:blue;FONT-STYLE:normal; FONT-WEIGHT:normal;BACKGROUND-COLOR:#E0E0E0;FONT-FAMILY:Arial;FONT-SIZE:10pt}\n"
        L"\t.xMISC{COLOR:darkblue;FONT-STYLE:normal; FONT-WEIGHT:normal;BACKGROUND-COLOR:white;FONT-FAMILY:Arial;FONT-SIZE:10pt}\n"
        L"\t.xMISCINFO{COLOR:darkblue;FONT-STYLE:normal; FONT-WEIGHT:normal;BACKGROUND-COLOR:#E0E0E0;FONT-FAMILY:Arial;FONT-SIZE:10pt}\n"
        L"</style>\n"
        L"<script id='clientEventHandlersJS' language='javascript'>\n"
        L"<!--\n"
        L"  function ChangeButton(MyButton, MyStyle, ValueOn, ValueOff){if(document.styleSheets[0].rules[MyStyle].style.display=='none'){document.styleSheets[0].rules[MyStyle].style.display='';document.all[MyButton].value=ValueOn;document.all[MyButton].innerText=ValueOn;}else{document.styleSheets[0].rules[MyStyle].style.display='none';document.all[MyButton].value=ValueOff;document.all[MyButton].innerText=ValueOff;}}\n"
        L"  function btn0_onclick(){ChangeButton('btn0', 0, 'Hide Error', 'Show Error');}\n"
        L"  function btn1_onclick(){ChangeButton('btn1', 1, 'Hide Error Info', 'Show Error Info');}\n"
        L"  function btn2_onclick(){ChangeButton('btn2', 2, 'Hide Special', 'Show Special');}\n"
        L"  function btn3_onclick(){ChangeButton('btn3', 3, 'Hide Special Info', 'Show Special Info');}\n"
        L"  function btn4_onclick(){ChangeButton('btn4', 4, 'Hide In', 'Show In');}\n"
        L"  function btn5_onclick(){ChangeButton('btn5', 5, 'Hide Out', 'Show Out');}\n"
        L"  function btn6_onclick(){ChangeButton('btn6', 6, 'Hide Invoke', 'Show Invoke');}\n"
        L"  function btn7_onclick(){ChangeButton('btn7', 7, 'Hide Invoke Done', 'Show Invoke Done');}\n"
        L"  function btn8_onclick(){ChangeButton('btn8', 8, 'Hide Value', 'Show Value');}\n"
        L"  function btn9_onclick(){ChangeButton('btn9', 9, 'Hide Value Info', 'Show Value Info');}\n"
        L"  function btn10_onclick(){ChangeButton('btn10', 10, 'Hide Misc', 'Show Misc');}\n"
        L"  function btn11_onclick(){ChangeButton('btn11', 11, 'Hide Misc Info', 'Show Misc Info');}\n"
        L"//-->\n"
        L"</script>\n"
        L"</head>\n"
        L"<body>\n"
        L"<h1 style='font-family:Arial' style='font-size:16pt'>Traceoutput</h1>\n"
        L"<table style='font-family:Arial' style='font-size:10pt' bgcolor='white' align='justify' cellspacing='1' width='100%' border='0' borderColorDark='white' borderColorLight='white' background='' borderColor='white'>\n"
        L"  <tr><td bgcolor='#e0e0e0' width='100'>EXE-File</td><td width='*'></td></tr>\n"
        L"  <tr><td bgcolor='#e0e0e0' width='100'>EXE-Build</td><td width='*'></td></tr>\n"
        L"  <tr><td bgcolor='#e0e0e0' width='100'>EXE-Version</td><td width='*'></td></tr>\n"
        L"  <tr><td bgcolor='#e0e0e0' width='100'>EXE-Path</td><td width='*'>" + exePath + L"</td></tr>\n"
        L"  <tr><td bgcolor='#e0e0e0' width='100'>EXE-Comment</td><td width='*'></td></tr>\n"
        L"  <tr><td bgcolor='#e0e0e0' width='100'>DLL-Start</td><td width='*'>opcproxy.dll</td></tr>\n"
        L"  <tr><td bgcolor='#e0e0e0' width='100'>DLL-Build</td><td width='*'>Release</td></tr>\n"
        L"  <tr><td bgcolor='#e0e0e0' width='100'>DLL-Version</td><td width='*'>1.2.3.4</td></tr>\n"
        L"  <tr><td bgcolor='#e0e0e0' width='100'>DLL-Path</td><td width='*'>" + dllPath + L"</td></tr>\n"
        L"  <tr><td bgcolor='#e0e0e0' width='100'>DLL-Comment</td><td width='*'>Fixture &lt;b&gt;&amp;&#39;&quot;&lt;/b&gt;</td></tr>\n"
        L"  <tr><td bgcolor='#e0e0e0' width='100'>DLL-Trace</td><td width='*'>TraceLevel = " + std::to_wstring(level) + L"</td></tr>\n"
        L"</table><hr />\n"
        L"<table style='font-family:Arial' style='FONT-SIZE:10pt' border='0' align='justify' cellspacing='1' width='576'><tr>\n"
        L"<td width='115'><BUTTON id='btn0' class='xERROR' onclick='btn0_onclick()' style='WIDTH: 115px'>Hide Error</BUTTON></td>\n"
        L"<td width='115'><BUTTON id='btn2' class='xSPECIAL' onclick='btn2_onclick()' style='WIDTH: 115px'>Hide Special</BUTTON></td>\n"
        L"<td width='115'><BUTTON id='btn4' class='xIN' onclick='btn4_onclick()' style='WIDTH: 115px'>Hide In</BUTTON></td>\n"
        L"<td width='115'><BUTTON id='btn6' class='xINVOKE' onclick='btn6_onclick()' style='WIDTH: 115px'>Hide Invoke</BUTTON></td>\n"
        L"<td width='115'><BUTTON id='btn8' class='xVALUE' onclick='btn8_onclick()' style='WIDTH: 115px'>Hide Value</BUTTON></td>\n"
        L"<td width='115'><BUTTON id='btn10' class='xMISC' onclick='btn10_onclick()' style='WIDTH: 115px'>Hide Misc</BUTTON></td>\n"
        L"</tr></table><table style='font-family:Arial' style='font-size:10pt' border='0' align='justify' cellspacing='1' width='576'><tr>\n"
        L"<td width='115'><BUTTON id='btn1' class='xERRORINFO' onclick='btn1_onclick()' style='WIDTH: 115px'>Hide Error Info</BUTTON></td>\n"
        L"<td width='115'><BUTTON id='btn3' class='xSPECIALINFO' onclick='btn3_onclick()' style='WIDTH: 115px'>Hide Special Info</BUTTON></td>\n"
        L"<td width='115'><BUTTON id='btn5' class='xOUT' onclick='btn5_onclick()' style='WIDTH: 115px'>Hide Out</BUTTON></td>\n"
        L"<td width='115'><BUTTON id='btn7' class='xINVOKEDONE' onclick='btn7_onclick()' style='WIDTH: 115px'>Hide Invoke Done</BUTTON></td>\n"
        L"<td width='115'><BUTTON id='btn9' class='xVALUEINFO' onclick='btn9_onclick()' style='WIDTH: 115px'>Hide Value Info</BUTTON></td>\n"
        L"<td width='115'><BUTTON id='btn11' class='xMISCINFO' onclick='btn11_onclick()' style='WIDTH: 115px'>Hide Misc Info</BUTTON></td>\n"
        L"</tr></table><hr/><table cols='4' style='font-family:Arial' style='font-size:12pt' border='0' align='justify' cellspacing='1' width='100%'>\n"
        L"<tr class='HEADER'><td width='65'>Line No</td><td width='85'>Time</td><td width='40'>TID</td><td width='*'>Description</td></tr>\n"
        L"</table><table cols='5' style='font-family:Arial' style='font-size:10pt' border='0' align='justify' cellspacing='1' width='100%'>\n";
    return "\xEF\xBB\xBF" + ToUtf8(head);  // UTF-8 with its byte-order mark
}

// A null module stands for the running program. The returned length excludes the terminator, and a
// failed call returns 0, which gives an empty string. A path that does not fit is cut to the
// MAX_PATH characters of the buffer.
std::wstring ModulePath(HMODULE module) {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
    return std::wstring(path, n);
}

// The fixture module carries version information (flags 0x03 give "Release") and a comment
// with markup characters, which the head shows escaped.
TEST(TraceFile, HeadIsWrittenByteForByte) {
    HMODULE fixture = LoadFixture();
    ASSERT_NE(nullptr, fixture);
    const DWORD level = 0x0171;
    std::string expected = ExpectedHead(ModulePath(nullptr), ModulePath(fixture), level);
    {
        TraceSession session(level, 10000, fixture);
        // The key is ordered component first, then host, while the file name has the host first
        // and the component second. One component can so keep separate settings for each program
        // that loads it.
        EXPECT_EQ(L"SOFTWARE\\Quillmark\\opcproxy\\Trace\\trace_test", CTrace::Instance().SettingsKeyPath());
        EXPECT_EQ(TestDirectory() + L"\\trace_test_opcproxy_LOG.htm", session.FilePath());
        session.End();
        // No line was traced in this session, so the file must equal the head exactly: the head is
        // written at the start without waiting for a row, and ending the session adds nothing
        // after it.
        EXPECT_EQ(expected, session.Bytes());
        // A later start discards the earlier content.
        TraceSession again(level, 10000, fixture);
        // Makes the file longer than the head, which is why the next check compares only the first
        // expected.size() bytes and the row is counted separately.
        TraceMisc(L"one line");
        again.End();
        EXPECT_EQ(expected, again.Bytes().substr(0, expected.size()));
        EXPECT_EQ(1u, again.Rows().size());
    }
    // The session has ended, and RemoveSettings needs the component name that only a started
    // CTrace knows. Tracing is therefore started once more just to delete the key, and the fixture
    // is unloaded only after the last use of its handle.
    CTrace::Instance().Initialize(fixture);
    CTrace::Instance().RemoveSettings();
    CTrace::Instance().Shutdown();
    EXPECT_FALSE(KeyExists(L"SOFTWARE\\Quillmark\\opcproxy"));
    FreeLibrary(fixture);
}

TEST(TraceFile, BuildTypeFollowsTheWholeFlagsWord) {
    // The flags are compared as one value and not tested bit by bit. 0x01 alone is "Debug" and
    // 0x02 alone "Pre-Release", but 0x03, which has both bits, matches no entry and falls to
    // "Release", as do 0x00 and the unlisted 0x40.
    struct { DWORD flags; const wchar_t* text; } cases[] = {
        {0x01, L"Debug"}, {0x02, L"Pre-Release"}, {0x04, L"Patched"}, {0x08, L"Private Build"},
        {0x10, L"Unknown"}, {0x20, L"Special Build"}, {0x00, L"Release"}, {0x03, L"Release"},
        {0x40, L"Release"},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.text, BuildTypeFromFileFlags(c.flags)) << c.flags;
}

// The shorthands write a category only when its bit is set; the CTrace writers write whenever
// tracing is on. Bits 0x0002, 0x0008, 0x0080 and those above 0x0100 select nothing.
TEST(TraceFile, LevelBitsSelectCategories) {
    using V = std::vector<std::wstring>;
    // One bit can select two classes, as TRACE_INOUT does for IN and OUT. The last case sets only
    // bits that select nothing: tracing is on because the level is not 0, so the file must exist,
    // yet it holds no rows.
    struct Case { DWORD level; V classes; } cases[] = {
        {TRACE_INOUT, {L"IN", L"OUT"}},
        {TRACE_ERROR, {L"ERROR"}},
        {TRACE_SPECIAL | TRACE_INVOKE, {L"SPECIAL", L"INVOKE"}},
        {TRACE_VALUE | TRACE_MISC, {L"VALUE", L"MISC"}},
        {0x0171 | TRACE_SPECIAL, {L"ERROR", L"SPECIAL", L"IN", L"OUT", L"INVOKE", L"VALUE", L"MISC"}},
        {0x0002 | 0x0008 | 0x0080 | 0x0200 | 0x8000, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        TraceSession session(c.level);
        // The level is returned as it was set, with the bits that select nothing left in: the last
        // case must give back 0x828A.
        EXPECT_EQ(c.level, CTrace::Instance().GetLevel());
        WriteEveryCategory();
        session.End();
        EXPECT_TRUE(FileExists(session.FilePath()));
        EXPECT_EQ(c.classes, Classes(session.Rows()));
    }
    {
        // Calls the writers directly with only TRACE_INOUT set. All seven rows have to appear,
        // which shows that the category test belongs to the shorthands and not to the writers.
        TraceSession session(TRACE_INOUT);
        CTrace& trace = CTrace::Instance();
        trace.Error(L"e");
        trace.Special(L"s");
        trace.In(L"i");
        trace.Out(L"o");
        trace.Invoke(L"v");
        trace.Value(L"a");
        trace.Misc(L"m");
        session.End();
        // The extra parentheses keep the commas inside the braces from being taken as separators
        // of macro arguments.
        EXPECT_EQ((V{L"ERROR", L"SPECIAL", L"IN", L"OUT", L"INVOKE", L"VALUE", L"MISC"}),
                  Classes(session.Rows()));
    }
    {
        // The sessions above left a file of this name. Without the deletion, the check that level
        // 0 creates no file would find the old one.
        DeleteFileW((TestDirectory() + L"\\trace_test_trace_test_LOG.htm").c_str());
        TraceSession session(0);
        WriteEveryCategory();
        CTrace::Instance().Error(L"e");
        session.End();
        EXPECT_FALSE(FileExists(session.FilePath()));
    }
    // Not started: nothing is written and the level is 0.
    EXPECT_EQ(0u, CTrace::Instance().GetLevel());
    // Nothing is checked after this call; it only has to return without a started session.
    CTrace::Instance().Error(L"after the end");
}

// A file that cannot be opened drops the head and the rows, each keeping its number; every
// line tries the file again.
TEST(TraceFile, UnopenableFileDropsLinesButKeepsNumbering) {
    std::wstring file = TestDirectory() + L"\\trace_test_trace_test_LOG.htm";
    DeleteFileW(file.c_str());
    ASSERT_TRUE(CreateDirectoryW(file.c_str(), nullptr));  // a folder where the file would be
    TraceSession session(TRACE_MISC);
    EXPECT_EQ(file, session.FilePath());
    TraceMisc(L"dropped");
    TraceMisc(L"dropped too");
    // Works in the middle of the session because the failed attempts left nothing inside the
    // folder. From here on the name is free, and the next line can create the file.
    ASSERT_TRUE(RemoveDirectoryW(file.c_str()));
    TraceMisc(L"written");
    session.End();
    std::string bytes = session.Bytes();
    // Position 0 means that the file starts directly with this row: the byte-order mark and the
    // head were lost with the failed start and are not written later. The number is 3 because the
    // two dropped lines used up 1 and 2.
    EXPECT_EQ(0u, bytes.find("<tr class='MISC'><td width='65'>00000003</td>")) << bytes;
    EXPECT_NE(std::string::npos, bytes.find(">written</td></tr>\n"));
    EXPECT_EQ(std::string::npos, bytes.find("dropped"));
}

// Without the component's file name there is no key and no file: tracing stays off.
TEST(TraceFile, UnknownComponentModuleKeepsTracingOff) {
    // Puts a level that would turn tracing on under the test program's own key, so a start that
    // fell back to the host's settings would show up as a level other than 0.
    SetDword(SelfSettingsKey(), L"TraceLevel", 0x0171);
    CTrace& trace = CTrace::Instance();
    // A made-up handle that belongs to no loaded module, so asking for its file name fails.
    // RemoveSettings below then has no component name to build a key from, and the settings key
    // has to survive it.
    trace.Initialize(reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x10)));
    EXPECT_EQ(0u, trace.GetLevel());
    EXPECT_EQ(L"", trace.TraceFilePath());
    trace.Error(L"not written");
    trace.RemoveSettings();
    trace.Shutdown();
    EXPECT_TRUE(KeyExists(SelfSettingsKey()));
    DeleteKey(SelfComponentKey());
}

TEST(TraceFile, RowsCarryNumberTimeThreadSymbolAndTheFormattedMessage) {
    // 0x0175 is 0x0171 with the bit for SPECIAL added, so all seven categories are written.
    // Together with the extra line below that makes eight rows.
    TraceSession session(0x0175);
    WriteEveryCategory();
    TraceMisc(L"%s|%d|%u|%08X|%04X", L"C:\\100%d\\%s", -5, 7u, 0xC0040001u, 0xAu);
    session.End();
    std::vector<Row> rows = session.Rows();
    ASSERT_EQ(8u, rows.size());
    // Indexed by row, in the order of WriteEveryCategory, with the last entry for the additional
    // MISC line. The arrows are compared as entities because Row keeps the text as it stands in
    // the file.
    const wchar_t* symbols[] = {L"*", L"!", L"&rarr;", L"&larr;", L">", L"=", L"-", L"-"};
    wchar_t tid[16];
    // At least four hexadecimal digits; a larger thread ID is printed in full, not cut. The lines
    // are written on this same thread, so its own ID is the expected one.
    swprintf(tid, 16, L"%04X", static_cast<unsigned>(GetCurrentThreadId()));
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        wchar_t number[16];
        swprintf(number, 16, L"%08u", static_cast<unsigned>(i + 1));
        EXPECT_EQ(number, rows[i].number);
        EXPECT_EQ(symbols[i], rows[i].symbol);
        EXPECT_EQ(tid, rows[i].threadId);
        // The time has the form hh:mm:ss.mmm: colons at positions 2 and 5, a point at 8, digits
        // elsewhere. The length is asserted first because the loop indexes all twelve characters.
        ASSERT_EQ(12u, rows[i].time.size());
        for (size_t k = 0; k < 12; ++k) {
            if (k == 2 || k == 5) EXPECT_EQ(L':', rows[i].time[k]);
            else if (k == 8) EXPECT_EQ(L'.', rows[i].time[k]);
            else EXPECT_TRUE(iswdigit(rows[i].time[k]));
        }
    }
    EXPECT_EQ(L"e", rows[0].message);
    // Arguments are inserted once; their own % characters are not expanded again.
    EXPECT_EQ(L"C:\\100%d\\%s|-5|7|C0040001|000A", rows[7].message);
}

// Every row is whole and the numbers follow the order of the rows, with threads racing.
TEST(TraceFile, ConcurrentLinesNeverInterleave) {
    constexpr int kThreads = 4, kLines = 100;
    // Four threads with 100 lines each make 400 rows, far below the limit of 100000, so a missing
    // row cannot be blamed on MaxEntries.
    TraceSession session(TRACE_MISC, 100000);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // The 200 padding characters make each row long, which makes torn or mixed rows more
            // likely to show if the lock were missing. The temporary string lives until the call
            // returns.
            for (int i = 0; i < kLines; ++i) TraceMisc(L"thread %d line %d %s", t, i, std::wstring(200, L'x').c_str());
        });
    // All threads must be done before End, otherwise late lines would be dropped and the count
    // would vary. Destroying a thread that was not joined would also terminate the program.
    for (auto& thread : threads) thread.join();
    session.End();
    std::vector<Row> rows = session.Rows();
    ASSERT_EQ(static_cast<size_t>(kThreads * kLines), rows.size());
    // Row i must carry number i + 1, which rules out gaps, duplicates and rows written in another
    // order than they were numbered.
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(static_cast<int>(i + 1), std::stoi(rows[i].number));
}

// MaxEntries bounds the file: after that many rows one note, then nothing. 0 means no bound.
TEST(TraceFile, MaxEntriesBoundsTheRows) {
    {
        TraceSession session(TRACE_MISC, 5);
        for (int i = 0; i < 9; ++i) TraceMisc(L"line %d", i);
        session.End();
        std::vector<Row> rows = session.Rows();
        ASSERT_EQ(6u, rows.size());
        EXPECT_EQ(L"line 4", rows[4].message);
        EXPECT_EQ(L"MISC", rows[5].cssClass);
        EXPECT_EQ(L"00000006", rows[5].number);
        EXPECT_EQ(L"MaxEntries=5 reached, later lines are not written.", rows[5].message);
    }
    {
        TraceSession session(TRACE_MISC, 0);
        for (int i = 0; i < 12; ++i) TraceMisc(L"line %d", i);
        session.End();
        EXPECT_EQ(12u, session.Rows().size());
    }
}

// Traced text is escaped so that an item ID or a server string is shown, never run.
TEST(TraceFile, InsertedTextIsEscaped) {
    const wchar_t* itemId = L"<script>alert(1)</script>";
    TraceSession session(TRACE_VALUE | TRACE_MISC);
    TraceArgString(L"COPCItems::AddItem", L"ItemID", itemId);
    TraceMisc(L"%s", L"a & b \"c\" 'd' <e>");
    session.End();
    std::vector<Row> rows = session.Rows();
    ASSERT_EQ(2u, rows.size());
    // The quotes around the argument name and its value come from the trace text itself and are
    // escaped as well, so escaping covers the whole formatted message and not only the inserted
    // strings.
    EXPECT_EQ(L"COPCItems::AddItem, Argument &#39;ItemID&#39;=&#39;&lt;script&gt;alert(1)&lt;/script&gt;&#39;",
              rows[0].message);
    EXPECT_EQ(L"a &amp; b &quot;c&quot; &#39;d&#39; &lt;e&gt;", rows[1].message);
    EXPECT_EQ(L"a & b \"c\" 'd' <e>", Unescape(rows[1].message));
    // Searches the whole file. The head has a script tag of its own, but with attributes, so the
    // bare "<script>" could only come from the traced item ID.
    EXPECT_EQ(std::string::npos, session.Bytes().find("<script>"));
}

// A message longer than the working buffers is cut; the row stays whole and no entity is split.
TEST(TraceFile, LongMessagesAreCut) {
    // Both texts exceed the buffers in different ways: 40000 letters are too long as they stand,
    // while 20000 "<" become 80000 characters once each is written as "&lt;".
    std::wstring plain(40000, L'a');
    std::wstring markup(20000, L'<');
    TraceSession session(TRACE_MISC);
    TraceMisc(L"%s", plain.c_str());
    TraceMisc(L"%s", markup.c_str());
    TraceMisc(L"after");
    session.End();
    std::vector<Row> rows = session.Rows();
    ASSERT_EQ(3u, rows.size());
    EXPECT_GT(rows[0].message.size(), 32000u);
    EXPECT_LT(rows[0].message.size(), 32768u);
    EXPECT_EQ(std::wstring::npos, rows[0].message.find_first_not_of(L'a'));
    std::wstring text = Unescape(rows[1].message);
    EXPECT_GT(text.size(), 6000u);
    EXPECT_EQ(std::wstring::npos, text.find_first_not_of(L'<'));
    // Each "<" takes four characters as "&lt;", so the escaped length must be exactly four times
    // the unescaped one. A cut inside an entity, such as a trailing "&l", would break the
    // equation.
    EXPECT_EQ(text.size() * 4, rows[1].message.size());
    EXPECT_EQ(L"after", rows[2].message);
    EXPECT_EQ(L"00000003", rows[2].number);
}

TEST(TraceSettings, RemoveSettingsDeletesTheComponentTreeOnly) {
    // Lies beside the component key under the same parent. It shows that the removal stops at the
    // component and does not climb to the shared parent key.
    const std::wstring sibling = L"SOFTWARE\\Quillmark\\trace_test_sibling";
    SetDword(sibling, L"Keep", 1);
    SetDword(SelfSettingsKey(), L"TraceLevel", 0);
    // Settings of another host under the same component. They go too, since RemoveSettings deletes
    // the component's whole tree and not just the key of the running host.
    SetDword(SelfComponentKey() + L"\\Trace\\other_host", L"TraceLevel", 1);
    // A nested branch, because RegDeleteKey refuses a key that still has subkeys: the removal has
    // to work its way down to the deepest level first.
    SetDword(SelfComponentKey() + L"\\a\\b\\c\\d", L"Deep", 1);
    CTrace& trace = CTrace::Instance();

    // Not started: there is no component name, and nothing is deleted.
    trace.RemoveSettings();
    EXPECT_TRUE(KeyExists(SelfSettingsKey()));

    trace.Initialize(GetModuleHandleW(nullptr));
    trace.RemoveSettings();
    EXPECT_FALSE(KeyExists(SelfComponentKey()));
    EXPECT_TRUE(KeyExists(sibling));
    // Again, with the key gone: nothing changes.
    trace.RemoveSettings();
    EXPECT_TRUE(KeyExists(sibling));
    EXPECT_TRUE(KeyExists(L"SOFTWARE\\Quillmark"));
    trace.Shutdown();
    DeleteKey(sibling);
}

}  // namespace
