// Settings files that are not what they should be: a folder, unreadable, empty, binary,
// huge, or with a byte-order mark. Read through the real reader, and by the real program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <tuple>

#include "fault_support.h"
#include "platform.h"
#include "settings.h"

namespace kelvane {
namespace {

using namespace test;
namespace fs = std::filesystem;

std::string randomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(random() & 0xFF);
    return bytes;
}

// The six values read, to compare in one go.
auto values(const Settings& settings)
{
    return std::tie(settings.killCommand, settings.watchNames, settings.logFile,
                    settings.intervalMs, settings.cycles, settings.hitLimit);
}

const Settings kDefaults{"", "", "default.log", 50, 10, 5};

constexpr std::size_t kTenMegabytes = 10u << 20;

// Expected for each: every key takes its default, nothing throws or crashes.
TEST(SettingsFault, FolderEmptyBinaryOrHugeFilesGiveTheDefaults)
{
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> make;
    };
    const auto write = [](std::string text) {
        return [text](const std::string& path) { std::ofstream(path, std::ios::binary) << text; };
    };
    const Case cases[] = {
        {"a folder", [](const std::string& path) { fs::create_directory(path); }},
        {"empty", write("")},
        {"binary, 64 KiB", write(randomBytes(64u << 10, 7))},
        {"binary, 10 MB", write(randomBytes(kTenMegabytes, 11))},
        {"10 MB in one line", write(std::string(kTenMegabytes, 'A'))},
        {"10 MB of lines outside any section", [](const std::string& path) {
             std::ofstream out(path, std::ios::binary);
             for (std::size_t written = 0; written < kTenMegabytes; written += 20)
                 out << "pskill=/bin/false  \n";
         }},
        {"a device", [](const std::string& path) { fs::create_symlink("/dev/zero", path); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.file("kelvane.ini");
        c.make(path);
        const auto reader = platform::makeProfileReader(path);
        EXPECT_EQ(values(readSettings(*reader, "default.log")), values(kDefaults));
    }
}

// Expected: a file that begins with a UTF-8 byte-order mark reads exactly as without it,
// with LF and with CRLF line ends.
TEST(SettingsFault, ByteOrderMarkIsReadAsIfThereWereNone)
{
    const std::string body =
        "[Config]\npskill=/usr/bin/k\ncheck=burn\nProtokoll=/tmp/k.log\nAbtastrate=250\n"
        "Zyklen=7\nanzahl=0x0A\n";
    std::string crlf;
    for (const char c : body)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    for (const std::string& text : {body, crlf}) {
        SCOPED_TRACE(::testing::PrintToString(text.substr(0, 10)));
        TempDir dir;
        const auto read = [&](const std::string& bytes) {
            const std::string path = dir.write("kelvane.ini", bytes);
            return readSettings(*platform::makeProfileReader(path), "default.log");
        };
        const Settings plain = read(text);
        const Settings marked = read("\xEF\xBB\xBF" + text);
        EXPECT_EQ(values(marked), values(Settings{"/usr/bin/k", "burn", "/tmp/k.log", 250, 7, 10}));
        EXPECT_EQ(values(plain), values(marked));
    }
}

// The real program: its log goes to the default file unless the settings were read. Expected:
// unreadable settings and broken ones run with the defaults (default log, code 0, one finding
// on standard error that says why); marked ones are read without a word.
TEST(SettingsFault, RealProgramRunsWithTheDefaultsOnBadSettingsAndReadsMarkedOnes)
{
    struct Case {
        const char* what;
        std::function<void(const ProgramFolder& folder)> make;
        bool unprivileged;       // as root, run as "nobody" so that the file mode applies
        const char* logCreated;  // the log the run must have created
        const char* finding;     // what standard error says of the file, after its path
    };
    const std::string named = "[Config]\nProtokoll=custom.log\nZyklen=3\n";
    const Case cases[] = {
        {"unreadable",
         [&](const ProgramFolder& folder) {
             folder.writeSettings(named);
             fs::permissions(folder.settings(), fs::perms::none);
         },
         true, "kelvane.log", "' can't be read (Permission denied); every key takes its default"},
        {"a folder", [](const ProgramFolder& folder) { fs::create_directory(folder.settings()); },
         false, "kelvane.log", "' is not a regular file and is not read; every key takes its default"},
        {"binary, 10 MB",
         [](const ProgramFolder& folder) { folder.writeSettings(randomBytes(kTenMegabytes, 3)); },
         false, "kelvane.log", "' has no [Config] section; every key takes its default"},
        {"byte-order mark",
         [&](const ProgramFolder& folder) { folder.writeSettings("\xEF\xBB\xBF" + named); }, false,
         "custom.log", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramFolder folder(KELVANE_PROGRAM);
        std::vector<std::string> prefix;
        if (c.unprivileged && runningAsRoot()) {
            SKIP_UNLESS_NOBODY_CAN_REACH(folder.dir);
            prefix = asNobody();
            giveToNobody(folder.dir.path());
        }
        c.make(folder);
        const ProgramResult result = Launched(folder, prefix).wait();
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.err, c.finding == nullptr ? std::string()
                                                   : "Kelvane: settings file '" + folder.settings()
                                                         + c.finding + "\n");
        EXPECT_TRUE(fs::exists(folder.dir.file(c.logCreated)));
        EXPECT_EQ(fs::exists(folder.dir.file("custom.log")), c.logCreated == std::string("custom.log"));
    }
}

// Expected: a settings file that is a named pipe with no writer is passed over like any other
// file that is not a regular one (defaults, code 0, a finding), instead of holding start-up
// forever.
TEST(SettingsFault, NamedPipeAsSettingsFileDoesNotHoldUpStartUp)
{
    ProgramFolder folder(KELVANE_PROGRAM);
    ASSERT_EQ(::mkfifo(folder.settings().c_str(), 0644), 0);
    const ProgramResult result = Launched(folder).wait(std::chrono::seconds(10));
    EXPECT_EQ(result.exitCode, 0) << "held up at start-up";
    EXPECT_EQ(result.err, "Kelvane: settings file '" + folder.settings()
                              + "' is not a regular file and is not read; every key takes its default\n");
    EXPECT_TRUE(fs::exists(folder.defaultLog()));
}

// A section at the end of a file of many megabytes is read as the system's reader reads it.
TEST(SettingsFault, SectionAfterSeventeenMegabytesOfCommentsIsRead)
{
    TempDir dir;
    std::string text;
    const std::string comment = "; " + std::string(1022, 'c') + "\n";
    while (text.size() < (17u << 20))
        text += comment;
    text += "[Config]\nanzahl=3\n";
    const std::string path = dir.write("big.ini", text);
    EXPECT_EQ(platform::makeProfileReader(path)->readText("config", "anzahl"), "3");
}

// A settings file named on the command line that can't be read is refused at once (exit 66),
// by a run and by the check alike: nothing is watched, no log made.
TEST(SettingsFault, NamedSettingsFileThatCannotBeReadIsRefusedWithNothingWatched)
{
    struct Case {
        const char* what;
        std::function<std::string(const ProgramFolder& folder)> make;  // the path to name
        bool unprivileged;
    };
    const Case cases[] = {
        {"missing", [](const ProgramFolder& folder) { return folder.dir.file("none.ini"); }, false},
        {"a folder", [](const ProgramFolder& folder) { return folder.dir.path().string(); }, false},
        {"unreadable",
         [](const ProgramFolder& folder) {
             const std::string path = folder.dir.write("locked.ini", "[Config]\nZyklen=1\n");
             fs::permissions(path, fs::perms::none);
             return path;
         },
         true},
    };
    for (const Case& c : cases) {
        for (const bool check : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (check ? ", --check" : ", a run"));
            ProgramFolder folder(KELVANE_PROGRAM);
            std::vector<std::string> prefix;
            if (c.unprivileged && runningAsRoot()) {
                SKIP_UNLESS_NOBODY_CAN_REACH(folder.dir);
                prefix = asNobody();
                giveToNobody(folder.dir.path());
            }
            const std::string named = c.make(folder);
            std::vector<std::string> args{"-c", named};
            if (check)
                args.push_back("--check");
            const ProgramResult result = Launched(folder, prefix, {}, args).wait();
            EXPECT_EQ(result.exitCode, 66) << result.err;
            EXPECT_TRUE(result.err.starts_with("Kelvane: cannot read settings file '" + named + "': ")) << result.err;
            EXPECT_EQ(result.out, "");
            EXPECT_FALSE(fs::exists(folder.defaultLog())) << "nothing ran";
        }
    }
}

// The check judges what a run would do: errors give exit code 78, warnings alone 0. What the
// file asks for and the run won't do is an error, so that a validation step before a deploy
// (kelvane --check -c FILE) stops a typing error; a matter of taste is a warning.
TEST(SettingsFault, CheckJudgesWhatTheRunWouldDo)
{
    struct Case {
        const char* what;
        std::string settings;  // "@" stands for the program's folder
        std::vector<std::string> findings;
        int exitCode;
    };
    const Case cases[] = {
        {"clean", "[Config]\npskill=/bin/true\ncheck=hog\nProtokoll=@/k.log\n", {}, 0},
        {"interval that stops sampling", "[Config]\ncheck=hog\nAbtastrate=0\n",
         {"error: 'Abtastrate' is 0 ms, which stops sampling: a run without a window ends at once with exit code 2"}, 78},
        {"kill command not found", "[Config]\ncheck=hog\npskill=kv-no-such-killer\n",
         {"error: the kill command 'kv-no-such-killer' can't be started: not found in the folders of PATH ("}, 78},
        {"kill command path missing", "[Config]\ncheck=hog\npskill=@/missing-kill\n",
         {"error: the kill command '@/missing-kill' can't be started: No such file or directory"}, 78},
        {"kill command is a folder", "[Config]\ncheck=hog\npskill=@\n",
         {"error: the kill command '@' can't be started: it is a folder"}, 78},
        {"kill command is a document", "[Config]\ncheck=hog\npskill=@/notes.txt\n",
         {"warning: the kill command '@/notes.txt' is not a program: it is opened as a document, without the "
          "process name, and kills nothing"}, 0},
        {"log folder missing", "[Config]\ncheck=hog\nProtokoll=@/no/such/k.log\n",
         {"error: the log file '@/no/such/k.log' can't be created or appended to: its folder '@/no/such': No such "
          "file or directory"}, 78},
        {"log is a folder", "[Config]\ncheck=hog\nProtokoll=@/logs\n",
         {"error: the log file '@/logs' can't be created or appended to: it is a folder"}, 78},
        {"nothing watched", "[Config]\nProtokoll=\n", {"warning: nothing is watched: 'check' is empty"}, 0},
        {"a comment after the watched names", "[Config]\ncheck=hog ; the hog\nProtokoll=\n",
         {"warning: settings file '@/kelvane.ini', line 2: the value of 'check' holds a ';', which is part of "
          "the value: a comment starts only at the start of a line"}, 0},
        {"a typing error in a key: the run watches nothing", "[Config]\nchek=hog\nProtokoll=\n",
         {"error: settings file '@/kelvane.ini', line 2: unknown key 'chek' is passed over; did you mean 'check'?",
          "warning: nothing is watched: 'check' is empty"}, 78},
        {"a rejected number: the run takes the default", "[Config]\ncheck=hog\nProtokoll=\nAbtastrate=200ms\n",
         {"error: settings file '@/kelvane.ini', line 4: 'Abtastrate=200ms' is not a whole number; the default "
          "50 is used"}, 78},
        {"an interval above the slider is held, as documented", "[Config]\ncheck=hog\nProtokoll=\nAbtastrate=5000\n",
         {"warning: settings file '@/kelvane.ini', line 4: 'Abtastrate=5000' is held to 3000 ms"}, 0},
        {"a key of ours in another section", "[Konfig]\ncheck=hog\n",
         {"warning: settings file '@/kelvane.ini' has no [Config] section",
          "error: settings file '@/kelvane.ini', line 2: the key 'check' is in section [Konfig] and is not read",
          "warning: nothing is watched"}, 78},
        {"an unknown key in a rule", "[Config]\nProtokoll=\n[Watch:job]\nname=job\nusr=root\n",
         {"error: settings file '@/kelvane.ini', line 5: unknown key 'usr' in the rule 'job' is passed over"}, 78},
        {"a rule's user that does not exist", "[Config]\nProtokoll=\n[Watch:job]\nname=job\nuser=kv-no-such-user\n",
         {"error: settings file '@/kelvane.ini', line 5: the user 'kv-no-such-user' of the rule 'job' does not "
          "exist on this system, so the rule matches no process",
          "warning: nothing is watched: 'check' is empty"}, 78},
        {"a rule's empty pattern", "[Config]\ncheck=hog\nProtokoll=\n[Watch:job]\ncmdline=\n",
         {"error: settings file '@/kelvane.ini', line 5: the key 'cmdline' of the rule 'job' is empty, so the rule "
          "matches no process"}, 78},
        {"a user id with leading zeros is a number", "[Config]\nProtokoll=\n[Watch:job]\nname=job\nuser=01001\n",
         {}, 0},
        {"a unit rule without a user", "[Config]\nProtokoll=\n[Watch:job]\nunit=job.service\n",
         {"warning: settings file '@/kelvane.ini', line 4: the key 'unit' of the rule 'job' has no 'user' beside "
          "it"}, 0},
        {"control bytes and bare CRs in keys and values are never echoed raw",
         "[Config]\nche\x1B[31mck=hog\ncheck=h\x1B[31mog\rx\nProtokoll=\nanzahl=3\x1B[0m\n[Watch:j\x1B[31mb]\n"
         "name=j\rus\x1B[31mer=x\n",
         {"error: settings file '@/kelvane.ini', line 2: unknown key 'che\\x1B[31mck' is passed over",
          "error: settings file '@/kelvane.ini', line 4: 'x' has no '=' and is passed over",
          "error: settings file '@/kelvane.ini', line 6: 'anzahl=3\\x1B[0m' is not a whole number",
          "error: settings file '@/kelvane.ini', line 9: unknown key 'us\\x1B[31mer' in the rule 'j\\x1B[31mb' is "
          "passed over"}, 78},
    };
    const auto placed = [](std::string text, const std::string& folder) {
        for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + folder.size()))
            text.replace(at, 1, folder);
        return text;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramFolder folder(KELVANE_PROGRAM);
        const std::string here = folder.dir.path().string();
        folder.dir.write("notes.txt", "not a program\n");
        fs::create_directory(folder.dir.file("logs"));
        ::chmod(folder.dir.file("notes.txt").c_str(), 0644);
        folder.writeSettings(placed(c.settings, here));
        const ProgramResult result = folder.runWith({"--check"});
        EXPECT_EQ(result.exitCode, c.exitCode) << result.out;
        EXPECT_EQ(std::count_if(result.out.begin(), result.out.end(),
                                [](char c) {
                                    const auto byte = static_cast<unsigned char>(c);
                                    return (byte < 0x20 && byte != '\n') || byte == 0x7F;
                                }),
                  0) << "a control byte from the file: " << result.out;
        const auto listed = result.out.find(c.findings.empty() ? "No findings.\n" : " finding");
        ASSERT_NE(listed, std::string::npos) << result.out;
        std::vector<std::string> lines;
        std::istringstream rest(result.out.substr(result.out.find('\n', listed) + 1));
        for (std::string line; std::getline(rest, line);)
            lines.push_back(line);
        ASSERT_EQ(lines.size(), c.findings.size()) << result.out;
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(lines[i].starts_with(placed(c.findings[i], here))) << lines[i];
        EXPECT_EQ(result.err, "");
    }
}

