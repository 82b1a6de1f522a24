// The configuration load: what OnInit makes of the registry, what it reports, and that it
// leaves no key open.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "SdrService.h"
#include "World.h"
#include "sdr_Machine.h"

namespace {

using namespace sdrtest;

// The interpreter path expected wherever a case leaves the BIN value of the standard machine
// alone.
const std::string kPerlExe = PerlExe(kPerlBin);

// One state of the registry and everything OnInit must make of it. The expected fields are written
// out in full for each case, so a fault in one key that spoils a field read from another key shows
// up as well.
struct ConfigCase {
    std::string name;
    std::optional<DWORD> start;  // nullopt: any value (the read left it undefined)
    std::optional<DWORD> inc;
    // Empty when the folder was missing or refused; OnInit must not keep a partial or shortened
    // text. The same goes for perlExe, which is empty whenever perlFound is FALSE.
    std::string installDir;
    BOOL perlFound;
    std::string perlExe;
    std::vector<std::string> reports;        // error-report messages, in order
    // May be null for a case that runs on the unchanged standard machine, so it has to be tested
    // before it is called.
    std::function<void(sim::World&)> setup;  // applied after the standard machine is seeded
};

// Filler for the length cases. Callers put the three characters of "C:\" in front, so Text(1011)
// gives a folder of 1014 characters.
std::string Text(size_t n, char c = 'x')
{
    return std::string(n, c);
}

// Builds the table at run time because several rows need computed texts. The lambdas that use
// those texts capture them by copy: they are called long after this function has returned, when
// references to its locals would dangle. Rows that need a key without its value delete the key and
// create it again. The multi-string row passes its length of 15 units explicitly, 9 + 1 + 4 + 1,
// because a string built from the bare literal would stop at the first NUL.
std::vector<ConfigCase> Cases()
{
    // The longest folder that still works: 1014 characters, plus 9 for "\perl.exe", plus the NUL
    // make exactly 1024 bytes.
    const std::string bin1014 = "C:\\" + Text(1011);
    // One character more needs 1025 bytes, so the whole value is refused; a cut-off path would
    // name another file.
    const std::string bin1015 = "C:\\" + Text(1012);
    // Would fit a 1024-byte buffer by itself with its NUL, but not once "\perl.exe" is added. It
    // tells a check of the joined path from a check of the folder alone.
    const std::string bin1023 = "C:\\" + Text(1020);
    // The install directory has nothing appended, so 1023 characters and the NUL are accepted
    // here, although the same length is too long for BIN.
    const std::string dir1023 = "C:\\" + Text(1020);
    // clang-format off
    return {
        // name, Start, Inc, the install directory, the interpreter found and its path, the
        // reports; then what is changed on the standard machine
        {"AllPresent",                                 2,            5,            kInstallDir,    TRUE,  kPerlExe,                       {}, [](sim::World& w) { w.SetDword(kServiceKey, "Inc", 5); }},
        {"ServiceKeyMissing",                          0,            1,            kInstallDir,    TRUE,  kPerlExe,                       {kNoServiceKey}, [](sim::World& w) { w.DeleteKey(kServiceKey); }},
        {"StartTwoWithoutInc",                         2,            1,            kInstallDir,    TRUE,  kPerlExe,                       {}, nullptr},
        {"StartMissing",                               0,            3,            kInstallDir,    TRUE,  kPerlExe,                       {}, [](sim::World& w) { w.DeleteKey(kServiceKey); w.SetDword(kServiceKey, "Inc", 3); }},
        {"ProductKeyMissing",                          2,            1,            "",             TRUE,  kPerlExe,                       {kNoProductKey}, [](sim::World& w) { w.DeleteKey(kProductKey); }},
        {"InstallPathMissing",                         2,            1,            "",             TRUE,  kPerlExe,                       {kNoInstallPath}, [](sim::World& w) { w.DeleteKey(kProductKey); w.CreateKey(kProductKey); }},
        {"PerlKeyMissing",                             2,            1,            kInstallDir,    FALSE, "",                             {kNoPerlKey}, [](sim::World& w) { w.DeleteKey(kPerlKey); }},
        {"BinMissing",                                 2,            1,            kInstallDir,    FALSE, "",                             {kNoBin}, [](sim::World& w) { w.DeleteKey(kPerlKey); w.CreateKey(kPerlKey); }},
        {"ProductAndPerlMissing",                      2,            1,            "",             FALSE, "",                             {kNoProductKey, kNoPerlKey}, [](sim::World& w) { w.DeleteKey(kProductKey); w.DeleteKey(kPerlKey); }},
        {"NothingInstalled",                           0,            1,            "",             FALSE, "",                             {kNoServiceKey, kNoProductKey, kNoPerlKey}, [](sim::World& w) { w.DeleteKey(kServiceKey); w.DeleteKey(kProductKey); w.DeleteKey(kPerlKey); }},
        {"BinEndingInBackslash",                       2,            1,            kInstallDir,    TRUE,  "C:\\Perl\\\\perl.exe",         {}, [](sim::World& w) { w.SetString(kPerlKey, "BIN", "C:\\Perl\\"); }},
        // A text that cannot be the folder of a quoted path counts as unreadable: an empty one
        // would name \perl.exe at the root of the current drive, a quote would end the path.
        {"EmptyBinIsUnreadable",                       2,            1,            kInstallDir,    FALSE, "",                             {kNoBin}, [](sim::World& w) { w.SetString(kPerlKey, "BIN", ""); }},
        {"BinEmptyUpToItsFirstNulIsUnreadable",        2,            1,            kInstallDir,    FALSE, "",                             {kNoBin}, [](sim::World& w) { w.SetValue(kPerlKey, "BIN", REG_SZ, {0, 'C', ':', '\\', 0}); }},
        {"BinWithAQuoteIsUnreadable",                  2,            1,            kInstallDir,    FALSE, "",                             {kNoBin}, [](sim::World& w) { w.SetString(kPerlKey, "BIN", "C:\\Perl\\bin\" -x \"C:\\evil"); }},
        {"QuoteAfterTheFirstNulIsNotPartOfTheText",    2,            1,            "C:\\T",        TRUE,  "C:\\P\\perl.exe",              {}, [](sim::World& w) { w.SetValue(kPerlKey, "BIN", REG_SZ, {'C', ':', '\\', 'P', 0, '"', 0}); w.SetValue(kProductKey, "InstallPath", REG_SZ, {'C', ':', '\\', 'T', 0, '"', 0}); }},
        {"EmptyInstallPathIsUnreadable",               2,            1,            "",             TRUE,  kPerlExe,                       {kNoInstallPath}, [](sim::World& w) { w.SetString(kProductKey, "InstallPath", ""); }},
        {"InstallPathWithAQuoteIsUnreadable",          2,            1,            "",             TRUE,  kPerlExe,                       {kNoInstallPath}, [](sim::World& w) { w.SetString(kProductKey, "InstallPath", "C:\\Tovrin\" \"C:\\x"); }},
        {"UnterminatedQuoteIsUnreadable",              2,            1,            "",             FALSE, "",                             {kNoInstallPath, kNoBin}, [](sim::World& w) { w.SetString(kProductKey, "InstallPath", "C:\\\"", REG_SZ, false); w.SetString(kPerlKey, "BIN", "\"", REG_SZ, false); }},
        // The interpreter's path must fit its 1024 bytes whole, terminator included.
        {"Bin1014FillsTheInterpreterPath",             2,            1,            kInstallDir,    TRUE,  bin1014 + "\\perl.exe",         {}, [=](sim::World& w) { w.SetString(kPerlKey, "BIN", bin1014); }},
        {"Bin1015IsUnreadable",                        2,            1,            kInstallDir,    FALSE, "",                             {kNoBin}, [=](sim::World& w) { w.SetString(kPerlKey, "BIN", bin1015); }},
        {"Bin1023IsUnreadable",                        2,            1,            kInstallDir,    FALSE, "",                             {kNoBin}, [=](sim::World& w) { w.SetString(kPerlKey, "BIN", bin1023); }},
        {"Bin1024IsUnreadable",                        2,            1,            kInstallDir,    FALSE, "",                             {kNoBin}, [](sim::World& w) { w.SetString(kPerlKey, "BIN", "C:\\" + Text(1021)); }},
        {"Bin4000IsUnreadable",                        2,            1,            kInstallDir,    FALSE, "",                             {kNoBin}, [](sim::World& w) { w.SetString(kPerlKey, "BIN", "C:\\" + Text(3997)); }},
        {"InstallPath1023",                            2,            1,            dir1023,        TRUE,  kPerlExe,                       {}, [=](sim::World& w) { w.SetString(kProductKey, "InstallPath", dir1023); }},
        {"InstallPath1024IsUnreadable",                2,            1,            "",             TRUE,  kPerlExe,                       {kNoInstallPath}, [](sim::World& w) { w.SetString(kProductKey, "InstallPath", "C:\\" + Text(1021)); }},
        {"UnterminatedTextsGetTheirNul",               2,            1,            "C:\\Tovrin",   TRUE,  "C:\\Perl\\perl.exe",           {}, [](sim::World& w) { w.SetString(kProductKey, "InstallPath", "C:\\Tovrin", REG_SZ, false); w.SetString(kPerlKey, "BIN", "C:\\Perl", REG_SZ, false); }},
        {"UnterminatedTextsFitUpToTheirLimits",        2,            1,            dir1023,        TRUE,  bin1014 + "\\perl.exe",         {}, [=](sim::World& w) { w.SetString(kProductKey, "InstallPath", dir1023, REG_SZ, false); w.SetString(kPerlKey, "BIN", bin1014, REG_SZ, false); }},
        {"Unterminated1024CharactersAreUnreadable",    2,            1,            "",             FALSE, "",                             {kNoInstallPath, kNoBin}, [](sim::World& w) { w.SetString(kProductKey, "InstallPath", "C:\\" + Text(1021), REG_SZ, false); w.SetString(kPerlKey, "BIN", "C:\\" + Text(1021), REG_SZ, false); }},
        {"ExpandSzTakenUnexpanded",                    2,            1,            "C:\\%Tovrin%", TRUE,  "C:\\%PerlDir%\\bin\\perl.exe", {}, [](sim::World& w) { w.SetString(kProductKey, "InstallPath", "C:\\%Tovrin%", REG_EXPAND_SZ); w.SetString(kPerlKey, "BIN", "C:\\%PerlDir%\\bin", REG_EXPAND_SZ); }},
        // Unexpanded, a reference at the start leaves a relative path.
        {"ExpandSzStartingWithAReferenceIsUnreadable", 2,            1,            "",             FALSE, "",                             {kNoInstallPath, kNoBin}, [](sim::World& w) { w.SetString(kProductKey, "InstallPath", "%ProgramFiles%\\Tovrin", REG_EXPAND_SZ); w.SetString(kPerlKey, "BIN", "%SystemDrive%\\Perl\\bin", REG_EXPAND_SZ); }},
        // InstallPath a DWORD whose bytes read "C:\A" without a NUL, BIN four binary bytes.
        {"TextsOfOtherTypesTakenAsTheirBytes",         2,            1,            "C:\\A",        TRUE,  "D:\\P\\perl.exe",              {}, [](sim::World& w) { w.SetDword(kProductKey, "InstallPath", 0x415C3A43); w.SetValue(kPerlKey, "BIN", REG_BINARY, {'D', ':', '\\', 'P'}); }},
        // Start the text "3" ('3' and a NUL), Inc one byte over the 1 the constructor set.
        {"DwordsOfOtherTypesTakenAsTheirBytes",        0x33,         7,            kInstallDir,    TRUE,  kPerlExe,                       {}, [](sim::World& w) { w.SetString(kServiceKey, "Start", "3"); w.SetValue(kServiceKey, "Inc", REG_BINARY, {7}); }},
        // The read answers ERROR_MORE_DATA and leaves its buffer undefined: the defaults stay.
        {"DwordsTooLongKeepTheDefaults",               0,            1,            kInstallDir,    TRUE,  kPerlExe,                       {}, [](sim::World& w) { w.SetValue(kServiceKey, "Start", REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8}); w.SetValue(kServiceKey, "Inc", REG_DWORD, {9, 0, 0, 0, 0, 0, 0, 0}); }},
        // The Unicode form of a text: an odd size is no whole text, and one stored without its
        // NUL ends at its last unit (the Unicode read adds none).
        {"OddSizedUnicodeTextsAreUnreadable",          2,            1,            "",             FALSE, "",                             {kNoInstallPath, kNoBin}, [](sim::World& w) { w.SetUnicodeValue(kProductKey, "InstallPath", REG_SZ, {'C', 0, ':', 0, '\\', 0, 'T', 0, 0}); w.SetUnicodeValue(kPerlKey, "BIN", REG_SZ, {'C', 0, ':', 0, '\\', 0, 'P'}); }},
        {"UnicodeTextsWithoutTheirNulEndAtTheirLastUnit", 2,         1,            "C:\\Tovrin",   TRUE,  "C:\\Perl\\perl.exe",           {}, [](sim::World& w) { w.SetUnicodeString(kProductKey, "InstallPath", u"C:\\Tovrin", REG_SZ, false); w.SetUnicodeString(kPerlKey, "BIN", u"C:\\Perl", REG_EXPAND_SZ, false); }},
        {"UnicodeMultiSzTakenUpToItsFirstNul",         2,            1,            "C:\\Tovrin",   TRUE,  "C:\\Perl\\perl.exe",           {}, [](sim::World& w) { w.SetUnicodeString(kProductKey, "InstallPath", std::u16string(u"C:\\Tovrin\0D:\\x\0", 15), REG_MULTI_SZ); w.SetUnicodeString(kPerlKey, "BIN", u"C:\\Perl", REG_MULTI_SZ); }},
        {"SavedCurrentHasNoEffect",                    2,            1,            kInstallDir,    TRUE,  kPerlExe,                       {}, [](sim::World& w) { w.SetDword(kStatusKey, "Current", 99); }},
    };
    // clang-format on
}

