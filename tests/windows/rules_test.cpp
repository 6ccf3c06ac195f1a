// Watch rules on Windows: what a real child process is matched on, read through the shipped
// source, and a program rule that picks out a real burner from everything else running.
#include <gtest/gtest.h>

#include <algorithm>

#include "pattern.h"
#include "temp_dir.h"
#include "toolhelp_source.h"
#include "rule_keys.h"
#include "watch_rules.h"
#include "windows_test_support.h"

namespace kelvane::platform {
namespace {

// Scans the table front to back and gives the index of the first row whose PID equals `pid`, or
// nullopt when no row has it; the tests use it to find a process's row after the rules have been
// assigned.
std::optional<std::size_t> indexOf(const TCPULOADS& table, std::uint32_t pid)
{
    for (std::size_t index = 0; index < table.size(); ++index)
        if (table[index].PID == pid)
            return index;
    return std::nullopt;
}

// The same text is read twice, once from a file through the system's profile reader and once by
// our own parser, and both must give the same section names and rules.
TEST(WindowsRules, TheSystemsReaderGivesTheRulesOurOwnReaderGives)
{
    // The text mixes the prefix written as Watch, watch and WATCH, adds a [Config] and an [Other]
    // section that are not rules, repeats the label tools, and ends with a section that has no
    // keys; three rules must come out of it.
    const std::string text =
        "[Config]\ncheck=x\n[Watch:tools]\nprogram=C:\\Tools\\*.exe\nuser=HOST\\alice\n"
        "[watch:Nightly job]\ncmdline=* /nightly *\n[Other]\na=1\n[WATCH:tools]\nname=y\n[Watch:empty]\n";
    test::TempDir dir;
    const auto system = makeProfileReader(dir.write("rules.ini", text));
    TextProfile ours(text);
    EXPECT_EQ(system->sectionNames(), ours.sectionNames());
    const auto theirs = readWatchRules(*system);
    const auto mine = readWatchRules(ours);
    ASSERT_EQ(theirs.size(), 3u);
    ASSERT_EQ(mine.size(), 3u);
    // Every key listed by ruleKeys() is compared for each rule, so a key added there is checked
    // here without changing the test; the key's name goes into the failure message.
    for (std::size_t index = 0; index < mine.size(); ++index) {
        EXPECT_EQ(theirs[index].label, mine[index].label);
        for (const RuleKey& key : ruleKeys())
            EXPECT_EQ(theirs[index].value(key.name), mine[index].value(key.name)) << key.name;
    }
    EXPECT_EQ(mine[0].program, "C:\\Tools\\*.exe");
    // The name key appears only in the repeated [WATCH:tools] section, so a value here would mean
    // that section had been merged into the first.
    EXPECT_EQ(mine[0].name, std::nullopt) << "the second [Watch:tools] is not read";
}

TEST(WindowsRules, ARealChildIsReadThroughOneHandle)
{
    const std::string program = test::hostPath(KELVANE_TEST_CHILD);
    auto child = test::startChild(test::commandLine(program, "sleep 30000"));
    ASSERT_NE(child.pid, 0u);
    const auto source = makeProcessSource();
    const auto entries = source->listProcesses();
    std::optional<std::size_t> index;
    // Facts are asked for by the entry's position in this listing, not by pid, so that position is
    // looked up first.
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].pid == child.pid)
            index = i;
    ASSERT_TRUE(index);
    const ProcessFacts facts = source->processFacts(*index, FactNeeds{true, true, true, false});
    ASSERT_TRUE(facts.program);
    // The program is read as a full path, so only its ending is matched.
    EXPECT_TRUE(matchesPattern("*\\windows_test_child.exe", *facts.program, true)) << *facts.program;
    ASSERT_TRUE(facts.commandLine);
    EXPECT_EQ(*facts.commandLine, test::commandLine(program, "sleep 30000"));
    EXPECT_TRUE(facts.userName && !facts.userName->empty());
    // A user's SID in string form starts with "S-1-".
    EXPECT_TRUE(facts.userId && facts.userId->starts_with("S-1-")) << facts.userId.value_or("none");
    EXPECT_FALSE(source->processFacts(*index, FactNeeds{}).program) << "nothing asked, nothing read";

    ::TerminateProcess(child.process.get(), 0);
    // The process must have ended before it is asked about again; the wait's result proves that,
    // and child.process stays open after it.
    ASSERT_EQ(::WaitForSingleObject(child.process.get(), 30'000), WAIT_OBJECT_0);
    // The position still refers to the listing made while the child was running.
    EXPECT_FALSE(source->processFacts(*index, FactNeeds{true, false, false, false}).program)
        << "an ended process, though our handle keeps it openable, gives nothing";
}

TEST(WindowsRules, AProgramRuleWatchesTheRealBurnerAndNothingElse)
{
    auto burner = test::startChild(test::commandLine(test::hostPath(KELVANE_TEST_CHILD), "burn 30000"));
    ASSERT_NE(burner.pid, 0u);
    const auto source = makeProcessSource();
    // The table is built only after the burner has started, so that the burner has a row in it.
    TCPULOADS table = buildTable(*source);
    // Written in another case than the file's, as people write Windows paths.
    const std::vector<WatchRule> rules = {
        WatchRule{"burner", "*\\WINDOWS_TEST_CHILD.EXE", "* burn *", std::nullopt, std::nullopt, std::nullopt}};
    // kNamesIgnoreCase is what lets the upper-case pattern match the program's real path.
    assignRules(table, *source, rules, kNamesIgnoreCase);
    const auto row = indexOf(table, burner.pid);
    ASSERT_TRUE(row);
    EXPECT_EQ(table[*row].Rule, 0);
    // Every row is counted, not just the burner's, so any other process that matched would also
    // fail the test.
    const auto watched = std::count_if(table.begin(), table.end(), [](const TCPULOAD& r) { return r.Rule >= 0; });
    EXPECT_EQ(watched, 1) << "only the burner";
    EXPECT_EQ(table[*indexOf(table, ::GetCurrentProcessId())].Rule, -1);
    ::TerminateProcess(burner.process.get(), 0);
    ::WaitForSingleObject(burner.process.get(), 30'000);
}

}  // namespace
}  // namespace kelvane::platform
