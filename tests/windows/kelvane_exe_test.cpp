// Smoke run of the real Kelvane.exe from a folder of its own, beside a settings file the test
// writes. Needs a display (Xvfb under Wine).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gui/win32/resource.h"
#include "kelvane_events.h"
#include "outputs/event_log.h"

#include "system_processes.h"
#include "temp_dir.h"
#include "windows_test_support.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;

// Kelvane.exe copied into `dir`, so that its settings and log are the test's own; its path.
std::string copiedProgram(const test::TempDir& dir)
{
    // Each TempDir starts empty, so the copy never meets an existing file; copy_file with its
    // default options throws rather than overwrite one.
    const std::string program = dir.file("Kelvane.exe");
    std::filesystem::copy_file(test::hostPath(KELVANE_PROGRAM), program);
    return program;
}

// Three cycles give the program an end of its own: with no arguments it runs them and exits, and
// the test fails if it is still running after a minute.
TEST(KelvaneExe, WithThreeCyclesItEndsByItselfWithCodeZeroAndCreatesItsLog)
{
    test::TempDir dir;
    const std::string program = copiedProgram(dir);
    // The settings sit beside the copied program, the place this test relies on the program
    // reading them from.
    dir.write("Kelvane.ini", "[Config]\r\nZyklen=3\r\nAbtastrate=50\r\n");
    auto run = test::startChild(test::commandLine(program));
    ASSERT_NE(run.pid, 0u) << "cannot start " << program;
    // waitForExit gives the exit code, or -1 when the program still runs when the wait is over,
    // which is what the message reports.
    EXPECT_EQ(test::waitForExit(run, 60s), 0) << "-1: still running after a minute";
    EXPECT_TRUE(std::filesystem::exists(dir.file("Kelvane.log")));
    // Nothing in the settings names a process to watch, so no hit and no kill can happen; the log
    // must exist and stay empty.
    EXPECT_EQ(test::TempDir::read(dir.file("Kelvane.log")), "") << "no kill, no line";
}

// Each run must leave kelvane.prom in the folder given by --metrics-dir, with counters that add up
// across runs.
TEST(KelvaneExe, WithAMetricsFolderEachRunLeavesTheFileForTheTextfileCollector)
{
    // Twice into the same folder: the second run replaces the first one's file, which a plain
    // rename does not do on Windows.
    test::TempDir dir;
    const std::string program = copiedProgram(dir);
    dir.write("Kelvane.ini", "[Config]\r\nZyklen=3\r\nAbtastrate=20\r\n");
    const std::string metrics = dir.file("textfile_inputs");
    std::filesystem::create_directory(metrics);
    // Two runs into one folder, each checked on its own under SCOPED_TRACE, so a failure names the
    // run.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        // The metrics folder is quoted because the temporary folder's path may hold spaces.
        auto watch = test::startChild(test::commandLine(program, "--no-window --metrics-dir \"" + metrics + "\""));
        ASSERT_NE(watch.pid, 0u) << "cannot start " << program;
        ASSERT_EQ(test::waitForExit(watch, 60s), 0) << "-1: still running after a minute";
        // Run 1 must read runs_total 1 and passes_total 3; run 2 must read 2 and 6. Three passes
        // per run come from Zyklen=3, and the interval 0.020 comes from Abtastrate=20.
        const std::string text = test::TempDir::read(metrics + "\\kelvane.prom");
        // Each line ends in "\n", so a match stands for the whole line, up to the value.
        for (const std::string& line : std::vector<std::string>{"kelvane_up 0\n", "kelvane_runs_total " + std::to_string(run) + "\n",
                                                               "kelvane_passes_total " + std::to_string(3 * run) + "\n",
                                                               "kelvane_interval_seconds 0.020\n"})
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        // A single carriage return anywhere fails the run, even with every expected line found.
        EXPECT_EQ(text.find('\r'), std::string::npos) << "line ends as the text format has them";
    }
    // After both runs the folder must hold exactly the metrics file and .kelvane.state, and
    // nothing else.
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(metrics))
        files.insert(entry.path().filename().string());
    EXPECT_EQ(files, (std::set<std::string>{"kelvane.prom", ".kelvane.state"})) << "no temporary file is left";
}

// Counts the places where `part` starts in `text`. The search resumes one character past each
// match, so overlapping matches count too: "aa" in "aaa" gives 2. An empty `part` matches at every
// position, so it gives text.size() + 1.
std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Ends `child` (if it still runs) when the test leaves, whichever way it leaves.
struct EndsAtExit {
    test::Child& child;
    // The check on child.process skips a child whose start failed. Because the tests declare this
    // guard before their first ASSERT, it also runs when an assertion returns early.
    ~EndsAtExit()
    {
        if (child.process)
            test::waitForExit(child, 0s);
    }
};

