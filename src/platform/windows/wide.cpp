// UTF-8 and UTF-16 at the OS seam: MultiByteToWideChar with MB_ERR_INVALID_CHARS, so that a
// sequence that is no character is refused, and WideCharToMultiByte to CP_UTF8, which has no
// best fit to fall into.
#include "wide.h"

#include <windows.h>

#include <climits>
#include <system_error>

namespace kelvane::platform {

namespace {

std::optional<std::wstring> wideFrom(UINT codePage, std::string_view text)
{
    if (text.empty())
        return std::wstring();
    if (text.size() > static_cast<std::size_t>(INT_MAX))
        return std::nullopt;
    const int length = static_cast<int>(text.size());
    const int size = ::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (size <= 0)
        return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    if (::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), size) != size)
        return std::nullopt;
    return wide;
}

}  // namespace

std::optional<std::wstring> wideFromUtf8(std::string_view text)
{
    return wideFrom(CP_UTF8, text);
}

std::wstring wideOrReplaced(std::string_view text)
{
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX))
        return {};
    const int length = static_cast<int>(text.size());
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    if (size <= 0)
        return {};
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), size);
    return wide;
}

std::wstring widePath(std::string_view path, const char* step)
{
    auto wide = wideFromUtf8(path);
    if (!wide)
        throw std::system_error(ERROR_NO_UNICODE_TRANSLATION, std::system_category(), step);
    return std::move(*wide);
}

std::string utf8FromWide(std::wstring_view text)
{
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX))
        return {};
    const int length = static_cast<int>(text.size());
    // Without WC_ERR_INVALID_CHARS, half a pair becomes U+FFFD.
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string utf8(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, utf8.data(), size, nullptr, nullptr);
    return utf8;
}

std::optional<std::string> utf8FromAnsiOrUtf8(std::string_view bytes)
{
    if (wideFromUtf8(bytes))
        return std::string(bytes);
    // Deliberate: the code page of the system, where Notepad's "ANSI" files come from; a
    // byte it has no character for is refused, not guessed.
    const auto wide = wideFrom(CP_ACP, bytes);
    if (!wide)
        return std::nullopt;
    return utf8FromWide(*wide);
}

}  // namespace kelvane::platform
