// Reading over-limit lines back and matching names.
#include <gtest/gtest.h>

#include "verdict.h"

namespace kelvane {
namespace {

TEST(Verdict, OverLimitLinesParseIntoLoadTextAndNames)
{
    struct Case {
        const char* line;
        const char* loadText;
        const char* name;
        const char* exactName;
    };
    const Case cases[] = {
        {"93 %: calc.exe", "93", "calc.exe", "calc.exe"},
        {"81 %: burn ", "81", "burn", "burn "},             // trailing blank kept for the kill
        {"81 %:  lead", "81", "lead", " lead"},             // so is a leading one
        {"90 %: a b: c", "90", "a b: c", "a b: c"},         // only the first colon splits
        {"90 %: a\nb", "90", "a\nb", "a\nb"},               // a line feed inside stays inside
        {"  95 %  :\t x \x01", "95 %", "x", "\t x \x01"},   // trimming of every code <= 32
        {"calc.exe", "", "calc.exe", "calc.exe"},          // no colon: the whole line is the name
        {":x", "", "x", "x"},                              // colon first
        {"", "", "", ""},
        {"99 %: ", "99", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.line)));
        const OverLimitLine parsed = parseOverLimitLine(c.line);
        EXPECT_EQ(parsed.loadText, c.loadText);
        EXPECT_EQ(parsed.name, c.name);
        EXPECT_EQ(parsed.exactName, c.exactName);
    }
}

TEST(Verdict, LongNamesAreNotCut)
{
    const std::string name(1000, 'n');
    EXPECT_EQ(parseOverLimitLine("85 %: " + name).exactName, name);
}

TEST(Verdict, NamesMatchAsSubstringsWithOnlyAToZFolded)
{
    struct Case {
        const char* name;
        const char* watchNames;
        bool watched;
    };
    const Case cases[] = {
        {"notepad.exe", "notepad.exe winword.exe", true},
        {"pad.exe", "notepad.exe winword.exe", true},  // part of the text is enough
        {"NOTEPAD.EXE", "notepad.exe", true},
        {"notepad.exe", "NotePad.EXE", true},
        {"sh", "bash", true},
        {"\xC3\x84rger", "\xC3\xA4rger", false},  // letters outside A to Z must match exactly
        {"\xC3\x84rger", "x \xC3\x84rger", true},
        {"\xC4rger", "\xE4rger", false},  // Latin-1 upper-case bytes 0xC0..0xDE stay as they are
        {"\xE4rger", "\xC4rger", false},
        {"\xC0", "\xE0", false},
        {"\xDE", "\xFE", false},
        {"\xC4rger", "x \xC4rger", true},
        {"calc", "", false},
        {"", "anything", false},
        {"words", "winword.exe", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " in " + c.watchNames);
        EXPECT_EQ(isWatched(c.name, c.watchNames), c.watched);
    }
}

}  // namespace
}  // namespace kelvane