// The visible top-level windows of process `pid` (a message box among them).
std::vector<HWND> visibleWindowsOf(DWORD pid)
{
    // EnumWindows takes a plain function pointer, so the pid and the results travel to the
    // callback through LPARAM as a pointer to this local struct.
    struct Search {
        DWORD pid;
        std::vector<HWND> found;
    } search{pid, {}};
    ::EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            // The lambda has no captures, so it converts to the callback type; its state comes
            // only from `data`.
            auto& search = *reinterpret_cast<Search*>(data);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(window, &owner);
            // Hidden windows are left out, so only what a user would see counts.
            if (owner == search.pid && ::IsWindowVisible(window))
                search.found.push_back(window);
            // TRUE keeps the enumeration going, so every top-level window is looked at.
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    // The list is empty when the process has no visible top-level window, or when no such process
    // exists.
    return search.found;
}

// Starts `program` with `arguments`, its standard error into `dir`'s stderr.txt.
test::Child startWithErrorsIn(const test::TempDir& dir, const std::string& program, const std::string& arguments)
{
    // This handle is released when the function returns, after startChild has run, so the child
    // must already hold what it needs to write stderr.txt.
    const platform::UniqueHandle standardError = test::inheritableFile(dir.file("stderr.txt"));
    return test::startChild(test::commandLine(program, arguments), standardError.get());
}

// Whether `run` showed a window or a box before it ended (looked for until it ends or shows one).
bool showsAWindowBeforeItEnds(const test::Child& run)
{
    // Polls every 10 ms. The loop ends when the wait stops timing out, which is when the process
    // has ended or the wait fails. The first visible window seen ends the search early with true.
    while (::WaitForSingleObject(run.process.get(), 10) == WAIT_TIMEOUT)
        if (!visibleWindowsOf(run.pid).empty())
            return true;
    // A window that appears and goes away between two polls is not seen.
    return false;
}

// With --no-window, an error at start-up must not become a box. It goes to standard error once,
// the passes still run, and the exit code is 1.
TEST(KelvaneExe, WithoutAWindowAnErrorGoesToStandardErrorTheRunGoesOnAndEndsWithCodeOne)
{
    // A log in a folder that does not exist can't be created: an error at start-up, which
    // with a window is a box that waits for a click.
    test::TempDir dir;
    const std::string program = copiedProgram(dir);
    // The backslash path sits under the test's own folder, and none of the folders named in it
    // exist.
    const std::string badLog = dir.file("no\\such\\folder\\Kelvane.log");
    // (Start-up stops at the error, so the passes come at the timer's own 1000 ms.)
    dir.write("Kelvane.ini", "[Config]\r\nZyklen=3\r\nAbtastrate=50\r\nProtokoll=" + badLog + "\r\n");
    // --verbose is passed so that the end-of-run summary checked below goes to standard error.
    auto run = startWithErrorsIn(dir, program, "--no-window --verbose");
    ASSERT_NE(run.pid, 0u) << "cannot start " << program;
    // This returns only when the run ends, so the wait that follows finds the process already
    // gone.
    EXPECT_FALSE(showsAWindowBeforeItEnds(run)) << "a window or a box was shown";
    EXPECT_EQ(test::waitForExit(run, 60s), 1) << "-1: still running after a minute";
    const std::string said = test::TempDir::read(dir.file("stderr.txt"));
    // The text after the colon is left open, so any reason the system gives matches; the count
    // must be exactly 1, not merely found.
    EXPECT_EQ(occurrences(said, "Kelvane: cannot create log file '" + badLog + "': "), 1u) << said;
    // Zero hits and zero kills, since no process name is set to watch.
    EXPECT_NE(said.find("Kelvane: 3 passes, 0 hits, 0 kills"), std::string::npos) << "the run went on: " << said;
}

