// The kill helper against real processes, alone and as Kelvane's kill command: it ends the
// judged process and no other, escalates to SIGKILL, and matches names by hand exactly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "fake_socket.h"
#include "outputs/journal.h"
#include "program_run.h"

namespace kelvane {
namespace {

using test::ChildProcess;
using test::Launched;
using test::ProgramFolder;
using test::ProgramResult;
using test::TempDir;

// Opens a pidfd through the raw syscall and returns it, or -1 when the kernel refuses. Callers
// hand it to the helper as descriptor 3 and close their own copy once the helper has finished.
int pidfdOf(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Runs the helper with `args` and the variables `env`, with `fd3` (if any) as its descriptor 3,
// behind `prefix` (if any); waits for it at most a minute.
ProgramResult runHelper(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                        int fd3 = -1, const std::vector<std::string>& prefix = {})
{
    // The prefix comes first in argv, so a wrapper such as kNoPidfd gets the helper's path and
    // arguments as its own arguments. The temporary folder holds the captured standard output and
    // error only for this run.
    TempDir dir;
    std::vector<std::string> argv = prefix;
    argv.push_back(KELVANE_KILL);
    argv.insert(argv.end(), args.begin(), args.end());
    // `fd3` of -1 passes no extra descriptor. The one-minute cap makes a hung helper fail the test
    // instead of stalling the suite.
    return Launched(argv, dir.file("out"), dir.file("err"), env, {}, fd3).wait(std::chrono::minutes(1));
}

// Where the kernel refuses pidfd_open (before 5.3, or a sandbox's filter).
const std::vector<std::string> kNoPidfd{KELVANE_TEST_HELPER, "no-pidfd"};

// Field 22 of /proc/PID/stat: when the process started, in clock ticks after boot.
std::string startTimeOf(pid_t pid)
{
    // The name in parentheses may itself hold blanks or ')', so the search for the last ')' runs
    // from the right. Adding 2 skips ") " and lands on field 3. For "123 (a b) S 1 ...", rest
    // begins at "S 1 ...".
    const std::string line = TempDir::read("/proc/" + std::to_string(pid) + "/stat");
    std::string rest = line.substr(line.rfind(')') + 2);
    // Each pass drops one leading field. Nineteen passes remove fields 3 to 21, so field 22 is
    // left at the front.
    for (int field = 3; field < 22; ++field)
        rest = rest.substr(rest.find(' ') + 1);
    // The text stays in clock ticks, unconverted, because tests pass it on as KELVANE_START_TIME
    // and also do arithmetic on it.
    return rest.substr(0, rest.find(' '));
}

// Kelvane does not wait for its kill command: the helper's line may come after Kelvane ended.
// Waits up to ten seconds for `text` in the standard error of `folder`'s program.
std::string awaitErr(const ProgramFolder& folder, const std::string& text)
{
    std::string err;
    // 1000 reads, 10 ms apart, give the ten seconds. If the text never comes, the last read is
    // still returned so the caller's expectation can print it.
    for (int i = 0; i < 1000; ++i) {
        err = TempDir::read(folder.dir.file("stderr"));
        if (err.find(text) != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return err;
}

// Waits up to ten seconds for the file `path` to hold something; what it holds then.
std::string awaitFile(const std::string& path)
{
    std::string text;
    // The read sits in the loop condition, so the loop stops at the first non-empty read. After
    // ten seconds without content it returns an empty string.
    for (int i = 0; i < 1000 && (text = TempDir::read(path)).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return text;
}

std::string pidText(const ChildProcess& child)
{
    return std::to_string(child.pid());
}

// Two processes carry the same name. Only the one whose pidfd is handed over as descriptor 3,
// named by KELVANE_PIDFD=3, may end. The namesake still running shows the helper went by the
// pidfd, not by the name.
TEST(KillHelper, HandedOverProcessEndsBySigtermAndItsNamesakeIsLeftAlone)
{
    ChildProcess judged({KELVANE_TEST_HELPER, "idle", "kv-twin"});
    ChildProcess namesake({KELVANE_TEST_HELPER, "idle", "kv-twin"});
    ASSERT_TRUE(judged.awaitName("kv-twin") && namesake.awaitName("kv-twin"));
    const int pidfd = pidfdOf(judged.pid());
    ASSERT_GE(pidfd, 0);
    // The pidfd is closed only after runHelper has waited for the helper, so it stays valid for
    // the whole kill.
    const auto result = runHelper({"kv-twin"}, {"KELVANE_PIDFD=3", "KELVANE_PID=" + pidText(judged)}, pidfd);
    ::close(pidfd);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The elapsed time is printed with exactly one decimal, and the line must be the helper's only
    // output.
    EXPECT_TRUE(std::regex_match(
        result.err, std::regex("kelvane-kill: SIGTERM to " + pidText(judged) + R"( \(kv-twin\); ended after [0-9]+\.[0-9] s\n)")))
        << result.err;
    EXPECT_TRUE(judged.awaitEnd());
    EXPECT_TRUE(namesake.running());
}

// The "stubborn" child stays alive after SIGTERM, so with a 0.5 s grace the helper must escalate
// to SIGKILL. The whole exchange is checked word for word.
TEST(KillHelper, ProcessThatIgnoresSigtermEndsBySigkillAfterTheGraceTime)
{
    ChildProcess stubborn({KELVANE_TEST_HELPER, "stubborn", "kv-stubborn"});
    ASSERT_TRUE(stubborn.awaitName("kv-stubborn"));
    const int pidfd = pidfdOf(stubborn.pid());
    const auto began = std::chrono::steady_clock::now();
    const auto result = runHelper({"kv-stubborn"},
                                  {"KELVANE_PIDFD=3", "KELVANE_PID=" + pidText(stubborn), "KELVANE_KILL_GRACE=0.5"},
                                  pidfd);
    ::close(pidfd);
    // The time is measured around the helper's whole run, so it can be no shorter than the grace
    // time it waited.
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "kelvane-kill: SIGTERM to " + pidText(stubborn)
                              + " (kv-stubborn); still running after 0.5 s; SIGKILL sent; ended\n");
    EXPECT_TRUE(stubborn.awaitEnd());
}

TEST(KillHelper, GraceOptionOverridesTheEnvironment)
{
    ChildProcess stubborn({KELVANE_TEST_HELPER, "stubborn", "kv-stubborn2"});
    ASSERT_TRUE(stubborn.awaitName("kv-stubborn2"));
    // No pid or pidfd is handed over here, so the helper finds the process by name. With the
    // environment's 50 s in force the message would name 50 s, not the 0.2 s of the option.
    const auto result = runHelper({"--grace", "0.2", "kv-stubborn2"}, {"KELVANE_KILL_GRACE=50"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("; still running after 0.2 s; SIGKILL sent; ended\n"), std::string::npos) << result.err;
    EXPECT_TRUE(stubborn.awaitEnd());
}

TEST(KillHelper, ByHandLongAndOddNamesAreMatchedExactly)
{
    // Copies of the test helper under longer names let the kernel's 15-byte name
    // ("kv-twenty-bytes") be identical for both. Only the full name can tell them apart.
    TempDir dir;
    // Two program files whose names share their first 15 bytes, the kernel's whole name.
    const std::string twenty = dir.file("kv-twenty-bytes-name");
    const std::string other = dir.file("kv-twenty-bytes-other");
    std::filesystem::copy_file(KELVANE_TEST_HELPER, twenty);
    std::filesystem::copy_file(KELVANE_TEST_HELPER, other);
    ChildProcess longName({twenty, "idle"});
    ChildProcess longSibling({other, "idle"});
    // One name holds a line feed; the next starts with a dash and holds blanks and a lone 0xff
    // byte.
    ChildProcess lineFeed({KELVANE_TEST_HELPER, "idle", "kv\nline"});
    ChildProcess dashBlank({KELVANE_TEST_HELPER, "idle", "-kv odd \xff"});
    ASSERT_TRUE(longName.awaitName("kv-twenty-bytes") && longSibling.awaitName("kv-twenty-bytes"));
    ASSERT_TRUE(lineFeed.awaitName("kv\nline") && dashBlank.awaitName("-kv odd \xff"));

    // Run by hand with only a name, the full file name must pick longName and leave its sibling,
    // whose short name is the same.
    auto result = runHelper({"kv-twenty-bytes-name"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("SIGTERM to " + pidText(longName) + " (kv-twenty-bytes); ended"), std::string::npos)
        << result.err;
    EXPECT_TRUE(longName.awaitEnd());
    EXPECT_TRUE(longSibling.running());

    result = runHelper({"kv\nline"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The line feed is reported escaped as \x0A, so the report stays on one line.
    EXPECT_NE(result.err.find("(kv\\x0Aline); ended"), std::string::npos) << "one line: " << result.err;
    EXPECT_TRUE(lineFeed.awaitEnd());

    // "--" ends the options, so the name starting with a dash is not read as an option.
    result = runHelper({"--", "-kv odd \xff"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(dashBlank.awaitEnd());
    // Checked again after the later kills, the sibling must still be running.
    EXPECT_TRUE(longSibling.running());
}

TEST(KillHelper, NoProcessOfTheNameExitsWithThree)
{
    const auto result = runHelper({"kv-nobody-here"});
    EXPECT_EQ(result.exitCode, 3);
    // Exit code 3 is kept for a name that matches no running process, and the message quotes the
    // name.
    EXPECT_EQ(result.err, "kelvane-kill: no process named 'kv-nobody-here'\n");
}

TEST(KillHelper, BadUsageSaysWhyExitsWithTwoAndSignalsNothing)
{
    ChildProcess bystander({KELVANE_TEST_HELPER, "idle", "kv-bystander"});
    ASSERT_TRUE(bystander.awaitName("kv-bystander"));
    // /dev/null is an open descriptor that is not a pidfd. It drives the last case, where
    // descriptor 3 exists but is of the wrong kind.
    const int notPidfd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int fd3;
        std::string message;
    };
    // Each case must exit with 2, give its reason and say "nothing signalled". The kv-bystander
    // process would match several of these names, so its surviving every case shows none of them
    // fell through to a kill by name.
    const Case cases[] = {
        {{}, {}, -1, "no process name given"},
        {{""}, {}, -1, "the process name is empty"},
        {{""}, {"KELVANE_PID=1"}, -1, "the process name is empty"},
        {{"kv-bystander", "more"}, {}, -1, "one process name only"},
        {{"-x"}, {}, -1, "unknown option '-x'"},
        {{"--grace", "soon", "kv-bystander"}, {}, -1, "--grace 'soon' is not a number"},
        {{"kv-bystander"}, {"KELVANE_PID=x"}, -1, "KELVANE_PID is 'x', not a process id"},
        {{"kv-bystander"}, {"KELVANE_PIDFD=three"}, -1, "not a descriptor number"},
        {{"kv-bystander"}, {"KELVANE_PIDFD=97"}, -1, "descriptor 97 (KELVANE_PIDFD) is not open"},
        {{"kv-bystander"}, {"KELVANE_PIDFD=3"}, notPidfd, "descriptor 3 (KELVANE_PIDFD) is not a pidfd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const auto result = runHelper(c.args, c.env, c.fd3);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("nothing signalled"), std::string::npos) << result.err;
    }
    ::close(notPidfd);
    EXPECT_TRUE(bystander.running());
}

// With a pidfd and pid handed over the way Kelvane does, an argument that looks like an option
// ("--help") is still the process name. The process carrying that name ends.
TEST(KillHelper, NameFromKelvaneIsAlwaysAName)
{
    ChildProcess judged({KELVANE_TEST_HELPER, "idle", "--help"});
    ASSERT_TRUE(judged.awaitName("--help"));
    const int pidfd = pidfdOf(judged.pid());
    const auto result = runHelper({"--help"}, {"KELVANE_PIDFD=3", "KELVANE_PID=" + pidText(judged)}, pidfd);
    ::close(pidfd);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(judged.awaitEnd());
}

TEST(KillHelper, UnreadableGraceFromTheEnvironmentIsTheDefaultWithAWarning)
{
    // The four values are rejected in turn: a unit suffix, a leading blank, an exponent and a
    // negative number. Each draws the warning with the 0 to 86400 range and falls back to 5 s. The
    // idle child ends on SIGTERM, so the fallback grace never has to run out.
    for (const std::string grace : {"5s", " 5", "1e1", "-1"}) {
        SCOPED_TRACE("KELVANE_KILL_GRACE='" + grace + "'");
        ChildProcess judged({KELVANE_TEST_HELPER, "idle", "kv-grace"});
        ASSERT_TRUE(judged.awaitName("kv-grace"));
        const int pidfd = pidfdOf(judged.pid());
        const auto result = runHelper({"kv-grace"},
                                      {"KELVANE_PIDFD=3", "KELVANE_PID=" + pidText(judged), "KELVANE_KILL_GRACE=" + grace},
                                      pidfd);
        ::close(pidfd);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_NE(result.err.find("KELVANE_KILL_GRACE is '" + grace
                                  + "', not a number of seconds from 0 to 86400; using 5 s\n"),
                  std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find("SIGTERM to " + pidText(judged) + " (kv-grace); ended after"), std::string::npos)
            << result.err;
        EXPECT_TRUE(judged.awaitEnd());
    }
}

// Where the journal reads the helper, what became of the process is an entry with fields
// instead of a line: ended at notice, with the judged pid, its name and the watch rule.
TEST(KillHelper, ResultIsAJournalEntryWithFieldsWhereTheJournalReadsIt)
{
    // The fake socket stands where the journal would be. KELVANE_JOURNAL_SOCKET points the helper
    // at it.
    test::TempDir dir;
    test::FakeSocket journal(dir.file("journal"));
    ASSERT_TRUE(journal.bound());
    ChildProcess judged({KELVANE_TEST_HELPER, "idle", "kv-entry"});
    ASSERT_TRUE(judged.awaitName("kv-entry"));
    // kNoPidfd forces identification by pid and start time. The rule and unit given in the
    // environment must come back as fields of the entry.
    const auto result = runHelper({"kv-entry"}, {"KELVANE_PID=" + pidText(judged),
                                                 "KELVANE_START_TIME=" + startTimeOf(judged.pid()),
                                                 "KELVANE_RULE=nightly", "KELVANE_UNIT=kelvane.service",
                                                 "KELVANE_JOURNAL_SOCKET=" + journal.address()},
                                  -1, kNoPidfd);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // An empty standard error shows the entry replaced the line instead of doubling it.
    EXPECT_EQ(result.err, "") << "the entry, not a line as well";
    const auto entry = test::parseEntry(journal.next(std::chrono::seconds(5)));
    EXPECT_EQ(test::field(entry, "MESSAGE_ID"), outputs::journal_ids::kKillResult);
    // PRIORITY 5 is syslog's notice, the level of a process that ended as asked.
    EXPECT_EQ(test::field(entry, "PRIORITY"), "5");
    EXPECT_EQ(test::field(entry, "SYSLOG_IDENTIFIER"), "kelvane-kill");
    EXPECT_EQ(test::field(entry, "KELVANE_RESULT"), "ended");
    EXPECT_EQ(test::field(entry, "KELVANE_TARGET_PID"), pidText(judged));
    EXPECT_EQ(test::field(entry, "OBJECT_PID"), pidText(judged));
    EXPECT_EQ(test::field(entry, "KELVANE_TARGET_NAME"), "kv-entry");
    EXPECT_EQ(test::field(entry, "KELVANE_RULE"), "nightly");
    EXPECT_EQ(test::field(entry, "KELVANE_UNIT"), "kelvane.service");
    EXPECT_TRUE(test::has(test::field(entry, "MESSAGE"), "kelvane-kill: SIGTERM to " + pidText(judged)));
    EXPECT_TRUE(judged.awaitEnd());
}

// Every line the helper writes where the journal reads it is an entry that names the watch
// rule and Kelvane's unit, not only its result: a line on the journal's stream loses the unit
// once the helper has ended.
TEST(KillHelper, EveryLineIsAJournalEntryWithTheRuleAndTheUnit)
{
    struct Case {
        const char* what;
        std::vector<std::string> env;
        std::string message;  // what the entry's message begins with
    };
    // Both cases are faults in the environment that the helper reports before looking for any
    // process. The pid 999999999 in the first case keeps that case from signalling anything real.
    const Case cases[] = {
        {"unreadable grace", {"KELVANE_KILL_GRACE=soon", "KELVANE_PID=999999999"},
         "kelvane-kill: KELVANE_KILL_GRACE is 'soon'"},
        {"not a descriptor", {"KELVANE_PIDFD=x", "KELVANE_PID=1"}, "kelvane-kill: KELVANE_PIDFD is 'x'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own socket, so next() returns the first entry of that case's run
        // only.
        test::TempDir dir;
        test::FakeSocket journal(dir.file("journal"));
        ASSERT_TRUE(journal.bound());
        std::vector<std::string> env = c.env;
        env.insert(env.end(), {"KELVANE_RULE=nightly", "KELVANE_UNIT=kelvane.service",
                               "KELVANE_JOURNAL_SOCKET=" + journal.address()});
        const auto result = runHelper({"kv-nobody"}, env);
        EXPECT_EQ(result.err, "") << "entries, not lines as well";
        const auto entry = test::parseEntry(journal.next(std::chrono::seconds(5)));
        // PRIORITY 4 is syslog's warning level, used here for the unreadable values.
        EXPECT_EQ(test::field(entry, "PRIORITY"), "4");
        EXPECT_EQ(test::field(entry, "SYSLOG_IDENTIFIER"), "kelvane-kill");
        // rfind with position 0 can only match at the start, so comparing it to 0 tests that the
        // message begins with the expected text.
        EXPECT_EQ(test::field(entry, "MESSAGE").rfind(c.message, 0), 0u) << test::field(entry, "MESSAGE");
        EXPECT_EQ(test::field(entry, "KELVANE_RULE"), "nightly");
        EXPECT_EQ(test::field(entry, "KELVANE_UNIT"), "kelvane.service");
    }
}

TEST(KillHelper, WithoutPidfdsTheJudgedProcessIsKnownByPidAndStartTime)
{
    ChildProcess judged({KELVANE_TEST_HELPER, "idle", "kv-by-start"});
    ChildProcess stubborn({KELVANE_TEST_HELPER, "stubborn", "kv-by-start2"});
    ASSERT_TRUE(judged.awaitName("kv-by-start") && stubborn.awaitName("kv-by-start2"));
    // Without pidfds, KELVANE_START_TIME read from /proc is what lets the helper confirm the pid
    // still belongs to the judged process.
    auto result = runHelper({"kv-by-start"}, {"KELVANE_PID=" + pidText(judged),
                                              "KELVANE_START_TIME=" + startTimeOf(judged.pid())},
                            -1, kNoPidfd);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(std::regex_match(
        result.err, std::regex("kelvane-kill: SIGTERM to " + pidText(judged) + R"( \(kv-by-start\); ended after [0-9]+\.[0-9] s\n)")))
        << result.err;
    EXPECT_TRUE(judged.awaitEnd());

    // SIGKILL after the grace time, the start time checked again before it.
    result = runHelper({"kv-by-start2"}, {"KELVANE_PID=" + pidText(stubborn), "KELVANE_KILL_GRACE=0.3",
                                          "KELVANE_START_TIME=" + startTimeOf(stubborn.pid())},
                       -1, kNoPidfd);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "kelvane-kill: SIGTERM to " + pidText(stubborn)
                              + " (kv-by-start2); still running after 0.3 s; SIGKILL sent; ended\n");
    EXPECT_TRUE(stubborn.awaitEnd());
}

TEST(KillHelper, PidNowNamingAnotherProcessIsNotSignalled)
{
    // The newcomer on the judged process's pid started later than the judged process did.
    ChildProcess newcomer({KELVANE_TEST_HELPER, "idle", "kv-newcomer"});
    ASSERT_TRUE(newcomer.awaitName("kv-newcomer"));
    // The judged process is claimed to have started one tick before the newcomer that now holds
    // the pid. The mismatch must make the helper treat the judged process as gone.
    const std::string judgedStart = std::to_string(std::stoull(startTimeOf(newcomer.pid())) - 1);
    // Both paths, with pidfds and behind kNoPidfd, must detect the mismatch and exit with 0 while
    // leaving the newcomer running.
    for (const bool pidfds : {true, false}) {
        SCOPED_TRACE(pidfds ? "with pidfds" : "without pidfds");
        const auto result = runHelper({"kv-newcomer"},
                                      {"KELVANE_PID=" + pidText(newcomer), "KELVANE_START_TIME=" + judgedStart},
                                      -1, pidfds ? std::vector<std::string>{} : kNoPidfd);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "kelvane-kill: " + pidText(newcomer) + " (kv-newcomer) had already ended; nothing signalled\n");
        EXPECT_TRUE(newcomer.running());
    }
}

TEST(KillHelper, JudgedProcessThatCantBeIdentifiedIsNotSignalledAndSaysSoAsAWarning)
{
    ChildProcess idle({KELVANE_TEST_HELPER, "idle", "kv-unheld"});
    ASSERT_TRUE(idle.awaitName("kv-unheld"));
    // The journal's stream is the helper's standard error: a line's priority goes first.
    TempDir dir;
    // The empty error file is created first so that stat can read its device and inode.
    const std::string errFile = dir.write("err", "");
    struct stat info{};
    ASSERT_EQ(::stat(errFile.c_str(), &info), 0);
    // JOURNAL_STREAM set to the device:inode of the helper's standard error tells it that stream
    // is the journal's. Its lines then begin with a <N> syslog priority.
    const std::string journal = "JOURNAL_STREAM=" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    // An absent start time and an unreadable one, with no pidfd either, both leave the process
    // unidentifiable. Each must exit with 2 at priority 4 and leave it running.
    for (const std::string start : {"", "KELVANE_START_TIME=soon"}) {
        std::vector<std::string> env{"KELVANE_PID=" + pidText(idle), journal};
        if (!start.empty())
            env.push_back(start);
        const auto result = Launched({KELVANE_KILL, "kv-unheld"}, dir.file("out"), errFile, env).wait();
        EXPECT_EQ(result.exitCode, 2) << result.err;
        EXPECT_EQ(result.err.rfind("<4>kelvane-kill: Kelvane handed over neither a pidfd nor a start time", 0), 0u)
            << result.err;
        EXPECT_NE(result.err.find("nothing signalled\n"), std::string::npos) << result.err;
        EXPECT_TRUE(idle.running());
    }
    // Given a valid start time, the same setup succeeds, and its line carries priority 6
    // (informational).
    const auto result = Launched({KELVANE_KILL, "kv-unheld"}, dir.file("out"), errFile,
                                 {"KELVANE_PID=" + pidText(idle), "KELVANE_START_TIME=" + startTimeOf(idle.pid()), journal})
                            .wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err.rfind("<6>kelvane-kill: SIGTERM to " + pidText(idle), 0), 0u) << result.err;
    EXPECT_TRUE(idle.awaitEnd());
}

TEST(KillHelper, NewProcessOnTheJudgedProcessesPidSurvives)
{
    // A PID namespace of its own makes the reuse certain: the judged process ends, its pid is
    // handed out next, and the helper then gets the ended process's pidfd.
    TempDir dir;
    // An unprivileged user namespace mapped to root allows a new PID namespace. --mount-proc gives
    // it a /proc of its own, so the pids the "reuse-pid" scenario sees are those of the namespace.
    Launched run({"/usr/bin/unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc",
                  KELVANE_TEST_HELPER, "reuse-pid", KELVANE_KILL},
                 dir.file("out"), dir.file("err"));
    const ProgramResult result = run.wait();
    // A failure with no standard output means the namespace could not be set up, not that the
    // scenario failed.
    if (result.exitCode != 0 && result.out.empty())
        GTEST_SKIP() << "no PID namespace here: " << result.err;
    EXPECT_EQ(result.out, "killer exit 0\nnewcomer survived\n") << result.err;
    // The ended process's name in that scenario is test_child. The newcomer on its pid must not be
    // signalled.
    EXPECT_TRUE(std::regex_match(result.err, std::regex(R"(kelvane-kill: [0-9]+ \(test_child\) had already ended; nothing signalled\n)")))
        << result.err;
}

// Kelvane itself, with the helper as its kill command.
std::string killSettings(const std::string& killCommand, const std::string& watched)
{
    // Only the kill command and the watched name vary between tests; the other settings are fixed.
    return "[Config]\npskill=" + killCommand + "\ncheck=" + watched + "\nanzahl=2\nAbtastrate=100\nZyklen=300\n";
}

TEST(KillProgram, OnlyTheBusyOneOfTwoSameNamedProcessesEnds)
{
    ProgramFolder folder(KELVANE_PROGRAM);
    // A busy burner and an idle test child share one name. Kelvane must judge by load and hand the
    // helper only the busy one.
    ChildProcess busy({KELVANE_BURNER, "--own-group", "--seconds", "120", "--name", "kv-same"});
    ChildProcess idle({KELVANE_TEST_HELPER, "idle", "kv-same"});
    ASSERT_TRUE(busy.awaitName("kv-same") && idle.awaitName("kv-same"));
    folder.writeSettings(killSettings(KELVANE_KILL, "kv-same"));
    const auto result = folder.run();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(busy.awaitEnd());
    EXPECT_TRUE(idle.running());
    const std::string line = "kelvane-kill: SIGTERM to " + pidText(busy) + " (kv-same); ended after";
    // Kelvane does not wait for the helper, so its line is awaited in the program's standard error
    // after Kelvane has exited.
    const std::string err = awaitErr(folder, line);
    EXPECT_NE(err.find(line), std::string::npos) << err;
}

TEST(KillProgram, WhereTheKernelGivesNoPidfdsTheBusyProcessStillEnds)
{
    ProgramFolder folder(KELVANE_PROGRAM);
    ChildProcess busy({KELVANE_BURNER, "--own-group", "--seconds", "120", "--name", "kv-nopidfd"});
    ChildProcess idle({KELVANE_TEST_HELPER, "idle", "kv-nopidfd"});
    ASSERT_TRUE(busy.awaitName("kv-nopidfd") && idle.awaitName("kv-nopidfd"));
    folder.writeSettings(killSettings(KELVANE_KILL, "kv-nopidfd"));
    // Kelvane runs behind the no-pidfd prefix and must still end the busy process, with the idle
    // namesake left running.
    Launched run(folder, kNoPidfd);
    const auto result = run.wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(busy.awaitEnd());
    EXPECT_TRUE(idle.running());
    const std::string line = "kelvane-kill: SIGTERM to " + pidText(busy) + " (kv-nopidfd); ended after";
    const std::string err = awaitErr(folder, line);
    EXPECT_NE(err.find(line), std::string::npos) << err;
}

TEST(KillProgram, WatchedNameThatIsKelvanesOwnNeverEndsAKelvane)
{
    // Another Kelvane runs meanwhile, and a busy process carries Kelvane's own name.
    ProgramFolder other(KELVANE_PROGRAM);
    // The other Kelvane watches nothing and stays busy sampling for the length of the test.
    other.writeSettings("[Config]\nAbtastrate=1000\nZyklen=120\n");
    other.start();
    ProgramFolder folder(KELVANE_PROGRAM);
    // A busy process with two threads carries Kelvane's own name, so a name-only match would take
    // in both Kelvanes as well.
    ChildProcess busy({KELVANE_BURNER, "--own-group", "--threads", "2", "--seconds", "120", "--name", "kelvane"});
    ASSERT_TRUE(busy.awaitName("kelvane"));
    // The script appends every pid it is handed to the judged file, then execs the real helper, so
    // each kill command run leaves a line.
    const std::string recorder = folder.dir.write(
        "record-and-kill", "#!/bin/sh\necho \"$KELVANE_PID\" >> '" + folder.dir.file("judged")
                               + "'\nexec '" KELVANE_KILL "' \"$1\"\n");
    // Owner read, write and execute make the script runnable as the kill command.
    std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
    folder.writeSettings("[Config]\npskill=" + recorder + "\ncheck=kelvane\nanzahl=3\nAbtastrate=50\nZyklen=600\n");
    const auto result = folder.run();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Exact equality means a single line: the kill command ran once, and only for the burner.
    EXPECT_EQ(awaitFile(folder.dir.file("judged")), pidText(busy) + "\n");
    EXPECT_TRUE(busy.awaitEnd());
    // A zero-length wait returns -1 while the process is still running, so the other Kelvane
    // survived the whole run.
    const auto otherResult = other.wait(std::chrono::milliseconds(0));
    EXPECT_EQ(otherResult.exitCode, -1) << "the other Kelvane still ran: " << otherResult.err;
}

TEST(KillProgram, KillCommandSeesOnlyStandardDescriptorsAndThePidfdUnderACronLock)
{
    ProgramFolder folder(KELVANE_PROGRAM);
    ChildProcess busy({KELVANE_BURNER, "--own-group", "--seconds", "120", "--name", "kv-fd-burn"});
    ASSERT_TRUE(busy.awaitName("kv-fd-burn"));
    // The test helper stands in as the kill command. KV_RECORD_FDS makes it write its open
    // descriptors, its KELVANE_ variables and the pid behind descriptor 3 into the record file.
    folder.writeSettings(killSettings(KELVANE_TEST_HELPER, "kv-fd-burn"));
    const std::string record = folder.dir.file("fds");
    // flock keeps its lock descriptor open in the program it starts, as a cron job's would.
    Launched run(folder, {"/usr/bin/flock", folder.dir.file("lock")}, {"KV_RECORD_FDS=" + record});
    const auto result = run.wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::string pid = pidText(busy);
    // KELVANE_RULE is empty for the check= watch. KELVANE_UNIT appears only when Kelvane runs
    // under a unit, so the regex allows it to be missing.
    EXPECT_TRUE(std::regex_match(awaitFile(record),
                                 std::regex("fds 0 1 2 3\nKELVANE_LOAD=[0-9]+\nKELVANE_PID=" + pid
                                            + "\nKELVANE_PIDFD=3\nKELVANE_RULE=\nKELVANE_START_TIME=" + startTimeOf(busy.pid())
                                            + "\n(KELVANE_UNIT=[^\n]+\n)?pidfd " + pid + "\n")))
        << TempDir::read(record);
}

// Under --repeat, what became of a kill is counted in the metrics file: a process that ignores
// SIGTERM and that the helper ends with SIGKILL after its grace time ended; one that a kill
// command which does nothing leaves running survived, and the journal has a warning for it.
TEST(KillProgram, RepeatingWatchCountsWhatBecameOfEachKill)
{
    struct Case {
        const char* name;
        std::string command;
        const char* result;
    };
    // The helper ends the SIGTERM-ignoring burner by escalation. /bin/true does nothing, so the
    // burner survives and must be counted that way.
    const Case cases[] = {
        {"kv-kr-ended", KELVANE_KILL, "ended"},
        {"kv-kr-survive", "/bin/true", "survived"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        ProgramFolder folder(KELVANE_PROGRAM);
        // A burner that ignores SIGTERM: an ignored signal stays ignored across exec.
        ChildProcess busy({"/bin/sh", "-c",
                           std::string("trap '' TERM; exec ") + KELVANE_BURNER + " --own-group --seconds 120 --name "
                               + c.name});
        ASSERT_TRUE(busy.awaitName(c.name));
        folder.writeSettings(killSettings(c.command, c.name));
        const std::string metrics = folder.dir.file("metrics");
        std::filesystem::create_directory(metrics);
        test::FakeSocket journal(folder.dir.file("journal"));
        ASSERT_TRUE(journal.bound());
        // The short grace keeps the escalation quick. The fake socket gathers the journal entries
        // Kelvane sends while it repeats.
        Launched run(folder, {}, {"KELVANE_KILL_GRACE=0.2", "KELVANE_JOURNAL_SOCKET=" + journal.address()},
                     {"--repeat", "--metrics-dir", metrics});
        const std::string counted = std::string("kelvane_kill_results_total{watch=\"check\",result=\"") + c.result + "\"} ";
        std::string text;
        std::vector<std::string> entries;
        // Up to 6000 rounds of a 10 ms journal read give about a minute. Each round checks whether
        // the counter has left 0 and keeps every datagram that came, so no entry is lost.
        for (int i = 0; i < 6000; ++i) {
            text = TempDir::read(metrics + "/kelvane.prom");
            const auto at = text.find(counted);
            // compare with "0\n" fails for any value other than exactly 0; for example "1\n" and
            // "10\n" both end the wait.
            if (at != std::string::npos && text.compare(at + counted.size(), 2, "0\n") != 0)
                break;
            for (std::string& entry : journal.during(std::chrono::milliseconds(10)))
                entries.push_back(std::move(entry));
        }
        ::kill(run.pid(), SIGTERM);
        const auto result = run.wait(std::chrono::seconds(20));
        EXPECT_EQ(result.exitCode, 0) << result.err;
        const auto at = text.find(counted);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_NE(text.compare(at + counted.size(), 2, "0\n"), 0) << text;
        // A last 200 ms read picks up entries sent while Kelvane was closing.
        for (std::string& entry : journal.during(std::chrono::milliseconds(200)))
            entries.push_back(std::move(entry));
        std::vector<std::multimap<std::string, std::string>> survivors;
        for (const std::string& entry : entries)
            if (const auto fields = test::parseEntry(entry);
                test::field(fields, "MESSAGE_ID") == outputs::journal_ids::kKillSurvived)
                survivors.push_back(fields);
        if (std::string(c.result) == "ended") {
            EXPECT_TRUE(busy.awaitEnd());
            // When the kill ended the process, the survived counter must still be 0 and no
            // survival entry may exist.
            EXPECT_NE(text.find("kelvane_kill_results_total{watch=\"check\",result=\"survived\"} 0\n"), std::string::npos)
                << text;
            EXPECT_TRUE(survivors.empty());
        } else {
            EXPECT_TRUE(busy.running());
            ASSERT_FALSE(survivors.empty()) << "no entry for the survivor";
            // The survivor's entry is a warning that names the burner's pid and name, the empty
            // rule of the check= watch, and a command line holding the burner's path.
            EXPECT_EQ(test::field(survivors[0], "PRIORITY"), "4");
            EXPECT_EQ(test::field(survivors[0], "KELVANE_TARGET_PID"), pidText(busy));
            EXPECT_EQ(test::field(survivors[0], "KELVANE_TARGET_NAME"), c.name);
            EXPECT_EQ(test::field(survivors[0], "KELVANE_RESULT"), "survived");
            EXPECT_EQ(test::field(survivors[0], "KELVANE_RULE"), "");
            EXPECT_TRUE(test::has(test::field(survivors[0], "KELVANE_TARGET_CMDLINE"), KELVANE_BURNER));
        }
    }
}

}  // namespace
}  // namespace kelvane
