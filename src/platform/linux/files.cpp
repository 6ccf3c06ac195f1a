// Linux files, paths and local time: the log file steps, the program's path, and dates in
// the user's locale.
#include <errno.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <system_error>
#include <thread>

#include "journal_stream.h"
#include "platform.h"
#include "report.h"

namespace kelvane::platform {

const std::string_view kPathSeparators = "/";

namespace {

void writeWhole(int fd, std::string_view bytes, const char* step)
{
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            throwLastError(step);
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
}

struct FileDescriptor {
    int fd;
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);  // Result ignored: the data was flushed before, or an error is thrown
    }
};

// How long a writer waits for another one that holds the log.
constexpr auto kLockWait = std::chrono::seconds(2);

// Why a log in a folder that others can write is refused, beside the OS's own reasons.
enum class GuardedLog { Link = 1, NotRegular };

class GuardedLogCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "kelvane log"; }
    std::string message(int value) const override
    {
        return static_cast<GuardedLog>(value) == GuardedLog::Link
                   ? "it is a link in a folder that others can write, and is not followed"
                   : "it is not a regular file (a named pipe, a device or a folder) in a folder that "
                     "others can write";
    }
};

[[noreturn]] void throwGuarded(GuardedLog why, const char* step)
{
    static const GuardedLogCategory category;
    throw std::system_error(static_cast<int>(why), category, step);
}

// The folder part of `path`: "." for a bare name, "/" for a file at the root.
std::string folderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// In a folder that others can write, the log must be what we find there: no link is followed
// (someone may have planted one to a file of ours, or to a file not yet there) and nothing but
// a regular file is opened (a named pipe kept open by its reader would hold up the run).
// Throws when the name in such a folder is a link or not a regular file; true when the folder
// is such a folder and the log is to be opened with that care.
bool checkGuardedName(const std::string& path, const char* step)
{
    if (logFolderWritableByOthers(path).empty())
        return false;
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0)
        return true;  // not there: created without following anything
    if (S_ISLNK(status.st_mode))
        throwGuarded(GuardedLog::Link, step);
    if (!S_ISREG(status.st_mode))
        throwGuarded(GuardedLog::NotRegular, step);
    return true;
}

}  // namespace

std::string logFolderWritableByOthers(const std::string& path)
{
    const std::string folder = folderOf(path);
    struct stat status{};
    if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return {};
    // Others may change it when everyone may write it (the sticky bit only keeps them from
    // removing what is ours, not from planting a name we have not made yet), when its group
    // may and that group is not our own (a user's private group is), or when its owner is
    // another user than us and root.
    const uid_t self = ::geteuid();
    const bool world = (status.st_mode & S_IWOTH) != 0;
    const bool group = (status.st_mode & S_IWGRP) != 0 && status.st_gid != ::getegid();
    const bool owner = status.st_uid != self && status.st_uid != 0;
    if (!world && !group && !owner)
        return {};
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return "the log's folder " + folder + " is writable by others (mode " + mode + ", owner uid "
           + std::to_string(status.st_uid) + ")";
}

void throwLastError(const char* step)
{
    throw std::system_error(errno, std::generic_category(), step);
}

void replaceFile(const std::string& from, const std::string& to)
{
    // Nobody can hold a name against rename(2): one try says all.
    if (::rename(from.c_str(), to.c_str()) != 0)
        throwLastError("rename");
}

namespace {

// Why a file of ours beside the metrics is not taken, beside the OS's own reasons.
enum class OwnFile { Link = 1, NotRegular, Foreign, TooLarge };

class OwnFileCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "kelvane own file"; }
    std::string message(int value) const override
    {
        switch (static_cast<OwnFile>(value)) {
        case OwnFile::Link: return "it is a link, which is not followed";
        case OwnFile::NotRegular: return "it is not a regular file (a named pipe, a device or a folder)";
        case OwnFile::Foreign: return "it belongs to another user";
        case OwnFile::TooLarge: return "it is larger than such a file ever is";
        }
        return "it is not a file of ours";
    }
};

[[noreturn]] void throwOwnFile(OwnFile why, const std::string& step)
{
    static const OwnFileCategory category;
    throw std::system_error(static_cast<int>(why), category, step);
}

[[noreturn]] void throwErrno(int error, const std::string& step)
{
    throw std::system_error(error, std::generic_category(), step);
}

// Six characters a name may hold, new at each call.
std::string uniqueSuffix()
{
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string suffix;
    for (int at = 0; at < 6; ++at)
        suffix += kLetters[random() % (sizeof kLetters - 1)];
    return suffix;
}

}  // namespace

