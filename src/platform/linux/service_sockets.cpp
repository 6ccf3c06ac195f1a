// Linux: datagrams to the service manager and the journal, and what /proc tells about a
// process beyond its name.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform.h"

namespace kelvane::platform {

std::string takeEnvironment(const char* name)
{
    const char* value = std::getenv(name);
    std::string taken = value != nullptr ? value : "";
    ::unsetenv(name);
    return taken;
}

namespace {

// One datagram socket for every send, opened at the first and kept.
int datagramSocket()
{
    static const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return fd;
}

}  // namespace

std::string sendDatagram(const std::string& address, std::string_view bytes)
{
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    if (address.empty() || address.size() >= sizeof to.sun_path)
        return "the socket address '" + address + "' is empty or too long";
    std::memcpy(to.sun_path, address.data(), address.size());
    if (address.front() == '@')
        to.sun_path[0] = '\0';  // an abstract name
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size()
                                               + (address.front() == '@' ? 0 : 1));
    const int fd = datagramSocket();
    if (fd < 0)
        return std::string("cannot open a local socket: ") + std::strerror(errno);
    for (;;) {
        if (::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&to), length) >= 0)
            return {};
        if (errno != EINTR)
            return "cannot send to the socket '" + address + "': " + std::strerror(errno);
    }
}

namespace {

// Whether `fd` is the stream that JOURNAL_STREAM names ("device:inode").
bool isJournalStreamFd(int fd)
{
    const char* named = std::getenv("JOURNAL_STREAM");
    struct stat info{};
    unsigned long long device = 0, inode = 0;
    char rest = 0;
    return named != nullptr && std::sscanf(named, "%llu:%llu%c", &device, &inode, &rest) == 2
           && ::fstat(fd, &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

// A small file of /proc whole; empty when it can't be read.
std::string readProcFile(const std::string& path, std::size_t most)
{
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    while (text.size() < most) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (text.size() > most)
        text.resize(most);
    return text;
}

}  // namespace

bool journalIsStream()
{
    return isJournalStreamFd(STDERR_FILENO) || isJournalStreamFd(STDOUT_FILENO);
}

ProcessFacts processFacts(std::uint32_t pid)
{
    ProcessFacts facts;
    if (pid == 0)
        return facts;
    const std::string folder = "/proc/" + std::to_string(pid) + "/";
    const std::string status = readProcFile(folder + "status", 64 * 1024);
    const auto uidAt = status.find("\nUid:");
    unsigned long uid = 0;
    if (uidAt != std::string::npos && std::sscanf(status.c_str() + uidAt + 5, "%lu", &uid) == 1)
        facts.uid = static_cast<std::uint32_t>(uid);
    facts.commandLine = readProcFile(folder + "cmdline", 4096);
    facts.controlGroup = readProcFile(folder + "cgroup", 4096);
    return facts;
}

}  // namespace kelvane::platform
