// Windows profile reader: each key through GetPrivateProfileStringA, the system's own reader of
// profile (INI) files, into a buffer of 2048 characters (values longer than 2047 are cut).
#include <windows.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "handle.h"

#include "platform.h"

namespace kelvane::platform {

namespace {

constexpr DWORD kValueBuffer = 2048;

// A key's default comes back unchanged when the key is missing. Two defaults that no one
// writes in a settings file tell a missing key from one whose value is either of them.
constexpr const char* kAbsentMarks[] = {"\x01kelvane-absent\x01", "\x02kelvane-absent\x02"};

// GetPrivateProfileStringA looks for a file given without a full path in the Windows folder,
// not in the current one: make the path full first.
std::string fullPath(const std::string& file)
{
    const DWORD needed = ::GetFullPathNameA(file.c_str(), 0, nullptr, nullptr);
    if (needed == 0)
        return file;
    std::string path(needed, '\0');
    const DWORD length = ::GetFullPathNameA(file.c_str(), needed, path.data(), nullptr);
    if (length == 0 || length >= needed)
        return file;
    path.resize(length);
    return path;
}

class PrivateProfileReader final : public ProfileReader {
public:
    explicit PrivateProfileReader(const std::string& file) : file_(fullPath(file)) {}

    std::optional<std::string> readText(std::string_view section, std::string_view key) override
    {
        const std::string sectionName(section);
        const std::string keyName(key);
        std::string value;
        for (const char* absent : kAbsentMarks) {
            value = read(sectionName, keyName, absent);
            if (value != absent)
                return value;
        }
        return std::nullopt;  // both defaults came back: the key (or section, or file) is missing
    }

    std::vector<std::string> sectionNames() override
    {
        // NUL-separated names ending in two NULs; a buffer too small comes back cut at
        // its size less two, so it grows until the names fit.
        for (DWORD size = 4096; size <= (1u << 24); size *= 4) {
            std::vector<char> buffer(size);
            const DWORD length = ::GetPrivateProfileSectionNamesA(buffer.data(), size, file_.c_str());
            if (length + 2 >= size)
                continue;
            std::vector<std::string> names;
            for (DWORD at = 0; at < length;) {
                const std::string name(buffer.data() + at);
                at += static_cast<DWORD>(name.size()) + 1;
                const bool seen = std::any_of(names.begin(), names.end(), [&name](const std::string& known) {
                    return ::lstrcmpiA(known.c_str(), name.c_str()) == 0;
                });
                if (!name.empty() && !seen)
                    names.push_back(name);
            }
            return names;
        }
        return {};
    }

private:
    std::string read(const std::string& section, const std::string& key, const char* fallback) const
    {
        char buffer[kValueBuffer];
        const DWORD length = ::GetPrivateProfileStringA(section.c_str(), key.c_str(), fallback,
                                                        buffer, kValueBuffer, file_.c_str());
        return std::string(buffer, length < kValueBuffer ? length : kValueBuffer - 1);
    }

    std::string file_;
};

}  // namespace

std::string readSettingsFile(const std::string& path)
{
    const auto fail = [](DWORD error, const char* step) {
        throw std::system_error(static_cast<int>(error), std::system_category(), step);
    };
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "a folder");
    const UniqueHandle file(::CreateFileA(path.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "open");
        fail(error, "open");
    }
    if (::GetFileType(file.get()) != FILE_TYPE_DISK)
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "not a file");
    std::string text;
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        const auto wanted = static_cast<DWORD>(std::min(sizeof buffer, kMaxSettingsBytes - text.size()));
        if (wanted == 0)
            break;
        if (!::ReadFile(file.get(), buffer, wanted, &got, nullptr))
            fail(::GetLastError(), "read");
        if (got == 0)
            break;
        text.append(buffer, got);
    }
    return text;
}

std::unique_ptr<ProfileReader> makeProfileReader(const std::string& file)
{
    return std::make_unique<PrivateProfileReader>(file);
}

}  // namespace kelvane::platform
