// Linux: datagrams to the service manager and the journal.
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

#include "journal_stream.h"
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

// A socket connected to one address, kept between sends: a connected send skips looking the
// path up each time, which is most of a send's cost.
struct ConnectedSocket {
    std::string address;
    int fd = -1;
};

// Connects `socket` to `to` anew; the reason on failure.
std::string reconnect(ConnectedSocket& socket, const std::string& address, const sockaddr_un& to,
                      socklen_t length)
{
    if (socket.fd >= 0)
        ::close(socket.fd);
    socket.address = address;
    socket.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket.fd < 0)
        return std::string("cannot open a local socket: ") + std::strerror(errno);
    if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&to), length) != 0) {
        const int error = errno;
        ::close(socket.fd);
        socket.fd = -1;
        return "cannot connect to the socket '" + address + "': " + std::strerror(error);
    }
    return {};
}

}  // namespace

std::string sendDatagram(const std::string& address, std::string_view bytes)
{
    // One for the service manager and one for the journal: the last two addresses used.
    static ConnectedSocket sockets[2];
    static std::size_t oldest = 0;
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    if (address.empty() || address.size() >= sizeof to.sun_path)
        return "the socket address '" + address + "' is empty or too long";
    std::memcpy(to.sun_path, address.data(), address.size());
    if (address.front() == '@')
        to.sun_path[0] = '\0';  // an abstract name
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size()
                                               + (address.front() == '@' ? 0 : 1));
    ConnectedSocket* socket = nullptr;
    for (auto& candidate : sockets)
        if (candidate.fd >= 0 && candidate.address == address)
            socket = &candidate;
    bool fresh = false;
    if (socket == nullptr) {
        socket = &sockets[oldest];
        oldest = (oldest + 1) % 2;
        if (std::string problem = reconnect(*socket, address, to, length); !problem.empty())
            return problem;
        fresh = true;
    }
    for (;;) {
        if (::send(socket->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) >= 0)
            return {};
        if (errno == EINTR)
            continue;
        const int error = errno;
        // The other end was made anew (a restarted journal, say): connect once more and retry.
        if (!fresh && (error == ECONNREFUSED || error == ENOTCONN || error == ENOENT)) {
            if (std::string problem = reconnect(*socket, address, to, length); !problem.empty())
                return problem;
            fresh = true;
            continue;
        }
        return "cannot send to the socket '" + address + "': " + std::strerror(error);
    }
}


bool journalIsStream()
{
    return isJournalStream(STDERR_FILENO) || isJournalStream(STDOUT_FILENO);
}

// Linux's log is the journal (see journalIsStream()); there is no event log beside it.
std::unique_ptr<EventLogWriter> openEventLog(const std::string&)
{
    return nullptr;
}

}  // namespace kelvane::platform
