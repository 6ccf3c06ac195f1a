// Lowering a Linux process to SCHED_IDLE, thread by thread, and giving it back from its undo
// record, which is on disk before the first thread is changed.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <system_error>

#include "lowering_record.h"
#include "policy.h"
#include "proc_source.h"

namespace kelvane::platform {

namespace {

// How often the threads are listed again while some keep appearing.
constexpr int kMaxRounds = 64;

std::string errnoText(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

// A descriptor closed when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

std::optional<std::uint64_t> startTicks(std::uint32_t pid)
{
    const Fd fd(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    char buffer[4096];
    ssize_t got = 0;
    do
        got = ::read(fd.get(), buffer, sizeof buffer);
    while (got < 0 && errno == EINTR);
    if (got <= 0)
        return std::nullopt;
    const auto fields = parseStatLine(std::string_view(buffer, static_cast<std::size_t>(got)));
    if (!fields || fields->pid != pid)
        return std::nullopt;
    return fields->startTicks;
}

// The thread ids of `pid`, ascending; empty when it has ended.
std::vector<std::uint64_t> threadsOf(std::uint32_t pid)
{
    std::vector<std::uint64_t> tids;
    DIR* folder = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (folder == nullptr)
        return tids;
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const unsigned long long tid = std::strtoull(entry->d_name, &end, 10);
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9' && *end == '\0')
            tids.push_back(tid);
    }
    ::closedir(folder);
    std::sort(tids.begin(), tids.end());
    return tids;
}

struct Scheduling {
    int policy = 0;
    int priority = 0;
    int nice = 0;
};

// A thread's scheduling now; empty (errno set) when it has ended or can't be read.
std::optional<Scheduling> schedulingOf(std::uint64_t tid)
{
    const auto id = static_cast<pid_t>(tid);
    Scheduling scheduling;
    scheduling.policy = ::sched_getscheduler(id);
    sched_param param{};
    if (scheduling.policy < 0 || ::sched_getparam(id, &param) != 0)
        return std::nullopt;
    scheduling.priority = param.sched_priority;
    errno = 0;
    scheduling.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (scheduling.nice == -1 && errno != 0)
        return std::nullopt;
    return scheduling;
}

// 0 when done, else errno.
int setPolicy(std::uint64_t tid, int policy, int priority)
{
    sched_param param{};
    param.sched_priority = priority;
    return ::sched_setscheduler(static_cast<pid_t>(tid), policy, &param) == 0 ? 0 : errno;
}

// The record folder, made private to us when missing; refused when it is not a folder of ours
// that only we can write.
Fd openRecordDir(const std::string& dir, bool create, std::string& problem)
{
    if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        problem = "cannot make the record folder " + dir + ": " + errnoText(errno);
        return Fd();
    }
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // A folder we may not open holds no record of ours: we could not have written one there.
        if (errno != ENOENT && !(errno == EACCES && !create))
            problem = "cannot open the record folder " + dir + ": " + errnoText(errno);
        return Fd();
    }
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0) {
        problem = "cannot read the record folder " + dir + ": " + errnoText(errno);
        return Fd();
    }
    if (info.st_uid != ::geteuid() || (info.st_mode & 022) != 0) {
        problem = "the record folder " + dir + " is not ours alone (owner uid " + std::to_string(info.st_uid)
                  + ", mode " + std::to_string((info.st_mode >> 6) & 7) + std::to_string((info.st_mode >> 3) & 7)
                  + std::to_string(info.st_mode & 7) + ")";
        return Fd();
    }
    return fd;
}

