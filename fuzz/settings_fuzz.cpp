// Fuzzes the profile-file reader and the integer conversion of settings values: any file text,
// any section and key, any value text. Neither may crash, read out of bounds or overflow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "profile.h"

namespace {

// Input layout: section, key and file text separated by the first two NUL bytes, so one input
// drives all three; without NULs the whole input is the file text.
void splitInput(std::string_view input, std::string_view& section, std::string_view& key,
                std::string_view& fileText)
{
    section = "Config";
    key = "anzahl";
    fileText = input;
    const auto first = input.find('\0');
    if (first == std::string_view::npos)
        return;
    const auto second = input.find('\0', first + 1);
    if (second == std::string_view::npos)
        return;
    section = input.substr(0, first);
    key = input.substr(first + 1, second - first - 1);
    fileText = input.substr(second + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view section, key, fileText;
    splitInput(input, section, key, fileText);

    const auto value = kelvane::readProfileValue(fileText, section, key);
    if (value) {
        if (value->size() > kelvane::kMaxProfileValue)
            std::abort();  // a value is never longer than a profile read gives
        (void)kelvane::parseProfileInteger(*value);
    }
    // The conversion on its own, on the raw bytes: it must hold for any text.
    const auto number = kelvane::parseProfileInteger(input);
    // A decimal result printed back must read as the same number.
    if (number && kelvane::parseProfileInteger(std::to_string(*number)) != number)
        std::abort();
    return 0;
}