// With --repeat the program does not end after its cycles. The test needs three runs counted
// within a minute, no visible window at any time, and the process still alive at the end.
TEST(KelvaneExe, AsTheScheduledTaskRunsItOneRunFollowsAnotherWithoutAWindow)
{
    // The installer's task: --repeat --no-window. Runs of two short cycles, counted by the
    // metrics file, which each run's start rewrites.
    test::TempDir dir;
    const std::string program = copiedProgram(dir);
    dir.write("Kelvane.ini", "[Config]\r\nZyklen=2\r\nAbtastrate=20\r\n");
    const std::string metrics = dir.file("metrics");
    std::filesystem::create_directory(metrics);
    auto run = startWithErrorsIn(dir, program, "--repeat --no-window --metrics-dir \"" + metrics + "\"");
    // Declared before the ASSERT, so the repeating program is ended even when the test returns
    // early.
    const EndsAtExit endRun{run};
    ASSERT_NE(run.pid, 0u) << "cannot start " << program;
    // Reads the counter on each call; it is 0 until the file holds the line, including while the
    // file is missing.
    const auto runs = [&] {
        const std::string text = test::TempDir::read(metrics + "\\kelvane.prom");
        const auto at = text.find("\nkelvane_runs_total ");
        // The offset is the length of "\nkelvane_runs_total ": 1 + 18 + 1 = 20. atoi then reads
        // the digits that follow. Because the search includes the newline, the line is found only
        // after another line.
        return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 20);
    };
    bool sawWindow = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Three ways out: three runs counted, the deadline passed, or the process ended. The 20 ms
    // wait also sets the pace of the polling.
    while (runs() < 3 && std::chrono::steady_clock::now() < deadline
           && ::WaitForSingleObject(run.process.get(), 20) == WAIT_TIMEOUT)
        sawWindow = sawWindow || !visibleWindowsOf(run.pid).empty();
    // On failure the standard error is shown, since whatever stopped the runs is written there.
    EXPECT_GE(runs(), 3) << test::TempDir::read(dir.file("stderr.txt"));
    // A zero wait that times out means the process still runs after three runs.
    EXPECT_EQ(::WaitForSingleObject(run.process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the watch ended";
    EXPECT_FALSE(sawWindow) << "a window or a box was shown";
}

// Each case is an error in repeat mode: the watch must end with code 1 after a single line on
// standard error and no box. `inLog` says whether the same error must also reach the log.
TEST(KelvaneExe, RepeatingWithoutAWindowAnErrorEndsTheWatchWithCodeOneAndIsInTheLog)
{
    // The task starts it again within a minute. A log that can't be made, with standard
    // error alone. Never a box. (An output that fails is no error: see below.)
    struct Case {
        std::string settings;
        std::string options;
        std::string error;
        bool inLog;
    };
    test::TempDir dir;
    const std::string program = copiedProgram(dir);
    const std::string badLog = dir.file("no\\such\\folder\\Kelvane.log");
    // The only case is a log that can't be created, so its error can't be in the log, and inLog is
    // false.
    const Case cases[] = {
        {"Protokoll=" + badLog + "\r\n", "", "Kelvane: cannot create log file '" + badLog + "': ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // The case's settings follow the two short cycles and are rewritten for each case.
        dir.write("Kelvane.ini", "[Config]\r\nZyklen=2\r\nAbtastrate=20\r\n" + c.settings);
        // Removing a log left by an earlier case keeps the check below about this run alone;
        // remove reports false for a missing file and does not throw.
        std::filesystem::remove(dir.file("Kelvane.log"));
        auto run = startWithErrorsIn(dir, program, "--repeat --no-window " + c.options);
        ASSERT_NE(run.pid, 0u) << "cannot start " << program;
        EXPECT_FALSE(showsAWindowBeforeItEnds(run)) << "a window or a box was shown";
        EXPECT_EQ(test::waitForExit(run, 60s), 1) << "-1: still running after a minute";
        const std::string said = test::TempDir::read(dir.file("stderr.txt"));
        EXPECT_EQ(occurrences(said, c.error), 1u) << said;
        const std::string log = test::TempDir::read(dir.file("Kelvane.log"));
        // substr(9) drops the 9 characters of "Kelvane: ", so the log is searched for the bare
        // message after ": error: ".
        EXPECT_EQ(log.find(": error: " + c.error.substr(9)) != std::string::npos, c.inLog) << log;
    }
}

// A metrics folder that is missing gives a warning, not an end. Once the test creates the folder,
// the program must say it wrote the file again and keep running.
TEST(KelvaneExe, RepeatingWithoutAWindowAMetricsFolderThatIsNotThereIsAWarningAndTheWatchGoesOn)
{
    // An output that fails never ends the watch: one warning, and once the folder is there
    // the file is written again.
    test::TempDir dir;
    const std::string program = copiedProgram(dir);
    dir.write("Kelvane.ini", "[Config]\r\nZyklen=2\r\nAbtastrate=20\r\n");
    const std::string metrics = dir.file("metrics");
    // The folder is named but not created, so the first write of the metrics fails.
    auto run = startWithErrorsIn(dir, program, "--repeat --no-window --metrics-dir \"" + metrics + "\"");
    const EndsAtExit endRun{run};
    ASSERT_NE(run.pid, 0u) << "cannot start " << program;
    const auto said = [&] { return test::TempDir::read(dir.file("stderr.txt")); };
    // One 60 s deadline covers both waits below, not 60 s for each.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The file's name is left open after the folder's path, since only the folder is known to the
    // test.
    while (said().find("Kelvane: metrics: cannot create '" + metrics) == std::string::npos
           && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(said().find("Kelvane: metrics: cannot create '" + metrics), std::string::npos) << said();
    // The folder is made only after the warning is seen, so the message below must come from a
    // later write.
    std::filesystem::create_directory(metrics);
    // The 20 ms wait in the condition paces the loop, so its body is empty; the loop also stops if
    // the process ends.
    while (said().find("Kelvane: metrics: written again") == std::string::npos
           && std::chrono::steady_clock::now() < deadline
           && ::WaitForSingleObject(run.process.get(), 20) == WAIT_TIMEOUT) {
    }
    EXPECT_NE(said().find("Kelvane: metrics: written again"), std::string::npos) << said();
    // The watch must have survived both the failure and the recovery.
    EXPECT_EQ(::WaitForSingleObject(run.process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the watch ended";
    EXPECT_NE(test::TempDir::read(metrics + "\\kelvane.prom").find("kelvane_runs_total "), std::string::npos);
}

// A misspelt key brings a box at start-up with its text. After OK is clicked, no second box
// follows and the watch goes on.
TEST(KelvaneExe, SettingsFindingsAreShownInOneBoxAtStartUpAndTheWatchGoesOn)
{
    test::TempDir dir;
    const std::string program = copiedProgram(dir);
    // The large cycle count keeps the watch going while the box is checked.
    dir.write("Kelvane.ini", "[Config]\r\nchek=hog.exe\r\nZyklen=1000000\r\nAbtastrate=50\r\n");
    auto run = test::startChild(test::commandLine(program));
    const EndsAtExit endRun{run};
    ASSERT_NE(run.pid, 0u) << "cannot start " << program;
    // "#32770" is the window class of dialog boxes, which message boxes are; other visible windows
    // of the program are left out.
    const auto boxesOf = [&] {
        std::vector<HWND> boxes;
        for (const HWND window : visibleWindowsOf(run.pid)) {
            // 16 characters hold "#32770" and its NUL; a longer class name is cut short and can't
            // compare equal.
            char name[16] = {};
            ::GetClassNameA(window, name, sizeof name);
            if (std::string(name) == "#32770")
                boxes.push_back(window);
        }
        return boxes;
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Polls every 20 ms until a box shows or the minute is over.
    while (boxesOf().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    const std::vector<HWND> boxes = boxesOf();
    // Exactly one: the findings must share a single box.
    ASSERT_EQ(boxes.size(), 1u) << "one box at start-up";
    char text[2048] = {};
    ::GetDlgItemTextA(boxes[0], 0xFFFF, text, sizeof text);  // the message's text
    // rfind(prefix, 0) == 0 is a starts-with test. Both the singular and the plural wording are
    // allowed, since under Wine a second finding joins the first.
    const std::string shown = text;
    // Under Wine the word that loads can't be measured comes in the same box.
    EXPECT_TRUE(shown.rfind("A problem at start-up:\n\nsettings file '", 0) == 0
                || shown.rfind("Problems at start-up:\n\nsettings file '", 0) == 0)
        << shown;
    // The finding also names the nearest known key.
    EXPECT_NE(shown.find("unknown key 'chek' is passed over; did you mean 'check'?"), std::string::npos) << shown;
    ::PostMessageA(boxes[0], WM_COMMAND, IDOK, 0);
    // PostMessageA does not wait for the box to close, so this pause gives the program time to
    // close it and to show any further box.
    std::this_thread::sleep_for(500ms);
    // No box left 500 ms after OK.
    EXPECT_TRUE(boxesOf().empty()) << "another box came";
    EXPECT_EQ(::WaitForSingleObject(run.process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the watch ended";
}

// Kelvane.exe's resources as Explorer reads them: from the file, not from a running program.
class ProgramResources {
public:
    // Loaded as a data file and image resource, so the program's resources can be read without
    // running its code. The handle is null when the file can't be opened, and loaded() reports
    // that.
    explicit ProgramResources(const std::string& program)
        : program_(program),
          module_(::LoadLibraryExA(program.c_str(), nullptr,
                                   LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE))
    {
    }
    ~ProgramResources()
    {
        if (module_ != nullptr)
            ::FreeLibrary(module_);
    }
    // Copying is deleted because the destructor frees the module; two copies would free it twice.
    ProgramResources(const ProgramResources&) = delete;
    ProgramResources& operator=(const ProgramResources&) = delete;

    bool loaded() const { return module_ != nullptr; }

    // The bytes of resource `id` of `type`; empty when there is none.
    std::string bytes(LPCSTR type, WORD id) const
    {
        // The id is passed through MAKEINTRESOURCEA, as resources are looked up by number here and
        // not by name.
        const HRSRC found = ::FindResourceA(module_, MAKEINTRESOURCEA(id), type);
        if (found == nullptr)
            return {};
        const HGLOBAL loaded = ::LoadResource(module_, found);
        // The pointer points into the loaded module, so the bytes are copied into the string
        // before the module can be freed.
        const void* data = loaded == nullptr ? nullptr : ::LockResource(loaded);
        return data == nullptr ? std::string()
                               : std::string(static_cast<const char*>(data), ::SizeofResource(module_, found));
    }

    // The widths of the images in icon group `id` (256 for a stored 0).
    std::set<int> iconWidths(WORD id) const
    {
        // A group is a header of three 16-bit fields, the last the count, then 14-byte entries
        // whose first byte is the width.
        const std::string group = bytes(RT_GROUP_ICON, id);
        std::set<int> widths;
        // Fewer than 6 bytes can't hold the header, so there are no widths.
        if (group.size() < 6)
            return widths;
        // The count is little-endian in bytes 4 and 5: bytes 0x05 0x00 give 5.
        const std::size_t count = static_cast<unsigned char>(group[4]) | static_cast<unsigned char>(group[5]) << 8;
        // Entry n's width byte is at 6 + 14n; with 5 entries that is 6, 20, 34, 48 and 62. The
        // second condition stops at the end of the data, even when the stored count is larger.
        for (std::size_t entry = 0; entry < count && 6 + entry * 14 < group.size(); ++entry) {
            const int width = static_cast<unsigned char>(group[6 + entry * 14]);
            // A group holding 16, 32 and a stored 0 gives {16, 32, 256}.
            widths.insert(width == 0 ? 256 : width);
        }
        return widths;
    }

    // Message `id` of the message table with `inserts`, as the Event Viewer shows an event;
    // empty when there is none.
    std::string message(DWORD id, const std::vector<std::string>& inserts) const
    {
        // With FORMAT_MESSAGE_ARGUMENT_ARRAY, each insert is passed as a pointer to its text. The
        // pointers point into `inserts`, which outlives the call.
        std::vector<DWORD_PTR> arguments;
        for (const std::string& insert : inserts)
            arguments.push_back(reinterpret_cast<DWORD_PTR>(insert.c_str()));
        char text[4096] = {};
        // FormatMessageA returns the number of characters written, and 0 on failure, such as an id
        // with no message.
        const DWORD length = ::FormatMessageA(
            FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module_, id,
            MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text, sizeof text,
            reinterpret_cast<va_list*>(arguments.data()));
        // On failure the length is 0, so the result is empty, as the comment above promises.
        return std::string(text, length);
    }

    // A text of the version information's US English, Unicode string table; empty if none.
    std::string versionText(const std::string& name) const
    {
        DWORD ignored = 0;
        // A size of 0 means there is no version information, or the file can't be read.
        const DWORD size = ::GetFileVersionInfoSizeA(program_.c_str(), &ignored);
        std::vector<char> info(size);
        // The size is checked before the vector's data is used, so an empty vector never reaches
        // GetFileVersionInfoA.
        if (size == 0 || !::GetFileVersionInfoA(program_.c_str(), 0, size, info.data()))
            return {};
        char* text = nullptr;
        UINT length = 0;
        const std::string path = "\\StringFileInfo\\040904B0\\" + name;
        // The check for a zero length also keeps length - 1 below from wrapping around.
        if (!::VerQueryValueA(info.data(), path.c_str(), reinterpret_cast<void**>(&text), &length)
            || text == nullptr || length == 0)
            return {};
        // "Kelvane" comes back with a length of 8, and 7 characters are kept.
        return std::string(text, length - 1);  // the length counts the final NUL
    }

private:
    std::string program_;
    HMODULE module_;
};

TEST(KelvaneExe, TheKillCommandCarriesItsVersion)
{
    // The kill command is read from its host path as built, not from a copy.
    const ProgramResources resources(test::hostPath(KELVANE_KILL_COMMAND));
    ASSERT_TRUE(resources.loaded()) << "cannot open " << KELVANE_KILL_COMMAND;
    EXPECT_EQ(resources.versionText("ProductName"), "Kelvane");
    EXPECT_EQ(resources.versionText("FileVersion"), KELVANE_VERSION);
    EXPECT_EQ(resources.versionText("OriginalFilename"), "kelvane-kill.exe");
    EXPECT_EQ(resources.versionText("CompanyName"), "The Kelvane developers");
}

TEST(KelvaneExe, CarriesItsIconVersionAndManifest)
{
    const ProgramResources resources(test::hostPath(KELVANE_PROGRAM));
    ASSERT_TRUE(resources.loaded()) << "cannot open " << KELVANE_PROGRAM;

    // 256 here can come only from a stored 0, as iconWidths maps it.
    const std::set<int> widths = resources.iconWidths(KELVANE_ICON);
    for (const int width : {16, 24, 32, 48, 256})
        EXPECT_EQ(widths.count(width), 1u) << "no " << width << "-pixel icon";

    EXPECT_EQ(resources.versionText("ProductName"), "Kelvane");
    EXPECT_EQ(resources.versionText("ProductVersion"), KELVANE_VERSION);
    EXPECT_EQ(resources.versionText("FileVersion"), KELVANE_VERSION);
    EXPECT_EQ(resources.versionText("OriginalFilename"), "Kelvane.exe");
    EXPECT_EQ(resources.versionText("CompanyName"), "The Kelvane developers");
    EXPECT_EQ(resources.versionText("LegalCopyright").rfind("Copyright (c) ", 0), 0u);

    // The manifest that Windows reads when it starts the program.
    const std::string manifest = resources.bytes(RT_MANIFEST, 1);
    EXPECT_NE(manifest.find("<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true</dpiAware>"),
              std::string::npos) << manifest;
    EXPECT_NE(manifest.find(">system</dpiAwareness>"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos) << manifest;
    // UTF-8 as its ANSI code page, for what still goes through the ANSI calls (Windows 10 1903+).
    EXPECT_NE(manifest.find("<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8"
                            "</activeCodePage>"),
              std::string::npos) << manifest;
    // Themed controls: the common controls of version 6.
    EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""), std::string::npos)
        << manifest;
}

// The ids the program writes are the ids of its message table.
static_assert(outputs::event_ids::kWatchStarted == KELVANE_EVENT_WATCH_STARTED);
// A mismatch stops the build, so the ids the program writes can't drift from the ids in its
// message table.
static_assert(outputs::event_ids::kFinding == KELVANE_EVENT_FINDING);
static_assert(outputs::event_ids::kKillStarted == KELVANE_EVENT_KILL_STARTED);
static_assert(outputs::event_ids::kKillLogged == KELVANE_EVENT_KILL_LOGGED);
static_assert(outputs::event_ids::kKillCommandFailed == KELVANE_EVENT_KILL_COMMAND_FAILED);
static_assert(outputs::event_ids::kError == KELVANE_EVENT_ERROR);
static_assert(outputs::event_ids::kWarning == KELVANE_EVENT_WARNING);
static_assert(outputs::event_ids::kKillResult == KELVANE_EVENT_KILL_RESULT);
static_assert(outputs::event_ids::kServiceStarted == KELVANE_EVENT_SERVICE_STARTED);
static_assert(outputs::event_ids::kServiceStopped == KELVANE_EVENT_SERVICE_STOPPED);
static_assert(outputs::event_ids::kKillSurvived == KELVANE_EVENT_KILL_SURVIVED);
static_assert(outputs::event_ids::kPolicyIneffective == KELVANE_EVENT_POLICY_INEFFECTIVE);

TEST(KelvaneExe, CheckListsWindowsBuiltInProtectionsOnceARuleHasAPolicy)
{
    test::TempDir dir;
    // An empty kill command, and one rule with a policy step, so the list of protected processes
    // must appear.
    dir.write("Kelvane.ini", "[Config]\r\npskill=\r\n\r\n[Watch:burner]\r\nname=burner.exe\r\nsteps=lower\r\n");
    // --check with -c points the program at these settings; the output is captured in check.txt.
    const auto checked = test::runCaptured(
        test::commandLine(test::hostPath(KELVANE_PROGRAM), "--check -c \"" + dir.file("Kelvane.ini") + "\""),
        dir.file("check.txt"));
    EXPECT_NE(checked.output.find("Protected from every rule's steps: " + systemProcessesInWords() + "\n"),
              std::string::npos)
        << checked.output;
    // The same output must not use Linux terms.
    EXPECT_EQ(checked.output.find("oom_score_adj"), std::string::npos) << "no Linux wording: " << checked.output;
}

TEST(KelvaneExe, CarriesTheMessageOfEveryEventItWrites)
{
    const ProgramResources resources(test::hostPath(KELVANE_PROGRAM));
    ASSERT_TRUE(resources.loaded()) << "cannot open " << KELVANE_PROGRAM;
    namespace ids = outputs::event_ids;
    // The kill inserts in order: name, pid, load, hits, kill command, rule, program, command line,
    // user. The last four are repeated below as the trailing "about" lines.
    const std::vector<std::string> kill{"hog.exe", "4242", "97", "7", "C:\\Program Files\\Kelvane\\kelvane-kill.exe",
                                        "check", "C:\\Tools\\hog.exe", "hog.exe --spin", "BOX\\alice"};
    // A failed start takes the nine kill inserts plus the reason, as the tenth.
    std::vector<std::string> failed = kill;
    failed.push_back("cannot start kill command: Access is denied");
    // Lines of event text end in CR LF, as the message table gives them.
    const std::string about = "Watch rule: check\r\nProgram: C:\\Tools\\hog.exe\r\n"
                              "Command line: hog.exe --spin\r\nUser: BOX\\alice";
    struct Case {
        DWORD id;
        std::vector<std::string> inserts;
        std::string text;
    };
    // Each case pairs an event id and its inserts with the exact text a viewer would show. The
    // whole text must match, line ends included.
    const Case cases[] = {
        {ids::kWatchStarted, {"312", "900", "7", "7", "hog.exe", "kelvane-kill.exe"},
         "Kelvane started watching 312 processes, a sample every 900 ms, 7 cycles to a run, 7 hits to a "
         "kill.\r\nWatched names: hog.exe\r\nKill command: kelvane-kill.exe"},
        {ids::kFinding, {"line 3: 'chek' is not a key"}, "Kelvane's settings: line 3: 'chek' is not a key"},
        {ids::kKillStarted, kill,
         "Kelvane starts the kill command for 'hog.exe' (pid 4242) at 97% after 7 hits.\r\n"
         "Kill command: C:\\Program Files\\Kelvane\\kelvane-kill.exe\r\n" + about},
        {ids::kKillLogged, kill,
         "Kelvane logged a kill of 'hog.exe' (pid 4242) at 97% after 7 hits; no kill command is set, so "
         "nothing was started.\r\n" + about},
        {ids::kKillCommandFailed, failed,
         "The kill command for 'hog.exe' (pid 4242) could not be started: cannot start kill command: Access "
         "is denied\r\nKill command: C:\\Program Files\\Kelvane\\kelvane-kill.exe\r\n" + about},
        {ids::kError, {"cannot create log file 'C:\\x\\Kelvane.log': Access is denied"},
         "cannot create log file 'C:\\x\\Kelvane.log': Access is denied"},
        {ids::kWarning, {"the CPU load of other processes can't be measured"},
         "the CPU load of other processes can't be measured"},
        {ids::kKillResult, {"hog.exe", "4242", "killed", "kelvane-kill: WM_CLOSE to 4242 (hog.exe); ended", "check"},
         "kelvane-kill: WM_CLOSE to 4242 (hog.exe); ended\r\nProcess: 'hog.exe' (pid 4242)\r\n"
         "Result: killed\r\nWatch rule: check"},
        {ids::kServiceStarted, {"4242", "C:\\ProgramData\\Kelvane\\Kelvane.ini"},
         "The Kelvane service is running (process 4242) and watches with the settings in "
         "C:\\ProgramData\\Kelvane\\Kelvane.ini."},
        {ids::kServiceStopped, {"the service manager asked it to stop", "0"},
         "The Kelvane service stopped: the service manager asked it to stop.\r\nExit code: 0"},
        {ids::kPolicyBreach, {"hog.exe", "4242", "builds", "90", "97 99 100"},
         "Kelvane confirmed a breach by 'hog.exe' (pid 4242): over 90%, recent loads 97 99 100.\r\n"
         "Watch rule: builds"},
        {ids::kPolicyStep, {"hog.exe", "4242", "builds", "lower", "failed", "cannot open pid 4242: Access is denied"},
         "Kelvane's step 'lower' for 'hog.exe' (pid 4242): failed.\r\nProblem: cannot open pid 4242: Access is "
         "denied\r\nWatch rule: builds"},
        {ids::kPolicyRestored, {"hog.exe", "4242", "builds", "recovered", "given back to normal"},
         "Kelvane gave 'hog.exe' (pid 4242) its priority back (recovered): given back to normal\r\n"
         "Watch rule: builds"},
        {ids::kPolicyProtected, {"lsass.exe", "640", "builds", "lower", "a process the system protects"},
         "Kelvane held the step 'lower' back from 'lsass.exe' (pid 640): it is protected as a process the "
         "system protects.\r\nWatch rule: builds"},
        {ids::kPolicyEnded, {"hog.exe", "4242", "builds"},
         "The episode of 'hog.exe' (pid 4242) is over: its load stayed under the restore limit.\r\n"
         "Watch rule: builds"},
        {ids::kKillSurvived, {"hog.exe", "4242", "97", "7", "kelvane-kill.exe", "batch", "10 s"},
         "The process 'hog.exe' (pid 4242) still runs 10 s after Kelvane started its kill command for it at 97% "
         "after 7 hits.\r\nKill command: kelvane-kill.exe\r\nWatch rule: batch"},
        {ids::kPolicyIneffective, {"hog.exe", "4242", "builds", "90", "97 99 100", "37.5"},
         "Lowering 'hog.exe' (pid 4242) did not help: it stays over 90% (recent loads 97 99 100) while other "
         "work waits 37.5% of the time. The next steps follow.\r\nWatch rule: builds"},
    };
    // SCOPED_TRACE gives the id of a case that fails.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(resources.message(c.id, c.inserts), c.text);
    }
}

// On Wine a sleeping process could be read at Kelvane's own load, which is high at 1 ms per pass.
// For 20 s, counted from the word that loads can't be measured, the kill command must not start
// and Kelvane must keep running.
TEST(KelvaneExe, BusyAtOneMillisecondItNeverKillsASleepingWatchedProcess)
{
    // Where another process's CPU times read as Kelvane's own (Wine), a sleeping process
    // would be listed at Kelvane's load, which at 1 ms per pass is high. The kill command
    // is the test child, which records its start; the first hit would start it.
    test::TempDir dir;
    const std::string program = copiedProgram(dir);
    const std::string childProgram = dir.file("sleeper.exe");
    // The test child doubles as both the sleeping process and the kill command; only the copy
    // named sleeper.exe is watched.
    std::filesystem::copy_file(test::hostPath(KELVANE_TEST_CHILD), childProgram);
    // anzahl=1 makes the first hit start the kill command; the huge cycle count keeps Kelvane
    // running past the wait.
    dir.write("Kelvane.ini", "[Config]\r\npskill=" + childProgram
                                 + "\r\ncheck=sleeper.exe\r\nAbtastrate=1\r\nZyklen=2000000000\r\n"
                                   "anzahl=1\r\n");
    // The sleeper is started before KELVANE_RECORD is set, so it does not inherit the variable and
    // never writes the record.
    auto sleeper = test::startChild(test::commandLine(childProgram, "sleep 120000"));
    const EndsAtExit endSleeper{sleeper};
    ASSERT_NE(sleeper.pid, 0u);
    const std::string record = dir.file("killed.txt");
    ::SetEnvironmentVariableA("KELVANE_RECORD", record.c_str());  // for the kill command only
    // The variable is set only around this start, so Kelvane inherits it for its kill command, and
    // children started later don't.
    auto run = startWithErrorsIn(dir, program, "");
    ::SetEnvironmentVariableA("KELVANE_RECORD", nullptr);
    const EndsAtExit endRun{run};
    ASSERT_NE(run.pid, 0u) << "cannot start " << program;

    // Under Wine, the word that loads can't be measured comes once the process table is built;
    // the 20 s of passes are counted from there, however slowly a busy machine starts Kelvane.
    const std::string message = "the CPU load of other processes can't be measured on this system";
    const auto said = [&] { return occurrences(test::TempDir::read(dir.file("stderr.txt")), message); };
    // Off Wine the word is not waited for, and the 20 s count from here.
    if (test::runningUnderWine()) {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (said() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        ASSERT_EQ(said(), 1u) << "no word at start-up that loads can't be measured";
    }
    // waitForFile giving false means the record did not appear within 20 s.
    EXPECT_FALSE(test::waitForFile(record, 20s)) << "the kill command started: "
                                                 << test::TempDir::read(record);
    // A zero wait gives -1 only while the process still runs.
    EXPECT_EQ(test::waitForExit(run, 0s), -1) << "Kelvane ended within 20 s";
    EXPECT_EQ(test::TempDir::read(dir.file("Kelvane.log")), "") << "no kill, no line";
    // Under Wine the word must appear exactly once over the whole run, and never elsewhere.
    EXPECT_EQ(said(), test::runningUnderWine() ? 1u : 0u) << "said once only";
}

}  // namespace
}  // namespace kelvane
