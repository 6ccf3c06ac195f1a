// What both kill commands read from their command line and environment: whole numbers and the
// grace time. Plain text, no OS header.
#pragma once

#include <charconv>
#include <string_view>
#include <system_error>

namespace kelvane::kill {

// The longest grace time either kill command accepts, in seconds (a day).
constexpr double kMaxGraceSeconds = 86400;

// A descriptor number, a pid or a time: digits only, nothing else.
template <typename Number>
bool parseWhole(std::string_view text, Number& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && error == std::errc{} && end == text.data() + text.size();
}

// Decimal seconds such as "5", "0.5" or "10.25"; no sign, no exponent, at most a day.
inline bool parseGrace(std::string_view text, double& graceSeconds)
{
    const auto dot = text.find('.');
    unsigned whole = 0;
    if (!parseWhole(text.substr(0, dot), whole))
        return false;
    double value = whole;
    if (dot != std::string_view::npos) {
        const std::string_view fraction = text.substr(dot + 1);
        double scale = 0.1;
        if (fraction.empty())
            return false;
        for (const char c : fraction) {
            if (c < '0' || c > '9')
                return false;
            value += (c - '0') * scale;
            scale /= 10;
        }
    }
    if (value > kMaxGraceSeconds)
        return false;
    graceSeconds = value;
    return true;
}

}  // namespace kelvane::kill
