// Names beyond any code page: the UTF-8 and UTF-16 conversion at the seam, and the real
// Kelvane.exe with its settings, its own folder and a watched program in folders named with
// characters that the ANSI code page (1252 under Wine) lacks or only has a neighbour for.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "platform.h"
#include "profile.h"
#include "temp_dir.h"
#include "wide.h"
#include "windows_test_support.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using platform::utf8FromWide;
using platform::widePath;

// The folders of the table: each has a character that 1252 lacks (中, Ж), only has a best
// fit for (Ł reads as L) or has (é).
const std::vector<std::string> kFolders = {"café", "Łukasz", "中文", "Жук"};

// `dir`'s path in UTF-8 (its own name is ASCII).
std::string folderOf(const test::TempDir& dir)
{
    // Reads the path as UTF-16 and converts it to UTF-8, so it joins with the UTF-8 names of
    // kFolders without passing through the ANSI code page.
    return utf8FromWide(dir.path().wstring());
}

// Creates through the wide API. EXPECT rather than ASSERT records a failure but still returns the
// path, so a missing folder shows up again at the step that uses it. Returning the path lets a
// call be joined directly with a file name, as in makeFolder(x) + "\\Kelvane.ini".
std::string makeFolder(const std::string& path)
{
    EXPECT_TRUE(::CreateDirectoryW(widePath(path).c_str(), nullptr)) << path;
    return path;
}

void writeFile(const std::string& path, const std::string& bytes)
{
    // CREATE_ALWAYS replaces any earlier file of the name, and the bytes are written exactly as
    // given, with no conversion.
    const platform::UniqueHandle file(::CreateFileW(widePath(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    // ASSERT here leaves only this helper, not the calling test.
    ASSERT_TRUE(file) << path;
    DWORD wrote = 0;
    ASSERT_TRUE(::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr));
}

bool exists(const std::string& path)
{
    // Any attributes count, so a folder of that name also reads as existing.
    return ::GetFileAttributesW(widePath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void copyFile(const std::string& from, const std::string& to)
{
    // TRUE makes the copy fail rather than overwrite an existing target.
    ASSERT_TRUE(::CopyFileW(widePath(from).c_str(), widePath(to).c_str(), TRUE)) << from << " to " << to;
}

// `text` (UTF-8) as Notepad saves it as "Unicode": UTF-16 little endian after its mark.
std::string utf16File(const std::string& text)
{
    // Each UTF-16 unit is written low byte first. For example, 中 (U+4E2D) becomes the bytes 2D 4E,
    // and a character beyond the first plane becomes two units.
    const std::wstring wide = widePath(text);
    std::string bytes = "\xFF\xFE";
    for (const wchar_t unit : wide) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>((unit >> 8) & 0xFF);
    }
    return bytes;
}

TEST(UnicodeSeam, TextCrossesExactlyAndWhatIsNoTextIsRefused)
{
    // Each text must come back byte for byte, including the empty one and the emoji, which is a
    // surrogate pair in UTF-16.
    for (const std::string text : {"", "C:\\data\\café\\Kelvane.ini", "Łukasz", "中文", "Ж", "😀 beyond the first plane"}) {
        const auto wide = platform::wideFromUtf8(text);
        ASSERT_TRUE(wide) << text;
        EXPECT_EQ(utf8FromWide(*wide), text);
    }
    EXPECT_EQ(*platform::wideFromUtf8("Ł"), L"\u0141") << "not its best fit 'L'";
    // The three inputs are a lead byte with nothing after it, a byte that never occurs in UTF-8,
    // and an encoded surrogate. Each must be refused by wideFromUtf8, and widePath must throw
    // instead.
    for (const std::string broken : {"\xC3", "a\xFFz", "\xED\xA0\x80" /* a surrogate's code */}) {
        EXPECT_FALSE(platform::wideFromUtf8(broken)) << "refused, not replaced";
        try {
            (void)widePath(broken, "open");
            ADD_FAILURE() << "a path that is no text was converted";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), ERROR_NO_UNICODE_TRANSLATION);
        }
    }
    // A lone high surrogate has no UTF-8 form; it must become the three bytes of U+FFFD.
    EXPECT_EQ(utf8FromWide(std::wstring(L"a") + wchar_t(0xD800) + L"b"), "a\xEF\xBF\xBD" "b")
        << "half a pair is U+FFFD, never '?'";
    EXPECT_EQ(platform::utf8FromAnsiOrUtf8("caf\xC3\xA9"), "caf\xC3\xA9") << "UTF-8 stays";
    // These bytes mean é and € only under code page 1252, so the ANSI reading is checked only
    // there.
    if (::GetACP() == 1252) {
        EXPECT_EQ(platform::utf8FromAnsiOrUtf8("caf\xE9 \x80"), "caf\xC3\xA9 \xE2\x82\xAC") << "ANSI read exactly";
    }
}

TEST(UnicodeSeam, TheSettingsReaderReadsEveryEncodingFromAFolderBeyondTheCodePage)
{
    test::TempDir dir;
    // The folder name holds both a character 1252 lacks and one it only has a best fit for.
    const std::string folder = makeFolder(folderOf(dir) + "\\中文 Łukasz");
    struct Case {
        const char* why;
        std::string bytes;
    };
    const std::string text = "[Config]\r\ncheck=Łódź.exe 中文.exe\r\n";
    const std::vector<Case> cases = {
        {"UTF-8 without a mark", text},
        {"UTF-8 with its mark", "\xEF\xBB\xBF" + text},
        {"UTF-16 with its mark", utf16File(text)},
    };
    // The counter gives each case its own file: 0.ini, 1.ini, 2.ini.
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string file = folder + "\\" + std::to_string(number++) + ".ini";
        writeFile(file, c.bytes);
        EXPECT_EQ(platform::makeProfileReader(file)->readText("Config", "check"), "Łódź.exe 中文.exe");
        // This second, separate reading path must agree with the profile reader for every
        // encoding.
        EXPECT_EQ(readProfileValue(platform::readSettingsFile(file), "Config", "check"), "Łódź.exe 中文.exe")
            << "what the settings check reads";
    }
    if (::GetACP() == 1252) {
        const std::string file = folder + "\\ansi.ini";
        writeFile(file, "[Config]\r\ncheck=caf\xE9.exe\r\n");
        EXPECT_EQ(platform::makeProfileReader(file)->readText("Config", "check"), "café.exe") << "ANSI";
    }
}

