// Settings: the six keys and their defaults, paths and the log line.
#include <gtest/gtest.h>

#include "fakes.h"
#include "profile.h"
#include "settings.h"
#include "temp_dir.h"

namespace kelvane {
namespace {

TEST(Settings, DefaultsForAMissingFileAndEveryKeyFromAFullOne)
{
    TextProfile empty("");
    // With an empty profile, every field takes its default, and the log falls back to the path
    // passed in.
    const Settings defaults = readSettings(empty, "/opt/k/kelvane.log");
    EXPECT_EQ(defaults.killCommand, "");
    EXPECT_EQ(defaults.watchNames, "");
    EXPECT_EQ(defaults.logFile, "/opt/k/kelvane.log");
    EXPECT_EQ(defaults.intervalMs, 50);
    EXPECT_EQ(defaults.cycles, 10);
    EXPECT_EQ(defaults.hitLimit, 5);

    TextProfile full("[Config]\npskill=/usr/bin/k\ncheck=a b\nProtokoll=\nAbtastrate=500\n"
                           "Zyklen=20\nanzahl=abc\n");
    const Settings read = readSettings(full, "/opt/k/kelvane.log");
    EXPECT_EQ(read.killCommand, "/usr/bin/k");
    EXPECT_EQ(read.watchNames, "a b");
    EXPECT_EQ(read.logFile, "") << "present but empty is not the default";
    EXPECT_EQ(read.intervalMs, 500);
    EXPECT_EQ(read.cycles, 20);
    EXPECT_EQ(read.hitLimit, 5) << "a bad number gives the default";
}

TEST(Settings, SettingsPathReplacesTheFileNameExtension)
{
    struct Case {
        const char* path;
        const char* separators;
        const char* expected;
    };
    // Only the extension of the last path component changes: the dot in "v1.2" is part of a folder
    // name, and the Windows separator set includes the colon.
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
    // The format is date, space, time, ": ", load, " % ", then the name.
    EXPECT_EQ(logLineText(afternoon, "13.12.2013", "14:05:33", "93", "calc.exe"),
              "13.12.2013 14:05:33: 93 % calc.exe");
    // At exactly 00:00:00 the time is left out; one second later it is kept.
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
    // The file already exists, so ensureLogFile keeps its contents.
    ensureLogFile(log);
    appendLogLine(log, "93", "calc.exe");
    const std::string text = test::TempDir::read(log);
    EXPECT_EQ(text.rfind("old line\r\n", 0), 0u);
    EXPECT_NE(text.find(": 93 % calc.exe\r\n"), std::string::npos);
    // The new line is the last thing in the file and ends with CR LF.
    EXPECT_EQ(text.size() - text.find(": 93 % calc.exe\r\n"), std::string(": 93 % calc.exe\r\n").size());

    const std::string fresh = dir.file("fresh.log");
    ensureLogFile(fresh);
    // A file that does not exist is created empty.
    EXPECT_EQ(test::TempDir::read(fresh), "");
}

TEST(Settings, LogErrorsNameThePathAndTheReason)
{
    test::TempDir dir;
    // A folder in the path is missing, so the file cannot be created.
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
    // appendLogLine does not create a missing file; it fails with the path in its message instead.
    EXPECT_FALSE(std::filesystem::exists(gone));
}

TEST(Settings, EmptyLogNameWritesToStandardOutputAndCreatesNothing)
{
    // An empty log name creates no file.
    ensureLogFile("");
    ::testing::internal::CaptureStdout();
    appendLogLine("", "93", "calc.exe");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(": 93 % calc.exe\n"), std::string::npos);
    // Standard output lines end with "\n" alone, unlike the CR LF lines in a log file.
    EXPECT_EQ(out.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace kelvane