// Leaves non-NUL bytes where OnInit's locals will lie, as an earlier call would, so that a
// text the registry stored without its NUL is not terminated by chance.
__attribute__((noinline)) void DirtyStack()
{
    // Volatile, so that the compiler cannot drop writes to an array nobody reads. Keeping the
    // function out of line gives it a frame of its own, which is released on return and lies where
    // the next call's frame will go.
    volatile char junk[8192];
    for (size_t i = 0; i < sizeof(junk); i++) {
        junk[i] = 'Z';
    }
}

// Fixture for the table-driven test only. The plain tests of the same name further down derive
// from testing::Test and take no parameter.
class ConfigLoad : public ::testing::TestWithParam<ConfigCase> {};

// Seeds the standard machine, applies the case's change, runs OnInit once and then compares three
// things: the fields, the error reports, and the order in which keys were opened and closed.
TEST_P(ConfigLoad, FillsTheFieldsReportsAndClosesEveryKey)
{
    const ConfigCase& c = GetParam();
    sim::World world;
    Seed(world, Machine{});
    // Has to follow Seed, as the changes delete or overwrite what Seed put there. Calling an empty
    // std::function would throw.
    if (c.setup) {
        c.setup(world);
    }

    // Constructed before the buffer is filled with junk, since the constructor sets the fields to
    // their first values. The fill leaves out the first byte, which keeps the string empty, and
    // the last one.
    CSdrService service;
    // Still the empty string, but with junk behind it that a text read without its NUL
    // would run into.
    memset(service.m_szInstallDir + 1, 'Z', sizeof(service.m_szInstallDir) - 2);
    // Must come directly before OnInit: any call in between could overwrite the junk on the stack
    // with its own data.
    DirtyStack();
    // Succeeds in every case, even with all three keys missing. Absent or unusable configuration
    // is reported and replaced by defaults; it does not stop the service from initialising.
    EXPECT_TRUE(service.OnInit());

    if (c.start) {
        EXPECT_EQ(*c.start, service.m_dwStart);
    }
    if (c.inc) {
        EXPECT_EQ(*c.inc, service.m_dwInc);
    }
    // The running value begins at Start whatever has been saved: with "Current" stored as 99 and
    // Start 2 it must be 2. The cast is there because the two fields differ in signedness.
    EXPECT_EQ((LONG)service.m_dwStart, service.m_lCurrent);
    EXPECT_EQ(c.installDir, std::string(service.m_szInstallDir));
    EXPECT_EQ(c.perlFound, service.m_bPerlFound);
    EXPECT_EQ(c.perlExe, std::string(service.m_szPerlExe));
    // Comparing the whole list checks number, order and text together. With nothing installed the
    // order is service key, product key, Perl key, the order in which they are read.
    EXPECT_EQ(c.reports, world.ErrorMessages());
    // The messages differ from case to case, but source, code, level and count must be the same
    // for every report.
    for (const sim::ErrorReport& r : world.ErrorReports()) {
        EXPECT_EQ(kReportSource, r.source);
        EXPECT_EQ(kReportCode, r.a);
        EXPECT_EQ(kReportLevel, r.b);
        EXPECT_EQ(kReportCount, r.c);
    }

    // The three keys in order, read-only; each one that opened is closed before the next.
    std::vector<std::string> opened;
    // Follows the call record as a two-state machine: a successful open sets the flag, a close
    // clears it. Two opens in a row, or a close without an open, fail at the call where they
    // happen.
    bool open = false;
    for (const sim::Call& call : world.Calls()) {
        if (call.fn == "RegOpenKeyExA") {
            EXPECT_FALSE(open) << "a key was opened while another was open";
            // Stops the test before the arguments are indexed below.
            ASSERT_GE(call.args.size(), 4u);
            EXPECT_EQ("HKLM", call.args[0]);
            EXPECT_EQ("0", call.args[2]);
            EXPECT_EQ(std::to_string(KEY_QUERY_VALUE), call.args[3]);
            // Recorded whether or not the open succeeded, so the final list also proves that a
            // missing key does not keep the later ones from being tried.
            opened.push_back(call.args[1]);
            // "0" is ERROR_SUCCESS in its recorded text form. A failed open yields no key, so
            // nothing has to be closed after it and the next open is allowed.
            open = call.result == "0";
        } else if (call.fn == "RegCloseKey") {
            EXPECT_TRUE(open) << "a key was closed that was not open";
            open = false;
        }
    }
    // Covers the last key, which has no later open to reveal that it was left open.
    EXPECT_FALSE(open);
    EXPECT_EQ((std::vector<std::string>{Quoted(Subkey(kServiceKey)), Quoted(Subkey(kProductKey)),
                                        Quoted(Subkey(kPerlKey))}),
              opened);
    // Asks the simulated machine itself, independently of the bookkeeping above, so a key obtained
    // through some other call would be found too.
    EXPECT_TRUE(OpenHandlesOf(world, {"key"}).empty());
    EXPECT_TRUE(world.Events().empty());
}

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(RegistryContents, ConfigLoad, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ConfigCase>& info) {
                             return info.param.name;
                         });

