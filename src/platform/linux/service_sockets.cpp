// Linux: datagrams to the service manager and the journal.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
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

std::string cannotSend(const std::string& address, const std::string& why)
{
    return "cannot send to the socket '" + address + "': " + why;
}

// Connects `socket` to `to` anew; the reason on failure. A send that waits for room waits
// kShortSendWaitMs at most (a send without waiting doesn't wait at all).
std::string reconnect(ConnectedSocket& socket, const std::string& address, const sockaddr_un& to,
                      socklen_t length)
{
    if (socket.fd >= 0)
        ::close(socket.fd);
    socket.address = address;
    socket.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket.fd < 0)
        return std::string("cannot open a local socket: ") + std::strerror(errno);
    const timeval wait{0, static_cast<suseconds_t>(kShortSendWaitMs) * 1000};
    if (::setsockopt(socket.fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0
        || ::connect(socket.fd, reinterpret_cast<const sockaddr*>(&to), length) != 0) {
        const int error = errno;
        ::close(socket.fd);
        socket.fd = -1;
        return "cannot connect to the socket '" + address + "': " + std::strerror(error);
    }
    return {};
}

// Sends `message` once more for each interruption, until a close is signalled; the errno
// of the failure, 0 when it was sent, EINTR when a close interrupted it.
int sendOnce(int fd, const msghdr& message, int flags)
{
    for (;;) {
        if (::sendmsg(fd, &message, flags) >= 0)
            return 0;
        if (errno != EINTR || closeSignalled())
            return errno;
    }
}

// What a failed send's errno means here.
std::string sendProblem(const std::string& address, int error, SendWait wait)
{
    if (error == EINTR)
        return cannotSend(address, "interrupted by a request to close");
    if (error == EAGAIN || error == EWOULDBLOCK)
        return cannotSend(address, std::string(wait == SendWait::DontWait
                                                   ? "its queue is full, its reader is not reading ("
                                                   : "its queue stayed full for "
                                                         + std::to_string(kShortSendWaitMs)
                                                         + " ms, its reader is not reading (")
                                       + std::strerror(error) + ")");
    return cannotSend(address, std::strerror(error));
}

// Sends `bytes` in a sealed memory file passed as the datagram's only content: a datagram too
// big for the socket. The seals tell the reader that the bytes can't change under it.
int sendAsSealedFile(int fd, std::string_view bytes, int flags, std::string& problem)
{
    const int file = ::memfd_create("kelvane-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (file < 0) {
        problem = std::string("cannot make a memory file for an entry of ") + std::to_string(bytes.size())
                  + " bytes: " + std::strerror(errno);
        return -1;
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t wrote = ::write(file, bytes.data() + written, bytes.size() - written);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            problem = std::string("cannot write the memory file of an entry: ") + std::strerror(errno);
            ::close(file);
            return -1;
        }
        written += static_cast<std::size_t>(wrote);
    }
    if (::fcntl(file, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        problem = std::string("cannot seal the memory file of an entry: ") + std::strerror(errno);
        ::close(file);
        return -1;
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* passed = CMSG_FIRSTHDR(&message);
    passed->cmsg_level = SOL_SOCKET;
    passed->cmsg_type = SCM_RIGHTS;
    passed->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(passed), &file, sizeof(int));
    const int error = sendOnce(fd, message, flags);
    ::close(file);
    return error;
}

}  // namespace

std::string sendDatagram(const std::string& address, std::string_view bytes, SendWait wait, BigDatagram big)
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
    const int flags = MSG_NOSIGNAL | (wait == SendWait::DontWait ? MSG_DONTWAIT : 0);
    iovec data{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    for (;;) {
        int error = sendOnce(socket->fd, message, flags);
        // Too big for one datagram: the bytes go in a file (the socket's send buffer bounds a
        // datagram; some kernels say so with ENOBUFS).
        if ((error == EMSGSIZE || error == ENOBUFS) && big == BigDatagram::AsSealedFile) {
            std::string problem;
            error = sendAsSealedFile(socket->fd, bytes, flags, problem);
            if (error < 0)
                return cannotSend(address, problem);
        }
        if (error == 0)
            return {};
        // The other end was made anew (a restarted journal, say): connect once more and retry.
        if (!fresh && (error == ECONNREFUSED || error == ENOTCONN || error == ENOENT)) {
            if (std::string problem = reconnect(*socket, address, to, length); !problem.empty())
                return problem;
            fresh = true;
            continue;
        }
        return sendProblem(address, error, wait);
    }
}

bool journalIsStream()
{
    return isJournalStream(STDERR_FILENO) || isJournalStream(STDOUT_FILENO);
}

bool stderrIsJournal()
{
    return isJournalStream(STDERR_FILENO);
}

// Linux's log is the journal (see journalIsStream()); there is no event log beside it.
std::unique_ptr<EventLogWriter> openEventLog(const std::string&)
{
    return nullptr;
}

}  // namespace kelvane::platform
