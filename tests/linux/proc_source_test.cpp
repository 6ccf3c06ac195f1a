// The Linux process source: /proc parsing on captured and generated lines, the shipped source
// over a fake /proc tree, and CPU loads of real child processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "child_process.h"
#include "pattern.h"
#include "proc_source.h"
#include "temp_dir.h"

namespace kelvane::platform {
namespace {

using test::ChildProcess;
using test::TempDir;

// Captured on Linux 6.1 (Debian 12), our own shell; the start time is field 22.
constexpr const char* kBashStat =
    "4242 (bash) S 4200 4242 4242 34816 4300 4194304 2144 9913 0 3 3 1 12 6 20 0 1 0 "
    "5321 9003008 1280 18446744073709551615 1 1 0 0 0 0 65536 3686404 1266761467 0 0 0 17 1 0 0";

// The captured line with another name, and optionally another pid.
std::string statWithName(const std::string& name, const std::string& pid = "4242")
{
    const std::string line = kBashStat;
    return pid + " (" + name + line.substr(line.find(')'));
}

TEST(ProcParse, StatLinesWithAwkwardNames)
{
    using namespace std::string_literals;
    struct Case {
        std::string line;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {kBashStat, "bash"},
        {statWithName("a) b"), "a) b"},
        {statWithName("x) R 1 2 3"), "x) R 1 2 3"},
        {statWithName("("), "("},
        {statWithName(""), ""},
        {statWithName("0123456789abcde"), "0123456789abcde"},
        {statWithName("new\nline"), "new\nline"},
        {statWithName("\xff\xfe bad"), "\xff\xfe bad"},
        {statWithName("nul\0in"s), "nul\0in"s},
        {"4242 (bash)", std::nullopt},                       // cut off after the name
        {"4242 (bash) S 1 2 3", std::nullopt},               // cut off before the start time
        {"x42 (bash) S", std::nullopt},
        {"(bash) S 1", std::nullopt},
        {"", std::nullopt},
        {"4242 bash S 1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.line));
        const auto fields = parseStatLine(c.line);
        ASSERT_EQ(fields.has_value(), c.name.has_value());
        if (fields) {
            EXPECT_EQ(fields->comm, *c.name);
            EXPECT_EQ(fields->pid, 4242u);
            EXPECT_EQ(fields->startTicks, 5321u);
        }
    }
}

// A fake process filesystem for the shipped source. Its pids lie above 4194304, the highest
// pid_max the kernel allows, so no pidfd or CPU clock of a real process is ever reached: every
// row's reading comes back empty, as for a process that has ended.
class FakeProcTree {
public:
    static constexpr std::uint32_t kFirstPid = 5'000'000;

    // `pid/stat` holding the captured line with `name`; `statPid` is the pid the line names.
    void process(std::uint32_t pid, const std::string& name, std::uint32_t statPid = 0)
    {
        folder(std::to_string(pid));
        root.write(std::to_string(pid) + "/stat",
                   statWithName(name, std::to_string(statPid != 0 ? statPid : pid)));
    }
    void folder(const std::string& name) { std::filesystem::create_directories(root.path() / name); }
    // The processes "one" and "two", first pids of the range.
    void addOneAndTwo()
    {
        process(kFirstPid + 1, "one");
        process(kFirstPid + 2, "two");
    }
    std::string path() const { return root.path().string(); }

    TempDir root;
};

std::vector<std::uint32_t> pidsOf(const std::vector<ProcessEntry>& entries)
{
    std::vector<std::uint32_t> pids;
    for (const ProcessEntry& entry : entries)
        pids.push_back(entry.pid);
    return pids;
}

TEST(ProcSourceTree, ListsPidFoldersInAscendingOrderAndPassesOverTheRest)
{
    constexpr std::uint32_t p = FakeProcTree::kFirstPid;
    FakeProcTree tree;
    tree.process(p + 12, "twelve");
    tree.process(p + 3, "a) b");
    tree.process(p + 40, "other", p + 41);  // the stat line names another pid
    tree.folder(std::to_string(p + 7));      // no stat: ended between listing and reading
    tree.folder(std::to_string(p + 99));
    tree.root.write(std::to_string(p + 99) + "/stat", std::to_string(p + 99) + " (cut");
    tree.folder("self");
    tree.folder("sys");
    tree.root.write("1x", "");

    const auto source = makeProcSource(tree.path());
    const auto entries = source->listProcesses();
    EXPECT_EQ(pidsOf(entries), (std::vector<std::uint32_t>{p + 3, p + 12}));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].exeName, "a) b");
    EXPECT_EQ(entries[1].exeName, "twelve");
}

TEST(ProcSourceTree, RowsOfProcessesWithoutAClockReadNothingAndAreNotReportedEnded)
{
    FakeProcTree tree;
    tree.addOneAndTwo();
    const auto source = makeProcSource(tree.path());
    ASSERT_EQ(source->listProcesses().size(), 2u);
    for (std::size_t index : {0u, 1u, 2u, 1000u}) {
        SCOPED_TRACE(index);
        EXPECT_FALSE(source->cpuTimes(index));
    }
    // Without a pidfd a row proves its identity inside cpuTimes(); none is reported here.
    const std::size_t every[] = {0, 1, 2};
    std::vector<std::size_t> ended;
    source->collectEnded(every, ended);
    EXPECT_TRUE(ended.empty());
}

TEST(ProcSourceTree, NewListingReplacesTheOldOneAndAnEmptyOrMissingRootListsNothing)
{
    constexpr std::uint32_t p = FakeProcTree::kFirstPid;
    FakeProcTree tree;
    tree.addOneAndTwo();
    const auto source = makeProcSource(tree.path());
    EXPECT_EQ(source->listProcesses().size(), 2u);
    std::filesystem::remove_all(tree.root.path() / std::to_string(p + 1));
    EXPECT_EQ(pidsOf(source->listProcesses()), std::vector<std::uint32_t>{p + 2});

    FakeProcTree empty;
    EXPECT_TRUE(makeProcSource(empty.path())->listProcesses().empty());
    EXPECT_TRUE(makeProcSource(empty.path() + "/none")->listProcesses().empty());
}

// /proc/PID/cmdline as the kernel gives it (each argument ended by a NUL), `size` bytes long:
// a script and its first options, filler, and a last option at the very end.
std::string commandLineFile(std::size_t size)
{
    using namespace std::string_literals;
    const std::string head = "python3\0/opt/jobs/long-job.py\0--input\0"s;
    const std::string tail = "\0--last\0"s;
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(ProcSourceTree, ACommandLineLongerThanTheCapIsCutThereAndMatchedOnItsStart)
{
    constexpr std::uint32_t p = FakeProcTree::kFirstPid;
    constexpr std::size_t cap = kCommandLineCap;
    static_assert(cap == 64u << 10, "README and kelvane(1) give the figure");
    for (const std::size_t size : {std::size_t{100}, cap - 1, cap, cap + 1, cap + 2, std::size_t{1} << 20}) {
        SCOPED_TRACE(size);
        FakeProcTree tree;
        tree.process(p + 1, "python3");
        const std::string raw = commandLineFile(size);
        tree.root.write(std::to_string(p + 1) + "/cmdline", raw);
        const auto source = makeProcSource(tree.path());
        ASSERT_EQ(source->listProcesses().size(), 1u);
        const auto line = source->processFacts(0, FactNeeds{false, true, false, false}).commandLine;
        ASSERT_TRUE(line);
        const bool cut = size > cap;
        EXPECT_TRUE(*line == joinCommandLine(std::string_view(raw).substr(0, cap))) << "the file's start";
        EXPECT_EQ(line->size(), cut ? cap : size - 1) << "a whole one loses its last NUL";
        EXPECT_TRUE(matchesPattern("python3 /opt/jobs/long-job.py --input *", *line));
        EXPECT_TRUE(matchesPattern("*/long-job.py*", *line));
        EXPECT_EQ(matchesPattern("* --last", *line), size <= cap + 1)
            << "the end of a cut one is not seen (at cap + 1, only the last NUL is cut)";
    }
}

TEST(ProcSourceTree, ALongCommandLineIsReadNoFurtherThanTheCap)
{
    // The command line is a pipe that a thread fills with 1 MiB: it can write only what is
    // read, and what the pipe holds (64 KiB) when the reader closes it.
    constexpr std::uint32_t p = FakeProcTree::kFirstPid;
    FakeProcTree tree;
    tree.process(p + 1, "long");
    const std::string path = tree.root.file(std::to_string(p + 1) + "/cmdline");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    struct sigaction ignore{};
    struct sigaction old{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    std::size_t written = 0;
    std::thread writer([&path, &written] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        const std::string chunk(4096, 'a');
        while (written < (1u << 20)) {
            const ssize_t got = ::write(fd, chunk.data(), chunk.size());
            if (got <= 0)
                break;  // the reader has closed it
            written += static_cast<std::size_t>(got);
        }
        ::close(fd);
    });
    const auto source = makeProcSource(tree.path());
    const bool listed = source->listProcesses().size() == 1;
    const auto line = listed ? source->processFacts(0, FactNeeds{false, true, false, false}).commandLine
                             : std::nullopt;
    // A writer still waiting for a reader (nothing opened the pipe) is let go here.
    const int release = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (release >= 0)
        ::close(release);
    writer.join();
    ::sigaction(SIGPIPE, &old, nullptr);

    ASSERT_TRUE(listed);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->size(), kCommandLineCap);
    EXPECT_EQ(line->find_first_not_of('a'), std::string::npos);
    EXPECT_GT(written, kCommandLineCap);
    EXPECT_LE(written, kCommandLineCap + (64u << 10) + 2 * 4096) << "read past the cap";
}

std::string helper()
{
    return KELVANE_TEST_HELPER;
}

std::optional<std::size_t> indexOf(const std::vector<ProcessEntry>& entries, std::uint32_t pid)
{
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].pid == pid)
            return i;
    return std::nullopt;
}

