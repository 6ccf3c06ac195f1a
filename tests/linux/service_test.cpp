// The real program as a service sees it: --repeat with a service manager's notification
// socket, entries for a journal socket, and the metrics file. The sockets are datagram sockets
// the test binds in place of the manager's and the journal's.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "eventually.h"
#include "fake_socket.h"
#include "launch.h"
#include "outputs/journal.h"
#include "outputs/notify.h"
#include "outputs/output_health.h"
#include "platform.h"
#include "proc_source.h"
#include "program_run.h"
#include "report.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using test::FakeSocket;
using test::countWith;
using test::field;
using test::has;
using test::parseEntry;
using test::ChildProcess;
using test::Launched;
using test::ProgramFolder;
using test::TempDir;

// The entries among `datagrams` with MESSAGE_ID `id`.
std::vector<std::multimap<std::string, std::string>> entriesWithId(const std::vector<std::string>& datagrams,
                                                                   std::string_view id)
{
    std::vector<std::multimap<std::string, std::string>> entries;
    for (const std::string& datagram : datagrams) {
        auto fields = parseEntry(datagram);
        if (field(fields, "MESSAGE_ID") == id)
            entries.push_back(std::move(fields));
    }
    return entries;
}

// --repeat under a manager: ready once, after the first table; a ping at each tick (here
// without a watchdog, so at each tick only) and the run's number in the status; a stopped
// Kelvane sends nothing; SIGTERM ends it with 0 and "stopping". For a path and an abstract name.
TEST(Service, RepeatTellsTheManagerReadyEachTickAndStoppingAndAStoppedOneIsSilent)
{
    for (const bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract socket" : "socket file");
        ProgramFolder folder(KELVANE_PROGRAM);
        folder.writeSettings("[Config]\npskill=\ncheck=\nAbtastrate=100\nZyklen=3\n");
        const std::string address = abstract ? "@kelvane-test-notify-" + std::to_string(::getpid())
                                              : folder.dir.file("notify");
        FakeSocket manager(address);
        ASSERT_TRUE(manager.bound());
        Launched run(folder, {}, {"NOTIFY_SOCKET=" + address}, {"--repeat"});

        const auto isRun = [](int number) {
            return [number](const std::string& d) { return has(d, "STATUS=run " + std::to_string(number) + ","); };
        };
        const auto first = manager.until(isRun(1), 10s);
        ASSERT_FALSE(first.empty()) << run.err();
        EXPECT_TRUE(has(first.back(), "READY=1\n")) << first.back();
        EXPECT_TRUE(std::regex_search(first.back(), std::regex("STATUS=run 1, watching 0 of [1-9][0-9]* processes\n")))
            << first.back();
        // Three ticks of run 1, then run 2 starts at once: its status, and never READY again.
        const auto rest = manager.until(isRun(3), 10s);
        ASSERT_FALSE(rest.empty() || !isRun(3)(rest.back())) << run.err();
        const auto run2 = std::find_if(rest.begin(), rest.end(), isRun(2));
        ASSERT_NE(run2, rest.end());
        EXPECT_EQ(std::count(rest.begin(), run2, std::string("WATCHDOG=1")), 3);
        EXPECT_EQ(countWith(rest, "READY=1"), 0u);

        ASSERT_EQ(::kill(run.pid(), SIGSTOP), 0);
        manager.during(300ms);  // what was on its way when it stopped
        EXPECT_TRUE(manager.during(1000ms).empty()) << "a stopped Kelvane still pings";
        ASSERT_EQ(::kill(run.pid(), SIGCONT), 0);
        EXPECT_FALSE(manager.until([](const std::string& d) { return d == "WATCHDOG=1"; }, 5s).empty());

        ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
        const auto end = manager.until([](const std::string& d) { return d == "STOPPING=1"; }, 10s);
        ASSERT_FALSE(end.empty());
        EXPECT_EQ(end.back(), "STOPPING=1");
        const auto result = run.wait(10s);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
    }
}

