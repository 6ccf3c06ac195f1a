// Linux profile reader: reads the settings file once and answers from its text with the
// profile-file rules of the profile unit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform.h"
#include "profile.h"

namespace kelvane::platform {

namespace {

// Closes the file whatever happens while it is read.
struct OpenFile {
    int fd;
    ~OpenFile() { ::close(fd); }  // Result ignored: read-only, nothing to lose
};

}  // namespace

std::string readSettingsFile(const std::string& path)
{
    // Non-blocking, so that a named pipe in its place can't hold up start-up; only a regular
    // file is read below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "open");
    const OpenFile file{fd};
    struct stat info{};
    if (::fstat(file.fd, &info) != 0)
        throw std::system_error(errno, std::generic_category(), "stat");
    if (!S_ISREG(info.st_mode))
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "not a regular file");
    std::string text;
    char buffer[65536];
    while (text.size() < kMaxSettingsBytes) {
        const ssize_t got = ::read(file.fd, buffer, std::min(sizeof buffer, kMaxSettingsBytes - text.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw std::system_error(errno, std::generic_category(), "read");
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

namespace {

std::string readSettingsText(const std::string& file)
{
    try {
        return readSettingsFile(file);
    } catch (const std::system_error&) {
        return {};  // missing or unreadable: every key takes its default (the findings say why)
    }
}

}  // namespace

std::unique_ptr<ProfileReader> makeProfileReader(const std::string& file)
{
    return std::make_unique<TextProfile>(readSettingsText(file));
}

}  // namespace kelvane::platform