// Puts `text` in place of `name` in one step: a new temporary file, flushed, renamed, and the
// folder flushed. Empty when done, else why not.
std::string writeRecord(int dirFd, const std::string& dir, const std::string& name, const std::string& text)
{
    const std::string temp = "." + name + ".tmp";
    const std::string path = dir + "/" + name;
    int fd = ::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        // Left by a write that never finished: it changed nothing.
        ::unlinkat(dirFd, temp.c_str(), 0);  // Result ignored: the next open says what is wrong
        fd = ::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0)
        return "cannot write the record " + dir + "/" + temp + ": " + errnoText(errno);
    const Fd file(fd);
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0) {
            const int error = errno;
            ::unlinkat(dirFd, temp.c_str(), 0);  // Result ignored: the write's error is the one to tell
            return "cannot write the record " + dir + "/" + temp + ": " + errnoText(error);
        }
        done += static_cast<std::size_t>(wrote);
    }
    if (::fsync(fd) != 0 || ::renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(dirFd, temp.c_str(), 0);  // Result ignored: as above
        return "cannot put the record in place as " + path + ": " + errnoText(error);
    }
    if (::fsync(dirFd) != 0)
        return "cannot flush the record folder " + dir + ": " + errnoText(errno);
    return {};
}

void removeRecord(int dirFd, const std::string& name, RestoreResult& result)
{
    if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
        result.outcome = RestoreResult::Outcome::Failed;
        result.problem = "cannot remove the record: " + errnoText(errno);
        return;
    }
    ::fsync(dirFd);  // Result ignored: the record is gone either way, only its durability is at stake
}

// Reads the record `name`, never through a link, and only when it is a regular file of ours
// that only we can write. Empty with `problem` set when it is not; with errno ENOENT and no
// problem when there is none.
std::optional<LoweringRecord> readRecord(int dirFd, const std::string& name, std::string& problem)
{
    const Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP)
            problem = "a symbolic link";
        else if (errno != ENOENT)
            problem = errnoText(errno);
        return std::nullopt;
    }
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0) {
        problem = errnoText(errno);
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        problem = "not a regular file";
        return std::nullopt;
    }
    if (info.st_uid != ::geteuid() || (info.st_mode & 022) != 0) {
        problem = "not ours alone (owner uid " + std::to_string(info.st_uid) + ")";
        return std::nullopt;
    }
    std::string text;
    char buffer[8192];
    while (text.size() <= kMaxLoweringRecordBytes) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            problem = errnoText(errno);
            return std::nullopt;
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    std::string why;
    auto record = parseLoweringRecord(text, &why);
    if (!record)
        problem = "not a record: " + why;
    return record;
}

// Gives back `record` (read from `name` in the folder) and removes it.
RestoreResult restoreRecord(int dirFd, const std::string& dir, const std::string& name, const LoweringRecord& record,
                            const std::string& reason)
{
    RestoreResult result;
    result.recordPath = dir + "/" + name;
    result.identity = record.identity;
    result.label = record.label;
    result.reason = reason;
    const auto started = startTicks(record.identity.pid);
    if (!started || *started != record.identity.startTime) {
        result.outcome = started ? RestoreResult::Outcome::PidReused : RestoreResult::Outcome::ProcessEnded;
        removeRecord(dirFd, name, result);
        return result;
    }
    result.outcome = RestoreResult::Outcome::Restored;
    std::set<std::uint64_t> handled;
    for (int round = 0; round < kMaxRounds; ++round) {
        std::vector<ThreadState> now;
        for (const std::uint64_t tid : threadsOf(record.identity.pid)) {
            if (!handled.insert(tid).second)
                continue;
            if (const auto scheduling = schedulingOf(tid))
                now.push_back({tid, scheduling->policy, scheduling->nice});
        }
        if (now.empty() && round > 0)
            break;
        const RestorePlan plan = planRestore(record, now);
        if (round == 0)
            result.gone = plan.gone;
        result.changedElsewhere += plan.changedElsewhere;
        for (const RestoreStep& step : plan.steps) {
            int error = setPolicy(step.tid, step.policy, step.priority);
            if (error == 0 && step.nice
                && ::setpriority(PRIO_PROCESS, static_cast<id_t>(step.tid), *step.nice) != 0)
                error = errno;
            if (error == ESRCH)
                continue;  // ended meanwhile
            if (error != 0) {
                result.outcome = RestoreResult::Outcome::Failed;
                if (result.problem.empty())
                    result.problem = "thread " + std::to_string(step.tid) + ": " + errnoText(error);
                continue;
            }
            ++result.restored;
            if (step.bornWhileLowered)
                ++result.bornWhileLowered;
        }
    }
    if (result.outcome == RestoreResult::Outcome::Restored)
        removeRecord(dirFd, name, result);
    return result;
}

}  // namespace

