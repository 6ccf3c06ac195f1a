// Settings files as Notepad saves them in "Unicode": UTF-16 after a byte-order mark.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::test {

// `ascii` with each character widened to UTF-16, little or big endian, after its mark.
inline std::string utf16WithMark(std::string_view ascii, bool bigEndian)
{
    std::string text = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (const char c : ascii) {
        text += bigEndian ? '\0' : c;
        text += bigEndian ? c : '\0';
    }
    return text;
}

}  // namespace kelvane::test
