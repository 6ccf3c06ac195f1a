// Settings: profile-file text rules, integer conversion, defaults, paths and the log line.
#include <gtest/gtest.h>

#include <climits>

#include "fakes.h"
#include "settings.h"
#include "temp_dir.h"

namespace kelvane {
namespace {

TEST(Settings, ProfileTextRules)
{
    struct Case {
        const char* text;
        const char* section;
        const char* key;
        std::optional<std::string> expected;
        const char* why;
    };
    const Case cases[] = {
        {"[Config]\npskill=/bin/kill\n", "Config", "pskill", "/bin/kill", "plain"},
        {"[config]\nPSKILL=x\n", "CONFIG", "pskill", "x", "names match without case"},
        {"[Config]\n  check  =  a b  \n", "Config", "check", "a b", "blanks around trimmed"},
        {"[Config]\ncheck=\ta\t\n", "Config", "check", "a", "tabs too"},
        {"[Config]\ncheck=\"a b\"\n", "Config", "check", "a b", "matching double quotes go"},
        {"[Config]\ncheck=' a '\n", "Config", "check", " a ", "matching single quotes go"},
        {"[Config]\ncheck=\"a b\n", "Config", "check", "\"a b", "an unmatched quote stays"},
        {"[Config]\ncheck=\"a'\n", "Config", "check", "\"a'", "quotes of two kinds stay"},
        {"[Config]\ncheck=a;b\n", "Config", "check", "a;b", "';' inside a value is part of it"},
        {"[Config]\n;check=a\n", "Config", "check", std::nullopt, "comment line"},
        {"[Config]\n  ;check=a\ncheck=b", "Config", "check", "b", "indented comment, no final LF"},
        {"[Config]\ncheck\ncheck=b\n", "Config", "check", "b", "line without '=' is no key"},
        {"[Config]\ncheck=a\ncheck=b\n", "Config", "check", "a", "first key wins"},
        {"[Config]\nx=1\n[Config]\ncheck=b\n", "Config", "check", std::nullopt, "only the first section"},
        {"[Other]\ncheck=a\n[Config]\ncheck=b\n", "Config", "check", "b", "other sections ignored"},
        {"[Config]\r\ncheck=a\r\n", "Config", "check", "a", "CRLF"},
        {"\xEF\xBB\xBF[Config]\ncheck=a\n", "Config", "check", "a", "byte-order mark skipped"},
        {"[Config]\ncheck=\n", "Config", "check", "", "present but empty"},
        {"check=a\n", "Config", "check", std::nullopt, "key before any section"},
        {"[Config\ncheck=a\n", "Config", "check", std::nullopt, "no ']': no section line"},
        {"[Con]fig]\ncheck=a\n", "Con]fig", "check", "a", "section name runs to the last ']'"},
        {"[Config]\rcheck=a\rnext=b\r", "Config", "next", "b", "a lone CR ends a line"},
        {"", "Config", "check", std::nullopt, "empty file"},
        {"[Config]\n=a\n", "Config", "", "a", "empty key name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(readProfileValue(c.text, c.section, c.key), c.expected);
    }
}

TEST(Settings, GarbageBytesGiveNoKeysAndNoCrash)
{
    using namespace std::string_literals;
    EXPECT_EQ(readProfileValue("\x00\xFF[Config]\x00\ncheck=\x01\n"s, "Config", "check"), std::nullopt);
    EXPECT_EQ(readProfileValue("[Config]\n\x00check=a\n"s, "Config", "check"), std::nullopt);
    EXPECT_EQ(readProfileValue("[Config]\ncheck=a\x00b\n"s, "Config", "check"), "a\x00b"s);
}

TEST(Settings, ValuesLongerThan2047CharactersAreCut)
{
    const std::string value(5000, 'v');
    EXPECT_EQ(readProfileValue("[Config]\ncheck=" + value, "Config", "check"), std::string(2047, 'v'));
}

TEST(Settings, IntegerConversion)
{
    struct Case {
        const char* text;
        std::optional<std::int32_t> expected;
    };
    const Case cases[] = {
        {"10", 10},        {"0x0A", 10},      {"$A", 10},        {"xA", 10},
        {"XA", 10},        {"0XA", 10},       {"$FFFFFFFF", -1}, {"$7fffffff", INT_MAX},
        {"$123456789", std::nullopt},         {"  42", 42},      {"\t42", std::nullopt},
        {"+7", 7},         {"-7", -7},        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},             {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},        {"99999999999999999999", std::nullopt},
        {"abc", std::nullopt},                {"10ms", std::nullopt},
        {"", std::nullopt}, {" ", std::nullopt}, {"+", std::nullopt}, {"$", std::nullopt},
        {"0x", std::nullopt},                 {"$-1", std::nullopt},
        {"42 ", std::nullopt},                {"--1", std::nullopt}, {"0", 0},
        {"$+A", std::nullopt},                {"x+A", std::nullopt}, {"0x+A", std::nullopt},
        {" 0x0A", std::nullopt},  // "0x" counts as "$" only at the very start
        {"  $A", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseProfileInteger(c.text), c.expected);
    }
}

TEST(Settings, DefaultsForAMissingFileAndEveryKeyFromAFullOne)
{
    test::FakeProfile empty("");
    const Settings defaults = readSettings(empty, "/opt/k/kelvane.log");
    EXPECT_EQ(defaults.KillCommand, "");
    EXPECT_EQ(defaults.WatchNames, "");
    EXPECT_EQ(defaults.LogFileName, "/opt/k/kelvane.log");
    EXPECT_EQ(defaults.Abtastrate, 50);
    EXPECT_EQ(defaults.Zyklen, 10);
    EXPECT_EQ(defaults.Anzahl, 5);

    test::FakeProfile full("[Config]\npskill=/usr/bin/k\ncheck=a b\nProtokoll=\nAbtastrate=500\n"
                           "Zyklen=20\nanzahl=abc\n");
    const Settings read = readSettings(full, "/opt/k/kelvane.log");
    EXPECT_EQ(read.KillCommand, "/usr/bin/k");
    EXPECT_EQ(read.WatchNames, "a b");
    EXPECT_EQ(read.LogFileName, "") << "present but empty is not the default";
    EXPECT_EQ(read.Abtastrate, 500);
    EXPECT_EQ(read.Zyklen, 20);
    EXPECT_EQ(read.Anzahl, 5) << "a bad number gives the default";
}

TEST(Settings, SettingsPathReplacesTheFileNameExtension)
{
    struct Case {
        const char* path;
        const char* separators;
        const char* expected;
    };
    const Case cases[] = {
        {"/usr/lib/kelvane/kelvane", "/", "/usr/lib/kelvane/kelvane.ini"},
        {"/opt/v1.2/kelvane", "/", "/opt/v1.2/kelvane.ini"},
        {"/opt/k/kelvane.bin", "/", "/opt/k/kelvane.ini"},
        {"C:\\Tools\\Kelvane.exe", "\\/:", "C:\\Tools\\Kelvane.ini"},
        {"C:\\v1.2\\Kelvane", "\\/:", "C:\\v1.2\\Kelvane.ini"},
        {"kelvane", "/", "kelvane.ini"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(replaceExtension(c.path, ".ini", c.separators), c.expected);
}

TEST(Settings, LogLineLeavesOutTheTimeAtExactlyMidnightAndEscapesControlCharacters)
{
    const platform::LocalTime afternoon{2013, 12, 13, 14, 5, 33};
    const platform::LocalTime midnight{2013, 12, 13, 0, 0, 0};
    const platform::LocalTime secondPast{2013, 12, 13, 0, 0, 1};
    EXPECT_EQ(logLineText(afternoon, "13.12.2013", "14:05:33", "93", "calc.exe"),
              "13.12.2013 14:05:33: 93 % calc.exe");
    EXPECT_EQ(logLineText(midnight, "13.12.2013", "00:00:00", "93", "calc.exe"),
              "13.12.2013: 93 % calc.exe");
    EXPECT_EQ(logLineText(secondPast, "13.12.2013", "00:00:01", "93", "x"),
              "13.12.2013 00:00:01: 93 % x");
    EXPECT_EQ(logLineText(afternoon, "d", "t", "90", "a\nb\r\x7f\\c % d"),
              "d t: 90 % a\\x0Ab\\x0D\\x7F\\\\c % d");
    // The edges of the control characters: 0x1F and 0x7F are escaped, 0x20 and 0x7E are not.
    EXPECT_EQ(logLineText(afternoon, "d", "t", "90", "\x1F \x7E\x7F"), "d t: 90 % \\x1F ~\\x7F");
}

TEST(Settings, LogFileIsCreatedOnceAndKeepsItsLines)
{
    test::TempDir dir;
    const std::string log = dir.write("k.log", "old line\r\n");
    ensureLogFile(log);
    appendLogLine(log, "93", "calc.exe");
    const std::string text = test::TempDir::read(log);
    EXPECT_EQ(text.rfind("old line\r\n", 0), 0u);
    EXPECT_NE(text.find(": 93 % calc.exe\r\n"), std::string::npos);
    EXPECT_EQ(text.size() - text.find(": 93 % calc.exe\r\n"), std::string(": 93 % calc.exe\r\n").size());

    const std::string fresh = dir.file("fresh.log");
    ensureLogFile(fresh);
    EXPECT_EQ(test::TempDir::read(fresh), "");
}

TEST(Settings, LogErrorsNameThePathAndTheReason)
{
    test::TempDir dir;
    const std::string missingFolder = dir.file("no/such/dir/k.log");
    try {
        ensureLogFile(missingFolder);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        // The reason is the OS's own text ("No such file or directory" on Linux).
        EXPECT_EQ(std::string(error.what()).rfind("cannot create log file '" + missingFolder + "': ", 0), 0u)
            << error.what();
    }
    const std::string gone = dir.file("gone.log");
    try {
        appendLogLine(gone, "90", "x");
        FAIL() << "a missing log is not created when appending";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("cannot append to log file '" + gone + "': ", 0), 0u)
            << error.what();
    }
    EXPECT_FALSE(std::filesystem::exists(gone));
}

TEST(Settings, EmptyLogNameWritesToStandardOutputAndCreatesNothing)
{
    ensureLogFile("");
    ::testing::internal::CaptureStdout();
    appendLogLine("", "93", "calc.exe");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(": 93 % calc.exe\n"), std::string::npos);
    EXPECT_EQ(out.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace kelvane
