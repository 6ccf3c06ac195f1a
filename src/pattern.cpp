// Pattern matching without the C library's: the core has no OS header, and the rules must
// read the same on every system.
#include "pattern.h"

#include <cstddef>
#include <optional>

#include "profile.h"

namespace kelvane {

namespace {

bool sameByte(char a, char b, bool ignoreCase)
{
    return ignoreCase ? lowerAscii(a) == lowerAscii(b) : a == b;
}

// The set starting at pattern[at] == '[': whether `c` is in it, and where the pattern goes
// on after it. Empty when the set has no closing ']': the '[' then stands for itself.
struct SetMatch {
    bool matched = false;
    std::size_t next = 0;
};

std::optional<SetMatch> matchSet(std::string_view pattern, std::size_t at, char c, bool ignoreCase)
{
    std::size_t i = at + 1;
    bool negated = false;
    if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
        negated = true;
        ++i;
    }
    bool matched = false;
    bool first = true;
    const auto byte = [ignoreCase](char b) {
        return static_cast<unsigned char>(ignoreCase ? lowerAscii(b) : b);
    };
    while (i < pattern.size() && (first || pattern[i] != ']')) {
        first = false;
        const char low = pattern[i];
        if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
            const char high = pattern[i + 2];
            // A range is taken on byte values; with ignoreCase both ends and the byte are
            // folded, so "[A-Z]" and "[a-z]" are the same set.
            const auto lo = byte(low);
            const auto hi = byte(high);
            const auto value = byte(c);
            if (lo <= value && value <= hi)
                matched = true;
            // "[a-Z]"-like ranges folded out of order: try the unfolded bytes as well.
            if (ignoreCase && static_cast<unsigned char>(low) <= static_cast<unsigned char>(c)
                && static_cast<unsigned char>(c) <= static_cast<unsigned char>(high))
                matched = true;
            i += 3;
        } else {
            if (sameByte(low, c, ignoreCase))
                matched = true;
            ++i;
        }
    }
    if (i >= pattern.size())
        return std::nullopt;
    return SetMatch{matched != negated, i + 1};
}

}  // namespace

bool matchesPattern(std::string_view pattern, std::string_view text, bool ignoreCase)
{
    // The usual one-star backtracking: on a mismatch, go back to the last '*' and let it take
    // one more byte. A later '*' makes the earlier ones' choice final, so the work stays
    // within pattern length times text length.
    std::size_t p = 0;
    std::size_t t = 0;
    std::optional<std::size_t> starP;
    std::size_t starT = 0;
    while (t < text.size()) {
        if (p < pattern.size()) {
            const char c = pattern[p];
            if (c == '*') {
                starP = ++p;
                starT = t;
                continue;
            }
            if (c == '?') {
                ++p;
                ++t;
                continue;
            }
            if (c == '[') {
                if (const auto set = matchSet(pattern, p, text[t], ignoreCase)) {
                    if (set->matched) {
                        p = set->next;
                        ++t;
                        continue;
                    }
                } else if (sameByte(c, text[t], ignoreCase)) {
                    ++p;
                    ++t;
                    continue;
                }
            } else if (sameByte(c, text[t], ignoreCase)) {
                ++p;
                ++t;
                continue;
            }
        }
        if (!starP)
            return false;
        p = *starP;
        t = ++starT;
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

}  // namespace kelvane
