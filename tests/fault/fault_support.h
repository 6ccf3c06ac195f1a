// Helpers of the fault tests: starting a program under another user or in namespaces of its
// own (the harness in program_run.h starts it plainly), recording kill commands, and waiting.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "program_run.h"
#include "temp_dir.h"

namespace kelvane::test {

inline bool runningAsRoot()
{
    return ::geteuid() == 0;
}

// The prefix that runs a program as the unprivileged user "nobody" (setpriv, util-linux).
inline std::vector<std::string> asNobody()
{
    return {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
}

// Hands `path` and everything below it to "nobody", so that a program run as that user can
// write there. The folders above it must be reachable by everyone (the temp folder is).
inline void giveToNobody(const std::filesystem::path& path)
{
    const passwd* user = ::getpwnam("nobody");
    const group* group = ::getgrnam("nogroup");
    const uid_t uid = user != nullptr ? user->pw_uid : 65534;
    const gid_t gid = group != nullptr ? group->gr_gid : 65534;
    // A failure is passed over: it shows up as the program's own permission error. (A cast to
    // void does not quiet the unused-result warning that FORTIFY_SOURCE builds give.)
    if (::lchown(path.c_str(), uid, gid) != 0) {
    }
    if (std::filesystem::is_directory(path))
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
            if (::lchown(entry.path().c_str(), uid, gid) != 0) {
            }
}

// Whether "nobody" can reach the folder of `dir` (every folder above it searchable), which the
// runs as "nobody" need.
inline bool nobodyCanReach(const TempDir& dir)
{
    std::vector<std::string> args = asNobody();
    args.insert(args.end(), {"/usr/bin/test", "-x", dir.path().string()});
    return Launched(args, "/dev/null", "/dev/null").wait(std::chrono::seconds(10)).exitCode == 0;
}

#define SKIP_UNLESS_NOBODY_CAN_REACH(dir)                                                      \
    if (runningAsRoot() && !nobodyCanReach(dir))                                                \
    GTEST_SKIP() << "the user \"nobody\" cannot reach the temp folder " << (dir).path()       \
                 << "; set TMPDIR to a folder everyone may search"

// Waits until process `pid` carries the kernel name `name` (a child names itself only after
// it has started); true once it does.
inline bool waitForName(pid_t pid, const std::string& name)
{
    const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
    return eventually([&] { return TempDir::read(comm) == name.substr(0, 15) + "\n"; });
}

// A kill command that only records: each start appends its argument count, a line feed, and
// every argument ended by a NUL, then a line feed, to `record`. It kills nothing.
inline std::string recordingKillCommand(const TempDir& dir, const std::string& record)
{
    const std::string path = dir.write(
        "record-kill",
        "#!/bin/sh\n{ printf '%s\\n' \"$#\"; printf '%s\\0' \"$@\"; printf '\\n'; } >> '"
            + record + "'\n");
    std::filesystem::permissions(path, std::filesystem::perms::all
                                           & ~std::filesystem::perms::others_write
                                           & ~std::filesystem::perms::group_write);
    return path;
}

// The argument lists recorded by recordingKillCommand, one per start.
inline std::vector<std::vector<std::string>> recordedStarts(const std::string& record)
{
    std::vector<std::vector<std::string>> starts;
    const std::string text = TempDir::read(record);
    std::size_t at = 0;
    while (at < text.size()) {
        const auto countEnd = text.find('\n', at);
        if (countEnd == std::string::npos)
            break;
        const int count = std::stoi(text.substr(at, countEnd - at));
        at = countEnd + 1;
        std::vector<std::string> args;
        for (int i = 0; i < count; ++i) {
            const auto end = text.find('\0', at);
            if (end == std::string::npos)
                return starts;
            args.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        at = text.find('\n', at);
        at = at == std::string::npos ? text.size() : at + 1;
        starts.push_back(std::move(args));
    }
    return starts;
}

// The starts recorded once there are at least `count`, or all there are after `bound`: the kill
// command runs detached, so its record may come after the program has ended, later still on a
// busy machine.
inline std::vector<std::vector<std::string>> awaitStarts(const std::string& record, std::size_t count,
                                                         std::chrono::milliseconds bound = std::chrono::seconds(10))
{
    eventually([&] { return recordedStarts(record).size() >= count; }, bound);
    return recordedStarts(record);
}

// The lines of `text` that end with CR LF, without it; a trailing part without one is
// returned as a line of its own so that a torn line shows.
inline std::vector<std::string> crlfLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find("\r\n", at);
        if (end == std::string::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

}  // namespace kelvane::test
