// What a watch rule matches a Linux process on: its program file, command line, real user
// and systemd unit, each from its own /proc file and only when asked for.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <vector>

#include "proc_source.h"

namespace kelvane::platform {

const bool kNamesIgnoreCase = false;
const bool kProcessUnits = true;

namespace {

// The whole of a /proc file up to `limit` bytes; empty when it can't be opened.
std::optional<std::string> readProcFile(const std::string& path, std::size_t limit)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    bool failed = false;
    while (text.size() < limit) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            failed = true;
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (failed)
        return std::nullopt;
    if (text.size() > limit)
        text.resize(limit);
    return text;
}

// Whether the process is a kernel thread: PF_KTHREAD in the flags of its stat line (the ninth
// field, counted after the name, which may hold blanks and parentheses of its own).
bool isKernelThread(const std::string& folder)
{
    constexpr unsigned long kKernelThreadFlag = 0x00200000;
    const auto stat = readProcFile(folder + "stat", 4096);
    if (!stat)
        return false;
    const auto nameEnd = stat->rfind(')');
    if (nameEnd == std::string::npos)
        return false;
    std::size_t at = nameEnd + 1;
    // Fields after the name: state, ppid, pgrp, session, tty_nr, tpgid, flags.
    for (int field = 0; field < 7; ++field) {
        at = stat->find_first_not_of(' ', at);
        if (at == std::string::npos)
            return false;
        if (field == 6) {
            unsigned long flags = 0;
            if (std::from_chars(stat->data() + at, stat->data() + stat->size(), flags).ec != std::errc{})
                return false;
            return (flags & kKernelThreadFlag) != 0;
        }
        at = stat->find(' ', at);
    }
    return false;
}

// The start of /proc/PID/cmdline: at most `limit` + 1 bytes, so that a longer text shows as
// one byte too many. Read into a page on the stack, which holds almost every command line
// (the read that finds the end costs nothing more); only a longer one gets room up to
// `limit` + 1, which the kernel fills in one more read. Empty when it can't be opened or read.
std::optional<std::string> readCommandLineStart(const std::string& path, std::size_t limit)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    const std::size_t most = limit + 1;
    char page[4096];
    std::string text;  // used once the page is full
    std::size_t have = 0;
    bool failed = false;
    while (have < most) {
        if (text.empty() && have == sizeof page) {
            text.resize(most);
            std::memcpy(text.data(), page, have);
        }
        char* const into = text.empty() ? page + have : text.data() + have;
        const std::size_t room = (text.empty() ? std::min(sizeof page, most) : most) - have;
        const ssize_t got = ::read(fd, into, room);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            failed = got < 0;
            break;
        }
        have += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (failed)
        return std::nullopt;
    if (text.empty())
        text.assign(page, have);
    else
        text.resize(have);
    return text;
}

std::optional<std::string> readLink(const std::string& path)
{
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t got = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (got < 0)
            return std::nullopt;  // refused (another user's process), or gone
        if (static_cast<std::size_t>(got) < buffer.size())
            return std::string(buffer.data(), static_cast<std::size_t>(got));
        if (buffer.size() >= (1u << 16))
            return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

bool isUnitName(std::string_view component)
{
    for (const std::string_view suffix : {".service", ".scope", ".socket", ".mount", ".swap"})
        if (component.size() > suffix.size() && component.ends_with(suffix))
            return true;
    return false;
}

}  // namespace

std::string joinCommandLine(std::string_view raw)
{
    // Arguments end with a NUL each; a process that rewrote its arguments may leave none.
    while (!raw.empty() && raw.back() == '\0')
        raw.remove_suffix(1);
    std::string joined(raw);
    for (char& c : joined)
        if (c == '\0')
            c = ' ';
    return joined;
}

namespace {

// The path of the unified (or systemd's own) hierarchy in a /proc/PID/cgroup text.
std::optional<std::string_view> systemdPathOfCgroup(std::string_view cgroupText)
{
    // Lines "ID:CONTROLLERS:PATH": the unified hierarchy ("0::") or systemd's own
    // ("name=systemd") holds the unit.
    std::optional<std::string_view> path;
    while (!cgroupText.empty()) {
        const auto end = cgroupText.find('\n');
        const std::string_view line = cgroupText.substr(0, end);
        cgroupText = end == std::string_view::npos ? std::string_view{} : cgroupText.substr(end + 1);
        const auto first = line.find(':');
        const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos)
            continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        if (controllers.empty() || controllers == "name=systemd") {
            path = line.substr(second + 1);
            if (controllers == "name=systemd")
                break;
        }
    }
    return path;
}

}  // namespace

