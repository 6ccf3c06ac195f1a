// Linux process source: the list from /proc, CPU time from each process's CPU-time clock
// (one system call per row per tick), identity from a pidfd taken when the list is read.
#include "proc_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <utility>

namespace kelvane::platform {

std::optional<StatFields> parseStatLine(std::string_view line)
{
    // Sample: "1234 (bash) S 1200 1234 1234 34816 1300 4194304 ... 0 20 0 1 0 5321 ..."
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return std::nullopt;
    StatFields fields;
    const std::string_view pidText = line.substr(0, open == 0 ? 0 : open - 1);
    const auto [end, error] =
        std::from_chars(pidText.data(), pidText.data() + pidText.size(), fields.pid);
    if (error != std::errc{} || end != pidText.data() + pidText.size() || pidText.empty())
        return std::nullopt;
    fields.comm = line.substr(open + 1, close - open - 1);

    // Fields after the name: state is the 3rd field of the line, start time the 22nd.
    std::string_view rest = line.substr(close + 1);
    for (int field = 3; field <= 22; ++field) {
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        const auto blank = rest.find(' ');
        const std::string_view token = rest.substr(0, blank);
        if (token.empty())
            return std::nullopt;
        if (field == 22) {
            const auto [tokenEnd, tokenError] =
                std::from_chars(token.data(), token.data() + token.size(), fields.startTicks);
            if (tokenError != std::errc{} || tokenEnd != token.data() + token.size())
                return std::nullopt;
        }
        rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank);
    }
    return fields;
}

namespace {

bool allDigits(const char* name)
{
    if (*name == '\0')
        return false;
    for (; *name != '\0'; ++name)
        if (*name < '0' || *name > '9')
            return false;
    return true;
}

// Reads and closes `fd`. A /proc file gives all it has in one read when the buffer is not
// filled, so a short read ends it.
std::string readOpenFile(int fd)
{
    std::string text;
    if (fd < 0)
        return text;
    char buffer[1024];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (static_cast<std::size_t>(got) < sizeof buffer)
            break;
    }
    ::close(fd);
    return text;
}

// The whole of a small /proc file; empty when it can't be opened or read.
std::string readSmallFile(const std::string& path)
{
    return readOpenFile(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// The stat line of `pid`, read relative to the open process folder `procFolder`.
std::optional<StatFields> readStatAt(int procFolder, std::uint32_t pid)
{
    char path[32];
    std::snprintf(path, sizeof path, "%u/stat", pid);
    auto fields = parseStatLine(readOpenFile(::openat(procFolder, path, O_RDONLY | O_CLOEXEC)));
    if (fields && fields->pid != pid)
        return std::nullopt;
    return fields;
}

// Calls `visit(pid, folderFd)` for every pid folder under `procRoot`, in ascending pid order.
template <typename Visit>
void forEachPid(const std::string& procRoot, Visit&& visit)
{
    DIR* folder = ::opendir(procRoot.c_str());
    if (folder == nullptr)
        return;
    std::vector<std::uint32_t> pids;
    while (const dirent* entry = ::readdir(folder))
        if (allDigits(entry->d_name))
            pids.push_back(static_cast<std::uint32_t>(std::strtoul(entry->d_name, nullptr, 10)));
    std::sort(pids.begin(), pids.end());
    for (const std::uint32_t pid : pids)
        visit(pid, ::dirfd(folder));
    ::closedir(folder);
}

// The process CPU-time clock of `pid` as the kernel encodes it: what clock_getcpuclockid()
// returns, without the clock_getres() call it makes only to see that the process exists.
clockid_t processCpuClock(std::uint32_t pid)
{
    return static_cast<clockid_t>((~static_cast<unsigned>(pid) << 3) | 2u);
}

std::optional<std::uint64_t> startTicksOf(const std::string& procRoot, std::uint32_t pid)
{
    const auto fields = parseStatLine(readSmallFile(procRoot + "/" + std::to_string(pid) + "/stat"));
    if (!fields)
        return std::nullopt;
    return fields->startTicks;
}

// Open files kept free of pidfds: for the settings and log files, the kill command's pipe,
// the toolkit's own, and the /proc reads of rows that have no pidfd.
constexpr std::size_t kSpareFiles = 128;

// There may be thousands of processes, one pidfd each: use all the open files we may, less
// the spare ones. Returns how many pidfds may be opened.
std::size_t pidfdBudget()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            ::getrlimit(RLIMIT_NOFILE, &limit);  // Result ignored: the old limit is still in force
    }
    if (limit.rlim_cur == RLIM_INFINITY)
        return SIZE_MAX;
    return limit.rlim_cur > kSpareFiles ? static_cast<std::size_t>(limit.rlim_cur) - kSpareFiles : 0;
}

int openPidfd(std::uint32_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
    (void)pid;
    return -1;
#endif
}

struct Row {
    std::uint32_t pid = 0;
    clockid_t clock = 0;
    bool hasClock = false;
    int pidfd = -1;                           // -1: no identity handle could be taken
    std::uint64_t startTicks = 0;  // the identity check for rows without a pidfd
    int latePidfd = -1;                       // taken for a kill command, for a row without one
};

class ProcSource final : public ProcessSource {
public:
    explicit ProcSource(std::string procRoot) : procRoot_(std::move(procRoot)) {}
    ~ProcSource() override { closeAll(); }
    ProcSource(const ProcSource&) = delete;
    ProcSource& operator=(const ProcSource&) = delete;