// OnInit is deliberately not called. The machine is seeded all the same: Start is 2 there, so a
// constructor that read the registry would not leave m_dwStart at 0.
TEST(ConfigLoad, TheConstructorGivesEveryFieldItsFirstValue)
{
    sim::World world;
    Seed(world, Machine{});
    CSdrService service;

    EXPECT_STREQ(kServiceName, service.m_szName);
    EXPECT_EQ(0u, service.m_dwStart);
    // This is the default that remains when Inc is absent or cannot be read, unlike Start and the
    // running value, which begin at 0.
    EXPECT_EQ(1u, service.m_dwInc);
    EXPECT_EQ(0, service.m_lCurrent);
    for (BOOL flag : {service.m_bSdrStarted, service.m_bQdaemonStarted, service.m_bFtpdStarted,
                      service.m_bPerlFound, service.m_bSdrFailed, service.m_bQdaemonFailed,
                      service.m_bFtpdFailed}) {
        EXPECT_EQ(FALSE, flag);
    }
    // The loop goes over pointers, so it looks at the members themselves and not at copies.
    for (const PROCESS_INFORMATION* pi :
         {&service.m_piSdr, &service.m_piQdaemon, &service.m_piFtpd}) {
        EXPECT_EQ(nullptr, pi->hProcess);
        EXPECT_EQ(nullptr, pi->hThread);
        EXPECT_EQ(0u, pi->dwProcessId);
        EXPECT_EQ(0u, pi->dwThreadId);
    }
    EXPECT_STREQ("", service.m_szPerlExe);
    EXPECT_STREQ("", service.m_szInstallDir);
    // Constructing the object must leave no trace on the machine, because the command-line runs
    // construct it as well.
    EXPECT_TRUE(world.Calls("RegOpenKeyExA").empty());
    EXPECT_TRUE(world.ErrorReports().empty());
    EXPECT_TRUE(world.Events().empty());
}

