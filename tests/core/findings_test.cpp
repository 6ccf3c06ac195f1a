// Settings findings: a table of settings files against what is said about them, the likely
// key behind a mistyped one, and where each value of a run comes from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "findings.h"
#include "profile.h"
#include "utf16_text.h"

namespace kelvane {
namespace {

using namespace std::string_literals;

// Every finding names this path; one tied to a line starts with kAt, the quoted path and a comma,
// and goes on with "line N: ...".
const std::string kPath = "/etc/kelvane/kelvane.ini";
const std::string kAt = "settings file '" + kPath + "', ";
// These are the prefixes describedFinding puts before an error and a warning. Which of the two a
// row expects is the point of most rows below.
const std::string kError = "error: ";
const std::string kWarning = "warning: ";

// Each finding as --check lists it: "error: TEXT" or "warning: TEXT".
std::vector<std::string> described(const std::vector<Finding>& findings)
{
    // Keeps the order that settingsFindings gave, so each row checks the order of the findings as
    // well as their text.
    std::vector<std::string> lines;
    for (const Finding& finding : findings)
        lines.push_back(describedFinding(finding));
    return lines;
}

// What the run reads differently from what the file asks for is an error; a matter of taste
// or what the documents promise (a value held to its range, a ';' in a value) a warning.
TEST(Findings, TableOfSettingsFiles)
{
    // In each row, why names the row in the failure trace, text is the whole file as read, and
    // findings is every line --check prints, in order. An empty list means the file draws no
    // finding.
    struct Case {
        const char* why;
        std::string text;
        std::vector<std::string> findings;
    };
    // This is kAt without its trailing ", ". A finding about the file as a whole, such as a
    // missing [Config] section, names the file this way, with no line number.
    const std::string file = kAt.substr(0, kAt.size() - 2);
    const Case cases[] = {
        {"clean", "[Config]\npskill=/usr/lib/kelvane/kelvane-kill\ncheck=hog\nProtokoll=\n"
                  "Abtastrate=500\nZyklen=20\nanzahl=3\n", {}},
        {"valid with comments, blanks around '=', quotes, a byte-order mark and CR LF",
         "\xEF\xBB\xBF; watch the hog\r\n[ config ]\r\n\r\n  PSKILL = \"/usr/bin/k k\" \r\n"
         "check='hog'\r\n;Zyklen=x\r\nAbtastrate = 0x1F4\r\nZyklen=\t+20\r\nanzahl= $3\r\n",
         {}},
        {"other sections may hold anything but our keys", "[Config]\ncheck=a\n[Other]\nfoo=1\n", {}},
        {"empty file", "", {kWarning + file + " has no [Config] section; every key takes its default"}},
        {"typing error in a key", "[Config]\nchek=hog\n",
         {kError + kAt + "line 2: unknown key 'chek' is passed over; did you mean 'check'?"}},
        {"English key name", "[Config]\ninterval=200\n",
         {kError + kAt + "line 2: unknown key 'interval' is passed over; did you mean 'Abtastrate'?"}},
        {"unknown key with nothing near", "[Config]\nfrobnicate=1\n",
         {kError + kAt + "line 2: unknown key 'frobnicate' is passed over"}},
        {"value with a unit", "[Config]\nAbtastrate=200ms\n",
         {kError + kAt + "line 2: 'Abtastrate=200ms' is not a whole number; the default 50 is used"}},
        {"comment after a number", "[Config]\nanzahl=3 ; three\n",
         {kError + kAt + "line 2: 'anzahl=3 ; three' is not a whole number; the default 5 is used"}},
        {"empty number", "[Config]\nZyklen=\n",
         {kError + kAt + "line 2: 'Zyklen=' is not a whole number; the default 10 is used"}},
        {"interval above the slider: held, as documented", "[Config]\nAbtastrate=5000\n",
         {kWarning + kAt + "line 2: 'Abtastrate=5000' is held to 3000 ms"}},
        {"negative interval: held to 0, which a run without a window refuses", "[Config]\nAbtastrate=-1\n",
         {kError + kAt + "line 2: 'Abtastrate=-1' is held to 0 ms, which stops sampling"}},
        {"a second [config] section (3000 ms is within range)", "[Config]\nAbtastrate=3000\n[config]\n",
         {kWarning + kAt + "line 3: a second [Config] section; only the first one is read, so the keys below are not"}},
        {"wrong section name", "[Konfig]\ncheck=hog\n",
         {kWarning + file + " has no [Config] section; every key takes its default",
          kError + kAt + "line 2: the key 'check' is in section [Konfig] and is not read; it belongs in [Config]"}},
        {"key before any section", "check=hog\n[Config]\nZyklen=3\n",
         {kError + kAt + "line 1: the key 'check' comes before any section and is not read; it belongs in [Config]"}},
        {"key given twice", "[Config]\ncheck=a\nCHECK=b\n",
         {kError + kAt + "line 3: the key 'CHECK' is given again; only line 2 is read"}},
        {"line without '='", "[Config]\ncheck hog\n",
         {kError + kAt + "line 2: 'check hog' has no '=' and is passed over"}},
        {"line numbers count CR LF, LF and CR alike", "[Config]\r\n\r\nx=1\ny=2\rz=3\n",
         {kError + kAt + "line 3: unknown key 'x' is passed over", kError + kAt + "line 4: unknown key 'y' is passed over",
          kError + kAt + "line 5: unknown key 'z' is passed over"}},
        {"keys of a second [Config] are not read", "[Config]\n[Other]\n[Config]\ncheck=a\n",
         {kWarning + kAt + "line 3: a second [Config] section; only the first one is read, so the keys below are not",
          kError + kAt + "line 4: the key 'check' is in the second [Config] section and is not read; it belongs in "
                         "the first"}},
        {"UTF-16 is read as a run reads it", test::utf16WithMark("[Config]\r\ncheck=hog\r\nanzahl=3\r\n", false), {}},
        {"UTF-16 big endian, with a finding on its line",
         test::utf16WithMark("[Config]\nchek=hog\n", true),
         {kError + kAt + "line 2: unknown key 'chek' is passed over; did you mean 'check'?"}},
        {"a value cut at a NUL is read as its part before the NUL", "[Config]\nanzahl=3\0x\n"s,
         {kError + kAt + "line 2: the value of 'anzahl' stops at a NUL byte; what follows it is left out"}},
        {"a known key without '=' hides the key's later lines", "[Config]\ncheck\ncheck=hog\n",
         {kError + kAt + "line 2: 'check' has no '='; the key takes its default empty, and later lines of it are "
                         "not read",
          kError + kAt + "line 3: the key 'check' is given again; only line 2 is read"}},
        {"a comment after a text value is part of it", "[Config]\ncheck=hog ; the hog\n",
         {kWarning + kAt + "line 2: the value of 'check' holds a ';', which is part of the value: a comment starts "
                           "only at the start of a line"}},
        // Control bytes from the file never reach a terminal or the journal raw.
        {"an escape sequence in a key, a value and a section name",
         "[Config]\nche\x1B[31mck=1\nanzahl=3\x1B[31m\ncheck=hog\x1B[31m;\\x1B\n[Kon\x1B[31mfig]\nZyklen=2\n",
         {kError + kAt + "line 2: unknown key 'che\\x1B[31mck' is passed over",
          kError + kAt + "line 3: 'anzahl=3\\x1B[31m' is not a whole number; the default 5 is used",
          kWarning + kAt + "line 4: the value of 'check' holds a ';', which is part of the value: a comment starts "
                           "only at the start of a line",
          kError + kAt + "line 6: the key 'Zyklen' is in section [Kon\\x1B[31mfig] and is not read; it belongs in "
                         "[Config]"}},
        {"a bare CR ends a line, in a key name and in a value alike",
         "[Config]\nch\rek=1\nanzahl=3\r7\n",
         {kError + kAt + "line 2: 'ch' has no '=' and is passed over",
          kError + kAt + "line 3: unknown key 'ek' is passed over",
          kError + kAt + "line 5: '7' has no '=' and is passed over"}},
        {"other control bytes and a backslash", "[Config]\nk\x07\x7F\\=1\n",
         {kError + kAt + "line 2: unknown key 'k\\x07\\x7F\\\\' is passed over"}},
    };
    // An Abtastrate above 3000 is held there with a warning; one below 0 is held to 0 with an
    // error, since sampling stops. A known key outside the first [Config] is an error that names
    // where it sits, while unknown keys in other sections draw nothing. In quoted text, ESC, BEL
    // and DEL show as \x and two hex digits, and a backslash is doubled.
    for (const Case& c : cases) {
        // All rows share one EXPECT, so the trace carries the row's why into any failure.
        SCOPED_TRACE(c.why);
        // The whole vector is compared, so an extra, a missing or a reordered finding each fail
        // the row.
        EXPECT_EQ(described(settingsFindings(kPath, c.text)), c.findings);
    }
}

// A file beside the program may be missing (the defaults are documented); one that is there
// and can't be read is an error: what it asks for is not done.
TEST(Findings, FileThatCannotBeReadSaysWhichAndWhy)
{
    // unread passes no text, only the error met on opening kPath, and returns the findings as
    // --check lists them.
    const auto unread = [](std::errc why) {
        return described(settingsFindings(kPath, std::nullopt, std::make_error_code(why)));
    };
    // A missing file is only a warning: every key simply takes its default.
    EXPECT_EQ(unread(std::errc::no_such_file_or_directory),
              std::vector<std::string>{kWarning + "settings file '" + kPath
                                       + "' was not found; every key takes its default"});
    // A file that is there but refused is an error, and it names the reason in parentheses.
    EXPECT_EQ(unread(std::errc::permission_denied),
              std::vector<std::string>{kError + "settings file '" + kPath
                                       + "' can't be read (Permission denied); every key takes its default"});
    // invalid_argument is described as a path that is not a regular file. The case after it shows
    // that a path from the command line is escaped like file contents: its backslash doubles and
    // ESC becomes \x1B.
    EXPECT_EQ(unread(std::errc::invalid_argument),
              std::vector<std::string>{kError + "settings file '" + kPath
                                       + "' is not a regular file and is not read; every key takes its default"});
    // The path is the command line's, and may be anything.
    EXPECT_EQ(described(settingsFindings("/tmp/a\\x\x1B[2J.ini", std::nullopt,
                                         std::make_error_code(std::errc::no_such_file_or_directory))),
              std::vector<std::string>{kWarning + "settings file '/tmp/a\\x\\x1B[2J.ini' was not found; every key "
                                                  "takes its default"});
}

// likelyKey looks past case and trailing extras (CHECK2 gives check) and near spellings (zyklus
// gives Zyklen). It also maps English words to the keys: Interval to Abtastrate, cycles to Zyklen,
// count to anzahl, log to Protokoll, kill to pskill. Names as short as x or ab, and ones far from
// every key, get nullopt.
TEST(Findings, LikelyKeyForTyposAndEnglishWords)
{
    // name is what the file wrote; likely is the key offered in "did you mean", or nullopt when
    // none is offered.
    struct Case {
        const char* name;
        std::optional<std::string_view> likely;
    };
    const Case cases[] = {
        {"chek", "check"},       {"CHECK2", "check"},     {"pskil", "pskill"},
        {"Abtastrat", "Abtastrate"}, {"zyklus", "Zyklen"}, {"anzahll", "anzahl"},
        {"Protokol", "Protokoll"}, {"log", "Protokoll"},  {"Interval", "Abtastrate"},
        {"cycles", "Zyklen"},    {"count", "anzahl"},     {"kill", "pskill"},
        {"x", std::nullopt},     {"ab", std::nullopt},    {"frobnicate", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(likelyKey(c.name), c.likely);
    }
}

// settingsOrigins gives one line per key as a run reads it, with its value and where the value
// came from: the file, or a default with the reason.
TEST(Findings, OriginOfEachValueAsARunReadsIt)
{
    // Abtastrate=200ms falls back to 50 and quotes the bad text. anzahl=2 sits under [x], so it
    // counts as missing. check= with nothing after '=' still comes from the file.
    TextProfile profile("[Config]\npskill=/bin/k\ncheck=\nAbtastrate=200ms\nZyklen=5000\n[x]\nanzahl=2\n");
    // The lines follow this key order rather than the file's, so the checks below index [0] for
    // pskill, [1] for check and [3] for Abtastrate. Protokoll's default is the log path given as
    // the second argument.
    EXPECT_EQ(settingsOrigins(profile, "/x/kelvane.log"), (std::vector<std::string>{
                  "pskill=/bin/k (from the file)",
                  "check= (from the file)",
                  "Protokoll=/x/kelvane.log (default: the key is missing)",
                  "Abtastrate=50 (default: '200ms' is not a whole number)",
                  "Zyklen=5000 (from the file)",
                  "anzahl=5 (default: the key is missing)",
                  "perprocess=0 (default: the key is missing)",
              }));
    // A value past 3000 keeps its written number and adds that the run holds it to 3000 ms;
    // Zyklen=5000 above draws no such note.
    TextProfile held("[Config]\nAbtastrate=9000\n");
    EXPECT_EQ(settingsOrigins(held, "k.log")[3], "Abtastrate=9000 (from the file; held to 3000 ms)");
    // Findings double a backslash, but origins keep backslashes as they are and escape only
    // control bytes, with ESC shown as \x1B.
    TextProfile escaped("[Config]\ncheck=hog\x1B[31m\nAbtastrate=5\x1B\npskill=C:\\k.exe\n");
    const auto lines = settingsOrigins(escaped, "k.log");
    EXPECT_EQ(lines[0], "pskill=C:\\k.exe (from the file)") << "a Windows path keeps its backslashes";
    EXPECT_EQ(lines[1], "check=hog\\x1B[31m (from the file)");
    // '5\x1B' is not a whole number, so the default 50 is shown, with the bad value escaped.
    EXPECT_EQ(lines[3], "Abtastrate=50 (default: '5\\x1B' is not a whole number)");
    // A negative interval keeps -3 in the line and says it is held to 0 ms, which stops sampling.
    TextProfile stopped("[Config]\nAbtastrate=-3\n");
    EXPECT_EQ(settingsOrigins(stopped, "k.log")[3], "Abtastrate=-3 (from the file; held to 0 ms, which stops sampling)");
}

}  // namespace
}  // namespace kelvane