// With a watchdog of 400 ms and ticks 3 s apart, the pings come between the ticks too, at
// least every half watchdog time; a watchdog meant for another process adds none.
TEST(Service, WatchdogPingsComeBetweenLongTicks)
{
    for (const bool ours : {true, false}) {
        SCOPED_TRACE(ours ? "our watchdog" : "another process's watchdog");
        ProgramFolder folder(KELVANE_PROGRAM);
        folder.writeSettings("[Config]\npskill=\ncheck=\nAbtastrate=3000\nZyklen=5\n");
        FakeSocket manager(folder.dir.file("notify"));
        ASSERT_TRUE(manager.bound());
        std::vector<std::string> env = {"NOTIFY_SOCKET=" + manager.address(), "WATCHDOG_USEC=400000"};
        if (!ours)
            env.push_back("WATCHDOG_PID=1");
        Launched run(folder, {}, env, {"--repeat"});
        ASSERT_FALSE(manager.until([](const std::string& d) { return has(d, "READY=1"); }, 10s).empty());
        // 2.5 s, before the first tick: about 12 pings every 200 ms; a busy machine may
        // delay some, never all.
        const auto pings = countWith(manager.during(2500ms), "WATCHDOG=1");
        if (ours)
            EXPECT_GE(pings, 5u);
        else
            EXPECT_EQ(pings, 0u);
        ::kill(run.pid(), SIGTERM);
        EXPECT_EQ(run.wait(10s).exitCode, 0);
    }
}

// An error ends a repeating watch at once with exit code 1, so that the manager sees a
// failure (here: the log file can't be created).
TEST(Service, RepeatEndsAtAnErrorWithExitCode1)
{
    ProgramFolder folder(KELVANE_PROGRAM);
    folder.writeSettings("[Config]\nProtokoll=" + folder.dir.file("missing/kelvane.log")
                         + "\nAbtastrate=100\nZyklen=3\n");
    const auto began = std::chrono::steady_clock::now();
    const auto result = folder.runWith({"--repeat"}, {}, 20s);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_TRUE(has(result.err, "cannot create log file")) << result.err;
}