std::optional<double> cpuWaitingPercent()
{
    // The system's file even where the process's own cgroup keeps a cpu.pressure: the work
    // that waits is mostly elsewhere, outside the lowered process's group.
    const Fd fd(::open("/proc/pressure/cpu", O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    char buffer[512];
    ssize_t got = 0;
    do
        got = ::read(fd.get(), buffer, sizeof buffer);
    while (got < 0 && errno == EINTR);
    if (got <= 0)
        return std::nullopt;
    return somePressurePercent(std::string_view(buffer, static_cast<std::size_t>(got)));
}

std::optional<ProcessIdentity> processIdentity(std::uint32_t pid)
{
    const auto started = startTicks(pid);
    if (!started)
        return std::nullopt;
    return ProcessIdentity{pid, *started};
}

std::string loweringRecordDir()
{
    const char* dir = std::getenv("KELVANE_RUNTIME_DIR");
    return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/run/kelvane");
}

std::string lowerProcess(const ProcessIdentity& identity, const std::string& recordDir, const std::string& label)
{
    const std::string process = "process " + std::to_string(identity.pid);
    const auto started = startTicks(identity.pid);
    if (!started)
        return process + " has ended";
    if (*started != identity.startTime)
        return "pid " + std::to_string(identity.pid) + " now names another process";
    std::string problem;
    const Fd dirFd = openRecordDir(recordDir, true, problem);
    if (!dirFd)
        return problem.empty() ? "the record folder " + recordDir + " is missing" : problem;
    const std::string name = loweringRecordName(identity);
    struct stat existing{};
    if (::fstatat(dirFd.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
        return process + " is lowered already (" + recordDir + "/" + name + ")";

    // Every thread as it is, listed again until no new one appears, before anything changes.
    LoweringRecord record{identity, label, {}};
    std::set<std::uint64_t> known;
    for (int round = 0;; ++round) {
        bool grew = false;
        for (const std::uint64_t tid : threadsOf(identity.pid)) {
            if (!known.insert(tid).second)
                continue;
            grew = true;
            if (const auto scheduling = schedulingOf(tid))
                record.threads.push_back({tid, scheduling->policy, scheduling->priority, scheduling->nice, SCHED_IDLE,
                                          scheduling->nice});
        }
        if (!grew)
            break;
        if (round == kMaxRounds)
            return "the threads of " + process + " keep appearing";
    }
    if (record.threads.empty())
        return process + " has ended";
    if (startTicks(identity.pid) != identity.startTime)
        return process + " has ended";
    if (std::string written = writeRecord(dirFd.get(), recordDir, name, serialiseLoweringRecord(record));
        !written.empty())
        return written;

    // Lowers `threads`; on a refusal gives back all there is and says why.
    auto lowerEach = [&](const std::vector<LoweredThread>& threads) -> std::string {
        for (const LoweredThread& thread : threads) {
            const int error = setPolicy(thread.tid, SCHED_IDLE, 0);
            if (error != 0 && error != ESRCH) {
                restoreRecord(dirFd.get(), recordDir, name, record, "lowering failed");
                return "cannot lower thread " + std::to_string(thread.tid) + " of " + process + ": "
                       + errnoText(error);
            }
        }
        return {};
    };
    if (std::string failed = lowerEach(record.threads); !failed.empty())
        return failed;
    // Threads started meanwhile by a thread not yet lowered: recorded, then lowered. One that
    // already has SCHED_IDLE inherited it; giving back treats it as born while lowered.
    for (int round = 0;; ++round) {
        std::vector<LoweredThread> added;
        for (const std::uint64_t tid : threadsOf(identity.pid)) {
            if (!known.insert(tid).second)
                continue;
            if (const auto scheduling = schedulingOf(tid); scheduling && scheduling->policy != SCHED_IDLE)
                added.push_back({tid, scheduling->policy, scheduling->priority, scheduling->nice, SCHED_IDLE,
                                 scheduling->nice});
        }
        if (added.empty())
            return {};
        if (round == kMaxRounds) {
            restoreRecord(dirFd.get(), recordDir, name, record, "lowering failed");
            return "the threads of " + process + " keep appearing";
        }
        record.threads.insert(record.threads.end(), added.begin(), added.end());
        if (std::string written = writeRecord(dirFd.get(), recordDir, name, serialiseLoweringRecord(record));
            !written.empty()) {
            restoreRecord(dirFd.get(), recordDir, name, record, "lowering failed");
            return written;
        }
        if (std::string failed = lowerEach(added); !failed.empty())
            return failed;
    }
}

RestoreResult restoreProcess(const ProcessIdentity& identity, const std::string& recordDir, const std::string& reason)
{
    RestoreResult result;
    result.identity = identity;
    result.reason = reason;
    const std::string name = loweringRecordName(identity);
    result.recordPath = recordDir + "/" + name;
    std::string problem;
    const Fd dirFd = openRecordDir(recordDir, false, problem);
    if (!dirFd) {
        result.outcome = problem.empty() ? RestoreResult::Outcome::NoRecord : RestoreResult::Outcome::Failed;
        result.problem = problem;
        return result;
    }
    const auto record = readRecord(dirFd.get(), name, problem);
    if (!record || record->identity != identity) {
        result.outcome = !problem.empty() || record ? RestoreResult::Outcome::SetAside
                                                    : RestoreResult::Outcome::NoRecord;
        result.problem = record ? "it names another process" : problem;
        return result;
    }
    return restoreRecord(dirFd.get(), recordDir, name, *record, reason);
}

std::vector<RestoreResult> releaseAll(const std::string& recordDir)
{
    std::vector<RestoreResult> results;
    std::string problem;
    const Fd dirFd = openRecordDir(recordDir, false, problem);
    if (!dirFd) {
        if (!problem.empty()) {
            RestoreResult refused;
            refused.outcome = RestoreResult::Outcome::SetAside;
            refused.recordPath = recordDir;
            refused.problem = problem;
            results.push_back(refused);
        }
        return results;
    }
    std::vector<std::string> names;
    if (DIR* folder = ::fdopendir(::dup(dirFd.get()))) {
        ::rewinddir(folder);
        while (const dirent* entry = ::readdir(folder))
            names.emplace_back(entry->d_name);
        ::closedir(folder);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (name == "." || name == "..")
            continue;
        if (name.front() == '.' && name.ends_with(".lowered.tmp")
            && isLoweringRecordName(std::string_view(name).substr(1, name.size() - 5))) {
            // A record that was never put in place: nothing was changed after it.
            ::unlinkat(dirFd.get(), name.c_str(), 0);  // Result ignored: the next sweep tries again
            continue;
        }
        RestoreResult set;
        set.outcome = RestoreResult::Outcome::SetAside;
        set.recordPath = recordDir + "/" + name;
        if (!isLoweringRecordName(name)) {
            set.problem = "not a record's name";
            results.push_back(set);
            continue;
        }
        std::string why;
        const auto record = readRecord(dirFd.get(), name, why);
        if (!record || loweringRecordName(record->identity) != name) {
            if (!record && why.empty())
                continue;  // removed meanwhile
            set.problem = record ? "its process is not the one its name says" : why;
            if (record) {
                set.identity = record->identity;
                set.label = record->label;
            }
            results.push_back(set);
            continue;
        }
        results.push_back(restoreRecord(dirFd.get(), recordDir, name, *record, "release"));
    }
    return results;
}

}  // namespace kelvane::platform
