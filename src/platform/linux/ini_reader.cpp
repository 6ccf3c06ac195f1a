// Linux profile reader: reads the settings file once and answers from its text with the
// profile-file rules of the profile unit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform.h"
#include "profile.h"

namespace kelvane::platform {

namespace {

// Settings files are small; anything beyond this is not a settings file we mean to honour
// in full, and reading stops there.
constexpr std::size_t kMaxSettingsBytes = 16u << 20;

std::string readSettingsText(const std::string& file)
{
    std::string text;
    // Non-blocking, so that a named pipe in its place can't hold up start-up; only a regular
    // file is read below.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return text;  // missing or unreadable: every key takes its default
    struct stat info{};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        char buffer[65536];
        while (text.size() < kMaxSettingsBytes) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    return text;
}

}  // namespace

std::unique_ptr<ProfileReader> makeProfileReader(const std::string& file)
{
    return std::make_unique<TextProfile>(readSettingsText(file));
}

}  // namespace kelvane::platform