// A kill as an entry with the judged process's fields, the kill command that could not start
// as an error entry instead of its line, and a finding as a warning entry instead of its line.
TEST(Service, JournalEntriesForAKillAFailedKillCommandAndAFinding)
{
    const std::string name = "kv-svc-jrnl";
    // The real kill helper: the entry must still see the process it ends.
    for (const std::string command : {KELVANE_KILL, "/nonexistent/kill"}) {
        SCOPED_TRACE(command);
        const bool starts = command == KELVANE_KILL;
        ChildProcess burner({KELVANE_BURNER, "--own-group", "--seconds", "120", "--name", name});
        ASSERT_TRUE(burner.awaitName(name));
        ProgramFolder folder(KELVANE_PROGRAM);
        folder.writeSettings("[Config]\npskill=" + command + "\nProtokoll=\nchek=1\ncheck=" + name
                             + "\nanzahl=2\nAbtastrate=100\nZyklen=300\n");
        FakeSocket journal(folder.dir.file("journal"));
        ASSERT_TRUE(journal.bound());
        const auto result = folder.run({"KELVANE_JOURNAL_SOCKET=" + journal.address()});
        EXPECT_EQ(result.exitCode, starts ? 0 : 1) << result.err;
        const auto entries = journal.during(500ms);

        const auto findings = entriesWithId(entries, outputs::journal_ids::kFinding);
        ASSERT_EQ(findings.size(), 1u);
        EXPECT_EQ(field(findings[0], "PRIORITY"), "4");
        EXPECT_EQ(field(findings[0], "SYSLOG_IDENTIFIER"), "kelvane");
        EXPECT_TRUE(has(field(findings[0], "MESSAGE"), "unknown key 'chek'"));
        EXPECT_FALSE(has(result.err, "chek")) << "the finding is an entry, not a line as well";
        EXPECT_EQ(entriesWithId(entries, outputs::journal_ids::kRunStarted).size(), 1u);

        // The kill's entry comes before the command starts, while the process runs; a command
        // that could not start adds its own.
        const auto kills = entriesWithId(entries, outputs::journal_ids::kKillStarted);
        ASSERT_EQ(kills.size(), 1u);
        EXPECT_EQ(field(kills[0], "PRIORITY"), "5");
        const auto failures = entriesWithId(entries, outputs::journal_ids::kKillCommandFailed);
        ASSERT_EQ(failures.size(), starts ? 0u : 1u);
        const auto& kill = starts ? kills[0] : failures[0];
        const std::string pid = std::to_string(burner.pid());
        EXPECT_EQ(field(kill, "PRIORITY"), starts ? "5" : "3");
        EXPECT_EQ(field(kill, "OBJECT_PID"), pid);
        EXPECT_EQ(field(kill, "KELVANE_TARGET_PID"), pid);
        EXPECT_EQ(field(kill, "KELVANE_TARGET_NAME"), name);
        EXPECT_EQ(field(kill, "KELVANE_TARGET_UID"), std::to_string(::getuid()));
        EXPECT_TRUE(has(field(kill, "KELVANE_TARGET_CMDLINE"), std::string(KELVANE_BURNER) + " --own-group"));
        EXPECT_EQ(field(kill, "KELVANE_HITS"), "2");
        EXPECT_EQ(field(kill, "KELVANE_COMMAND"), command);
        EXPECT_EQ(field(kill, "KELVANE_RULE"), "");
        EXPECT_GE(std::stoi(field(kill, "KELVANE_LOAD_PERCENT")), 80);
        EXPECT_TRUE(has(field(kill, "MESSAGE"), "'" + name + "' (pid " + pid + ")")) << field(kill, "MESSAGE");
        if (!starts) {
            EXPECT_TRUE(has(field(kill, "KELVANE_PROBLEM"), "cannot start kill command '/nonexistent/kill'"));
            EXPECT_FALSE(has(result.err, "cannot start kill command")) << result.err;
        }
        // The kill's log line stays where the settings send it.
        EXPECT_TRUE(has(result.out, " % " + name + "\n")) << result.out;
        EXPECT_TRUE(starts ? burner.awaitEnd() : burner.running());
    }
}

