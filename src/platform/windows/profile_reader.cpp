// Windows profile reader: each key through GetPrivateProfileStringA, the system's own reader of
// profile (INI) files, into a buffer of 2048 characters (values longer than 2047 are cut).
#include <windows.h>

#include <string>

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

std::unique_ptr<ProfileReader> makeProfileReader(const std::string& file)
{
    return std::make_unique<PrivateProfileReader>(file);
}

}  // namespace kelvane::platform
