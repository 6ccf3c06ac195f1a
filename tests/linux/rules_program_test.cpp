// Watch rules end to end: two busy processes with the same name, one started with a marker
// in its command line; a command-line rule names exactly that one, for --match and for the
// shipped kill helper.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "child_process.h"
#include "program_run.h"

namespace kelvane {
namespace {

using test::ChildProcess;
using test::ProgramFolder;
using test::TempDir;

// Two burners named "kv-twin": the marked one started through a link whose name carries the
// marker, so that only its command line tells them apart.
struct Twins {
    TempDir dir;
    std::string link = [this] {
        const std::string path = dir.file("kv-marker-24-job");
        std::filesystem::create_symlink(KELVANE_BURNER, path);
        return path;
    }();
    ChildProcess plain{{KELVANE_BURNER, "--own-group", "--seconds", "120", "--name", "kv-twin"}};
    ChildProcess marked{{link, "--own-group", "--seconds", "120", "--name", "kv-twin"}};

    bool ready() const { return plain.awaitName("kv-twin") && marked.awaitName("kv-twin"); }
};

const char* const kRule = "[Watch:marked job]\ncmdline=*kv-marker-24*\n";

TEST(RulesProgram, MatchListsTheMarkedTwinWithItsRuleAndTheOtherAtMostAsNotWatched)
{
    Twins twins;
    ASSERT_TRUE(twins.ready());
    ProgramFolder folder(KELVANE_PROGRAM);
    folder.writeSettings(std::string("[Config]\nAbtastrate=200\n") + kRule);
    const auto result = folder.runWith({"--match"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::string marked = std::to_string(twins.marked.pid());
    EXPECT_TRUE(std::regex_search(result.out, std::regex(std::string("\n") + marked + " +[^ ]+ +[0-9]+ % +Watch:marked job +kv-twin\n")))
        << result.out;
    // The other twin is no rule's: at most a near miss, listed only when over the limit and
    // then marked as not watched.
    const std::string plain = std::to_string(twins.plain.pid());
    EXPECT_FALSE(std::regex_search(result.out, std::regex(std::string("\n") + plain + " +[^ ]+ +[0-9]+ % +Watch:")))
        << result.out;
    if (result.out.find(std::string("\n") + plain + " ") != std::string::npos) {
        EXPECT_TRUE(std::regex_search(result.out, std::regex(std::string("\n") + plain + " +[^ ]+ +(8[1-9]|9[0-9]|[1-9][0-9]{2,}) % +not watched +kv-twin\n")))
            << result.out;
    }
    EXPECT_TRUE(twins.plain.running());
    EXPECT_TRUE(twins.marked.running()) << "--match kills nothing";
}

TEST(RulesProgram, ACommandLineRuleKillsExactlyTheMarkedTwinThroughTheKillHelper)
{
    Twins twins;
    ASSERT_TRUE(twins.ready());
    ProgramFolder folder(KELVANE_PROGRAM);
    // The kill command records the rule it was told of, then ends the process with the helper.
    const std::string killer = folder.dir.write(
        "record-and-kill", std::string("#!/bin/sh\nprintf '%s|%s\\n' \"$1\" \"$KELVANE_RULE\" >> '") + folder.dir.file("started")
                               + "'\nexec '" KELVANE_KILL_WRAPPER "' \"$1\"\n");
    std::filesystem::permissions(killer, std::filesystem::perms::owner_all);
    folder.writeSettings(std::string("[Config]\npskill=") + killer + "\nanzahl=3\nAbtastrate=100\nZyklen=300\n" + kRule);
    const auto result = folder.runWith({"-v"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(twins.marked.awaitEnd()) << "the marked twin is killed";
    EXPECT_TRUE(std::regex_search(result.err, std::regex("Kelvane: pass [0-9]+: [0-9]+ %: kv-twin, watched by rule "
                                                         "'marked job', its own hit 3 of 3, [0-9]+ cycles left\n")))
        << result.err;
    EXPECT_TRUE(std::regex_search(result.err, std::regex("Kelvane: pass [0-9]+: [0-9]+ %: kv-twin, not watched, ")))
        << "the other twin is listed, and not watched: " << result.err;
    EXPECT_TRUE(twins.plain.running()) << "the other keeps running";
    EXPECT_EQ(TempDir::read(folder.dir.file("started")), "kv-twin|marked job\n");
    const std::string log = TempDir::read(folder.defaultLog());
    EXPECT_TRUE(std::regex_match(log, std::regex(".+: [0-9]+ % kv-twin\r\n"))) << log;
}

}  // namespace
}  // namespace kelvane