// The command-line runs construct and destroy the service object and read none of its keys.
TEST(ConfigLoad, CommandLineRunsReadNoConfiguration)
{
    for (const char* sw : {"-v", "-i", "-u"}) {
        SCOPED_TRACE(sw);
        // Each switch gets a freshly seeded machine; otherwise "-u" would run on whatever "-i" had
        // left.
        sim::World world;
        Seed(world, Machine{});
        world.RunConsole(ProductMain, {sw});
        // Opening some key is not forbidden here, only opening one of the three that hold the
        // configuration. That is why the arguments are examined and not the number of calls.
        for (const sim::Call& call : world.Calls("RegOpenKeyExA")) {
            ASSERT_GE(call.args.size(), 2u);
            EXPECT_EQ(std::string::npos, call.args[1].find("UserInfo")) << call.Text();
            EXPECT_EQ(std::string::npos, call.args[1].find("Perl5")) << call.Text();
            // Compared as a whole and in quoted form, the way the call record holds the subkey.
            EXPECT_NE(Quoted(Subkey(kServiceKey)), call.args[1]);
        }
        EXPECT_TRUE(world.ErrorReports().empty());
    }
}

// A folder text is used only when it names a place on its own: a drive letter, a colon and a
// backslash, or a share on a named server. Both texts follow the same rule.
TEST(ConfigLoad, OnlyAFolderOnADriveOrAShareIsUsed)
{
    // clang-format off
    const struct {
        const char* text;
        bool usable;
    } cases[] = {
        {"C:\\", true},
        {"c:\\Perl", true},
        {"Z:\\a b\\c", true},
        {"C:\\..\\Perl", true},
        {"\\\\srv\\share", true},
        {"\\\\srv\\share\\perl\\bin", true},
        {"\\\\a\\b", true},
        {"\\\\??\\x", true},
        {"C:Perl", false},
        {"C:", false},
        {"C:/Perl", false},
        {"1:\\Perl", false},
        {"Perl\\bin", false},
        {"\\Perl\\bin", false},
        {"..\\..\\Perl\\bin", false},
        {".", false},
        {"\\\\?\\C:\\Perl", false},
        {"\\\\.\\C:\\Perl", false},
        {"\\\\srv", false},
        {"\\\\srv\\", false},
        {"\\\\\\share", false},
        {"\\\\srv\\\\share", false},
        {"//srv/share", false},
    };
    // clang-format on
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.text);
        sim::World world;
        Seed(world, Machine{});
        // The same text goes into both values, so one row proves that the two are judged by one
        // rule.
        world.SetString(kProductKey, "InstallPath", tc.text);
        world.SetString(kPerlKey, "BIN", tc.text);
        CSdrService service;
        service.OnInit();

        EXPECT_EQ(tc.usable ? tc.text : "", std::string(service.m_szInstallDir));
        EXPECT_EQ(tc.usable ? TRUE : FALSE, service.m_bPerlFound);
        // The file name is appended without looking at how the folder ends, so "C:\" gives a path
        // with two backslashes before perl.exe.
        EXPECT_EQ(tc.usable ? std::string(tc.text) + "\\perl.exe" : "",
                  std::string(service.m_szPerlExe));
        // A refused text is reported once for each value, InstallPath before BIN, and an accepted
        // one not at all.
        const std::vector<std::string> reports =
            tc.usable ? std::vector<std::string>()
                      : std::vector<std::string>{kNoInstallPath, kNoBin};
        EXPECT_EQ(reports, world.ErrorMessages());
    }
}