// Load of the process at `index` over `interval`, measured the way a tick measures it.
double measureLoad(ProcessSource& source, std::size_t index, std::chrono::milliseconds interval)
{
    const std::uint64_t clock0 = source.clock100ns();
    const auto before = source.cpuTimes(index);
    std::this_thread::sleep_for(interval);
    const std::uint64_t clock1 = source.clock100ns();
    const auto after = source.cpuTimes(index);
    EXPECT_TRUE(before && after);
    if (!before || !after)
        return -1;
    const double cpuMs = static_cast<double>(after->user100ns + after->kernel100ns
                                             - before->user100ns - before->kernel100ns) / 10000.0;
    return cpuMs * 100.0 * 10000.0 / static_cast<double>(clock1 - clock0);
}

TEST(ProcSource, OurOwnProcessIsListedByItsKernelName)
{
    const auto source = makeProcessSource();
    const auto entries = source->listProcesses();
    const auto self = indexOf(entries, static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(self);
    EXPECT_EQ(entries[*self].exeName, std::string("linux_tests").substr(0, 15));
    for (std::size_t i = 1; i < entries.size(); ++i)
        EXPECT_LT(entries[i - 1].pid, entries[i].pid);
}

TEST(ProcSource, RealChildLoadsReadAsOneTwoOrNoProcessors)
{
    struct Case {
        const char* mode;
        const char* threads;
        double low, high;
    };
    // Wide bounds: the machine may have two cores and other work on them.
    const Case cases[] = {{"idle", "kv-idle", 0, 10}, {"burn", "1", 60, 140}, {"burn", "2", 110, 230}};
    // Two busy threads must read clearly above one processor: the whole thread group counts.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.threads);
        ChildProcess child({helper(), c.mode, c.threads});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto source = makeProcessSource();
        const auto entries = source->listProcesses();
        const auto index = indexOf(entries, static_cast<std::uint32_t>(child.pid()));
        ASSERT_TRUE(index);
        const double load = measureLoad(*source, *index, std::chrono::milliseconds(400));
        EXPECT_GE(load, c.low);
        EXPECT_LE(load, c.high);
    }
}

