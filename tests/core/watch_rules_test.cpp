// Watch rules: the pattern matcher, rules read from a settings text, rules against a scripted
// process world, the verdict with rules and own hit counts, the findings, and --match.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "findings.h"
#include "match.h"
#include "outputs/trace.h"
#include "pattern.h"
#include "profile.h"
#include "scripted_form.h"
#include "utf16_text.h"
#include "watch_rules.h"

namespace kelvane {
namespace {

using namespace std::string_literals;

// Each pattern runs twice, exactly and with ASCII case ignored. '?' takes any one byte, and a
// set's leading '!' or '^' negates it. A ']' first in a set and a '-' last are members, and a set
// with no ']' leaves its '[' a plain byte. Case folding reaches ranges, so "[A-C]" takes 'b'.
TEST(Pattern, TableOfPatternsAndTexts)
{
    struct Case {
        const char* pattern;
        std::string text;
        bool matches;
        bool ignoringCase;  // the result with ASCII case ignored
    };
    const Case cases[] = {
        {"", "", true, true},
        {"", "a", false, false},
        {"*", "", true, true},
        {"*", "/usr/bin/python3.11", true, true},
        {"abc", "abc", true, true},
        {"abc", "abcd", false, false},
        {"abc", "ab", false, false},
        {"ABC", "abc", false, true},
        {"a?c", "abc", true, true},
        {"a?c", "ac", false, false},
        {"?", "\xC3", true, true},  // one byte, whatever it is
        {"/usr/bin/python3*", "/usr/bin/python3.11", true, true},
        {"/usr/bin/python3*", "/usr/local/bin/python3.11", false, false},
        {"*/python3*", "/usr/local/bin/python3.11", true, true},
        {"*nightly-report.py*", "python3 /opt/jobs/nightly-report.py --all", true, true},
        {"*nightly-report.py*", "python3 /opt/jobs/nightly-report.sh", false, false},
        {"* --all", "python3 x.py --all", true, true},
        {"*a*b*c*", "xxaxxbxxcxx", true, true},
        {"*a*b*c*", "xxaxxcxxbxx", false, false},
        {"a*", "a", true, true},
        {"*a", "ba", true, true},
        {"*a", "ab", false, false},
        {"**", "anything", true, true},
        {"[abc]x", "bx", true, true},
        {"[abc]x", "dx", false, false},
        {"[!abc]x", "dx", true, true},
        {"[^abc]x", "ax", false, false},
        {"[a-c]", "b", true, true},
        {"[a-c]", "B", false, true},
        {"[A-C]", "b", false, true},
        {"[0-9][0-9]", "42", true, true},
        {"[]]", "]", true, true},
        {"[!]]", "]", false, false},
        {"[a-]", "-", true, true},
        {"[*]", "*", true, true},
        {"[*]", "x", false, false},
        {"[?]", "?", true, true},
        {"[[]x", "[x", true, true},
        {"[abc", "[abc", true, true},  // no closing bracket: the '[' is itself
        {"[abc", "a", false, false},
        {"C:\\Tools\\*.exe", "C:\\Tools\\x.exe", true, true},
        {"c:\\tools\\*.EXE", "C:\\Tools\\x.exe", false, true},
        {"*\\x.exe", "C:\\Tools\\x.exe", true, true},
        {"*.service", "nightly.service", true, true},
        {"*.service", "session-3.scope", false, false},
        {"a b", "a b", true, true},
        {"*\xFF*", "x\xFFy", true, true},
        {"x\ny", "x\ny", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'"s + c.pattern + "' on '" + c.text + "'");
        EXPECT_EQ(matchesPattern(c.pattern, c.text), c.matches);
        // The third argument asks for ASCII case to be ignored.
        EXPECT_EQ(matchesPattern(c.pattern, c.text, true), c.ignoringCase);
    }
}

// The rules written out the slow, obvious way: tried at every split for a '*'.
bool naiveMatch(std::string_view pattern, std::string_view text)
{
    // An empty pattern matches only an empty text, so "" against "a" fails.
    if (pattern.empty())
        return text.empty();
    // A star tries every suffix of the text, the empty one too, since skip runs up to the text's
    // size.
    if (pattern.front() == '*')
        for (std::size_t skip = 0; skip <= text.size(); ++skip)
            if (naiveMatch(pattern.substr(1), text.substr(skip)))
                return true;
    // Having tried all splits, a star fails here instead of falling through to the byte comparison
    // below.
    if (pattern.front() == '*')
        return false;
    // Every piece left takes exactly one byte, so an empty text fails it.
    if (text.empty())
        return false;
    if (pattern.front() == '?')
        return naiveMatch(pattern.substr(1), text.substr(1));
    if (pattern.front() == '[') {
        std::size_t i = 1;
        // Only the byte right after '[' can negate; a '!' later in the set is a member.
        const bool negated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
        i += negated ? 1 : 0;
        bool in = false;
        // The first flag lets a ']' right after '[', or after the negation, be a member, as in
        // "[]a]"; any later ']' closes the set.
        for (bool first = true; i < pattern.size() && (first || pattern[i] != ']'); first = false) {
            // A range needs a byte after the '-' that is not ']', so "[a-]" holds 'a' and '-'. A
            // reversed range such as "[b-a]" holds nothing, since no byte is both at least 'b' and
            // at most 'a'.
            if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
                in = in || (pattern[i] <= text.front() && text.front() <= pattern[i + 2]);
                i += 3;
            } else {
                in = in || pattern[i] == text.front();
                ++i;
            }
        }
        // Reaching the pattern's end means no ']' closed the set; the comparison below then
        // matches the '[' as a plain byte, as the "[abc" cases need.
        if (i < pattern.size())  // a closed set
            return in != negated && naiveMatch(pattern.substr(i + 1), text.substr(1));
    }
    // Any other pattern byte must equal the text's first byte.
    return pattern.front() == text.front() && naiveMatch(pattern.substr(1), text.substr(1));
}

// Twenty thousand random pairs, each a pattern of zero to four pieces and a text of zero to six
// bytes, are judged by both matchers.
TEST(Pattern, AgreesWithTheObviousMatcherOnManySmallCases)
{
    std::uint32_t state = 24;  // a fixed sequence: the same cases on every run
    const auto next = [&state](std::uint32_t bound) {
        // A linear congruential step over 32 bits; the result takes the bits from 16 up, modulo
        // the bound.
        state = state * 1664525u + 1013904223u;
        return (state >> 16) % bound;
    };
    // Pieces of patterns, sets and ranges whole among them, and their bytes alone.
    const std::string_view pieces[] = {"a", "b", "*", "?", "[ab]", "[!a]", "[^b]", "[a-b]", "[!a-b]", "[]a]",
                                       "[-a]", "[a-]", "[b-a]", "[", "]", "-", "!"};
    // The text draws on the same bytes the pieces use, so sets, ranges and a lone '[', ']', '-' or
    // '!' meet bytes they can match.
    const std::string_view textBytes = "ab-]![";
    for (int round = 0; round < 20000; ++round) {
        std::string pattern, text;
        for (std::uint32_t n = next(5); n > 0; --n)
            pattern += pieces[next(static_cast<std::uint32_t>(std::size(pieces)))];
        for (std::uint32_t n = next(7); n > 0; --n)
            text += textBytes[next(static_cast<std::uint32_t>(textBytes.size()))];
        // ASSERT stops at the first disagreement and prints the pattern and text that caused it.
        ASSERT_EQ(matchesPattern(pattern, text), naiveMatch(pattern, text)) << "'" << pattern << "' on '" << text << "'";
    }
}

TEST(Pattern, ManyStarsAgainstALongTextStayQuick)
{
    // Exponential backtracking would not end here; the matcher reads the text once.
    const std::string text(5000, 'a');
    // The text holds no 'b', so this must fail, and it must find that without trying each way to
    // place the ten stars.
    EXPECT_FALSE(matchesPattern("*a*a*a*a*a*a*a*a*a*b", text));
    // Ten 'a's fit in the five thousand, so this one matches.
    EXPECT_TRUE(matchesPattern("*a*a*a*a*a*a*a*a*a*a", text));
}

// A second slow matcher, with case folding: every (pattern place, text place) answered once,
// so that long texts and long runs between stars can be checked too.
class SlowMatcher {
public:
    // The table has one cell per pair of pattern place 0..size and text place 0..size, all
    // starting at 0, meaning not yet answered.
    SlowMatcher(std::string_view pattern, std::string_view text, bool ignoreCase)
        : pattern_(pattern), text_(text), ignoreCase_(ignoreCase),
          known_((pattern.size() + 1) * (text.size() + 1), 0)
    {
    }
    bool matches() { return at(0, 0); }

private:
    // A cell holds 0 for unknown, 1 for no and 2 for yes. Each cell is computed once through
    // answer, so the work is bounded by the table's size.
    bool at(std::size_t p, std::size_t t)
    {
        // Row p, column t of the flat table; the reference lets the answer be stored in place.
        char& known = known_[p * (text_.size() + 1) + t];
        if (known == 0)
            known = answer(p, t) ? 2 : 1;
        return known == 2;
    }
    // Only bytes 'A' to 'Z' fold, by adding 32, and only when case is ignored; every other byte,
    // 0x80 and up included, stays as it is.
    unsigned char fold(char c) const
    {
        const auto b = static_cast<unsigned char>(c);
        return ignoreCase_ && b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b + 32) : b;
    }
    bool answer(std::size_t p, std::size_t t)
    {
        if (p == pattern_.size())
            return t == text_.size();
        // A star either matches nothing here or takes one byte and stays, which together with the
        // table covers every split.
        if (pattern_[p] == '*')
            return at(p + 1, t) || (t < text_.size() && at(p, t + 1));
        // From here on, each piece needs a byte.
        if (t == text_.size())
            return false;
        const char c = text_[t];
        if (pattern_[p] == '?')
            return at(p + 1, t + 1);
        if (pattern_[p] == '[') {
            std::size_t i = p + 1;
            const bool negated = i < pattern_.size() && (pattern_[i] == '!' || pattern_[i] == '^');
            i += negated ? 1 : 0;
            bool in = false;
            for (bool first = true; i < pattern_.size() && (first || pattern_[i] != ']'); first = false) {
                // The same range rule as naiveMatch, but compared on unsigned bytes.
                if (i + 2 < pattern_.size() && pattern_[i + 1] == '-' && pattern_[i + 2] != ']') {
                    const auto low = static_cast<unsigned char>(pattern_[i]);
                    const auto high = static_cast<unsigned char>(pattern_[i + 2]);
                    const auto byte = static_cast<unsigned char>(c);
                    in = in || (fold(pattern_[i]) <= fold(c) && fold(c) <= fold(pattern_[i + 2]))
                         || (ignoreCase_ && low <= byte && byte <= high);
                    i += 3;
                } else {
                    in = in || fold(pattern_[i]) == fold(c);
                    ++i;
                }
            }
            // With no closing ']', the '[' falls to the plain comparison below.
            if (i < pattern_.size())
                return in != negated && at(i + 1, t + 1);
        }
        return fold(pattern_[p]) == fold(c) && at(p + 1, t + 1);
    }

