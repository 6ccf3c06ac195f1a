// Windows profile reader: the settings file's text, read once, walked by the profile unit's
// rules (the same walk the settings check and the Linux build use). UTF-16 with its byte-order
// mark and UTF-8 with its mark are read as such; a file without a mark as UTF-8 when it is
// valid UTF-8, else in the system's ANSI code page. No character is ever turned into '?' or a
// neighbour of it on the way, as the system's own reader (GetPrivateProfileStringA) would.
#include <windows.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "handle.h"
#include "platform.h"
#include "profile.h"
#include "wide.h"

namespace kelvane::platform {

std::string readSettingsFile(const std::string& path)
{
    const auto fail = [](DWORD error, const char* step) {
        throw std::system_error(static_cast<int>(error), std::system_category(), step);
    };
    const std::wstring name = widePath(path, "open");
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "a folder");
    const UniqueHandle file(::CreateFileW(name.c_str(), GENERIC_READ,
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
    // A mark says what the text is, and the profile walk reads it so; without one, the
    // core's UTF-8 from the ANSI code page where the bytes are not UTF-8 already. Bytes
    // that are neither stay as they are: no file or process name ever matches them.
    const bool marked = text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")
                        || text.starts_with("\xEF\xBB\xBF");
    if (!marked)
        if (auto utf8 = utf8FromAnsiOrUtf8(text))
            text = std::move(*utf8);
    return text;
}

std::unique_ptr<ProfileReader> makeProfileReader(const std::string& file)
{
    // A file that can't be read reads as one without keys, each key giving its default (what
    // the settings check and the start-up refusal say about it is theirs).
    std::string text;
    try {
        text = readSettingsFile(file);
    } catch (const std::system_error&) {
        text.clear();
    }
    return std::make_unique<TextProfile>(text);
}

}  // namespace kelvane::platform