bool unitUnderUserManager(std::string_view cgroupText)
{
    const auto path = systemdPathOfCgroup(cgroupText);
    if (!path)
        return false;
    // A unit named in a component after "user@UID.service" is that user manager's.
    bool belowManager = false;
    std::string_view rest = *path;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view component = rest.substr(0, slash);
        if (belowManager && isUnitName(component))
            return true;
        if (component.starts_with("user@") && component.ends_with(".service"))
            belowManager = true;
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    }
    return false;
}

std::optional<std::string> unitOfCgroup(std::string_view cgroupText)
{
    const auto path = systemdPathOfCgroup(cgroupText);
    if (!path)
        return std::nullopt;
    // The last component that names a unit: a service's own process sits in its folder, and
    // a service's sub-group (".../foo.service/payload") still belongs to it.
    std::optional<std::string> unit;
    std::string_view rest = *path;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view component = rest.substr(0, slash);
        if (isUnitName(component))
            unit = std::string(component);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    }
    return unit;
}

std::optional<std::uint32_t> realUidOfStatus(std::string_view statusText)
{
    const auto at = statusText.find("\nUid:");
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = statusText.substr(at + 5);
    while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' '))
        rest.remove_prefix(1);
    std::uint32_t uid = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), uid);
    if (error != std::errc{} || end == rest.data())
        return std::nullopt;
    return uid;
}

std::optional<std::string> userNameOf(std::uint32_t uid)
{
    // Few users own the processes of a system: each is looked up once per run.
    static std::map<std::uint32_t, std::optional<std::string>> known;
    if (const auto found = known.find(uid); found != known.end())
        return found->second;
    passwd entry{};
    passwd* result = nullptr;
    std::vector<char> buffer(16384);
    std::optional<std::string> name;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr)
        name = std::string(result->pw_name);
    known.emplace(uid, name);
    return name;
}

ProcessFacts readProcessFacts(const std::string& procRoot, std::uint32_t pid, const FactNeeds& needs)
{
    const std::string folder = procRoot + "/" + std::to_string(pid) + "/";
    ProcessFacts facts;
    if (needs.program)
        facts.program = readLink(folder + "exe");
    if (needs.commandLine)
        if (auto raw = readCommandLineStart(folder + "cmdline", kCommandLineCap)) {
            raw->resize(std::min(raw->size(), kCommandLineCap));
            facts.commandLine = joinCommandLine(*raw);
        }
    if (needs.user)
        if (const auto status = readProcFile(folder + "status", 1u << 16))
            if (const auto uid = realUidOfStatus(*status)) {
                facts.userId = std::to_string(*uid);
                facts.userName = userNameOf(*uid);
            }
    if (needs.unit)
        if (const auto cgroup = readProcFile(folder + "cgroup", 1u << 16))
        {
            facts.unit = unitOfCgroup(*cgroup);
            facts.userManagerUnit = unitUnderUserManager(*cgroup);
        }
    if (needs.protection) {
        if (const auto adjust = readProcFile(folder + "oom_score_adj", 64)) {
            int value = 0;
            const char* begin = adjust->data();
            const char* end = begin + adjust->size();
            if (std::from_chars(begin, end, value).ec == std::errc{})
                facts.oomScoreAdjust = value;
        }
        facts.systemProcess = isKernelThread(folder);
    }
    return facts;
}

bool userExists(const std::string& user)
{
    if (user.empty())
        return false;
    std::uint32_t uid = 0;
    const auto [end, error] = std::from_chars(user.data(), user.data() + user.size(), uid);
    if (error == std::errc{} && end == user.data() + user.size())
        return true;  // any uid may own processes, named or not
    passwd entry{};
    passwd* result = nullptr;
    std::vector<char> buffer(16384);
    return ::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &result) == 0
           && result != nullptr;
}

}  // namespace kelvane::platform