    // The views refer to the caller's strings, which must outlive the matcher; each test builds it
    // and asks it within one expression.
    std::string_view pattern_;
    std::string_view text_;
    bool ignoreCase_;
    std::vector<char> known_;
};

// The table cases go to both matchers; then every short pattern meets every short text.
TEST(Pattern, TrickyCasesAgreeWithTheSlowMatcher)
{
    struct Case {
        const char* pattern;
        std::string text;
        bool matches;
    };
    const Case cases[] = {
        {"", "", true},
        {"***", "", true},
        {"?", "", false},
        {"*?", "", false},
        {"?*", "x", true},
        {"*?*?*", "x", false},
        {"*?*?*", "xy", true},
        {"a*a", "a", false},  // the two ends may not share a byte
        {"a*a", "aa", true},
        {"*ab*ab*", "abab", true},
        {"*ab*ab*", "aba", false},
        {"*aab", "aaab", true},   // the piece starts one byte after its first try
        {"*aab*", "aaaab", true},
        {"*a?c*", "abxabc", true},
        {"*[ab]b*", "xab", true},
        {"*[!a]*", "aaa", false},
        {"x*[", "x[", true},      // an open set is its '[' alone
        {"*[]-]*", "a-b", true},
        {"*[a-c][a-c]", "xxbc", true},
        {"*Ab*", "xaB", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'"s + c.pattern + "' on '" + c.text + "'");
        EXPECT_EQ(matchesPattern(c.pattern, c.text), c.matches);
        EXPECT_EQ(SlowMatcher(c.pattern, c.text, false).matches(), c.matches) << "the slow matcher";
    }

    // Every pattern of up to four pieces against every text of up to three bytes, case folded
    // and not.
    const std::string_view pieces[] = {"a", "B", "*", "?", "[a-b]", "[!a]", "["};
    // The 'A' in the texts makes the case-folded runs differ from the exact ones.
    const std::string_view textBytes = "abA";
    // Patterns grow by one piece per length, with from and to bounding the previous length's
    // patterns. Seven pieces give 1 + 7 + 49 + 343 + 2401 patterns.
    std::vector<std::string> patterns = {""};
    for (std::size_t from = 0, length = 1; length <= 4; ++length) {
        const std::size_t to = patterns.size();
        for (std::size_t i = from; i < to; ++i)
            for (const std::string_view piece : pieces)
                patterns.push_back(patterns[i] + std::string(piece));
        // to was taken before the appends, so the next length extends only the patterns just made.
        from = to;
    }
    std::vector<std::string> texts = {""};
    // Each text in turn is extended by each byte until all 40 texts of up to three bytes exist: 1
    // + 3 + 9 + 27.
    for (std::size_t i = 0; texts.size() < 1 + 3 + 9 + 27; ++i)
        for (const char c : textBytes)
            texts.push_back(texts[i] + c);
    // Every pattern meets every text in both case modes, 2801 × 40 × 2 comparisons.
    for (const std::string& pattern : patterns)
        for (const std::string& text : texts)
            for (const bool ignoreCase : {false, true})
                ASSERT_EQ(matchesPattern(pattern, text, ignoreCase), SlowMatcher(pattern, text, ignoreCase).matches())
                    << "'" << pattern << "' on '" << text << "'" << (ignoreCase ? " ignoring case" : "");
}

TEST(Pattern, LongRunsBetweenStarsAgreeWithTheSlowMatcher)
{
    // Runs of 1 to 200 elements, so that a run fills one, two or four words of the search,
    // taken from a long text of two letters (found) or changed in one place (rarely found).
    std::uint32_t state = 7;
    const auto next = [&state](std::uint32_t bound) {
        state = state * 1664525u + 1013904223u;
        return (state >> 16) % bound;
    };
    // Three hundred rounds, drawn from a generator with its own fixed start.
    for (int round = 0; round < 300; ++round) {
        std::string text;
        // A text of 200 to 599 bytes, each 'a' or 'b'.
        for (std::uint32_t n = 200 + next(400); n > 0; --n)
            text += "ab"[next(2)];
        // The pattern starts with a star or with the text's first zero to two bytes, so some
        // patterns are anchored at the start.
        std::string pattern = next(2) == 0 ? "*" : text.substr(0, next(3));
        for (std::uint32_t stars = 1 + next(3); stars > 0; --stars) {
            // Each run is a piece of the text of up to 200 bytes, fewer where it reaches the
            // text's end.
            const std::uint32_t length = 1 + next(200);
            std::string run = text.substr(next(static_cast<std::uint32_t>(text.size())), length);
            if (!run.empty()) {
                // next(3) == 0 picks one run in three for the flip.
                if (next(3) == 0) {
                    char& byte = run[next(static_cast<std::uint32_t>(run.size()))];
                    byte = byte == 'a' ? 'b' : 'a';
                }
                const std::string_view others[] = {"?", "[ab]", "[!b]", "A"};
                // Then one byte of the run becomes a wildcard, a set or 'A', which only the
                // case-folded match lets stand for 'a'.
                run.replace(next(static_cast<std::uint32_t>(run.size())), 1, others[next(4)]);
            }
            // Each run is closed by a star, so the matcher must search for it.
            pattern += run + "*";
        }
        // Half the patterns end with the text's last zero to three bytes, anchoring the match at
        // the end.
        if (next(2) == 0)
            pattern += text.substr(text.size() - next(4));
        for (const bool ignoreCase : {false, true})
            ASSERT_EQ(matchesPattern(pattern, text, ignoreCase), SlowMatcher(pattern, text, ignoreCase).matches())
                << "'" << pattern << "' on '" << text << "'" << (ignoreCase ? " ignoring case" : "");
    }
}

// Builds a rule from its fields in order: label, program, command line, user, unit, name. An empty
// optional leaves that key out.
WatchRule rule(std::string label, std::optional<std::string> program, std::optional<std::string> cmdline,
               std::optional<std::string> user, std::optional<std::string> unit, std::optional<std::string> name)
{
    return WatchRule{std::move(label), std::move(program), std::move(cmdline), std::move(user), std::move(unit),
                     std::move(name)};
}

// Builds the facts in order: program path, command line, user id, user name, unit. An empty
// optional is a fact that could not be read.
platform::ProcessFacts facts(std::optional<std::string> program, std::optional<std::string> cmdline,
                             std::optional<std::string> uid, std::optional<std::string> user,
                             std::optional<std::string> unit)
{
    return platform::ProcessFacts{std::move(program), std::move(cmdline), std::move(uid), std::move(user),
                                  std::move(unit)};
}

// Each rule is judged on a process name and its facts, with case exact and ignored.
TEST(WatchRules, TableOfRulesAgainstProcesses)
{
    // none stands for a key not given or a fact not read.
    const std::optional<std::string> none;
    struct Case {
        const char* why;
        WatchRule rule;
        std::string name;
        platform::ProcessFacts facts;
        bool matches;
        bool ignoringCase;
    };
    // Two processes of one interpreter that differ in script, user and unit.
    const auto report = facts("/usr/bin/python3.11", "python3 /opt/jobs/nightly-report.py --all", "1001",
                              "alice", "nightly-report.service");
    const auto other = facts("/usr/bin/python3.11", "python3 /opt/jobs/weekly.py", "1002", "bob",
                             "session-4.scope");
    // Every given key must match. A user key is compared whole, not as a pattern, with case
    // ignored only when asked. It matches the name, the part after a domain's backslash, the SID
    // or the id; leading zeros give the same number unless it passes 64 bits. The name key is
    // whole too, while "py*" is a pattern. An empty key and a fact not read match nothing.
    const Case cases[] = {
        {"a command line pattern names one script", rule("r", none, "*nightly-report.py*", none, none, none),
         "python3", report, true, true},
        {"and not the interpreter's other scripts", rule("r", none, "*nightly-report.py*", none, none, none),
         "python3", other, false, false},
        {"program path", rule("r", "/usr/bin/python3*", none, none, none, none), "python3", other, true, true},
        {"program path of another folder", rule("r", "/usr/local/*", none, none, none, none), "python3", other,
         false, false},
        {"user by name", rule("r", none, none, "alice", none, none), "python3", report, true, true},
        {"user by id", rule("r", none, none, "1001", none, none), "python3", report, true, true},
        {"user is no pattern", rule("r", none, none, "ali*", none, none), "python3", report, false, false},
        {"user in another case", rule("r", none, none, "ALICE", none, none), "python3", report, false, true},
        {"another user", rule("r", none, none, "alice", none, none), "python3", other, false, false},
        {"a domain user by its name alone", rule("r", none, none, "alice", none, none), "x.exe",
         facts(none, none, "S-1-5-21-1-2-3-1001", "HOST\\alice", none), true, true},
        {"a domain user by its whole name", rule("r", none, none, "host\\alice", none, none), "x.exe",
         facts(none, none, "S-1-5-21-1-2-3-1001", "HOST\\alice", none), false, true},
        {"a user by its SID", rule("r", none, none, "S-1-5-21-1-2-3-1001", none, none), "x.exe",
         facts(none, none, "S-1-5-21-1-2-3-1001", "HOST\\alice", none), true, true},
        {"unit", rule("r", none, none, none, "*.service", none), "python3", report, true, true},
        {"unit of a session", rule("r", none, none, none, "*.service", none), "python3", other, false, false},
        {"short name", rule("r", none, none, none, none, "python3"), "python3", report, true, true},
        {"short name is whole, not a part", rule("r", none, none, none, none, "python"), "python3", report, false,
         false},
        {"all keys must match", rule("r", "/usr/bin/*", "*nightly*", "alice", "*.service", "py*"), "python3",
         report, true, true},
        {"one key that fails fails the rule", rule("r", "/usr/bin/*", "*nightly*", "bob", "*.service", "py*"),
         "python3", report, false, false},
        {"a command line with blanks in an argument",
         rule("r", none, "*/My Jobs/report run.sh *", none, none, none), "bash",
         facts(none, "bash /home/a/My Jobs/report run.sh --now", none, none, none), true, true},
        {"a command line with odd bytes", rule("r", none, "*caf\xC3\xA9*\x1B*", none, none, none), "x",
         facts(none, "x caf\xC3\xA9 \x1B[0m", none, none, none), true, true},
        {"a kernel thread has an empty command line", rule("r", none, "*", none, none, none), "kworker/0:1",
         facts(none, "", none, none, none), true, true},
        {"a fact that could not be read never matches", rule("r", "*", none, none, none, none), "sshd",
         facts(none, none, none, none, none), false, false},
        {"a user id alone, its name unknown", rule("r", none, none, "4242", none, none), "x",
         facts(none, none, "4242", none, none), true, true},
        {"a user id with leading zeros is the same number", rule("r", none, none, "01001", none, none), "python3",
         report, true, true},
        {"root's id with zeros", rule("r", none, none, "000", none, none), "x", facts(none, none, "0", "root", none),
         true, true},
        {"zeros make no other number", rule("r", none, none, "010010", none, none), "python3", report, false,
         false},
        {"a number past 64 bits is no id", rule("r", none, none, "000000000000000000001001", none, none),
         "python3", report, false, false},
        {"digits inside a SID are no number", rule("r", none, none, "01001", none, none), "x.exe",
         facts(none, none, "S-1-5-21-1-2-3-1001", "HOST\\alice", none), false, false},
        {"a rule without keys matches nothing", rule("r", none, none, none, none, none), "python3", report, false,
         false},
        {"an empty key matches nothing, not even an empty fact", rule("r", none, "", none, none, none),
         "kworker/0:1", facts(none, "", none, none, none), false, false},
        {"Windows program paths", rule("r", "C:\\Tools\\*.exe", none, none, none, none), "x.exe",
         facts("c:\\tools\\X.EXE", none, none, none, none), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The fourth argument asks for case to be ignored.
        EXPECT_EQ(ruleMatches(c.rule, c.name, c.facts, false), c.matches);
        EXPECT_EQ(ruleMatches(c.rule, c.name, c.facts, true), c.ignoringCase);
    }
}

// A rule can match here when its keys can: --check counts only such a rule as something watched.
TEST(WatchRules, WhetherARuleCanMatchOnThisSystem)
{
    const std::optional<std::string> none;
    EXPECT_TRUE(canMatchHere(rule("r", none, none, none, none, "hog")));
    EXPECT_FALSE(canMatchHere(rule("r", none, none, none, none, none))) << "no key";
    EXPECT_FALSE(canMatchHere(rule("r", none, "", none, none, "hog"))) << "an empty key";
    // A user key naming no account on this system cannot match.
    EXPECT_FALSE(canMatchHere(rule("r", none, none, "no-such-user-kv24", none, "hog"))) << "no such user";
    // A unit key can match only where processes belong to units.
    EXPECT_EQ(canMatchHere(rule("r", none, none, none, "*.service", none)), platform::kProcessUnits);
}

// Section names start "Watch:" in any case, so [watch:Services] and [WATCH:nightly] count and
// [Watchers] does not. A label given again in any case is read only the first time, and a section
// without keys is still a rule.
TEST(WatchRules, ReadFromTheSettingsTextInFileOrderOncePerLabel)
{
    TextProfile profile(
        "[Config]\ncheck=hog\n"
        "[Watch:nightly]\ncmdline=*nightly-report.py*\nuser=alice\n"
        "[watch:Services]\nunit=*.service\nprogram=\"/usr/bin/python3*\"\n"
        "[Watchers]\nname=x\n"
        "[WATCH:nightly]\nname=other\n"
        "[Watch:empty]\n");
    const auto rules = readWatchRules(profile);
    // Three rules, since the repeated label and [Watchers] add none.
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0].label, "nightly");
    EXPECT_EQ(rules[0].commandLine, "*nightly-report.py*");
    EXPECT_EQ(rules[0].user, "alice");
    EXPECT_EQ(rules[0].name, std::nullopt) << "the second [Watch:nightly] is not read";
    EXPECT_EQ(rules[1].label, "Services");
    // The quotes around the value are not part of the pattern.
    EXPECT_EQ(rules[1].program, "/usr/bin/python3*");
    EXPECT_EQ(rules[1].unit, "*.service");
    EXPECT_EQ(rules[2].label, "empty");
    EXPECT_TRUE(rules[2].matchesNothing());
    EXPECT_EQ(ruleSummary(rules[0]), "[Watch:nightly] cmdline=*nightly-report.py* user=alice (hits counted per process)");
    // A rule without keys says so in its summary instead of listing keys.
    EXPECT_EQ(ruleSummary(rules[2]), "[Watch:empty] (matches no process)");
}

TEST(WatchRules, OneCharacterThatCouldNotBeReadMakesTheRuleMatchNothing)
{
    // Half a UTF-16 pair where the file had a character: never a '?' that matches any one.
    TextProfile profile(test::utf16WithMark("[Watch:a]\nprogram=C:\\data\\", false)
                        + "\x2D\xD8" "\\\0x\0.\0e\0x\0e\0\n\0"s);
    const auto rules = readWatchRules(profile);
    ASSERT_EQ(rules.size(), 1u);
    // The unreadable character is kept as U+FFFD, shown here by its UTF-8 bytes.
    EXPECT_EQ(rules[0].program, "C:\\data\\\xEF\xBF\xBD\\x.exe");
    EXPECT_TRUE(rules[0].matchesNothing());
    platform::ProcessFacts facts;
    // Neither another byte, a literal '?', nor U+FFFD itself matches in its place.
    for (const char* program : {"C:\\data\\x\\x.exe", "C:\\data\\?\\x.exe", "C:\\data\\\xEF\xBF\xBD\\x.exe"}) {
        facts.program = program;
        EXPECT_FALSE(ruleMatches(rules[0], "x.exe", facts, true)) << program;
    }
    EXPECT_FALSE(factsNeeded(rules).program) << "a rule that matches nothing asks for no facts";
}

// A scripted world with facts for every process.
struct RuleWorld : ::testing::Test, test::ScriptedForm {
    // The expected row lists below follow these four processes in this order.
    void SetUp() override
    {
        world.add(10, "python3");  // the nightly report of alice
        world.add(11, "python3");  // bob's other script
        world.add(12, "sshd");     // refuses every query
        world.add(13, "bash");
        world.facts[10] = facts("/usr/bin/python3.11", "python3 /opt/jobs/nightly-report.py", "1001", "alice",
                                "nightly.service");
        world.facts[11] = facts("/usr/bin/python3.11", "python3 /home/bob/report.py", "1002", "bob",
                                "session-4.scope");
        world.facts[13] = facts("/usr/bin/bash", "bash -c while :; do :; done", "1002", "bob", "session-4.scope");
        // The refused process gets no facts, so any key needing one fails on it.
        world.refuse(12);
    }
    // Builds a fresh table from the world, lets assignRules fill each row's Rule, and returns
    // those indexes in row order, with -1 for a row no rule took.
    std::vector<std::int32_t> rulesOfRows(const std::vector<WatchRule>& rules)
    {
        TCPULOADS table = buildTable(world);
        assignRules(table, world, rules, false);
        std::vector<std::int32_t> result;
        for (const TCPULOAD& row : table)
            result.push_back(row.Rule);
        return result;
    }
};

// Rules are tried in order and the first match wins.
TEST_F(RuleWorld, EachProcessGetsTheFirstRuleThatMatchesIt)
{
    const std::optional<std::string> none;
    const std::vector<WatchRule> rules = {
        rule("report", none, "*nightly-report.py", none, none, none),
        rule("bob", none, none, "bob", none, none),
        rule("any-sshd", "*", none, none, none, "sshd"),
    };
    // Pid 10 takes the first rule, and pids 11 and 13 take the user rule. Pid 12 has the name
    // "sshd", but its program can't be read, so "*" fails and it stays -1.
    EXPECT_EQ(rulesOfRows(rules), (std::vector<std::int32_t>{0, 1, -1, 1}));
    // The facts asked of the world are those some rule's keys use.
    EXPECT_TRUE(world.lastNeeds.program && world.lastNeeds.commandLine && world.lastNeeds.user);
    EXPECT_FALSE(world.lastNeeds.unit) << "no rule asks for the unit";
}

TEST_F(RuleWorld, FactsAreReadOnlyWhenARuleNeedsThemAndOnlyForNamesThatFit)
{
    const std::optional<std::string> none;
    EXPECT_EQ(rulesOfRows({}), (std::vector<std::int32_t>{-1, -1, -1, -1}));
    EXPECT_EQ(world.factReads, 0) << "no rules, no reads";
    // A name rule matches the whole name, so only bash, the fourth row, gets it.
    EXPECT_EQ(rulesOfRows({rule("b", none, none, none, none, "bash")}), (std::vector<std::int32_t>{-1, -1, -1, 0}));
    EXPECT_EQ(world.factReads, 0) << "a name rule reads nothing";
    // The name pattern python* lets pids 10 and 11 through; the id 1001 then keeps only pid 10.
    EXPECT_EQ(rulesOfRows({rule("p", none, none, "1001", none, "python*")}),
              (std::vector<std::int32_t>{0, -1, -1, -1}));
    // factReads went from 0 to 2, because the name let only the two python3 rows through to a fact
    // read.
    EXPECT_EQ(world.factReads, 2) << "only the two python3 rows";
}

// The whole run with rules: start-up reads them, ticks judge by them.
struct RuleRun : RuleWorld {
    test::RecordingListener events;
    // The recording listener is in place before the form is built and created.
    void start(const std::string& ini)
    {
        listeners = {&events};
        build(ini);
        form->create();
    }
};

TEST_F(RuleRun, ARuleKillsExactlyItsProcessAndTellsTheKillCommandItsLabel)
{
    world.descriptors[10] = 7;
    // A run that starts kill-it, with anzahl=3 and one rule for the report script.
    start("[Config]\npskill=kill-it\nanzahl=3\nZyklen=100\n"
          "[Watch:nightly]\ncmdline=*nightly-report.py\n");
    // Three ticks with two busy rows each give six judged lines, with pid 10's lines at the even
    // places.
    for (int i = 0; i < 3; ++i)
        tick({10, 11});  // both python3 busy; only one is named
    ASSERT_EQ(runner.started.size(), 1u);
    // The kill command gets the process name; the pid, descriptor and rule label travel in the
    // target.
    EXPECT_EQ(runner.started[0], (std::pair<std::string, std::string>{"kill-it", "python3"}));
    EXPECT_EQ(runner.targets[0].pid, 10u);
    EXPECT_EQ(runner.targets[0].processDescriptor, 7);
    EXPECT_EQ(runner.targets[0].rule, "nightly");
    ASSERT_EQ(events.lines.size(), 6u);
    EXPECT_EQ(events.lines[0].pid, 10u);
    EXPECT_TRUE(events.lines[0].watched);
    EXPECT_FALSE(events.lines[1].watched) << "bob's python3 is not named by the rule";
    // The fifth line is pid 10's third tick, and its own count has reached 3.
    EXPECT_EQ(events.lines[4].hitCount, 3);
    EXPECT_EQ(form->HitCount, 0) << "the shared count is check's alone";
    // The summary holds -1 until reportRunEnded fills it.
    EXPECT_EQ(events.summary.hits, -1) << "not ended yet";
    form->reportRunEnded();
    // The summary then counts the rule's three hits, although the form's count stayed 0.
    EXPECT_EQ(events.summary.hits, 3);
}

TEST_F(RuleRun, EachProcessOfARuleCountsItsOwnHitsAndCheckKeepsTheSharedCount)
{
    // Two processes of bob's rule, each busy every other tick: their hits together would
    // reach the limit at the second tick; each alone reaches it at the fourth.
    start("[Config]\npskill=k\ncheck=sshd\nanzahl=2\nZyklen=100\n[Watch:bob]\nuser=bob\n");
    world.refuse(12, false);
    // Pid 11 gets its first hit here and pid 13 its first on the next tick; with anzahl=2, a
    // shared count would reach the limit there.
    tick({11});
    tick({13});
    EXPECT_TRUE(runner.started.empty());
    // Pid 11's second hit starts the kill, while sshd, named by check, adds one to the shared
    // count.
    tick({11, 12});
    ASSERT_EQ(runner.started.size(), 1u);
    EXPECT_EQ(runner.targets[0].pid, 11u);
    EXPECT_EQ(runner.targets[0].rule, "bob");
    EXPECT_EQ(form->HitCount, 1) << "sshd counted in the shared count";
    // sshd's second shared hit reaches anzahl=2, and its target carries an empty rule.
    tick({12});
    ASSERT_EQ(runner.started.size(), 2u);
    EXPECT_EQ(runner.targets[1].pid, 12u);
    EXPECT_EQ(runner.targets[1].rule, "") << "check judged it";
}

// Another user's busy process that "check" also names pre-loads the shared count; a victim's
// short burst is then enough for a kill. Judged by its own hits, the victim lives.
TEST_F(RuleRun, ASquattersBusyProcessKillsAVictimOnlyThroughTheSharedCount)
{
    world.add(20, "report");    // the squatter's, renamed to a part of the watched text
    world.add(21, "reportgen");  // the victim's, which bursts for one tick only
    struct Case {
        const char* why;
        std::string ini;
        bool victimKilled;
    };
    // "report" is part of "reportgen", so check counts the squatter; its three ticks plus the
    // victim's burst reach anzahl=4 in the shared count. With perprocess=1 the victim has one hit.
    // The rule's whole name key and its user key count the victim alone, once.
    const Case cases[] = {
        {"shared count", "[Config]\npskill=k\ncheck=reportgen\nanzahl=4\nZyklen=100\n", true},
        {"perprocess=1", "[Config]\npskill=k\ncheck=reportgen\nanzahl=4\nZyklen=100\nperprocess=1\n", false},
        {"a rule", "[Config]\npskill=k\nanzahl=4\nZyklen=100\n[Watch:gen]\nname=reportgen\nuser=carol\n", false},
    };
    // Only the victim has facts, so a user rule can tell its owner.
    world.facts[21] = facts(std::nullopt, std::nullopt, "1003", "carol", std::nullopt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The world carries over between cases; only the recorded starts and targets are cleared
        // before the form is built anew.
        runner.started.clear();
        runner.targets.clear();
        start(c.ini);
        for (int i = 0; i < 3; ++i)
            tick({20});
        tick({20, 21});  // the victim's one burst
        bool victimKilled = false;
        // Any target with pid 21, from any tick, means the victim was killed.
        for (const auto& target : runner.targets)
            victimKilled = victimKilled || target.pid == 21u;
        EXPECT_EQ(victimKilled, c.victimKilled);
    }
}

// A rule that can never match, and a key the run does not read, are errors; a rule's matter of
// taste (no label, a unit that users can name) a warning.
TEST(WatchRuleFindings, TableOfRuleSections)
{
    const std::string path = "/etc/kelvane.ini";
    // Each expected line begins with its severity and the file path, then the line the finding is
    // about.
    const std::string error = "error: settings file '" + path + "', ";
    const std::string warning = "warning: settings file '" + path + "', ";
    struct Case {
        const char* why;
        std::string text;
        std::vector<std::string> findings;
    };
    // Findings come in line order, and each names its file line, counting section lines; a bare CR
    // ends a line too. When every key of a rule was unknown, the no-key finding on its section
    // line comes before the unknown key's. Control bytes in labels, keys and values are escaped as
    // \xNN.
    std::vector<Case> cases = {
        {"clean", "[Config]\n[Watch:a]\ncmdline=*x*\nname=y\n", {}},
        {"unknown key", "[Config]\n[Watch:a]\ncommandline=*x*\nname=y\n",
         {error + "line 3: unknown key 'commandline' in the rule 'a' is passed over; a rule's keys are program, "
                  "cmdline, user, unit, name, limit, for, over, min_age, steps, notify_command, grace, restore_below, restore_after, scope"}},
        {"a settings key in a rule", "[Watch:a]\nname=y\ncheck=hog\n[Config]\n",
         {error + "line 3: the key 'check' is in the rule 'a' and is not read; it belongs in [Config]"}},
        {"empty pattern", "[Config]\n[Watch:a]\nprogram=\n",
         {error + "line 3: the key 'program' of the rule 'a' is empty, so the rule matches no process"}},
        {"no key", "[Config]\n[Watch:a]\n; nothing\n[Watch:b]\nname=x\n",
         {error + "line 2: the rule 'a' has no key and matches no process"}},
        {"a character that could not be read, from UTF-16 with half a pair",
         test::utf16WithMark("[Config]\n[Watch:a]\nprogram=C:\\data\\", false) + "\x2D\xD8" "\\\0x\0.\0e\0x\0e\0\n\0"s,
         {error + "line 3: the key 'program' of the rule 'a' holds a character that could not be read (shown as "
                  "U+FFFD), so the rule matches no process; save the file as UTF-8 or Unicode"}},
        {"key given again", "[Config]\n[Watch:a]\nname=x\nName=y\n",
         {error + "line 4: the key 'Name' of the rule 'a' is given again; only line 3 is read"}},
        {"key without '='", "[Config]\n[Watch:a]\nname=x\nuser\n",
         {error + "line 4: 'user' in the rule 'a' has no '='; the rule does not use the key"}},
        {"section given again", "[Config]\n[Watch:a]\nname=x\n[watch:A]\nname=y\n",
         {error + "line 4: the rule 'A' is given again; its keys here are not read, only those of the section "
                  "on line 2"}},
        {"no label", "[Config]\n[Watch:]\nname=x\n",
         {warning + "line 2: a rule section without a label; name it [Watch:LABEL] so that the trace, the kill "
                    "command and the journal can tell it from \"check\""}},
        {"a user that does not exist", "[Config]\n[Watch:a]\nuser=no-such-user-kv24\n",
         {error + "line 3: the user 'no-such-user-kv24' of the rule 'a' does not exist on this system, so the "
                  "rule matches no process"}},
        {"in the order of the file, among the others",
         "[Config]\nchek=1\n[Watch:a]\nfoo=1\nname=x\n[Config]\ncheck=x\n",
         {error + "line 2: unknown key 'chek' is passed over; did you mean 'check'?",
          error + "line 4: unknown key 'foo' in the rule 'a' is passed over; a rule's keys are program, "
                  "cmdline, user, unit, name, limit, for, over, min_age, steps, notify_command, grace, restore_below, restore_after, scope",
          warning + "line 6: a second [Config] section; only the first one is read, so the keys below are not",
          error + "line 7: the key 'check' is in the second [Config] section and is not read; it belongs in the "
                  "first"}},
        {"a label that is not UTF-8", "[Config]\n[Watch:caf\xE9]\nname=x\n",
         {warning + "line 2: the rule 'caf\xE9' has a label that is not UTF-8; the metrics show each of its other "
                    "bytes as \\xNN"}},
        {"only unknown keys leave a rule without any", "[Config]\n[Watch:a]\nfoo=1\n",
         {error + "line 2: the rule 'a' has no key and matches no process",
          error + "line 3: unknown key 'foo' in the rule 'a' is passed over; a rule's keys are program, "
                  "cmdline, user, unit, name, limit, for, over, min_age, steps, notify_command, grace, restore_below, restore_after, scope"}},
        {"policy keys: a refused value, for beside over, steps out of order",
         "[Config]\n[Watch:a]\nname=x\nlimit=lots\nfor=30s\nover=5/3\nsteps=kill@5m, lower@30s\n",
         {error + "line 4: the key 'limit' of the rule 'a' is refused, so the rule keeps its default: it takes a "
                  "whole number of per cent of one processor, 1 to 100000",
          warning + "line 5: the key 'for' of the rule 'a' spans many samples: only a repeating watch (--repeat, as "
                    "the service runs) keeps it from run to run, since a run's end also ends its steps and gives "
                    "the priority back",
          error + "line 6: the key 'over' of the rule 'a' is refused, so the rule keeps its default: X is more "
                  "than Y, so the breach could never be confirmed",
          error + "line 7: the key 'steps' of the rule 'a' is refused, so the rule keeps its default: step "
                  "'lower' comes before the step written ahead of it"}},
        {"a protection takes match keys only", "[Config]\n[Protect:db]\nname=postgres\nlimit=50\nnmae=x\n",
         {error + "line 4: the key 'limit' is in the protection 'db', which only says what is protected; it "
                  "belongs in a [Watch:LABEL] section",
          error + "line 5: unknown key 'nmae' in the protection 'db' is passed over; a rule's keys are program, "
                  "cmdline, user, unit, name, limit, for, over, min_age, steps, notify_command, grace, restore_below, "
                  "restore_after, scope"}},
        {"control bytes in a label, a key and a value",
         "[Config]\n[Watch:a\x1B[31m]\nus\x1B[31mer=1\nuser=no-such-\x1B[31m\n",
         {error + "line 3: unknown key 'us\\x1B[31mer' in the rule 'a\\x1B[31m' is passed over; a rule's keys "
                  "are program, cmdline, user, unit, name, limit, for, over, min_age, steps, notify_command, grace, restore_below, "
                  "restore_after, scope",
          error + "line 4: the user 'no-such-\\x1B[31m' of the rule 'a\\x1B[31m' does not exist on this system, "
                  "so the rule matches no process"}},
        {"a bare CR ends a rule's line", "[Config]\n[Watch:a]\nname=x\ruser\n",
         {error + "line 4: 'user' in the rule 'a' has no '='; the rule does not use the key"}},
        {"a notify command with a notify step", "[Config]\n[Watch:a]\nname=x\nsteps=notify, kill\n"
         "notify_command=" + platform::programPath() + "\n", {}},
        {"a notify command whose rule never notifies, given before its steps",
         "[Config]\n[Watch:a]\nname=x\nnotify_command=" + platform::programPath() + "\nsteps=lower\n",
         {warning + "line 4: the key 'notify_command' of the rule 'a' is never started: the rule's steps have no "
                    "'notify' (such as steps=notify, kill@5m)"}},
        {"an empty notify command starts nothing and says nothing",
         "[Config]\n[Watch:a]\nname=x\nsteps=lower\nnotify_command=\n", {}},
        {"a notify command that can't be started",
         "[Config]\n[Watch:a]\nname=x\nsteps=notify\nnotify_command=no-such-notifier-kv24\n",
         {error + "line 5: the notify command 'no-such-notifier-kv24' of the rule 'a' can't be started: "
                  + platform::checkCommand("no-such-notifier-kv24").reason}},
    };
    // Without process units, a unit key and a unit scope are both errors.
    if (!platform::kProcessUnits) {
        cases.push_back({"a unit where there are none", "[Config]\n[Watch:a]\nunit=*.service\n",
                         {error + "line 3: the key 'unit' of the rule 'a' can't match here: processes on this system "
                                  "belong to no service unit, so the rule matches no process"}});
        cases.push_back({"a unit scope where there are no units", "[Config]\n[Watch:a]\nname=x\nscope=unit\n",
                         {error + "line 4: 'scope=unit' of the rule 'a': scope=unit needs systemd, and processes here "
                                  "belong to no service unit, so its kill step would end nothing; remove the key or "
                                  "write scope=process"}});
    } else {
        // The scope value is read in any case, so "Unit" passes.
        cases.push_back({"a unit scope", "[Config]\n[Watch:a]\nname=x\nsteps=kill\nscope=Unit\n", {}});
        // The unit's own stop timeout ends it, whatever the rule's grace says; in any order.
        cases.push_back({"a grace beside a unit scope", "[Config]\n[Watch:a]\nname=x\ngrace=5s\nscope=unit\n",
                         {warning + "line 4: the key 'grace' of the rule 'a' does nothing with scope=unit: the service "
                                    "manager stops the unit, and the unit's own TimeoutStopSec= says when it sends "
                                    "SIGKILL"}});
        cases.push_back({"a grace beside a process scope", "[Config]\n[Watch:a]\nname=x\ngrace=5s\nscope=process\n",
                         {}});
        // Linux: any number is a user id that may own processes, leading zeros or not.
        cases.push_back({"a user id is a number", "[Config]\n[Watch:a]\nname=x\nuser=01001\n", {}});
        // Users name the units in their own user@UID.service: only a user key says whose.
        const std::string userNames = "has no 'user' beside it: any user names the units in their own "
                                      "user@UID.service (and in a Delegate=yes service), so a process of any user "
                                      "can match ";
        // A unit key with no user key beside it gets a warning.
        cases.push_back({"a unit alone", "[Config]\n[Watch:a]\nunit=*.service\n",
                         {warning + "line 3: the key 'unit' of the rule 'a' " + userNames
                          + "'*.service'; add user= to say whose processes it means"}});
        cases.push_back({"a scope alone", "[Config]\n[Watch:a]\nname=x\nunit=session-\x1B[1m*.scope\n",
                         {warning + "line 4: the key 'unit' of the rule 'a' " + userNames
                          + "'session-\\x1B[1m*.scope'; add user= to say whose processes it means"}});
        cases.push_back({"a unit and its user, in any order", "[Config]\n[Watch:a]\nunit=ci-*.service\nuser=0\n", {}});
        // An empty user key counts as no user for the unit warning and is also an error of its
        // own, each on its own line.
        cases.push_back({"an empty user does not say whose", "[Config]\n[Watch:a]\nunit=x.service\nuser=\n",
                         {warning + "line 3: the key 'unit' of the rule 'a' " + userNames
                              + "'x.service'; add user= to say whose processes it means",
                          error + "line 4: the key 'user' of the rule 'a' is empty, so the rule matches no process"}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::string> lines;
        // describedFinding turns each finding into text, and the list is compared in order.
        for (const Finding& finding : settingsFindings(path, c.text))
            lines.push_back(describedFinding(finding));
        EXPECT_EQ(lines, c.findings);
    }
}

// matchedProcesses takes the world, the check names, the rules, the own pid to leave out, the
// window in ms, the function that lets the window pass, and a flag.
TEST_F(RuleWorld, MatchListsWhatIsWatchedNowWithItsRuleUserAndLoad)
{
    world.add(14, "hog");
    world.facts[14] = facts(std::nullopt, std::nullopt, "0", "root", std::nullopt);
    world.add(15, "hog");  // ourselves: never listed
    const std::optional<std::string> none;
    const std::vector<WatchRule> rules = {rule("nightly", none, "*nightly-report.py", none, none, none)};
    // The callback advances the clock by the window and adds CPU: 190 ms of 200 is 95 % for pid
    // 10, and 20 ms is 10 % for pid 14.
    const auto matched = matchedProcesses(
        world, "hog", rules, 15, 200,
        [this](std::uint32_t ms) {
            world.advanceMs(ms);
            world.addCpuMs(10, 190);
            world.addCpuMs(14, 20);
        },
        false);
    // Pid 10 is listed by its rule and pid 14 by check, although it is quiet. Pid 15 is named
    // "hog" but is the own pid.
    ASSERT_EQ(matched.size(), 2u);
    EXPECT_EQ(matched[0].pid, 10u);
    EXPECT_EQ(matched[0].user, "alice");
    // A rule shows as "Watch:" and its label, and check as "check".
    EXPECT_EQ(matched[0].watcher, "Watch:nightly");
    EXPECT_EQ(matched[0].load, 95u);
    EXPECT_EQ(matched[1].pid, 14u);
    EXPECT_EQ(matched[1].watcher, "check");
    EXPECT_EQ(matched[1].load, 10u);
    auto odd = matched;
    // A control byte in a name is escaped in the report, here as \x1B.
    odd[1].name = "ho\x1B[2Jg";
    // Columns are left-aligned at widths of 9, 13, 7 and 21 characters before NAME.
    EXPECT_EQ(matchReport(odd, 200), "Watched now, load over 200 ms:\n"
                                     "PID      USER         LOAD   WATCHED BY           NAME\n"
                                     "10       alice        95 %   Watch:nightly        python3\n"
                                     "14       root         10 %   check                ho\\x1B[2Jg\n");
    // An empty list says so in one line.
    EXPECT_EQ(matchReport({}, 200), "No running process is watched.\n");
}

// The near misses: processes on the run's list (over the limit) that nothing would count,
// marked "not watched"; one at the limit is not on the list, and Kelvane itself never is.
TEST_F(RuleWorld, MatchAlsoListsTheProcessesOverTheLimitThatNothingWatches)
{
    world.add(15, "kelvane");  // ourselves: never listed, however busy
    const std::optional<std::string> none;
    const std::vector<WatchRule> rules = {rule("nightly", none, "*nightly-report.py", none, none, none)};
    const auto matched = matchedProcesses(
        world, "hog", rules, 15, 200,
        [this](std::uint32_t ms) {
            world.advanceMs(ms);
            world.addCpuMs(10, 20);   // watched by its rule, quiet: listed
            world.addCpuMs(11, 164);  // 82 %: over the limit, watched by nothing
            world.addCpuMs(13, 160);  // 80 %: at the limit, not over it
            world.addCpuMs(15, 190);
        },
        false);
    // Pid 13, at exactly the limit, and the own pid 15, at 95 %, are left out.
    ASSERT_EQ(matched.size(), 2u);
    EXPECT_EQ(matched[0].pid, 10u);
    EXPECT_EQ(matched[0].watcher, "Watch:nightly");
    EXPECT_EQ(matched[1].pid, 11u);
    // An empty watcher marks a near miss and prints as "not watched".
    EXPECT_EQ(matched[1].watcher, "");
    EXPECT_EQ(matched[1].user, "bob");
    EXPECT_EQ(matched[1].load, 82u);
    EXPECT_EQ(matchReport(matched, 200), "Watched now, load over 200 ms:\n"
                                         "PID      USER         LOAD   WATCHED BY           NAME\n"
                                         "10       alice        10 %   Watch:nightly        python3\n"
                                         "11       bob          82 %   not watched          python3\n");
    // Near misses alone: the answer says that nothing is watched, and lists them.
    EXPECT_EQ(matchReport({matched[1]}, 200), "No running process is watched; over the limit now, load over 200 ms:\n"
                                              "PID      USER         LOAD   WATCHED BY           NAME\n"
                                              "11       bob          82 %   not watched          python3\n");
}

TEST(WatchRuleTrace, AHitSaysWhichRuleMatchedAndWhoseCountItIs)
{
    // The fields are positional as in the trace tests; setting rule and ownCount switches the text
    // to "watched by rule" and "its own hit".
    JudgedLine judged{4, "99 %: python3", "python3", "99", 10, true, 2, 5, 6};
    // The control byte in the label is printed escaped as \x1B.
    judged.rule = "night\x1Bly";
    judged.ownCount = true;
    EXPECT_EQ(outputs::Trace::lineText(judged),
              "pass 4: 99 %: python3, watched by rule 'night\\x1Bly', its own hit 2 of 5, 6 cycles left");
}

}  // namespace
}  // namespace kelvane
