// Differential test of the settings reader: for a table of tricky settings files, the
// profile-file rules of the profile unit (what both builds read with) against the system's own
// reader of profile files, GetPrivateProfileStringW, key by key; and the Windows reader on
// files in every encoding it takes, at paths beyond any code page.
#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "platform.h"
#include "profile.h"
#include "temp_dir.h"
#include "utf16_text.h"
#include "wide.h"

namespace kelvane {
namespace {

using namespace std::string_literals;

// One section and key lookup, asked of both readers.
struct Query {
    std::string section;
    std::string key;
};

// The why text labels the trace, and text is written byte for byte as the settings file.
struct ProfileCase {
    std::string why;
    std::string text;
    std::vector<Query> queries;
};

// This formats a value for failure messages. Values over 60 characters are cut to their first 20
// plus the length: the 3000-character kLong shows as twenty v's, "..." and "(3000 chars)".
std::string shown(const std::optional<std::string>& value)
{
    if (!value)
        return "(missing)";
    return value->size() > 60 ? "\"" + value->substr(0, 20) + "...\" (" + std::to_string(value->size()) + " chars)"
                              : "\"" + *value + "\"";
}

// This is longer than the 2047 characters that the 2048-character buffer in systemValue can
// return.
const std::string kLong(3000, 'v');

// What the system's reader gives for `key` of `section` in `file`, in UTF-8: two defaults
// that no one writes tell a missing key from one whose value is either of them.
std::optional<std::string> systemValue(const std::string& file, const std::string& section, const std::string& key)
{
    wchar_t full[MAX_PATH];
    const std::wstring name = platform::widePath(file);
    // GetPrivateProfileStringW looks up a name without a full path in the Windows directory, so
    // the temp file's full path is needed.
    const DWORD length = ::GetFullPathNameW(name.c_str(), MAX_PATH, full, nullptr);
    // If the call fails or the path doesn't fit MAX_PATH (length 0 or at least MAX_PATH), the name
    // is used as given.
    const std::wstring path = length > 0 && length < MAX_PATH ? std::wstring(full, length) : name;
    const std::wstring sectionName = platform::widePath(section);
    const std::wstring keyName = platform::widePath(key);
    // If a value equals the first default, the second query returns it as a value. Only when both
    // queries come back with their own default is the key taken as missing.
    for (const wchar_t* absent : {L"\x01kelvane-absent\x01", L"\x02kelvane-absent\x02"}) {
        // At most 2047 characters plus the terminating NUL fit, which is the cut the table's
        // length cases expect.
        wchar_t buffer[2048];
        const DWORD got = ::GetPrivateProfileStringW(sectionName.c_str(), keyName.c_str(), absent, buffer, 2048,
                                                    path.c_str());
        // Clamping got to 2047 keeps the copy inside the buffer even if the call reported a larger
        // count.
        const std::wstring value(buffer, got < 2048 ? got : 2047);
        if (value != absent)
            return platform::utf8FromWide(value);
    }
    // Both defaults came back, so the key is absent for the system reader.
    return std::nullopt;
}

// Not compared: an odd last byte of a UTF-16 file. The system reads it together with whatever
// byte follows the file in its memory, so its answer is not fixed; ours reads that byte as zero.
const std::vector<ProfileCase>& cases()
{
    // Built once on the first call and then shared by every later call.
    static const std::vector<ProfileCase> table = {
        {"names match without case", "[config]\nPSKILL=x\n", {{"Config", "pskill"}, {"CONFIG", "PsKill"}}},
        {"blanks around names and values", "[ Config ]\n  check  =  a b  \n", {{"Config", "check"}}},
        {"tabs around values", "[Config]\ncheck=\ta\t\n", {{"Config", "check"}}},
        {"blanks inside a key name", "[Config]\nmy key = v\n", {{"Config", "my key"}}},
        {"quotes",
         "[Config]\na=\"x y\"\nb='x'\nc=\"x'\nd=\"x\ne=\"\"\nf=\" \"\ng= \"q\" \nh=x\"\n",
         {{"Config", "a"}, {"Config", "b"}, {"Config", "c"}, {"Config", "d"}, {"Config", "e"},
          {"Config", "f"}, {"Config", "g"}, {"Config", "h"}}},
        {"comments",
         "[Config]\n;check=a\n  ;x=1\n#y=2\nz=a;b\n",
         {{"Config", "check"}, {"Config", "x"}, {"Config", "#y"}, {"Config", "z"}}},
        {"duplicate keys: the first wins", "[Config]\ncheck=a\nCHECK=b\n", {{"Config", "check"}}},
        {"indented section line", "  [Config]\ncheck=a\n", {{"Config", "check"}}},
        {"blanks before CRLF", "[Config]  \r\ncheck = a  \r\n", {{"Config", "check"}}},
        {"tab inside a value", "[Config]\ncheck=a\tb\n", {{"Config", "check"}}},
        {"duplicate sections", "[Config]\nx=1\n[Config]\ncheck=b\nx=2\n", {{"Config", "check"}, {"Config", "x"}}},
        {"other sections around", "[Other]\ncheck=a\n[Config]\ncheck=b\n[Last]\nz=1\n",
         {{"Config", "check"}, {"Config", "z"}, {"Other", "check"}}},
        {"CRLF line ends", "[Config]\r\ncheck=a\r\nnext=b\r\n", {{"Config", "check"}, {"Config", "next"}}},
        {"no final line end", "[Config]\ncheck=a", {{"Config", "check"}}},
        {"line without '='", "[Config]\ncheck\nother=b\n", {{"Config", "check"}, {"Config", "other"}}},
        {"present but empty", "[Config]\ncheck=\nblank=   \n", {{"Config", "check"}, {"Config", "blank"}}},
        {"'=' inside a value", "[Config]\ncheck=a=b\n", {{"Config", "check"}}},
        {"very long value is cut to 2047", "[Config]\ncheck=" + kLong + "\n", {{"Config", "check"}}},
        {"values of 2047 and 2048 characters",
         "[Config]\na=" + std::string(2047, 'a') + "\nb=" + std::string(2048, 'b') + "\n",
         {{"Config", "a"}, {"Config", "b"}}},
        {"text after the section's ']'", "[Config] tail\ncheck=a\n", {{"Config", "check"}}},
        {"key before any section", "check=a\n[Config]\nx=1\n", {{"Config", "check"}}},
        {"a carriage return alone ends a line", "[Config]\rcheck=a\rnext=b\r",
         {{"Config", "check"}, {"Config", "next"}}},
        {"a section line without ']' names no section", "[Config\ncheck=a\n", {{"Config", "check"}}},
        {"a section name runs to the last ']'", "[Con]fig]\ncheck=a\n", {{"Con]fig", "check"}}},
        {"byte-order mark", "\xEF\xBB\xBF[Config]\ncheck=a\n", {{"Config", "check"}}},
        {"empty file", "", {{"Config", "check"}}},
        {"Ctrl-Z, vertical tab and form feed beside a value and a number",
         "[Config]\r\ncheck=\x1A a b\x0C\r\nanzahl=\x0B" "7\x1A\r\nZyklen=\x0C" "3\x0B\r\n",
         {{"Config", "check"}, {"config", "anzahl"}, {"config", "Zyklen"}}},
        {"the same around names and before section and comment lines",
         "\x1A[\x0C" "Config\x0B]\r\n\x0B" "check\x1A=a\r\n\x1A;anzahl=1\r\n",
         {{"Config", "check"}, {"Config", "anzahl"}}},
        {"inside a value they stay", "[Config]\ncheck=a\x1A" "b\x0B" "c\x0C" "d\n", {{"Config", "check"}}},
        {"other control characters and no-break spaces are not trimmed",
         "[Config]\ncheck=\x1C" "a\x1F\nnext=\xA0" "b\xA0\n\x1F" "last=c\n",
         {{"Config", "check"}, {"Config", "next"}, {"Config", "last"}}},
        {"a NUL byte ends a value", "[Config]\ncheck=a\0b\nnext=c\n"s, {{"Config", "check"}, {"Config", "next"}}},
        {"blanks before the NUL stay; quotes are looked at after it",
         "[Config]\na=x \0y\nb=\"x\0y\"\nc=\"x\"\0y\nd=\0 x\n"s,
         {{"Config", "a"}, {"Config", "b"}, {"Config", "c"}, {"Config", "d"}}},
        {"a NUL byte ends a key or section name",
         "[Config]\nche\0ck=a\ncheck \0x=b\n[Sec\0tion]\nz=1\n"s,
         {{"Config", "che"}, {"Config", "check"}, {"Sec", "z"}, {"Section", "z"}}},
        {"a NUL byte first on a line", "[Config]\n\0check=a\n\0[Other]\nnext=b\n"s,
         {{"Config", "check"}, {"Config", "next"}}},
        {"UTF-16, little endian, with a byte-order mark (Notepad's \"Unicode\")",
         test::utf16WithMark("[Config]\r\npskill=C:\\Tools\\prockill.exe\r\ncheck = notepad.exe \r\n"
                             "Abtastrate=500\r\nZyklen=\x1A" "20\r\n", false),
         {{"Config", "pskill"}, {"Config", "check"}, {"Config", "Abtastrate"}, {"config", "Zyklen"}}},
        {"UTF-16, big endian, with a byte-order mark",
         test::utf16WithMark("[Config]\r\ncheck=\"a b\"\r\nanzahl=3\r\n", true),
         {{"Config", "check"}, {"config", "anzahl"}}},
        {"UTF-16: a NUL character ends a value", test::utf16WithMark("[Config]\ncheck=a\0b\n"s, false),
         {{"Config", "check"}}},
        {"UTF-16: half a surrogate pair is no character (U+FFFD)",
         test::utf16WithMark("[Config]\ncheck=", false) + "\x3D\xD8" "a\0\n\0"s, {{"Config", "check"}}},
        {"UTF-16: characters beyond ASCII, one beyond the first 65536",
         test::utf16WithMark("[Config]\ncheck=", false) + "\xE9\0\x2D\x4E\x3D\xD8\x00\xDE\n\0"s,
         {{"Config", "check"}}},
        {"UTF-16 without a byte-order mark is not read as such",
         test::utf16WithMark("[Config]\ncheck=a\n", false).substr(2), {{"Config", "check"}}},
        {"UTF-16 with two byte-order marks",
         "\xFF\xFE"s + test::utf16WithMark("[Config]\ncheck=a\n", false), {{"Config", "check"}}},
        {"a byte-order mark alone", "\xFF\xFE", {{"Config", "check"}}},
        {"a key line without '=' hides a later line of that key",
         "[Config]\ncheck\ncheck=b\nanzahl hog\nanzahl=3\n", {{"Config", "check"}, {"config", "anzahl"}}},
        {"quoted values about the buffer's length",
         "[Config]\na=\"" + std::string(2046, 'q') + "\"\nb=\"" + std::string(2047, 'q') + "\"\nc=\""
             + std::string(2048, 'q') + "\"\nd=" + std::string(2047, 'q') + "\n",
         {{"Config", "a"}, {"Config", "b"}, {"Config", "c"}, {"Config", "d"}}},
        {"the six keys", "[Config]\npskill=C:\\Tools\\prockill.exe\ncheck=notepad.exe winword.exe\n"
                         "Protokoll=C:\\Logs\\watch.log\nAbtastrate=500\nZyklen=20\nanzahl=3\n",
         {{"Config", "pskill"}, {"Config", "check"}, {"Config", "Protokoll"}, {"Config", "Abtastrate"},
          {"config", "Zyklen"}, {"config", "anzahl"}}},
    };
    return table;
}

TEST(ProfileDifferential, OurRulesGiveWhatGetPrivateProfileStringGives)
{
    test::TempDir dir;
    // A per-case counter gives each file a name of its own.
    int number = 0;
    for (const ProfileCase& c : cases()) {
        SCOPED_TRACE(c.why);
        // A new file name per case: the system may cache a profile file by its name.
        const std::string file = dir.write("case" + std::to_string(number++) + ".ini", c.text);
        // Every query of a case runs against the same file.
        for (const Query& q : c.queries) {
            SCOPED_TRACE("[" + q.section + "] " + q.key);
            // As the Windows build reads: the file's text (ANSI bytes in UTF-8), then our rules.
            const auto ours = readProfileValue(platform::readSettingsFile(file), q.section, q.key);
            // The same file, read by the system.
            const auto theirs = systemValue(file, q.section, q.key);
            // The optionals are compared, so a missing key and an empty value never count as
            // equal.
            EXPECT_EQ(ours, theirs) << "ours " << shown(ours) << ", GetPrivateProfileStringW " << shown(theirs);
        }
    }
}

// Where the two readers part, as Wine's GetPrivateProfileStringW reads: kept here so that a
// change on either side shows. The profile unit decides what ours should do.
struct KnownDifference {
    // The why text labels the trace.
    const char* why;
    std::string text;
    const char* section;
    const char* key;
    // What readProfileValue gives when it reads text directly.
    std::optional<std::string> ours;
    // What systemValue gives when it reads the file written from text.
    std::optional<std::string> system;
};

TEST(ProfileDifferential, KnownDifferencesStayAsRecorded)
{
    // Each entry records both answers; if either reader changes, its EXPECT fails.
    const KnownDifference differences[] = {
        {"keys before the first section belong to the section named \"\" for the system",
         "check=a\n[Config]\nx=1\n", "", "check", std::nullopt, "a"},
        {"a comment line is also a key whose name begins with ';' for the system (it keeps comments "
         "to write them back); ours is a settings reader only",
         "[Config]\n;anzahl=1\n", "Config", ";anzahl", std::nullopt, "1"},
    };
    test::TempDir dir;
    int number = 0;
    for (const KnownDifference& d : differences) {
        SCOPED_TRACE(d.why);
        const std::string file = dir.write("difference" + std::to_string(number++) + ".ini", d.text);
        // Here ours reads the text itself, not through readSettingsFile; both recorded files are
        // plain ASCII.
        EXPECT_EQ(readProfileValue(d.text, d.section, d.key), d.ours);
        EXPECT_EQ(systemValue(file, d.section, d.key), d.system);
    }
}

// A missing file is not an error: every key reads as missing.
TEST(ProfileDifferential, MissingFileReadsAsOneWithoutKeys)
{
    test::TempDir dir;
    const auto reader = platform::makeProfileReader(dir.file("none.ini"));
    EXPECT_EQ(reader->readText("Config", "check"), std::nullopt);
}

// The marks that systemValue uses as defaults are only a device of that helper; our reader gives
// them back verbatim like any other value.
TEST(ProfileDifferential, ValueThatLooksLikeTheAbsentMarkIsStillRead)
{
    test::TempDir dir;
    const auto reader = platform::makeProfileReader(
        dir.write("marks.ini", "[Config]\na=\x01kelvane-absent\x01\nb=\x02kelvane-absent\x02\n"));
    EXPECT_EQ(reader->readText("Config", "a"), "\x01kelvane-absent\x01");
    EXPECT_EQ(reader->readText("Config", "b"), "\x02kelvane-absent\x02");
}

}  // namespace
}  // namespace kelvane
