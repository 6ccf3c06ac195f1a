// Profile files as text: the text rules of a key's value and integer conversion.
#include <gtest/gtest.h>

#include <climits>

#include "profile.h"
#include "utf16_text.h"

namespace kelvane {
namespace {

// Each case reads one key from one section of a profile text through readProfileValue; the
// expected value separates a key that counts as absent (std::nullopt) from one present with an
// empty value ("").
TEST(Profile, ProfileTextRules)
{
    struct Case {
        const char* text;
        const char* section;
        const char* key;
        std::optional<std::string> expected;
        const char* why;
    };
    // Lookup rules covered here: names match without case, blanks and paired quotes are stripped
    // from values, comment lines are skipped, and the first key of the first matching section
    // wins. Lines may end with LF, CRLF or a lone CR.
    const Case cases[] = {
        {"[Config]\npskill=/bin/kill\n", "Config", "pskill", "/bin/kill", "plain"},
        {"[config]\nPSKILL=x\n", "CONFIG", "pskill", "x", "names match without case"},
        {"[Config]\n  check  =  a b  \n", "Config", "check", "a b", "blanks around trimmed"},
        {"[Config]\ncheck=\ta\t\n", "Config", "check", "a", "tabs too"},
        {"[Config]\ncheck=\"a b\"\n", "Config", "check", "a b", "matching double quotes go"},
        {"[Config]\ncheck=' a '\n", "Config", "check", " a ", "matching single quotes go"},
        {"[Config]\ncheck=\"a b\n", "Config", "check", "\"a b", "an unmatched quote stays"},
        {"[Config]\ncheck=\"a'\n", "Config", "check", "\"a'", "quotes of two kinds stay"},
        {"[Config]\ncheck=a;b\n", "Config", "check", "a;b", "';' inside a value is part of it"},
        {"[Config]\n;check=a\n", "Config", "check", std::nullopt, "comment line"},
        {"[Config]\n  ;check=a\ncheck=b", "Config", "check", "b", "indented comment, no final LF"},
        {"[Config]\ncheck\ncheck=b\n", "Config", "check", std::nullopt,
         "a line without '=' is the key without a value: it hides later lines of it"},
        {"[Config]\ncheck hog\ncheck=b\n", "Config", "check", "b", "a line without '=' names only itself"},
        {"[Config]\ncheck=a\ncheck=b\n", "Config", "check", "a", "first key wins"},
        {"[Config]\nx=1\n[Config]\ncheck=b\n", "Config", "check", std::nullopt, "only the first section"},
        {"[Other]\ncheck=a\n[Config]\ncheck=b\n", "Config", "check", "b", "other sections ignored"},
        {"[Config]\r\ncheck=a\r\n", "Config", "check", "a", "CRLF"},
        {"\xEF\xBB\xBF[Config]\ncheck=a\n", "Config", "check", "a", "byte-order mark skipped"},
        {"[Config]\ncheck=\n", "Config", "check", "", "present but empty"},
        {"check=a\n", "Config", "check", std::nullopt, "key before any section"},
        {"[Config\ncheck=a\n", "Config", "check", std::nullopt, "no ']': no section line"},
        {"[Con]fig]\ncheck=a\n", "Con]fig", "check", "a", "section name runs to the last ']'"},
        {"[Config]\rcheck=a\rnext=b\r", "Config", "next", "b", "a lone CR ends a line"},
        {"", "Config", "check", std::nullopt, "empty file"},
        {"[Config]\n=a\n", "Config", "", "a", "empty key name"},
    };
    for (const Case& c : cases) {
        // Tags any failure with the case's reason, so the report names the rule that broke rather
        // than only the differing values.
        SCOPED_TRACE(c.why);
        EXPECT_EQ(readProfileValue(c.text, c.section, c.key), c.expected);
    }
}

// The std::string_literals suffix keeps the embedded NUL bytes in these texts, which a plain C
// string would end at.
TEST(Profile, GarbageBytesGiveNoKeysAndNoCrash)
{
    using namespace std::string_literals;
    // The bytes before and inside the section line leave no Config section to find, so nothing
    // inside is returned.
    EXPECT_EQ(readProfileValue("\x00\xFF[Config]\x00\ncheck=\x01\n"s, "Config", "check"), std::nullopt);
    // A NUL first on the key line ends the key name at once, so that line names an empty key and
    // not check.
    EXPECT_EQ(readProfileValue("[Config]\n\x00check=a\n"s, "Config", "check"), std::nullopt);
    // A NUL inside a value cuts it there, so only the bytes before it are returned.
    EXPECT_EQ(readProfileValue("[Config]\ncheck=a\x00b\n"s, "Config", "check"), "a");
}

// Trimming covers Ctrl-Z, vertical tab and form feed as well as blanks, but only at the ends of
// names and values. A NUL ends a name or value. A text counts as UTF-16 only when it opens with
// that byte-order mark; the second argument of utf16WithMark picks big endian.
TEST(Profile, TextIsReadAsTheSystemReadsIt)
{
    using namespace std::string_literals;
    struct Case {
        std::string text;
        const char* key;
        std::optional<std::string> expected;
        const char* why;
    };
    const Case cases[] = {
        {"[Config]\ncheck=\x1A" "a\x1A\n", "check", "a", "Ctrl-Z around a value is trimmed"},
        {"[Config]\ncheck=\v\fa\f\v\n", "check", "a", "vertical tab and form feed too"},
        {"[\x0C" "Config\x0C]\n\x1A" "check\x1A=a\n", "check", "a", "and around names"},
        {"[Config]\n\x1A;check=a\n", "check", std::nullopt, "a comment after Ctrl-Z"},
        {"[Config]\ncheck=a\x1A" "b\x0B" "c\n", "check", "a\x1A" "b\x0B" "c", "inside a value they stay"},
        {"[Config]\ncheck=\x1C" "a\xA0\n", "check", "\x1C" "a\xA0", "other controls and NBSP stay"},
        {"[Config]\ncheck=a\0b\nnext=c\n"s, "check", "a", "a NUL ends a value"},
        {"[Config]\ncheck=a\0b\nnext=c\n"s, "next", "c", "and only its own line"},
        {"[Config]\ncheck=a \0b\n"s, "check", "a ", "blanks before the NUL stay"},
        {"[Config]\ncheck=\"a\0b\"\n"s, "check", "\"a", "the NUL comes before the quotes"},
        {"[Config]\ncheck=\0 a\n"s, "check", "", "a NUL first: empty"},
        {"[Config]\nche\0ck=a\n"s, "che", "a", "a NUL ends a key name"},
        {"[Config]\ncheck \0x=a\n"s, "check", std::nullopt, "after the blank before it"},
        {"[Con\0fig]\ncheck=a\n"s, "check", std::nullopt, "and a section name"},
        {test::utf16WithMark("[Config]\r\ncheck = a b \r\n", false), "check", "a b",
         "UTF-16, little endian"},
        {test::utf16WithMark("[Config]\r\ncheck = a b \r\n", true), "check", "a b", "UTF-16, big endian"},
        {test::utf16WithMark("[Config]\ncheck=a\0b\n"s, false), "check", "a", "a NUL character in UTF-16"},
        {test::utf16WithMark("[Config]\ncheck=ab", false) + "A", "check", "abA",
         "an odd last byte is the character of that code"},
        {test::utf16WithMark("[Config]\ncheck=ab", true) + "A", "check", "abA", "in either byte order"},
        {test::utf16WithMark("[Config]\ncheck=", false) + "\xE9\0\x3D\xD8\x00\xDE\x3D\xD8" "a\0"s, "check",
         "\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD" "a", "other characters as UTF-8, half a pair as U+FFFD, never '?'"},
        {test::utf16WithMark("[Config]\ncheck=a", false).substr(2), "check", std::nullopt,
         "no mark: not UTF-16"},
        {"\xFF\xFE\xFF\xFE"s + test::utf16WithMark("[Config]\ncheck=a", false).substr(2), "check", std::nullopt,
         "a second mark is a character"},
        {"\xEF\xBB\xBF"s + test::utf16WithMark("[Config]\ncheck=a", false), "check", std::nullopt,
         "UTF-8 mark, then UTF-16 bytes"},
    };
    // The section asked for is always Config here, so each case varies only the text and the key.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(readProfileValue(c.text, "Config", c.key), c.expected);
    }
    // The section is asked for as lowercase config and the text is big-endian UTF-16. This shows
    // that case-insensitive matching and trimming of Ctrl-Z and form feed also hold after the
    // UTF-16 text is converted.
    const auto number =
        readProfileValue(test::utf16WithMark("[Config]\nanzahl=\x1A" "7\f\n", true), "config", "anzahl");
    // Stops the test before the optional is dereferenced, since an empty result would make *number
    // undefined.
    ASSERT_TRUE(number.has_value());
    EXPECT_EQ(parseProfileInteger(*number), 7) << "a number beside Ctrl-Z and form feed";
}

TEST(Profile, ValuesLongerThan2047CharactersAreCut)
{
    // Unquoted, 5000 characters come back as their first 2047.
    const std::string value(5000, 'v');
    EXPECT_EQ(readProfileValue("[Config]\ncheck=" + value, "Config", "check"), std::string(2047, 'v'));
    struct Case {
        std::size_t inside, read;
    };
    // A quoted value is cut with its closing quote, as the system's reader cuts it.
    for (const Case c : {Case{2046, 2046}, Case{2047, 2046}, Case{2048, 2047}, Case{4000, 2047}}) {
        SCOPED_TRACE(c.inside);
        // Worked numbers from the table: 2046 quoted characters come back whole, 2047 come back as
        // 2046, and 2048 or 4000 come back as 2047. The quotes take part in the cut.
        const std::string text = "[Config]\ncheck=\"" + std::string(c.inside, 'q') + "\"\n";
        EXPECT_EQ(readProfileValue(text, "Config", "check"), std::string(c.read, 'q'));
    }
}

// Decimal takes an optional sign. Hex takes a $, x, X, 0x or 0X prefix and no sign, and leading
// spaces are allowed but tabs are not. Trailing text or blanks refuse the value. Hex of up to
// eight digits is read as 32 bits, so $FFFFFFFF gives -1. More hex digits, or decimal outside the
// int32 range, give std::nullopt.
TEST(Profile, IntegerConversion)
{
    struct Case {
        const char* text;
        std::optional<std::int32_t> expected;
    };
    const Case cases[] = {
        {"10", 10},        {"0x0A", 10},      {"$A", 10},        {"xA", 10},
        {"XA", 10},        {"0XA", 10},       {"$FFFFFFFF", -1}, {"$7fffffff", INT_MAX},
        {"$123456789", std::nullopt},         {"  42", 42},      {"\t42", std::nullopt},
        {"+7", 7},         {"-7", -7},        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},             {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},        {"99999999999999999999", std::nullopt},
        {"abc", std::nullopt},                {"10ms", std::nullopt},
        {"", std::nullopt}, {" ", std::nullopt}, {"+", std::nullopt}, {"$", std::nullopt},
        {"0x", std::nullopt},                 {"$-1", std::nullopt},
        {"42 ", std::nullopt},                {"--1", std::nullopt}, {"0", 0},
        {"$+A", std::nullopt},                {"x+A", std::nullopt}, {"0x+A", std::nullopt},
        {" 0x0A", std::nullopt},  // "0x" counts as "$" only at the very start
        {"  $A", 10},
    };
    for (const Case& c : cases) {
        // The trace names the input text, since the expected value alone would not tell which case
        // failed.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseProfileInteger(c.text), c.expected);
    }
}

}  // namespace
}  // namespace kelvane