// A rule's scope=unit in the real program, with a recording systemctl first on PATH. Where the
// burner's unit may be stopped (a system service, as a CI runner's), the stop is asked with
// the unit as one argument; elsewhere (no unit, a login session, a user's own manager) it is
// refused, the burner lives, and the run ends as after a kill command that could not start.
TEST(Service, AUnitScopeAsksTheStopOrRefusesItAndTheJournalSaysTheUnit)
{
    const std::string name = "kv-svc-unit";
    ChildProcess burner({KELVANE_BURNER, "--own-group", "--seconds", "120", "--name", name});
    ASSERT_TRUE(burner.awaitName(name));
    platform::ProcessFacts facts;
    const std::string cgroup = TempDir::read("/proc/" + std::to_string(burner.pid()) + "/cgroup");
    facts.unit = platform::unitOfCgroup(cgroup);
    facts.userManagerUnit = platform::unitUnderUserManager(cgroup);
    const std::string refusal = unitStopRefusal(facts, std::nullopt);

    ProgramFolder folder(KELVANE_PROGRAM);
    const std::string record = folder.dir.file("systemctl-args");
    const std::string tools = folder.dir.file("tools");
    std::filesystem::create_directory(tools);
    const std::string tool = folder.dir.write("tools/systemctl", "#!/bin/sh\nprintf '%s\\n' \"$@\" >'" + record + "'\n");
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    folder.writeSettings("[Config]\npskill=" + std::string(KELVANE_KILL) + "\nProtokoll=\nAbtastrate=100\n"
                         "Zyklen=300\nanzahl=2\n[Watch:hog]\nname=" + name + "\nlimit=5\nsteps=kill\nscope=unit\n");
    FakeSocket journal(folder.dir.file("journal"));
    ASSERT_TRUE(journal.bound());
    const char* path = std::getenv("PATH");
    const auto result = folder.run({"KELVANE_JOURNAL_SOCKET=" + journal.address(),
                                    "PATH=" + tools + ":" + (path != nullptr ? path : "/usr/bin:/bin")});
    const auto entries = journal.during(500ms);
    const auto kills = entriesWithId(entries, outputs::journal_ids::kKillStarted);
    ASSERT_EQ(kills.size(), 1u);
    EXPECT_EQ(field(kills[0], "KELVANE_RULE"), "hog");
    EXPECT_EQ(field(kills[0], "KELVANE_COMMAND"), "systemctl stop --no-block -- " + facts.unit.value_or(""));
    EXPECT_TRUE(has(field(kills[0], "MESSAGE"), "stopping the unit")) << field(kills[0], "MESSAGE");
    EXPECT_TRUE(has(result.out, " % " + name + "\n")) << result.out;
    const auto failures = entriesWithId(entries, outputs::journal_ids::kKillCommandFailed);
    if (refusal.empty()) {
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(TempDir::read(record), "stop\n--no-block\n--\n" + *facts.unit + "\n");
        EXPECT_TRUE(failures.empty());
    } else {
        SCOPED_TRACE(refusal);
        EXPECT_EQ(result.exitCode, 1) << result.err;
        EXPECT_FALSE(std::filesystem::exists(record)) << "a refused unit is never asked to stop";
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_TRUE(has(field(failures[0], "MESSAGE"), "was not stopped: cannot stop the unit")) << field(failures[0], "MESSAGE");
        EXPECT_TRUE(has(field(failures[0], "KELVANE_PROBLEM"), refusal)) << field(failures[0], "KELVANE_PROBLEM");
        EXPECT_TRUE(burner.running());
    }
}