TEST(UnicodeKelvaneExe, CheckReadsTheSettingsFileNamedOnTheCommandLineWhateverItsFolder)
{
    test::TempDir dir;
    const std::string base = folderOf(dir);
    // Beside Łukasz, the folder its best fit would name, with other settings.
    writeFile(makeFolder(base + "\\Lukasz") + "\\Kelvane.ini", "[Config]\r\ncheck=bystander.exe\r\n");
    int number = 0;
    for (const std::string& name : kFolders) {
        SCOPED_TRACE(name);
        const std::string settings = makeFolder(base + "\\" + name) + "\\Kelvane.ini";
        // The number and folder name in the program name, as in "own-0-café.exe", prove which
        // settings file was read.
        const std::string own = "own-" + std::to_string(number) + "-" + name + ".exe";
        writeFile(settings, "[Config]\r\ncheck=" + own + "\r\n");
        // The quotes keep a settings path containing spaces as one argument. Each run's output
        // goes to its own capture file.
        const test::Captured run = test::runCaptured(test::commandLine(test::hostPath(KELVANE_PROGRAM), "--check -c \"" + settings + "\""),
            dir.file("check-" + std::to_string(number++) + ".txt"));
        EXPECT_EQ(run.code, 0) << run.output;
        // The path must be echoed exactly as it was passed, in UTF-8.
        EXPECT_NE(run.output.find("Settings file: " + settings + "\n"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find(own), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("bystander"), std::string::npos) << run.output;
    }
}

TEST(UnicodeKelvaneExe, ACopyInEachFolderFindsItsOwnSettingsAndWritesItsOwnLog)
{
    test::TempDir dir;
    const std::string base = folderOf(dir);
    // Zyklen=2 here would show up as "2 passes" if a copy read this file instead of its own.
    const std::string lukasz = makeFolder(base + "\\Lukasz");
    writeFile(lukasz + "\\Kelvane.ini", "[Config]\r\nZyklen=2\r\nAbtastrate=50\r\n");
    int number = 0;
    for (const std::string& name : kFolders) {
        SCOPED_TRACE(name);
        const std::string folder = makeFolder(base + "\\" + name);
        // Each copy is started with no settings argument, so the 3 passes checked below can come
        // only from the Kelvane.ini beside it.
        copyFile(test::hostPath(KELVANE_PROGRAM), folder + "\\Kelvane.exe");
        writeFile(folder + "\\Kelvane.ini", "[Config]\r\nZyklen=3\r\nAbtastrate=50\r\n");
        const test::Captured run = test::runCaptured(test::commandLine(folder + "\\Kelvane.exe", "--no-window --verbose"),
            dir.file("run-" + std::to_string(number++) + ".txt"));
        EXPECT_EQ(run.code, 0) << run.output;
        EXPECT_NE(run.output.find("Kelvane: 3 passes, 0 hits, 0 kills"), std::string::npos)
            << "its own settings (Zyklen=3): " << run.output;
        EXPECT_TRUE(exists(folder + "\\Kelvane.log")) << "its own log";
    }
    // A copy that resolved its folder to Łukasz's best fit would have written its log here.
    EXPECT_FALSE(exists(lukasz + "\\Kelvane.log")) << "no log in the best fit's folder";
}

TEST(UnicodeKelvaneExe, ARuleWithAChineseFolderWatchesThatProgramAndNotTheBystander)
{
    // Both programs are x.exe; only the folder tells them apart, and a '?' in the rule's
    // place of 中 would match either.
    test::TempDir dir;
    const std::string base = folderOf(dir);
    const std::string watchedProgram = makeFolder(base + "\\中") + "\\x.exe";
    const std::string bystanderProgram = makeFolder(base + "\\x") + "\\x.exe";
    copyFile(test::hostPath(KELVANE_TEST_CHILD), watchedProgram);
    copyFile(test::hostPath(KELVANE_TEST_CHILD), bystanderProgram);
    // The long sleep keeps both children alive through the whole --match run.
    auto watched = test::startChild(test::commandLine(watchedProgram, "sleep 120000"));
    auto bystander = test::startChild(test::commandLine(bystanderProgram, "sleep 120000"));
    ASSERT_NE(watched.pid, 0u);
    ASSERT_NE(bystander.pid, 0u);
    // Saved by Notepad as "Unicode", in the watched program's folder.
    const std::string settings = base + "\\中\\rules.ini";
    // The section name Watch:中文 must also survive, as checked below.
    writeFile(settings, utf16File("[Config]\r\ncheck=\r\nAbtastrate=50\r\n[Watch:中文]\r\nprogram=" + watchedProgram
                                  + "\r\n"));
    const test::Captured run = test::runCaptured(test::commandLine(test::hostPath(KELVANE_PROGRAM), "--match -c \"" + settings + "\""),
            dir.file("match.txt"));
    EXPECT_EQ(run.code, 0) << run.output;
    // Matching "\n" plus the pid plus a space finds a pid only at the start of a line, so 12 does
    // not match inside 312.
    const auto listed = [&run](DWORD pid) {
        return run.output.find("\n" + std::to_string(pid) + " ") != std::string::npos;
    };
    EXPECT_TRUE(listed(watched.pid)) << run.output;
    EXPECT_FALSE(listed(bystander.pid)) << run.output;
    EXPECT_NE(run.output.find("Watch:中文"), std::string::npos) << run.output;
    // Both children are ended and awaited, up to 30 s each, so neither outlives the test.
    for (test::Child* child : {&watched, &bystander}) {
        ::TerminateProcess(child->process.get(), 0);
        ::WaitForSingleObject(child->process.get(), 30'000);
    }
}

}  // namespace
}  // namespace kelvane