TEST(ProcSource, EndedProcessIsReportedAndReadsNothing)
{
    ChildProcess child({helper(), "idle", "kv-ends"});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto source = makeProcessSource();
    const auto entries = source->listProcesses();
    const auto index = indexOf(entries, static_cast<std::uint32_t>(child.pid()));
    ASSERT_TRUE(index);
    const std::size_t asked[] = {*index};
    std::vector<std::size_t> ended;
    source->collectEnded(asked, ended);
    EXPECT_TRUE(ended.empty());

    child.stop();
    source->cpuTimes(*index);
    source->collectEnded(asked, ended);
    EXPECT_EQ(ended, std::vector<std::size_t>{*index});
    EXPECT_FALSE(source->cpuTimes(*index)) << "a reaped process has no CPU clock any more";
}

// The pid a pidfd names, from its fdinfo; 0 when `fd` is no pidfd, -1 once its process ended.
int pidOfDescriptor(int fd)
{
    const std::string info = TempDir::read("/proc/self/fdinfo/" + std::to_string(fd));
    const auto at = info.find("\nPid:\t");
    return at == std::string::npos ? 0 : std::atoi(info.c_str() + at + 6);
}

TEST(ProcSource, ProcessDescriptorNamesTheListedProcessUntilTheNextListing)
{
    ChildProcess child({helper(), "idle", "kv-held"});
    ASSERT_TRUE(child.awaitName("kv-held"));
    const auto source = makeProcessSource();
    const auto index = indexOf(source->listProcesses(), static_cast<std::uint32_t>(child.pid()));
    ASSERT_TRUE(index);
    const int fd = source->processDescriptor(*index);
    EXPECT_EQ(pidOfDescriptor(fd), child.pid());
    child.stop();
    EXPECT_EQ(source->processDescriptor(*index), fd) << "still the ended process, never its pid's next owner";
    EXPECT_EQ(pidOfDescriptor(fd), -1);
    EXPECT_EQ(source->processDescriptor(1u << 30), -1) << "past the end of the listing";
}

TEST(ProcSource, RowBeyondThePidfdBudgetGetsADescriptorTakenWhenAsked)
{
    ChildProcess child({helper(), "idle", "kv-late"});
    ASSERT_TRUE(child.awaitName("kv-late"));
    // In a child of ours: so few open files allowed that no row gets a pidfd at listing.
    const pid_t checker = ::fork();
    if (checker == 0) {
        rlimit few{100, 100};
        ::setrlimit(RLIMIT_NOFILE, &few);
        const auto source = makeProcessSource();
        const auto index = indexOf(source->listProcesses(), static_cast<std::uint32_t>(child.pid()));
        const int fd = index ? source->processDescriptor(*index) : -1;
        ::_exit(fd >= 0 && pidOfDescriptor(fd) == child.pid() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(checker, &status, 0), checker);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ProcSource, ClockAdvancesInHundredNanosecondUnits)
{
    const auto source = makeProcessSource();
    const std::uint64_t first = source->clock100ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    const std::uint64_t elapsed = source->clock100ns() - first;
    EXPECT_GE(elapsed, 1'200'000u);
    EXPECT_LE(elapsed, 20'000'000u);
}

}  // namespace
}  // namespace kelvane::platform