bool stillRunning(pid_t pid)
{
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

// A settings file removed under a repeating watch leaves the last settings that worked in force
// (without them "check" would be empty and nothing watched): it says so once as an error, goes
// on watching and judges a runaway by them; once the file is back it says so. SIGHUP ends only
// the run that is going on; the watch goes on and SIGTERM still ends it with 0.
TEST(Service, RepeatKeepsTheLastSettingsThatWorkedAndAReloadKeepsItRunning)
{
    const std::string name = "kv-svc-kept";
    ProgramFolder folder(KELVANE_PROGRAM);
    const std::string log = folder.dir.file("kills.log");
    const std::string settings = "[Config]\npskill=\nProtokoll=" + log + "\ncheck=" + name
                                 + "\nanzahl=2\nAbtastrate=100\nZyklen=10\n";
    folder.writeSettings(settings);
    Launched run(folder, {}, {}, {"--repeat"});
    std::this_thread::sleep_for(500ms);
    std::filesystem::remove(folder.settings());
    ASSERT_TRUE(test::eventually([&] { return has(run.err(), "no longer works"); }, 20s)) << run.err();
    EXPECT_TRUE(has(run.err(), "'" + folder.settings() + "'")) << run.err();
    EXPECT_TRUE(has(run.err(), "No such file or directory")) << run.err();

    ChildProcess burner({KELVANE_BURNER, "--own-group", "--seconds", "120", "--name", name});
    ASSERT_TRUE(burner.awaitName(name));
    EXPECT_TRUE(test::eventually([&] { return has(TempDir::read(log), " % " + name); }, 30s))
        << "no kill logged by the kept settings: " << run.err();
    burner.stop();

    folder.writeSettings(settings);
    EXPECT_TRUE(test::eventually([&] { return has(run.err(), "works again"); }, 20s)) << run.err();
    const std::string said = run.err();
    EXPECT_EQ(said.find("no longer works"), said.rfind("no longer works")) << "said more than once: " << said;

    ASSERT_EQ(::kill(run.pid(), SIGHUP), 0);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(stillRunning(run.pid())) << "SIGHUP ended the watch: " << run.err();
    ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
    const auto result = run.wait(20s);
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

// How often `part` is in `text`.
std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// A process whose command line is far beyond one datagram (400 KiB; one datagram holds about
// 208 KiB) still gets its kill entry, with the start of its command line that Kelvane reads (an
// entry too big for a datagram would go as a sealed memory file: see ServiceSockets).
TEST(Service, AKillEntryWithAHugeCommandLineComesWithItsStart)
{
    const std::string name = "kv-svc-huge";
    std::vector<std::string> args{KELVANE_BURNER, "--own-group", "--seconds", "120"};
    // One argument may hold 128 KiB at most: four of 100 KiB, each overridden by the last.
    for (const char fill : {'a', 'b', 'c', 'd'}) {
        args.emplace_back("--name");
        args.emplace_back(100 * 1024, fill);
    }
    args.emplace_back("--name");
    args.push_back(name);
    std::string commandLine;
    for (const std::string& arg : args)
        commandLine += (commandLine.empty() ? "" : " ") + arg;
    ChildProcess burner(args);
    ASSERT_TRUE(burner.awaitName(name));
    ProgramFolder folder(KELVANE_PROGRAM);
    folder.writeSettings("[Config]\npskill=\nProtokoll=\ncheck=" + name + "\nanzahl=2\nAbtastrate=100\nZyklen=300\n");
    FakeSocket journal(folder.dir.file("journal"));
    ASSERT_TRUE(journal.bound());
    const auto result = folder.run({"KELVANE_JOURNAL_SOCKET=" + journal.address()});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "") << "every entry was taken";
    const auto kills = entriesWithId(journal.during(500ms), outputs::journal_ids::kKillStarted);
    ASSERT_EQ(kills.size(), 1u) << "no kill entry";
    EXPECT_EQ(field(kills[0], "KELVANE_TARGET_NAME"), name);
    const std::string shown = field(kills[0], "KELVANE_TARGET_CMDLINE");
    EXPECT_EQ(shown.size(), std::size_t{64} * 1024);
    EXPECT_TRUE(commandLine.starts_with(shown)) << "the entry does not show the command line's start";
}

// A manager or a journal that stops reading (its queue is full) holds nothing up: a ping is
// not waited for at all, an entry 200 ms at most; the first loss is one warning, and SIGTERM
// ends a repeating watch as ever. The bound of 20 s is for a watch that never ends.
TEST(Service, AReaderThatStopsReadingHoldsUpNeitherTheWatchNorItsEnd)
{
    struct Case {
        std::string variable;
        std::string warning;  // what the warning about it begins with
    };
    const Case cases[] = {
        {"NOTIFY_SOCKET", "Kelvane: notifying the service manager (NOTIFY_SOCKET): "},
        {"KELVANE_JOURNAL_SOCKET", "Kelvane: the journal's entries: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        ProgramFolder folder(KELVANE_PROGRAM);
        folder.writeSettings("[Config]\npskill=\ncheck=\nProtokoll=\nAbtastrate=100\nZyklen=3\n");
        FakeSocket reader(folder.dir.file("full"));
        ASSERT_TRUE(reader.bound());
        ASSERT_TRUE(reader.fillQueue());
        Launched run(folder, {}, {c.variable + "=" + reader.address()}, {"--repeat"});
        const std::string warning = c.warning + "cannot send to the socket '" + reader.address() + "': its queue ";
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!has(run.err(), warning) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(has(run.err(), warning)) << run.err();
        std::this_thread::sleep_for(500ms);  // some runs and their lost pings
        ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
        const auto result = run.wait(20s);
        EXPECT_EQ(result.exitCode, 0) << "-1: it did not end\n" << result.err;
        EXPECT_EQ(occurrences(result.err, c.warning), 1u) << "one warning for the streak\n" << result.err;
    }
}

// What `call` returns, or "<still waiting>" when it has not returned within 20 s (the thread
// is left behind then, and the test has failed).
template <typename Call>
std::string returnedWithin20s(Call call)
{
    auto answer = std::make_shared<std::promise<std::string>>();
    auto returned = answer->get_future();
    std::thread([answer, call] { answer->set_value(call()); }).detach();
    if (returned.wait_for(20s) != std::future_status::ready)
        return "<still waiting>";
    return returned.get();
}

// A send to a socket whose queue is full gives up, either way, with the socket and the
// system's reason; once the reader reads again the next send goes through.
TEST(ServiceSockets, ASendToAFullQueueGivesUpWithItsReasonAndTheNextGoesThrough)
{
    struct Case {
        platform::SendWait wait;
        std::string says;
    };
    const Case cases[] = {
        {platform::SendWait::DontWait, "its queue is full, its reader is not reading (Resource temporarily unavailable)"},
        {platform::SendWait::ShortWait,
         "its queue stayed full for 200 ms, its reader is not reading (Resource temporarily unavailable)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        TempDir dir;
        FakeSocket reader(dir.file("full"));
        ASSERT_TRUE(reader.bound());
        ASSERT_TRUE(reader.fillQueue());
        const std::string address = reader.address();
        const auto wait = c.wait;
        const auto send = [address, wait] {
            return platform::sendDatagram(address, "WATCHDOG=1", wait, platform::BigDatagram::Refuse);
        };
        EXPECT_EQ(returnedWithin20s(send), "cannot send to the socket '" + address + "': " + c.says);
        reader.drain();
        EXPECT_EQ(returnedWithin20s(send), "");
        EXPECT_EQ(reader.next(1s), "WATCHDOG=1");
    }
}

// A datagram too big for the socket goes whole in a sealed memory file where that is asked
// for, and is refused with the system's reason where not; a small one stays a datagram.
TEST(ServiceSockets, ATooBigDatagramGoesWholeInASealedFileOrIsRefused)
{
    struct Case {
        std::size_t bytes;
        platform::BigDatagram big;
        bool asFile;
        std::string problem;
    };
    const Case cases[] = {
        {400 * 1024, platform::BigDatagram::AsSealedFile, true, ""},
        {400 * 1024, platform::BigDatagram::Refuse, false, "Message too long"},
        {100, platform::BigDatagram::AsSealedFile, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + (c.big == platform::BigDatagram::Refuse ? " refused" : " as a file"));
        TempDir dir;
        FakeSocket reader(dir.file("journal"));
        ASSERT_TRUE(reader.bound());
        std::string bytes = "MESSAGE=";
        for (std::size_t at = 0; bytes.size() < c.bytes - 1; ++at)
            bytes += static_cast<char>('a' + at % 26);
        bytes += '\n';
        const std::string problem =
            platform::sendDatagram(reader.address(), bytes, platform::SendWait::ShortWait, c.big);
        if (!c.problem.empty()) {
            EXPECT_EQ(problem, "cannot send to the socket '" + reader.address() + "': " + c.problem);
            EXPECT_EQ(reader.next(200ms), "");
            continue;
        }
        EXPECT_EQ(problem, "");
        const std::string got = reader.next(1s);
        EXPECT_EQ(got.size(), bytes.size());
        EXPECT_TRUE(got == bytes);
        EXPECT_EQ(reader.lastCameAsFile(), c.asFile);
        EXPECT_EQ(reader.lastFileSealed(), c.asFile);
    }
}

// The service manager's pings are each tried: while nobody listens they are lost, counted,
// and one warning says why; once the manager listens the next ping reaches it, and one
// warning says so.
TEST(ServiceOutputs, NotifyTriesEveryPingAndWarnsOncePerStreak)
{
    outputs::resetOutputHealth();
    TempDir dir;
    const std::string address = dir.file("notify");
    std::optional<FakeSocket> manager;
    std::vector<std::string> got;
    testing::internal::CaptureStderr();
    {
        outputs::Notify notify(address, 0);
        notify.runStarted(RunStarted{100, 3, 3, 40, "", "", 2});
        notify.passDone(PassDone{});
        manager.emplace(address);
        notify.passDone(PassDone{});
    }
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(manager->bound());
    got = manager->during(300ms);
    EXPECT_EQ(got, (std::vector<std::string>{"WATCHDOG=1", "STOPPING=1"}));
    const std::string what = "Kelvane: notifying the service manager (NOTIFY_SOCKET): ";
    EXPECT_EQ(occurrences(err, what), 2u) << err;
    EXPECT_TRUE(has(err, what + "cannot connect to the socket '" + address + "': No such file or directory; "))
        << err;
    EXPECT_TRUE(has(err, what + "written again\n")) << err;
    EXPECT_EQ(outputs::outputErrorCounts().at(std::string(outputs::output_names::kNotify)), 2u);
}

// A journal that can't take entries: the reports it would have taken go to standard error
// after one warning about it (never into the journal it is about), each failure is counted,
// and once it takes entries again they go there.
TEST(ServiceOutputs, AFailingJournalLeavesReportsToStandardErrorAndIsTriedAgain)
{
    outputs::resetOutputHealth();
    TempDir dir;
    const std::string address = dir.file("journal");
    std::optional<FakeSocket> journal;
    testing::internal::CaptureStderr();
    {
        outputs::Journal sink(address);
        report("first error");
        report("a finding", platform::Priority::Warning, ReportKind::Finding);
        journal.emplace(address);
        report("third error");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string what = "Kelvane: the journal's entries: ";
    EXPECT_TRUE(has(err, what + "cannot connect to the socket '" + address + "': No such file or directory; "))
        << err;
    EXPECT_TRUE(has(err, what + "written again\n")) << err;
    EXPECT_EQ(occurrences(err, what), 2u) << err;
    EXPECT_TRUE(has(err, "Kelvane: first error\n")) << err;
    EXPECT_TRUE(has(err, "Kelvane: a finding\n")) << err;
    EXPECT_FALSE(has(err, "third error")) << err;
    EXPECT_EQ(outputs::outputErrorCounts().at(std::string(outputs::output_names::kJournal)), 2u);
    ASSERT_TRUE(journal->bound());
    const auto entries = journal->during(300ms);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(field(parseEntry(entries[0]), "MESSAGE"), "third error");
    EXPECT_EQ(field(parseEntry(entries[0]), "PRIORITY"), "3");
}

// A lowering that did not help is a warning of its own: which process, its rule, what it still
// takes and how long other work waited, the name byte for byte in its field.
TEST(ServiceOutputs, AnIneffectiveLoweringIsAWarningEntryWithItsOwnId)
{
    TempDir dir;
    const std::string address = dir.file("journal");
    FakeSocket journal(address);
    ASSERT_TRUE(journal.bound());
    {
        outputs::Journal sink(address);
        const std::uint32_t loads[] = {97, 99, 100};
        PolicyActed acted;
        acted.kind = PolicyActed::Kind::Ineffective;
        acted.rule = "batch";
        acted.pid = 4711;
        acted.name = "crunch\x1B";
        acted.recentLoads = loads;
        acted.limitPercent = 80;
        acted.waitingPercent = 23.44;
        sink.policyActed(acted);
    }
    const auto entries = journal.during(300ms);
    ASSERT_EQ(entries.size(), 1u);
    const auto entry = parseEntry(entries[0]);
    EXPECT_EQ(field(entry, "MESSAGE_ID"), outputs::journal_ids::kIneffective);
    EXPECT_EQ(field(entry, "PRIORITY"), "4");
    EXPECT_EQ(field(entry, "KELVANE_TARGET_PID"), "4711");
    EXPECT_EQ(field(entry, "KELVANE_TARGET_NAME"), "crunch\x1B");
    EXPECT_EQ(field(entry, "KELVANE_RULE"), "batch");
    EXPECT_EQ(field(entry, "KELVANE_RECENT_LOADS"), "97 99 100");
    EXPECT_EQ(field(entry, "KELVANE_LIMIT_PERCENT"), "80");
    EXPECT_EQ(field(entry, "KELVANE_CPU_WAITING"), "23.4");
    EXPECT_EQ(field(entry, "MESSAGE"), "lowering did not help 'crunch\\x1B' (pid 4711) of the rule 'batch': still "
                                       "over 80 % (recent loads 97 99 100) while other work waited for a processor "
                                       "23.4 % of the time");
}

// A free loopback port, as the system hands one out.
int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) == 0)
        port = ntohs(at.sin_port);
    ::close(fd);
    return port;
}

// The body of GET `path` from 127.0.0.1:`port`; empty when nothing answers.
std::string httpGet(int port, const std::string& path)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            ssize_t got = 0;
            while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                answer.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    const auto body = answer.find("\r\n\r\n");
    return body == std::string::npos ? std::string{} : answer.substr(body + 4);
}