void writeFileReplacing(const std::string& path, std::string_view bytes, bool othersRead)
{
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!name.empty() && name[0] == '.')
        name.erase(0, 1);
    // O_EXCL with O_NOFOLLOW: whatever already has the name (a planted link above all, even
    // one to a file not yet there) is never opened; another name is tried instead.
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = folder + "." + name + "." + uniqueSuffix();
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd < 0 && (errno != EEXIST || attempt >= 100))
            throwErrno(errno, "cannot create '" + temporary + "'");
    }
    FileDescriptor file{fd};
    try {
        // Readable by a collector that runs as another user, whatever the umask.
        if (othersRead && ::fchmod(file.fd, 0644) != 0)
            throwLastError("chmod");
        writeWhole(file.fd, bytes, "write");
        file.fd = -1;
        if (::close(fd) != 0 && errno != EINTR)
            throwLastError("close");
    } catch (const std::system_error& error) {
        ::unlink(temporary.c_str());  // Result ignored: the write's own error is what counts
        throw std::system_error(error.code(), "cannot write '" + temporary + "'");
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());  // Result ignored: as above
        throwErrno(error, "cannot rename '" + temporary + "' to '" + path + "'");
    }
}

std::optional<std::string> readOwnSmallFile(const std::string& path, std::size_t maxBytes)
{
    const std::string step = "cannot read '" + path + "'";
    // Looked at first, so that no device is even opened; then what was opened is looked at
    // again, as the name may have been swapped meanwhile.
    struct stat named{};
    if (::lstat(path.c_str(), &named) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return std::nullopt;
        throwErrno(errno, step);
    }
    if (S_ISLNK(named.st_mode))
        throwOwnFile(OwnFile::Link, step);
    if (!S_ISREG(named.st_mode))
        throwOwnFile(OwnFile::NotRegular, step);
    // Non-blocking: a named pipe put there since is opened at once, then refused below.
    FileDescriptor file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (file.fd < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        if (errno == ELOOP)
            throwOwnFile(OwnFile::Link, step);
        throwErrno(errno, step);
    }
    struct stat opened{};
    if (::fstat(file.fd, &opened) != 0)
        throwErrno(errno, step);
    if (!S_ISREG(opened.st_mode))
        throwOwnFile(OwnFile::NotRegular, step);
    if (opened.st_uid != ::geteuid())
        throwOwnFile(OwnFile::Foreign, step);
    if (static_cast<std::uint64_t>(opened.st_size) > maxBytes)
        throwOwnFile(OwnFile::TooLarge, step);
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(file.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throwErrno(errno, step);
        if (got == 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > maxBytes)
            throwOwnFile(OwnFile::TooLarge, step);
    }
}

std::string folderProblem(const std::string& folder)
{
    struct stat info{};
    if (::stat(folder.c_str(), &info) != 0)
        return std::generic_category().message(errno);
    if (!S_ISDIR(info.st_mode))
        return "it is not a folder";
    // As the process's own user and groups, as the run will write there; a read-only file
    // system says so here too.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return std::generic_category().message(errno);
    return {};
}

std::string lastErrorText()
{
    return std::generic_category().message(errno);
}

void ensureFileExists(const std::string& path)
{
    // In a folder that others can write, only a regular file counts as there, and a missing
    // one is created without following a link planted meanwhile.
    if (checkGuardedName(path, "create")) {
        const int fd = ::open(path.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK,
                              0644);
        if (fd < 0 && errno != EEXIST)
            throwLastError("create");
        if (fd >= 0)
            ::close(fd);
        else
            checkGuardedName(path, "create");  // made meanwhile: good only if a regular file
        return;
    }
    // Deliberate: only a regular file (links followed) counts as there. Anything else of that
    // name (a folder, a link to a file not yet there, a device) is opened for writing the way
    // an append would, creating what is missing, so that what can't take a log line fails
    // now rather than at the first kill. Non-blocking: a named pipe needs its reader now.
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode))
        return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0)
        throwLastError("create");
    ::close(fd);
}

