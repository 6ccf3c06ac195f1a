// The log file fails between start-up and a kill (deleted, unwritable, a full device), and
// eight runs append to one log at once: the real program against a real burner.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "child_process.h"
#include "fault_support.h"

namespace kelvane {
namespace {

using namespace test;
namespace fs = std::filesystem;

struct LogFault {
    const char* name;
    bool unprivileged;  // file modes only bind a user without root's rights
    void (*breakLog)(const std::string& log);
    void (*mendLog)(const std::string& log);
    const char* reason;  // the OS's own text, which the report must carry
};

const fs::perms kReadOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;

const LogFault kLogFaults[] = {
    {"Deleted", false, [](const std::string& log) { fs::remove(log); },
     [](const std::string& log) { std::ofstream(log).flush(); }, "No such file or directory"},
    {"Unwritable", true, [](const std::string& log) { fs::permissions(log, kReadOnly); },
     [](const std::string& log) { fs::permissions(log, kReadOnly | fs::perms::owner_write); },
     "Permission denied"},
    {"FullDevice", false,
     [](const std::string& log) {
         fs::remove(log);
         fs::create_symlink("/dev/full", log);
     },
     [](const std::string& log) {
         fs::remove(log);
         std::ofstream(log).flush();
     },
     "No space left on device"},
};

struct LogFaultTest : ::testing::TestWithParam<LogFault> {};

void PrintTo(const LogFault& fault, std::ostream* out)
{
    *out << fault.name;
}

// Expected in every case: each hit runs the kill command exactly once, before its log line;
// a failed append is reported on standard error in one line naming the path and the OS's
// reason; the run goes on (no crash, no close) and the next hit tries again; once the log is
// writable again the next hit logs one line and the run ends, with code 1 for the reports.
TEST_P(LogFaultTest, KillStillRunsOnceThePathAndReasonAreReportedAndTheNextHitTriesAgain)
{
    const LogFault& fault = GetParam();
    ProgramFolder folder(KELVANE_PROGRAM);
    std::vector<std::string> prefix;
    // As root, run as "nobody"; any other user is bound by file modes already.
    if (fault.unprivileged && runningAsRoot()) {
        SKIP_UNLESS_NOBODY_CAN_REACH(folder.dir);
        prefix = asNobody();
        giveToNobody(folder.dir.path());
    }
    const std::string record = folder.dir.file("record");
    const std::string name = "kv-logfault";
    folder.writeSettings("[Config]\npskill=" + recordingKillCommand(folder.dir, record)
                         + "\ncheck=" + name + "\nanzahl=1\nAbtastrate=200\nZyklen=300\n");

    // The burner is in the process table from the start, but stopped until the log is broken.
    ChildProcess burner({KELVANE_BURNER, "--own-group", "--seconds", "90", "--name", name});
    ASSERT_TRUE(waitForName(burner.pid(), name));
    ::kill(burner.pid(), SIGSTOP);
    Launched kelvane(folder, prefix);
    const std::string log = folder.defaultLog();
    ASSERT_TRUE(eventually([&] { return fs::exists(log); })) << kelvane.err();

    fault.breakLog(log);
    ::kill(burner.pid(), SIGCONT);
    const std::string report =
        "Kelvane: cannot append to log file '" + log + "': " + fault.reason + ".\n";
    ASSERT_TRUE(eventually([&] { return kelvane.err().find(report) != std::string::npos; }))
        << kelvane.err();
    ::kill(burner.pid(), SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // three ticks: hits are over
    fault.mendLog(log);
    ::kill(burner.pid(), SIGCONT);

    const ProgramResult result = kelvane.wait();
    EXPECT_EQ(result.exitCode, 1) << "an error was reported\n" << result.err;
    std::size_t reports = 0;
    for (std::size_t at = 0; (at = result.err.find(report, at)) != std::string::npos; at += report.size())
        ++reports;
    EXPECT_GE(reports, 1u);
    EXPECT_EQ(result.err.size(), reports * report.size()) << "nothing but whole reports:\n" << result.err;
    // One start per failed append and one for the kill that was logged.
    const auto starts = awaitStarts(record, reports + 1);
    EXPECT_EQ(starts.size(), reports + 1);
    for (const auto& args : starts)
        EXPECT_EQ(args, std::vector<std::string>{name});
    const auto lines = crlfLines(TempDir::read(log));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(".+: [0-9]+ % kv-logfault"))) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(BetweenStartUpAndAKill, LogFaultTest, ::testing::ValuesIn(kLogFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// Expected: eight runs that each log one kill at about the same moment, while another writer
// holds the log for a second, leave eight whole lines; none is lost or torn, and none of the
// runs gives up waiting for the lock (it waits up to two seconds).
TEST(LogFault, EightRunsAppendingToOneLogAtOnceLoseNoLineAndTearNone)
{
    constexpr int kRuns = 8;
    TempDir shared;
    const std::string log = shared.write("shared.log", "");
    const std::string name = "kv-eightlog";
    ChildProcess burner({KELVANE_BURNER, "--own-group", "--seconds", "90", "--name", name});
    ASSERT_TRUE(waitForName(burner.pid(), name));

    const int holder = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    std::vector<std::unique_ptr<ProgramFolder>> folders;
    std::vector<std::unique_ptr<Launched>> runs;
    for (int i = 0; i < kRuns; ++i) {
        folders.push_back(std::make_unique<ProgramFolder>(KELVANE_PROGRAM));
        // A dry run: no kill command, so each run logs what it would kill and ends.
        folders.back()->writeSettings("[Config]\npskill=\nProtokoll=" + log + "\ncheck=" + name
                                      + "\nanzahl=1\nAbtastrate=100\nZyklen=300\n");
        runs.push_back(std::make_unique<Launched>(*folders.back()));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ::flock(holder, LOCK_UN);
    ::close(holder);

    for (int i = 0; i < kRuns; ++i) {
        SCOPED_TRACE(i);
        const ProgramResult result = runs[static_cast<std::size_t>(i)]->wait();
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.err, "");
    }
    const std::string text = TempDir::read(log);
    const auto lines = crlfLines(text);
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kRuns)) << text;
    for (const std::string& line : lines)
        EXPECT_TRUE(std::regex_match(line, std::regex("[^\r\n]+: [0-9]+ % kv-eightlog"))) << line;
    EXPECT_EQ(text.size() >= 2 ? text.substr(text.size() - 2) : text, "\r\n");
}

// Expected: a user who may only read the log takes a lock on it and keeps it; a kill is still
// logged, after the two seconds' wait, with a warning, and the run ends normally.
TEST(LogFault, AnotherUsersLockOnTheLogLosesNoKillLine)
{
    ProgramFolder folder(KELVANE_PROGRAM);
    std::vector<std::string> holderArgs;
    if (runningAsRoot()) {
        SKIP_UNLESS_NOBODY_CAN_REACH(folder.dir);
        holderArgs = asNobody();
    }
    const std::string log = folder.dir.write("locked.log", "");
    fs::permissions(log, kReadOnly | fs::perms::owner_write);
    holderArgs.insert(holderArgs.end(), {"/usr/bin/flock", "--shared", log, "/bin/sleep", "60"});
    Launched holder(holderArgs, folder.dir.file("holder.out"), folder.dir.file("holder.err"));
    const int probe = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    ASSERT_TRUE(eventually([&] {
        if (::flock(probe, LOCK_EX | LOCK_NB) != 0)
            return true;
        ::flock(probe, LOCK_UN);
        return false;
    })) << "the other user's lock was not taken: " << TempDir::read(folder.dir.file("holder.err"));
    ::close(probe);

    const std::string name = "kv-lockedlog";
    ChildProcess burner({KELVANE_BURNER, "--own-group", "--seconds", "90", "--name", name});
    ASSERT_TRUE(waitForName(burner.pid(), name));
    folder.writeSettings("[Config]\npskill=\nProtokoll=" + log + "\ncheck=" + name
                         + "\nanzahl=1\nAbtastrate=100\nZyklen=300\n");
    const ProgramResult result = folder.run();
    ::kill(-holder.pid(), SIGKILL);  // flock and its sleep
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "Kelvane: log file '" + log + "' is still locked by another process after 2 s; "
                          "the line is appended without the lock\n");
    const auto lines = crlfLines(TempDir::read(log));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(".+: [0-9]+ % kv-lockedlog"))) << lines[0];
}

}  // namespace
}  // namespace kelvane