    std::vector<ProcessEntry> listProcesses() override
    {
        closeAll();
        const std::size_t budget = pidfdBudget();
        std::size_t pidfds = 0;
        std::vector<ProcessEntry> entries;
        forEachPid(procRoot_, [&](std::uint32_t pid, int procFolder) {
            // The pidfd first, then the stat line: if the process ends in between and its pid
            // goes to another, the pidfd still names the listed one and reports it ended the
            // first time its row would be listed. Beyond the budget a row proves its identity
            // by its start time at every read.
            const int pidfd = pidfds < budget ? openPidfd(pid) : -1;
            auto fields = readStatAt(procFolder, pid);
            if (!fields) {
                if (pidfd >= 0)
                    ::close(pidfd);
                return;  // gone already
            }
            Row row;
            row.pid = pid;
            row.clock = processCpuClock(pid);
            row.hasClock = true;
            row.pidfd = pidfd;
            row.startTicks = fields->startTicks;
            if (pidfd >= 0)
                ++pidfds;
            rows_.push_back(row);
            entries.push_back({pid, std::move(fields->comm)});
        });
        return entries;
    }

    std::optional<CpuTimes> cpuTimes(std::size_t index) override
    {
        if (index >= rows_.size() || !rows_[index].hasClock)
            return std::nullopt;
        const Row& row = rows_[index];
        timespec time{};
        if (::clock_gettime(row.clock, &time) != 0)
            return std::nullopt;  // ended, or not ours to see
        // Rows without a pidfd prove their identity here, after the reading: same start
        // time, same process. This costs a /proc read, so only those rows pay it.
        if (row.pidfd < 0 && startTicksOf(procRoot_, row.pid) != row.startTicks)
            return std::nullopt;
        // The clock does not tell user from kernel time: the whole counts as user time.
        const auto ns = static_cast<std::uint64_t>(time.tv_sec) * 1'000'000'000u
                        + static_cast<std::uint64_t>(time.tv_nsec);
        return CpuTimes{ns / 100u, 0};
    }

    void collectEnded(std::span<const std::size_t> indexes,
                      std::vector<std::size_t>& endedIndexes) override
    {
        // One poll over the asked rows' pidfds (a sampling pass asks about few): a pidfd turns
        // readable when its process has ended, so a reading taken before this call and not
        // reported here was of the listed process. Rows without a pidfd proved their identity
        // inside cpuTimes().
        polls_.clear();
        for (const std::size_t index : indexes)
            if (index < rows_.size() && rows_[index].pidfd >= 0)
                polls_.push_back({rows_[index].pidfd, POLLIN, 0});
        if (polls_.empty() || ::poll(polls_.data(), polls_.size(), 0) <= 0)
            return;
        std::size_t next = 0;
        for (const std::size_t index : indexes) {
            if (index >= rows_.size() || rows_[index].pidfd < 0)
                continue;
            if (polls_[next++].revents != 0)
                endedIndexes.push_back(index);
        }
    }

    int processDescriptor(std::size_t index) override
    {
        if (index >= rows_.size())
            return -1;
        Row& row = rows_[index];
        if (row.pidfd >= 0)
            return row.pidfd;
        // A row beyond the pidfd budget: take one now and keep it only if the pid still names
        // the listed process (same start time, read after the pidfd was taken).
        if (row.latePidfd < 0) {
            const int pidfd = openPidfd(row.pid);
            if (pidfd >= 0 && startTicksOf(procRoot_, row.pid) == row.startTicks)
                row.latePidfd = pidfd;
            else if (pidfd >= 0)
                ::close(pidfd);
        }
        return row.latePidfd;
    }

    ProcessFacts processFacts(std::size_t index, const FactNeeds& needs) override
    {
        if (index >= rows_.size())
            return {};
        const Row& row = rows_[index];
        ProcessFacts facts = readProcessFacts(procRoot_, row.pid, needs);
        // Read after the listing's pidfd was taken: if that pidfd is still not readable, the
        // process had not ended, so its pid named it all along. Rows without one compare
        // start times.
        bool same = false;
        if (row.pidfd >= 0) {
            pollfd poll{row.pidfd, POLLIN, 0};
            same = ::poll(&poll, 1, 0) == 0;
        } else {
            same = startTicksOf(procRoot_, row.pid) == row.startTicks;
        }
        return same ? facts : ProcessFacts{};
    }

    std::optional<std::uint64_t> startTime(std::size_t index) override
    {
        if (index >= rows_.size())
            return std::nullopt;
        return rows_[index].startTicks;
    }

    std::optional<std::uint64_t> startClock100ns(std::size_t index) override
    {
        // Start times are clock ticks after boot, and clock100ns() is the boot-time clock.
        static const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
        if (index >= rows_.size() || ticksPerSecond <= 0)
            return std::nullopt;
        return rows_[index].startTicks * (10'000'000u / static_cast<std::uint64_t>(ticksPerSecond));
    }

    std::uint64_t clock100ns() override
    {
        timespec time{};
        ::clock_gettime(CLOCK_BOOTTIME, &time);  // Result ignored: cannot fail for this clock
        return static_cast<std::uint64_t>(time.tv_sec) * 10'000'000u
               + static_cast<std::uint64_t>(time.tv_nsec) / 100u;
    }

private:
    void closeAll()
    {
        for (const Row& row : rows_)
            for (const int pidfd : {row.pidfd, row.latePidfd})
                if (pidfd >= 0)
                    ::close(pidfd);
        rows_.clear();
    }

    std::string procRoot_;
    std::vector<Row> rows_;
    std::vector<pollfd> polls_;  // reused by every pass, so that a pass allocates nothing
};

}  // namespace

std::unique_ptr<ProcessSource> makeProcSource(std::string procRoot)
{
    return std::make_unique<ProcSource>(std::move(procRoot));
}

std::unique_ptr<ProcessSource> makeProcessSource()
{
    return makeProcSource("/proc");
}

}  // namespace kelvane::platform