void appendToFile(const std::string& path, std::string_view bytes)
{
    const bool guarded = checkGuardedName(path, "open");
    // Non-blocking open: a named pipe without a reader is an error now, not a wait forever.
    // Writes block again, so that a pipe with a reader takes the whole line.
    FileDescriptor file{::open(path.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC | O_NONBLOCK
                                                 | (guarded ? O_NOFOLLOW : 0))};
    if (file.fd < 0) {
        if (guarded && errno == ELOOP)
            throwGuarded(GuardedLog::Link, "open");
        throwLastError("open");
    }
    // What was opened is checked too: the name may have been swapped after the look above.
    struct stat status{};
    if (guarded && (::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)))
        throwGuarded(GuardedLog::NotRegular, "open");
    ::fcntl(file.fd, F_SETFL, O_APPEND);  // Result ignored: a non-blocking write still fails loudly
    // Other writers are kept out (advisory lock, as every writer of ours takes it); readers
    // are not. Anyone who may read the log may take that lock too, and keep it: after the
    // wait the line is appended without it, in one write, which O_APPEND keeps whole on a
    // local file system.
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    while (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            throwLastError("lock");
        if (std::chrono::steady_clock::now() >= deadline) {
            kelvane::report("log file '" + path + "' is still locked by another process after 2 s; "
                            "the line is appended without the lock",
                            Priority::Warning);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    writeWhole(file.fd, bytes, "write");
    // A device or pipe may not support syncing; only real sync failures count.
    if (::fdatasync(file.fd) != 0 && errno != EINVAL && errno != EROFS)
        throwLastError("sync");
    const int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0 && errno != EINTR)
        throwLastError("close");
}

namespace {

// "<3>" and the like, as systemd reads a line's priority from a stream.
std::string priorityPrefix(int fd, Priority priority)
{
    if (!isJournalStream(fd))
        return {};
    // Built by appending: GCC 12 warns falsely about "<" + std::string (its bug 105329).
    std::string prefix = "<";
    prefix += std::to_string(static_cast<int>(priority));
    prefix += '>';
    return prefix;
}

}  // namespace

void writeToStdout(std::string_view bytes, std::optional<Priority> priority)
{
    if (priority)
        writeWhole(STDOUT_FILENO, priorityPrefix(STDOUT_FILENO, *priority) + std::string(bytes), "write");
    else
        writeWhole(STDOUT_FILENO, bytes, "write");
}

void writeToStderr(std::string_view line, Priority priority)
{
    std::string text = priorityPrefix(STDERR_FILENO, priority);
    text += line;
    text += '\n';
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t wrote = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (wrote <= 0 && errno != EINTR)
            return;  // nowhere else to report to
        if (wrote > 0)
            rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
}

std::vector<std::string> programArguments(int argc, char** argv)
{
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
}

std::string programPath()
{
    std::string path(4096, '\0');
    for (;;) {
        const ssize_t got = ::readlink("/proc/self/exe", path.data(), path.size());
        if (got < 0)
            return "kelvane";
        if (static_cast<std::size_t>(got) < path.size()) {
            path.resize(static_cast<std::size_t>(got));
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::uint32_t currentProcessId()
{
    return static_cast<std::uint32_t>(::getpid());
}

LocalTime localNow()
{
    const time_t now = ::time(nullptr);
    tm local{};
    ::localtime_r(&now, &local);
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
            local.tm_hour, local.tm_min, local.tm_sec};
}

namespace {

// strftime in the user's time locale (LC_ALL, LC_TIME, LANG), or the C locale where that
// locale is not installed.
std::string formatLocal(const LocalTime& time, const char* format)
{
    tm fields{};
    fields.tm_year = time.year - 1900;
    fields.tm_mon = time.month - 1;
    fields.tm_mday = time.day;
    fields.tm_hour = time.hour;
    fields.tm_min = time.minute;
    fields.tm_sec = time.second;
    fields.tm_isdst = -1;
    ::mktime(&fields);  // Result ignored: only fills in the weekday and day of the year
    locale_t userLocale = ::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
    char buffer[256];
    std::size_t length;
    if (userLocale != static_cast<locale_t>(nullptr)) {
        length = ::strftime_l(buffer, sizeof buffer, format, &fields, userLocale);
        ::freelocale(userLocale);
    } else {
        length = ::strftime(buffer, sizeof buffer, format, &fields);
    }
    return std::string(buffer, length);
}

}  // namespace

std::string formatDate(const LocalTime& time)
{
    return formatLocal(time, "%x");
}

std::string formatTime(const LocalTime& time)
{
    return formatLocal(time, "%X");
}

std::string logFileProblem(const std::string& path)
{
    // As the process's own user and groups (AT_EACCESS), as the run will open it; a read-only
    // file system says so here too.
    struct stat info{};
    if (::stat(path.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode))
            return S_ISDIR(info.st_mode) ? "it is a folder" : "it is not a regular file";
        if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
            return std::generic_category().message(errno);
        return {};
    }
    if (errno != ENOENT)
        return std::generic_category().message(errno);
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (::stat(folder.c_str(), &info) != 0)
        return "its folder '" + folder + "': " + std::generic_category().message(errno);
    if (!S_ISDIR(info.st_mode))
        return "'" + folder + "' is not a folder";
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return "its folder '" + folder + "': " + std::generic_category().message(errno);
    return {};
}

}  // namespace kelvane::platform
