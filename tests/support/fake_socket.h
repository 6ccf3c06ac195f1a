// A datagram socket that a test binds in place of the service manager's or the journal's, and
// the journal's native entries read back field by field. An entry that comes as a sealed
// memory file (too big for a datagram) is read from the file, as the journal reads it.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace kelvane::test {

using namespace std::chrono_literals;

// A bound datagram socket: a path, or an abstract name given with a leading '@'.
class FakeSocket {
public:
    explicit FakeSocket(const std::string& address) : address_(address)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        std::memcpy(at.sun_path, address.data(), address.size());
        if (address.front() == '@')
            at.sun_path[0] = '\0';
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size()
                                                   + (address.front() == '@' ? 0 : 1));
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), length) == 0;
    }
    ~FakeSocket()
    {
        for (const int filler : fillers_)
            ::close(filler);
        if (fd_ >= 0)
            ::close(fd_);
    }
    FakeSocket(const FakeSocket&) = delete;
    FakeSocket& operator=(const FakeSocket&) = delete;

    bool bound() const { return bound_; }
    const std::string& address() const { return address_; }

    // The next datagram, waiting up to `timeout`; empty when none came. A datagram that
    // passes a file and has no bytes of its own is the file's contents; lastCameAsFile() then
    // says so, and lastFileSealed() whether it was sealed against every change.
    std::string next(std::chrono::milliseconds timeout)
    {
        lastCameAsFile_ = false;
        lastFileSealed_ = false;
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1)
            return {};
        std::string datagram(256 * 1024, '\0');
        iovec data{datagram.data(), datagram.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
        datagram.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        const cmsghdr* passed = CMSG_FIRSTHDR(&message);
        if (passed == nullptr || passed->cmsg_level != SOL_SOCKET || passed->cmsg_type != SCM_RIGHTS)
            return datagram;
        int file = -1;
        std::memcpy(&file, CMSG_DATA(passed), sizeof file);
        if (datagram.empty()) {
            lastCameAsFile_ = true;
            const int seals = ::fcntl(file, F_GET_SEALS);
            const int all = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
            lastFileSealed_ = seals >= 0 && (seals & all) == all;
            char buffer[65536];
            off_t at = 0;
            ssize_t read = 0;
            while ((read = ::pread(file, buffer, sizeof buffer, at)) > 0) {
                datagram.append(buffer, static_cast<std::size_t>(read));
                at += read;
            }
        }
        ::close(file);
        return datagram;
    }
    bool lastCameAsFile() const { return lastCameAsFile_; }
    bool lastFileSealed() const { return lastFileSealed_; }

    // Fills the socket's queue, so that no sender finds room in it: datagrams from other
    // sockets (each sender has its own budget) until a fresh one can't send even one.
    bool fillQueue()
    {
        for (int senders = 0; senders < 64; ++senders) {
            const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_un to{};
            to.sun_family = AF_UNIX;
            std::memcpy(to.sun_path, address_.data(), address_.size());
            if (address_.front() == '@')
                to.sun_path[0] = '\0';
            const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size()
                                                       + (address_.front() == '@' ? 0 : 1));
            if (sender < 0 || ::connect(sender, reinterpret_cast<const sockaddr*>(&to), length) != 0)
                return false;
            fillers_.push_back(sender);
            int sent = 0;
            while (::send(sender, "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1)
                ++sent;
            if (errno != EAGAIN)
                return false;
            if (sent == 0)
                return true;
        }
        return false;
    }
    // Reads and drops whatever is queued.
    void drain()
    {
        while (!next(std::chrono::milliseconds(0)).empty()) {
        }
    }
    // Datagrams until `last` holds for one (included) or `timeout` passes.
    template <typename Predicate>
    std::vector<std::string> until(Predicate last, std::chrono::milliseconds timeout)
    {
        std::vector<std::string> got;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            std::string datagram = next(std::max(left, 1ms));
            if (datagram.empty())
                continue;
            got.push_back(std::move(datagram));
            if (last(got.back()))
                break;
        }
        return got;
    }
    // Every datagram that comes within `window`.
    std::vector<std::string> during(std::chrono::milliseconds window)
    {
        return until([](const std::string&) { return false; }, window);
    }

private:
    std::string address_;
    int fd_ = -1;
    bool bound_ = false;
    bool lastCameAsFile_ = false;
    bool lastFileSealed_ = false;
    std::vector<int> fillers_;
};

inline bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

inline std::size_t countWith(const std::vector<std::string>& datagrams, const std::string& part)
{
    return static_cast<std::size_t>(std::count_if(datagrams.begin(), datagrams.end(),
                                                  [&](const std::string& d) { return has(d, part); }));
}

// One journal entry in the native form, field by field (a value with a line end comes as the
// name, a line end, its length in 64 bits little-endian and the bytes).
inline std::multimap<std::string, std::string> parseEntry(const std::string& entry)
{
    std::multimap<std::string, std::string> fields;
    std::size_t at = 0;
    while (at < entry.size()) {
        const std::size_t lineEnd = entry.find('\n', at);
        if (lineEnd == std::string::npos)
            break;
        const std::string line = entry.substr(at, lineEnd - at);
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos) {
            fields.emplace(line.substr(0, equals), line.substr(equals + 1));
            at = lineEnd + 1;
            continue;
        }
        std::uint64_t length = 0;
        for (int byte = 7; byte >= 0; --byte)
            length = (length << 8) | static_cast<unsigned char>(entry.at(lineEnd + 1 + static_cast<std::size_t>(byte)));
        fields.emplace(line, entry.substr(lineEnd + 9, length));
        at = lineEnd + 9 + length + 1;
    }
    return fields;
}

inline std::string field(const std::multimap<std::string, std::string>& fields, const std::string& name)
{
    const auto found = fields.find(name);
    return found == fields.end() ? "<none>" : found->second;
}

}  // namespace kelvane::test
