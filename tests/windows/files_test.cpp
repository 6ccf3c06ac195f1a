// Windows file steps, the program's path and dates: the log's line end, its sharing rules and
// the wait for another writer, the Win32 error carried by a failure.
#include <gtest/gtest.h>

#include <thread>

#include "handle.h"
#include "platform.h"
#include "settings.h"
#include "temp_dir.h"

namespace kelvane::platform {
namespace {

// Opens an existing file for writing with the given sharing mode, so a test can hold the log the
// way another writer would. Releasing the returned handle is what lets a waiting step through.
UniqueHandle openForWriting(const std::string& path, DWORD share)
{
    return UniqueHandle(::CreateFileA(path.c_str(), GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
}

TEST(WindowsFiles, AppendedLogLineEndsWithCrLf)
{
    test::TempDir dir;
    const std::string log = dir.write("Kelvane.log", "");
    // The second name has a space in it, and it must come through unchanged.
    appendLogLine(log, "93", "calc.exe");
    appendLogLine(log, "120", "my app.exe");
    const std::string text = test::TempDir::read(log);
    const auto first = text.find(": 93 % calc.exe\r\n");
    ASSERT_NE(first, std::string::npos) << text;
    // Checks that the second line ends the file. The text's size minus the position of that line's
    // tail must equal the tail's 20 bytes: with a 60-byte text, the tail must start at 40.
    EXPECT_EQ(text.size() - text.find(": 120 % my app.exe\r\n"),
              std::string(": 120 % my app.exe\r\n").size()) << text;
    // The first line feed must come straight after a carriage return, which is the case only if
    // the first line ends with CR LF.
    EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1) << "no bare line feed";
    const LocalTime now = localNow();
    // Calling rfind with position 0 only tests for a match at the start, so this is a starts-with
    // check.
    EXPECT_EQ(text.rfind(formatDate(now), 0), 0u) << "the line starts with today's short date";
}

TEST(WindowsFiles, EnsureCreatesAnEmptyFileAndKeepsAnExistingOne)
{
    test::TempDir dir;
    const std::string fresh = dir.file("fresh.log");
    ensureFileExists(fresh);
    EXPECT_EQ(test::TempDir::read(fresh), "");
    EXPECT_TRUE(std::filesystem::exists(fresh));
    const std::string old = dir.write("old.log", "line\r\n");
    ensureFileExists(old);
    EXPECT_EQ(test::TempDir::read(old), "line\r\n");
}

TEST(WindowsFiles, FailuresCarryTheWin32Error)
{
    test::TempDir dir;
    std::filesystem::create_directory(dir.file("folder.log"));
    // Each case names the step to run, the path that makes it fail, and the Win32 code that the
    // failure must carry.
    struct Case {
        const char* why;
        void (*step)(const std::string&);
        std::string path;
        int error;
    };
    // The lambdas capture nothing, so they convert to the plain function pointers that Case holds.
    const Case cases[] = {
        {"append to a missing file", [](const std::string& p) { appendToFile(p, "x\r\n"); },
         dir.file("missing.log"), ERROR_FILE_NOT_FOUND},
        {"create where a folder of that name is", [](const std::string& p) { ensureFileExists(p); },
         dir.file("folder.log"), ERROR_ACCESS_DENIED},
        {"create in a missing folder", [](const std::string& p) { ensureFileExists(p); },
         dir.file("no\\such\\dir\\k.log"), ERROR_PATH_NOT_FOUND},
        {"append in a missing folder", [](const std::string& p) { appendToFile(p, "x\r\n"); },
         dir.file("no\\such\\dir\\k.log"), ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        try {
            c.step(c.path);
            ADD_FAILURE() << "no error";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), c.error);
            // The system category means the value is a Win32 error code, not an errno-style
            // generic code.
            EXPECT_EQ(&error.code().category(), &std::system_category());
            EXPECT_FALSE(error.code().message().empty());
        }
        // The folder of the second case is there before and after: no file took its place.
        EXPECT_FALSE(std::filesystem::is_regular_file(c.path)) << "nothing is created";
    }
}

TEST(WindowsFiles, AppendWaitsForAWriterThatHoldsTheLog)
{
    test::TempDir dir;
    const std::string log = dir.write("Kelvane.log", "");
    // Sharing read only, as the append itself opens the log, so the append meets a sharing
    // violation while this handle is open.
    UniqueHandle holder = openForWriting(log, FILE_SHARE_READ);
    ASSERT_TRUE(holder);
    DWORD wrote = 0;
    ASSERT_TRUE(::WriteFile(holder.get(), "held\r\n", 6, &wrote, nullptr));
    // Releases the log after 200 ms, well inside the two-second limit. appendToFile must keep
    // retrying rather than fail at the first sharing violation.
    std::thread release([&holder] {
        ::Sleep(200);
        holder.reset();
    });
    EXPECT_NO_THROW(appendToFile(log, "ours\r\n"));
    release.join();
    EXPECT_EQ(test::TempDir::read(log), "held\r\nours\r\n") << "written at the end, after the other writer";
}

TEST(WindowsFiles, AppendGivesUpAfterTwoSecondsWithTheSharingViolation)
{
    test::TempDir dir;
    const std::string log = dir.write("Kelvane.log", "");
    const UniqueHandle holder = openForWriting(log, FILE_SHARE_READ);
    ASSERT_TRUE(holder);
    const DWORD started = ::GetTickCount();
    try {
        appendToFile(log, "ours\r\n");
        FAIL() << "the held log was written";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ERROR_SHARING_VIOLATION);
    }
    // 1900 ms rather than 2000 leaves room for the coarse resolution of GetTickCount. The unsigned
    // subtraction stays right across a wrap of the tick counter.
    EXPECT_GE(::GetTickCount() - started, 1900u) << "it waited for the writer first";
    // After giving up, nothing of ours was written.
    EXPECT_EQ(test::TempDir::read(log), "");
}

// A collector reading the metrics file, as most readers open a file: without FILE_SHARE_DELETE.
UniqueHandle openForReading(const std::string& path)
{
    // Without FILE_SHARE_DELETE, a rename over this file is refused while the handle is open.
    return UniqueHandle(::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

TEST(WindowsFiles, ReplaceWaitsForAReaderThatHoldsTheTargetAndReplacesItWhole)
{
    test::TempDir dir;
    const std::string target = dir.write("kelvane.prom", "old\n");
    const std::string temporary = dir.write("kelvane.prom.tmp", "new\n");
    UniqueHandle reader = openForReading(target);
    ASSERT_TRUE(reader);
    // A probe move: if the system replaces the held target anyway, there is no wait to test.
    if (::MoveFileExA(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
        GTEST_SKIP() << "this system replaces a file that a reader holds";
    // The reader lets go after 200 ms, so replaceFile must retry until the target can be replaced.
    std::thread release([&reader] {
        ::Sleep(200);
        reader.reset();
    });
    EXPECT_NO_THROW(replaceFile(temporary, target));
    release.join();
    EXPECT_EQ(test::TempDir::read(target), "new\n");
    // The temporary file was moved into place, not copied.
    EXPECT_FALSE(std::filesystem::exists(temporary));
}

TEST(WindowsFiles, ReplaceGivesUpAfterTwoSecondsWithTheSystemsReason)
{
    test::TempDir dir;
    const std::string target = dir.write("kelvane.prom", "old\n");
    const std::string temporary = dir.write("kelvane.prom.tmp", "new\n");
    const UniqueHandle reader = openForReading(target);
    ASSERT_TRUE(reader);
    const DWORD started = ::GetTickCount();
    try {
        replaceFile(temporary, target);
        GTEST_SKIP() << "this system replaces a file that a reader holds";
    } catch (const std::system_error& error) {
        // Either code is accepted, since a replace blocked by a reader can report either one.
        EXPECT_TRUE(error.code().value() == ERROR_ACCESS_DENIED || error.code().value() == ERROR_SHARING_VIOLATION)
            << error.what();
    }
    EXPECT_GE(::GetTickCount() - started, 1900u) << "it waited for the reader first";
    // The held target keeps its old contents whole.
    EXPECT_EQ(test::TempDir::read(target), "old\n");
}

TEST(WindowsFiles, ReplaceFailsAtOnceWhereTheFileToPutThereIsMissing)
{
    test::TempDir dir;
    const DWORD started = ::GetTickCount();
    try {
        replaceFile(dir.file("missing.tmp"), dir.file("kelvane.prom"));
        FAIL() << "a missing file was put in place";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ERROR_FILE_NOT_FOUND) << error.what();
    }
    // A missing source is not retried, so the failure comes well under the two-second wait.
    EXPECT_LT(::GetTickCount() - started, 1000u) << "only a held target is waited for";
}

TEST(WindowsFiles, WhileTheLogIsHeldForAppendingReadersGetInAndWritersDoNot)
{
    // appendToFile() opens with share-read only; the same open as a holder shows what others
    // meet while a line is written.
    test::TempDir dir;
    const std::string log = dir.write("Kelvane.log", "x\r\n");
    const UniqueHandle ours = openForWriting(log, FILE_SHARE_READ);
    ASSERT_TRUE(ours);
    const UniqueHandle reader(::CreateFileA(log.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_TRUE(reader);
    const UniqueHandle writer = openForWriting(log, FILE_SHARE_READ | FILE_SHARE_WRITE);
    // GetLastError is read at once, before any other call can overwrite it.
    const DWORD error = ::GetLastError();
    EXPECT_FALSE(writer);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}

TEST(WindowsFiles, ProgramPathIsTheFullPathOfThisProgram)
{
    const std::string path = programPath();
    // A drive letter followed by ":\" marks an absolute path.
    EXPECT_NE(path.find(":\\"), std::string::npos) << path;
    EXPECT_EQ(path.size() - path.rfind("\\windows_tests.exe"), std::string("\\windows_tests.exe").size())
        << path;
    // Dropping the last four characters removes ".exe", so the settings file sits beside the
    // program under the same name.
    EXPECT_EQ(replaceExtension(path, ".ini", kPathSeparators),
              path.substr(0, path.size() - 4) + ".ini");
}

TEST(WindowsFiles, DatesAndTimesInTheUsersFormats)
{
    // The date checks look for the day and the month without fixing their order, since the user's
    // format decides it. The minute 5 must appear padded as "05".
    const LocalTime afternoon{2013, 12, 13, 14, 5, 33};
    const std::string date = formatDate(afternoon);
    const std::string time = formatTime(afternoon);
    EXPECT_NE(date.find("13"), std::string::npos) << date;
    EXPECT_NE(date.find("12"), std::string::npos) << date;
    EXPECT_NE(time.find("05"), std::string::npos) << time;
    EXPECT_NE(time.find("33"), std::string::npos) << time << ": the long time format has seconds";
}

}  // namespace
}  // namespace kelvane::platform