// A text the registry keeps in Unicode is used only when the ANSI read gave its exact form: a
// look-alike or '?' for a letter the code page lacks names another folder.
TEST(ConfigLoad, AFolderTextIsUsedOnlyWhenItsAnsiFormIsExact)
{
    // clang-format off
    const struct {
        const char* name;
        UINT codePage;
        std::u16string text;
        // Empty means that no exact form exists and the text must be refused. U+00E9 is the single
        // byte E9 under 1252 but C3 A9 under UTF-8, so the same folder has two expected texts. The
        // literal is split after "\x82" because \x takes every hex digit that follows and would
        // swallow the 5.
        std::string ansi;  // the exact form, where there is one
    } cases[] = {
        {"LWithStrokeUnder1252",       1252,  u"C:\\Per\u01425\\bin",                   ""},
        {"SCedillaUnder1252",          1252,  u"C:\\Tovrin C\u015f",                     ""},
        {"DotlessIUnder1252",          1252,  u"C:\\Tovr\u0131n",                        ""},
        {"CyrillicUnder1252",          1252,  u"C:\\\u041f\u0435\u0440\u043b",          ""},
        {"LatinOneUnder1252",          1252,  u"C:\\Tovrin Caf\u00e9",                   "C:\\Tovrin Caf\xe9"},
        {"PlainUnder1252",             1252,  u"C:\\Perl\\bin",                          "C:\\Perl\\bin"},
        {"LWithStrokeUnderUtf8",       65001, u"C:\\Per\u01425\\bin",                   "C:\\Per\xc5\x82" "5\\bin"},
        {"DotlessIUnderUtf8",          65001, u"C:\\Tovr\u0131n",                        "C:\\Tovr\xc4\xb1n"},
        {"CyrillicUnderUtf8",          65001, u"C:\\\u041f\u0435\u0440\u043b",          "C:\\\xd0\x9f\xd0\xb5\xd1\x80\xd0\xbb"},
        {"LatinOneUnderUtf8",          65001, u"C:\\Tovrin Caf\u00e9",                   "C:\\Tovrin Caf\xc3\xa9"},
        {"UnpairedSurrogateUnderUtf8", 65001, std::u16string(u"C:\\T") + char16_t(0xDC00), ""},
    };
    // clang-format on
    for (const auto& tc : cases) {
        // The rule must not depend on which text type the value was stored with, so each of the
        // eleven rows runs three times, 33 loads in all.
        for (DWORD type : {REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ}) {
            SCOPED_TRACE(std::string(tc.name) + " as type " + std::to_string(type));
            sim::World world;
            Seed(world, Machine{});
            // Set before OnInit, since the code page decides which bytes the ANSI read returns for
            // the stored Unicode text.
            world.SetCodePage(tc.codePage);
            world.SetUnicodeString(kProductKey, "InstallPath", tc.text, type);
            world.SetUnicodeString(kPerlKey, "BIN", tc.text, type);
            CSdrService service;
            // A text that has no exact form is no reason to fail the load; it only leaves its
            // field empty.
            EXPECT_TRUE(service.OnInit());

            // Derived from the expected text, so a row cannot contradict itself about whether its
            // folder is usable.
            const bool usable = !tc.ansi.empty();
            EXPECT_EQ(tc.ansi, std::string(service.m_szInstallDir));
            EXPECT_EQ(usable ? TRUE : FALSE, service.m_bPerlFound);
            EXPECT_EQ(usable ? tc.ansi + "\\perl.exe" : "", std::string(service.m_szPerlExe));
            const std::vector<std::string> reports =
                usable ? std::vector<std::string>()
                       : std::vector<std::string>{kNoInstallPath, kNoBin};
            EXPECT_EQ(reports, world.ErrorMessages());
            // Checking a text for exactness must not leave its key open, whether the text is
            // accepted or refused.
            EXPECT_TRUE(OpenHandlesOf(world, {"key"}).empty());
        }
    }
}

}  // namespace