// Too few files may be open to read the processes: an error of the check, and a run (a single
// one or a repeating one) says so as an error and ends at once with 1, as a service's watch
// that can't watch must, so that its manager sees it fail.
TEST(SettingsFault, TooFewOpenFilesToWatchIsAnError)
{
    ProgramFolder folder(KELVANE_PROGRAM);
    // Many slow cycles: a run that went on would outlast the wait below.
    folder.writeSettings("[Config]\ncheck=hog\nProtokoll=\nZyklen=100000\nAbtastrate=1000\n");
    const std::vector<std::string> limited{"/usr/bin/prlimit", "--nofile=8"};
    const std::string said = "nothing can be watched: only 8 files may be open at once (RLIMIT_NOFILE)";
    const ProgramResult check = Launched(folder, limited, {}, {"--check"}).wait();
    EXPECT_EQ(check.exitCode, 78) << check.out;
    EXPECT_NE(check.out.find("error: " + said), std::string::npos) << check.out;
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--repeat"}, {"--no-window"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const ProgramResult run = Launched(folder, limited, {}, args).wait(std::chrono::seconds(30));
        EXPECT_EQ(run.exitCode, 1) << run.err;
        EXPECT_TRUE(run.err.starts_with("Kelvane: " + said)) << run.err;
        EXPECT_NE(run.err.find("; the run ends\n"), std::string::npos) << run.err;
    }
    // The limit alone decides: the same settings with enough files run.
    folder.writeSettings("[Config]\ncheck=hog\nProtokoll=\nZyklen=2\n");
    const ProgramResult enough = Launched(folder, {"/usr/bin/prlimit", "--nofile=64"}).wait();
    EXPECT_EQ(enough.exitCode, 0) << enough.err;
}

}  // namespace
}  // namespace kelvane
