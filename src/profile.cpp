// Profile-file text rules and integer conversion, on text alone: both builds read and reject
// the same values because these rules live here, not in the backends.
#include "profile.h"

#include <algorithm>
#include <limits>

namespace kelvane {

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    return true;
}

namespace {

// What the system's profile reader trims around lines, names and values: blank, tab, vertical
// tab, form feed and Ctrl-Z (the old end-of-file mark). Line ends never reach here.
constexpr std::string_view kBlanks = " \t\v\f\x1A";

std::string_view trimBlanks(std::string_view text)
{
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// A name or value ends at a NUL byte, as a C string does in the system's reader; what is
// trimmed is trimmed first, so blanks before the NUL stay.
std::string_view upToNul(std::string_view text)
{
    return text.substr(0, text.find('\0'));
}

void appendUtf8(std::string& text, std::uint32_t codePoint)
{
    if (codePoint < 0x80) {
        text += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        text += static_cast<char>(0xC0 | codePoint >> 6);
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        text += static_cast<char>(0xE0 | codePoint >> 12);
        text += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | codePoint >> 18);
        text += static_cast<char>(0x80 | (codePoint >> 12 & 0x3F));
        text += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
        text += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

// Splits off the next line from `text`. LF, CR LF and a lone CR each end a line (a CR LF
// leaves an empty line behind, which means nothing).
std::string_view nextLine(std::string_view& text)
{
    const auto end = text.find_first_of("\r\n");
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    return line;
}

// One pair of matching quotes removed, and the value cut to what a read gives.
std::string unquoted(std::string_view value)
{
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')
        && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
        // Deliberate: the system's reader copies the value with its closing quote into its
        // buffer and then drops the last character it holds, so a quoted value of exactly the
        // buffer's length loses its own last character instead of the quote.
        if (value.size() == kMaxProfileValue)
            value.remove_suffix(1);
    }
    if (value.size() > kMaxProfileValue)
        value = value.substr(0, kMaxProfileValue);
    return std::string(value);
}

std::string utf8FromUtf16(std::string_view bytes, bool bigEndian)
{
    // Deliberate: an odd last byte is the character of that code, in either byte order. The
    // system's reader takes it, unswapped, with whatever byte follows the file in its memory;
    // where that byte is zero, this is what it reads.
    const std::size_t units = (bytes.size() + 1) / 2;
    const auto unit = [&](std::size_t index) -> std::uint32_t {
        const auto first = static_cast<unsigned char>(bytes[2 * index]);
        if (2 * index + 1 == bytes.size())
            return first;
        const auto second = static_cast<unsigned char>(bytes[2 * index + 1]);
        return bigEndian ? (first << 8 | second) : (second << 8 | first);
    };
    const auto isHigh = [](std::uint32_t u) { return u >= 0xD800 && u < 0xDC00; };
    const auto isLow = [](std::uint32_t u) { return u >= 0xDC00 && u < 0xE000; };
    std::string text;
    text.reserve(units);
    for (std::size_t index = 0; index < units; ++index) {
        std::uint32_t codePoint = unit(index);
        if (isHigh(codePoint) && index + 1 < units && isLow(unit(index + 1))) {
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (unit(index + 1) - 0xDC00);
            ++index;
        } else if (isHigh(codePoint) || isLow(codePoint)) {
            // Half a pair is no character. Deliberate: U+FFFD, not the '?' the system's reader
            // gives, which a pattern would take for "any one character".
            codePoint = 0xFFFD;
        }
        appendUtf8(text, codePoint);
    }
    return text;
}

}  // namespace

bool holdsUnreadableCharacter(std::string_view text)
{
    return text.find(kReplacementCharacter) != std::string_view::npos;
}

std::vector<ProfileEntry> profileEntries(std::string_view fileText)
{
    // Decoded by the byte-order mark alone, as the system's reader does: UTF-16 (Notepad's
    // "Unicode" and "Unicode big endian") to UTF-8; UTF-8 with its mark skipped; anything
    // else as it is.
    std::string decoded;
    if (fileText.starts_with("\xFF\xFE") || fileText.starts_with("\xFE\xFF")) {
        decoded = utf8FromUtf16(fileText.substr(2), fileText[0] == '\xFE');
        fileText = decoded;
    } else if (fileText.starts_with("\xEF\xBB\xBF")) {
        fileText.remove_prefix(3);
    }

    // Sample: "[Config]" then "pskill=/usr/lib/kelvane/kelvane-kill"
    std::vector<ProfileEntry> entries;
    std::size_t lineNumber = 0;
    while (!fileText.empty()) {
        ++lineNumber;
        const auto end = fileText.find_first_of("\r\n");
        const bool crlf = end != std::string_view::npos && fileText.substr(end, 2) == "\r\n";
        const std::string_view line = trimBlanks(nextLine(fileText));
        if (crlf)
            fileText.remove_prefix(1);  // the LF of a CR LF ends the same line
        if (line.empty() || line.front() == ';')
            continue;
        ProfileEntry entry;
        entry.lineNumber = lineNumber;
        // A section line runs to its last ']'; without one it is no section line.
        const auto close = line.front() == '[' ? line.rfind(']') : std::string_view::npos;
        const auto equals = line.find('=');
        const auto name = [&entry](std::string_view text) {
            const std::string_view kept = upToNul(trimBlanks(text));
            entry.cutAtNul = entry.cutAtNul || kept.size() < trimBlanks(text).size();
            return std::string(kept);
        };
        if (close != std::string_view::npos) {
            entry.kind = ProfileEntry::Kind::Section;
            entry.name = name(line.substr(1, close - 1));
        } else if (equals != std::string_view::npos) {
            entry.kind = ProfileEntry::Kind::Key;
            entry.name = name(line.substr(0, equals));
            entry.value = unquoted(name(line.substr(equals + 1)));
        } else {
            entry.name = name(line);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

const ProfileEntry* takenEntry(std::span<const ProfileEntry> entries, std::string_view section,
                               std::string_view key)
{
    bool sectionSeen = false;
    bool inSection = false;
    for (const ProfileEntry& entry : entries) {
        if (entry.kind == ProfileEntry::Kind::Section) {
            if (inSection)
                return nullptr;  // only the first section of that name is read
            inSection = !sectionSeen && equalsIgnoringCase(entry.name, section);
            sectionSeen = sectionSeen || inSection;
            continue;
        }
        // Deliberate: a line without '=' names a key without a value, as the system's reader
        // takes it: it hides later lines of that key, and the read gives the default.
        if (inSection && equalsIgnoringCase(entry.name, key))
            return &entry;
    }
    return nullptr;
}

std::optional<std::string> valueOf(const ProfileEntry* taken)
{
    if (taken == nullptr || taken->kind != ProfileEntry::Kind::Key)
        return std::nullopt;
    return taken->value;
}

std::optional<std::string> readProfileValue(std::string_view fileText, std::string_view section,
                                            std::string_view key)
{
    const auto entries = profileEntries(fileText);
    return valueOf(takenEntry(entries, section, key));
}

std::optional<std::int32_t> parseProfileInteger(std::string_view text)
{
    std::string buffer;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        buffer = "$";
        buffer += text.substr(2);
        text = buffer;
    }
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;

    if (text.front() == '$' || text.front() == 'x' || text.front() == 'X') {
        text.remove_prefix(1);
        if (text.empty() || text.size() > 8)
            return std::nullopt;
        std::uint32_t value = 0;
        for (const char c : text) {
            std::uint32_t digit;
            if (c >= '0' && c <= '9')
                digit = static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                digit = static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                digit = static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return std::nullopt;
            value = value * 16 + digit;
        }
        return static_cast<std::int32_t>(value);  // FFFFFFFF reads as -1
    }

    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::optional<std::string> TextProfile::readText(std::string_view section, std::string_view key)
{
    return valueOf(takenEntry(entries_, section, key));
}

std::vector<std::string> TextProfile::sectionNames()
{
    std::vector<std::string> names;
    for (const ProfileEntry& entry : entries_) {
        if (entry.kind != ProfileEntry::Kind::Section)
            continue;
        const bool seen = std::any_of(names.begin(), names.end(), [&entry](const std::string& name) {
            return equalsIgnoringCase(name, entry.name);
        });
        if (!seen)
            names.push_back(entry.name);
    }
    return names;
}

}  // namespace kelvane
