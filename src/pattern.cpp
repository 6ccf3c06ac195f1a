// Pattern matching without the C library's: the core has no OS header, and the rules must
// read the same on every system.
//
// The text may be anyone's (another user's command line), so its length must not multiply
// with the pattern's: the pattern is cut at its stars into pieces of fixed length, the first
// piece must start the text, the last must end it, and each piece between finds its leftmost
// place after the one before it. Leftmost is always right: a later place leaves less text
// to the pieces after it, never more. A piece is found with one pass over the text that
// keeps, as bits, every start that still fits (64 starts per machine word).
#include "pattern.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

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

// One element of a pattern: a '*', or one text byte's worth ('?', a set, a byte).
struct Element {
    enum class Kind : unsigned char { Star, Any, Set, Byte };
    Kind kind;
    std::size_t at;  // where it starts in the pattern
};

std::vector<Element> elementsOf(std::string_view pattern)
{
    std::vector<Element> elements;
    for (std::size_t p = 0; p < pattern.size();) {
        switch (pattern[p]) {
        case '*':
            elements.push_back({Element::Kind::Star, p++});
            break;
        case '?':
            elements.push_back({Element::Kind::Any, p++});
            break;
        case '[':
            if (const auto set = matchSet(pattern, p, '\0', false)) {
                elements.push_back({Element::Kind::Set, p});
                p = set->next;
            } else {
                elements.push_back({Element::Kind::Byte, p++});
            }
            break;
        default:
            elements.push_back({Element::Kind::Byte, p++});
        }
    }
    return elements;
}

bool takes(std::string_view pattern, const Element& element, char c, bool ignoreCase)
{
    switch (element.kind) {
    case Element::Kind::Any:
        return true;
    case Element::Kind::Set:
        return matchSet(pattern, element.at, c, ignoreCase)->matched;
    case Element::Kind::Byte:
        return sameByte(pattern[element.at], c, ignoreCase);
    case Element::Kind::Star:
        break;
    }
    return false;
}

// Whether the star-free `piece` takes `text`, byte by byte (the same lengths).
bool piecesEqual(std::string_view pattern, std::span<const Element> piece, std::string_view text,
                 bool ignoreCase)
{
    for (std::size_t i = 0; i < piece.size(); ++i)
        if (!takes(pattern, piece[i], text[i], ignoreCase))
            return false;
    return true;
}

// Finds star-free pieces in a text, each in one pass: bit i of the state says that the last
// i + 1 bytes read are taken by the piece's first i + 1 elements.
class PieceFinder {
public:
    static constexpr std::size_t kDirectSteps = 2048;

    PieceFinder(std::string_view pattern, bool ignoreCase) : pattern_(pattern), ignoreCase_(ignoreCase) {}

    // Where `piece` (not empty) first stands whole in `text` at or after `from`; npos if nowhere.
    std::size_t find(std::span<const Element> piece, std::string_view text, std::size_t from)
    {
        const std::size_t length = piece.size();
        if (from > text.size() || text.size() - from < length)
            return std::string_view::npos;
        // A short text is tried at each start: that costs less than preparing the bits, and
        // never more than kDirectSteps steps.
        if ((text.size() - from) * length <= kDirectSteps) {
            for (std::size_t start = from; start + length <= text.size(); ++start)
                if (piecesEqual(pattern_, piece, text.substr(start, length), ignoreCase_))
                    return start;
            return std::string_view::npos;
        }
        const std::size_t words = (length + 63) / 64;
        buildMasks(piece, words);
        const std::size_t lastWord = (length - 1) / 64;
        const std::uint64_t lastBit = std::uint64_t{1} << ((length - 1) % 64);
        if (words == 1) {
            std::uint64_t state = 0;
            for (std::size_t t = from; t < text.size(); ++t) {
                state = ((state << 1) | 1u) & masks_[static_cast<unsigned char>(text[t])];
                if ((state & lastBit) != 0)
                    return t + 1 - length;
            }
            return std::string_view::npos;
        }
        state_.assign(words, 0);
        for (std::size_t t = from; t < text.size(); ++t) {
            const std::uint64_t* mask = &masks_[static_cast<unsigned char>(text[t]) * words];
            std::uint64_t carry = 1;
            for (std::size_t w = 0; w < words; ++w) {
                const std::uint64_t out = state_[w] >> 63;
                state_[w] = ((state_[w] << 1) | carry) & mask[w];
                carry = out;
            }
            if ((state_[lastWord] & lastBit) != 0)
                return t + 1 - length;
        }
        return std::string_view::npos;
    }

private:
    // masks_[c * words + w]: bit i of word w is set when element 64 w + i takes byte c.
    void buildMasks(std::span<const Element> piece, std::size_t words)
    {
        masks_.assign(256 * words, 0);
        for (std::size_t i = 0; i < piece.size(); ++i) {
            const std::size_t word = i / 64;
            const std::uint64_t bit = std::uint64_t{1} << (i % 64);
            const auto set = [&](unsigned char c) { masks_[c * words + word] |= bit; };
            const Element& element = piece[i];
            if (element.kind == Element::Kind::Byte) {
                const char b = pattern_[element.at];
                set(static_cast<unsigned char>(b));
                if (ignoreCase_ && lowerAscii(b) != b)
                    set(static_cast<unsigned char>(lowerAscii(b)));
                else if (ignoreCase_ && b >= 'a' && b <= 'z')
                    set(static_cast<unsigned char>(b - 'a' + 'A'));
            } else {
                for (unsigned c = 0; c < 256; ++c)
                    if (takes(pattern_, element, static_cast<char>(c), ignoreCase_))
                        set(static_cast<unsigned char>(c));
            }
        }
    }

    std::string_view pattern_;
    bool ignoreCase_;
    std::vector<std::uint64_t> masks_;
    std::vector<std::uint64_t> state_;
};

}  // namespace

bool matchesPattern(std::string_view pattern, std::string_view text, bool ignoreCase)
{
    const std::vector<Element> elements = elementsOf(pattern);
    const std::span<const Element> all(elements);
    std::size_t firstStar = elements.size();
    std::size_t lastStar = elements.size();
    for (std::size_t i = 0; i < elements.size(); ++i)
        if (elements[i].kind == Element::Kind::Star) {
            if (firstStar == elements.size())
                firstStar = i;
            lastStar = i;
        }
    if (firstStar == elements.size())
        return elements.size() == text.size() && piecesEqual(pattern, all, text, ignoreCase);

    // The pieces before the first star and after the last are tied to the text's ends.
    const auto head = all.first(firstStar);
    const auto tail = all.subspan(lastStar + 1);
    if (head.size() + tail.size() > text.size())
        return false;
    if (!piecesEqual(pattern, head, text, ignoreCase)
        || !piecesEqual(pattern, tail, text.substr(text.size() - tail.size()), ignoreCase))
        return false;
    const std::string_view middle = text.substr(head.size(), text.size() - head.size() - tail.size());

    PieceFinder finder(pattern, ignoreCase);
    std::size_t from = 0;
    for (std::size_t start = firstStar + 1; start < lastStar;) {
        std::size_t end = start;
        while (elements[end].kind != Element::Kind::Star)
            ++end;
        if (end > start) {
            const std::size_t found = finder.find(all.subspan(start, end - start), middle, from);
            if (found == std::string_view::npos)
                return false;
            from = found + (end - start);
        }
        start = end + 1;
    }
    return true;
}

}  // namespace kelvane