// What a program prints and its exit code, run with its output in `dir`.
std::pair<int, std::string> runTool(const std::vector<std::string>& args, const TempDir& dir)
{
    Launched tool(args, dir.file("tool.out"), dir.file("tool.err"));
    const auto result = tool.wait(30s);
    return {result.exitCode, result.out + result.err};
}

bool installed(const std::string& program)
{
    return ::access(program.c_str(), X_OK) == 0;
}

// The metrics of two processes one after the other, each ending at a kill: the counters go
// on, the file passes promtool's check, and the node exporter's textfile collector serves it.
TEST(Service, MetricsFilePassesPromtoolGoesOnAcrossARestartAndIsServedByTheNodeExporter)
{
    const std::string name = "kv-svc-metric";
    ChildProcess burner({KELVANE_BURNER, "--own-group", "--seconds", "120", "--name", name});
    ASSERT_TRUE(burner.awaitName(name));
    TempDir metrics;
    ProgramFolder folder(KELVANE_PROGRAM);
    folder.writeSettings("[Config]\npskill=/bin/true\nProtokoll=\ncheck=" + name
                         + "\nanzahl=2\nAbtastrate=100\nZyklen=300\n");
    for (int run = 1; run <= 2; ++run) {
        const auto result = folder.runWith({"--metrics-dir", metrics.path().string()});
        ASSERT_EQ(result.exitCode, 0) << result.err;
    }
    const std::string file = TempDir::read(metrics.file("kelvane.prom"));
    EXPECT_TRUE(has(file, "kelvane_runs_total 2\n")) << file;
    EXPECT_TRUE(has(file, "kelvane_kills_total{watch=\"check\"} 2\n")) << file;
    EXPECT_TRUE(has(file, "kelvane_interval_seconds 0.100\n")) << file;

    if (!installed("/usr/bin/promtool")) {
        GTEST_SKIP() << "promtool is not installed (Debian package prometheus); "
                        "tools/install-deps.sh --all installs it";
    }
    const auto [checked, says] = runTool({"/bin/sh", "-c", "exec /usr/bin/promtool check metrics < \"$0\"",
                                          metrics.file("kelvane.prom")},
                                         metrics);
    EXPECT_EQ(checked, 0) << says;
    EXPECT_EQ(says, "") << "promtool has something to say about the file";

    const std::string exporter = "/usr/bin/prometheus-node-exporter";
    if (!installed(exporter)) {
        GTEST_SKIP() << "the node exporter is not installed (Debian package prometheus-node-exporter); "
                        "tools/install-deps.sh --all installs it";
    }
    const int port = freeLoopbackPort();
    ASSERT_NE(port, 0);
    TempDir logs;
    Launched served({exporter, "--collector.disable-defaults", "--collector.textfile",
                     "--collector.textfile.directory=" + metrics.path().string(),
                     "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                    logs.file("out"), logs.file("err"));
    std::string page;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!has(page, "kelvane_kills_total") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        page = httpGet(port, "/metrics");
    }
    EXPECT_TRUE(has(page, "kelvane_kills_total{watch=\"check\"} 2\n"))
        << page << TempDir::read(logs.file("err"));
    EXPECT_TRUE(has(page, "\nnode_textfile_scrape_error 0\n")) << page;
}

}  // namespace
}  // namespace kelvane
