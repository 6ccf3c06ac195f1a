// What a watch rule matches a Linux process on: the /proc texts parsed, a fake /proc tree
// read through the shipped source, and a real child read as it runs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "child_process.h"
#include "proc_source.h"
#include "temp_dir.h"

namespace kelvane::platform {
namespace {

using namespace std::string_literals;
using test::ChildProcess;
using test::TempDir;

TEST(ProcessIdentity, CommandLinesJoinTheirArgumentsWithSingleBlanks)
{
    // The s suffix keeps the embedded NULs, which a plain literal would cut at the first one. Each
    // NUL becomes one blank and the trailing NUL is dropped. Blanks inside an argument stay, so
    // "/opt/My Jobs/report.py" cannot be told apart from two arguments.
    EXPECT_EQ(joinCommandLine("python3\0/opt/My Jobs/report.py\0--all\0"s), "python3 /opt/My Jobs/report.py --all");
    EXPECT_EQ(joinCommandLine(""), "") << "a kernel thread";
    EXPECT_EQ(joinCommandLine("sshd: alice [priv]"), "sshd: alice [priv]") << "rewritten, no NUL";
    // "a\0\0b\0" holds the arguments "a", "" and "b", so two blanks stand between a and b.
    EXPECT_EQ(joinCommandLine("a\0\0b\0"s), "a  b") << "an empty argument keeps its place";
}

TEST(ProcessIdentity, TheUnitIsTheLastUnitOfTheCgroupPath)
{
    struct Case {
        std::string text;
        std::optional<std::string> unit;
    };
    // Slices alone give no unit, and neither does a bare ".service". A deeper non-unit folder such
    // as "payload" gives its nearest unit above. When the 0:: line is just "/", the name=systemd
    // line supplies the unit.
    const Case cases[] = {
        {"0::/system.slice/nightly-report.service\n", "nightly-report.service"},
        {"0::/user.slice/user-1000.slice/session-3.scope\n", "session-3.scope"},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-firefox-1234.scope\n",
         "app-firefox-1234.scope"},
        {"0::/system.slice/docker.service/payload\n", "docker.service"},
        {"0::/system.slice\n", std::nullopt},
        {"0::/\n", std::nullopt},
        {"", std::nullopt},
        {"12:cpu,cpuacct:/system.slice/cron.service\n1:name=systemd:/system.slice/cron.service\n0::/\n",
         "cron.service"},
        {"4:memory:/process_api/f8478fb5\n0::/init.scope\n", "init.scope"},
        {"0::/system.slice/.service\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(unitOfCgroup(c.text), c.unit);
    }
}

// A unit inside a user's own service manager is that manager's, not the system's.
TEST(ProcessIdentity, AUnitBelowUserAtUidServiceIsTheUserManagers)
{
    const std::pair<std::string, bool> cases[] = {
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-firefox-1234.scope\n", true},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/build.service/payload\n", true},
        {"0::/user.slice/user-1000.slice/user@1000.service/init.scope\n", true},
        {"0::/user.slice/user-1000.slice/user@1000.service\n", false},
        {"0::/user.slice/user-1000.slice/session-3.scope\n", false},
        {"0::/system.slice/nightly-report.service\n", false},
        {"1:name=systemd:/user.slice/user-1000.slice/user@1000.service/a.service\n0::/\n", true},
        {"", false},
    };
    for (const auto& [text, userManager] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(unitUnderUserManager(text), userManager);
    }
}

TEST(ProcessIdentity, TheUserIsTheRealUid)
{
    // Of the four Uid fields (real, effective, saved, filesystem), the first is taken, so 1001
    // wins over effective 0. With no Uid line there is no value.
    EXPECT_EQ(realUidOfStatus("Name:\tx\nUmask:\t0022\nUid:\t1001\t0\t0\t0\nGid:\t100\t100\t100\t100\n"), 1001u);
    EXPECT_EQ(realUidOfStatus("Name:\tx\nGid:\t100\n"), std::nullopt);
    EXPECT_EQ(userNameOf(0), "root");
}

// A pid folder of a fake /proc tree, above the highest pid a kernel gives.
constexpr std::uint32_t kPid = 5'000'123;

// Builds a stat line whose 22nd field is startTicks: pid, comm and state, then eighteen fixed
// fields. Changing startTicks alone makes the same pid look like a new process.
std::string statLine(std::uint32_t pid, const std::string& name, int startTicks)
{
    return std::to_string(pid) + " (" + name + ") S 1 1 1 0 -1 4194304 0 0 0 0 0 0 0 0 20 0 1 0 "
           + std::to_string(startTicks) + " 0 0\n";
}

TEST(ProcessIdentity, FactsOfAFakeTreeAreReadOnlyWhenAskedForAndOnlyForTheListedProcess)
{
    // Serves as the fake /proc root handed to makeProcSource.
    TempDir root;
    const std::string pid = std::to_string(kPid);
    std::filesystem::create_directories(root.path() / pid);
    root.write(pid + "/stat", statLine(kPid, "python3", 5321));
    // The control bytes in the last argument come back unchanged in commandLine.
    root.write(pid + "/cmdline", "python3\0/opt/My Jobs/report.py\0\x1B[0m\0"s);
    root.write(pid + "/status", "Name:\tpython3\nUid:\t0\t0\t0\t0\n");
    root.write(pid + "/cgroup", "0::/system.slice/report.service\n");
    // The link target does not exist; program is expected to be the link text itself, unresolved.
    std::filesystem::create_symlink("/opt/jobs/bin/python3.11", root.path() / pid / "exe");

    const auto source = makeProcSource(root.path().string());
    ASSERT_EQ(source->listProcesses().size(), 1u);
    // An all-false FactNeeds reads no file, so even the present exe link leaves program empty.
    EXPECT_FALSE(source->processFacts(0, FactNeeds{}).program) << "nothing asked, nothing read";
    const ProcessFacts facts = source->processFacts(0, FactNeeds{true, true, true, true});
    EXPECT_EQ(facts.program, "/opt/jobs/bin/python3.11");
    EXPECT_EQ(facts.commandLine, "python3 /opt/My Jobs/report.py \x1B[0m");
    EXPECT_EQ(facts.userId, "0");
    EXPECT_EQ(facts.userName, "root");
    EXPECT_EQ(facts.unit, "report.service");
    // From these expectations, the second flag asks for the command line and the first for the
    // program.
    const ProcessFacts some = source->processFacts(0, FactNeeds{false, true, false, false});
    EXPECT_FALSE(some.program);
    EXPECT_TRUE(some.commandLine);
    // Index 1 is past the single listed row, so every fact comes back empty.
    EXPECT_FALSE(source->processFacts(1, FactNeeds{true, true, true, true}).commandLine) << "no such row";

    // The program link refused (another user's process): that fact alone is missing.
    std::filesystem::remove(root.path() / pid / "exe");
    const ProcessFacts refused = source->processFacts(0, FactNeeds{true, true, false, false});
    EXPECT_FALSE(refused.program);
    EXPECT_TRUE(refused.commandLine);

    // The pid now names a newer process (another start time): nothing read is its.
    root.write(pid + "/stat", statLine(kPid, "python3", 9999));
    // The start time no longer matches the 5321 recorded at listing, so the unchanged cmdline file
    // is refused too.
    EXPECT_FALSE(source->processFacts(0, FactNeeds{false, true, false, false}).commandLine);
}

TEST(ProcessIdentity, ARealChildIsReadAsItRuns)
{
    ChildProcess child({KELVANE_TEST_HELPER, "idle", "kv rules id"});
    ASSERT_TRUE(child.awaitName("kv rules id"));
    const auto source = makeProcessSource();
    const auto entries = source->listProcesses();
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].pid == static_cast<std::uint32_t>(child.pid()))
            index = i;
    ASSERT_TRUE(index);
    const ProcessFacts facts = source->processFacts(*index, FactNeeds{true, true, true, true});
    // A real exe link names the resolved file, hence canonical rather than the path given.
    EXPECT_EQ(facts.program, std::filesystem::canonical(KELVANE_TEST_HELPER).string());
    // "kv rules id" is one argument, yet after joining it reads like three.
    EXPECT_EQ(facts.commandLine, std::string(KELVANE_TEST_HELPER) + " idle kv rules id");
    EXPECT_EQ(facts.userId, std::to_string(::getuid()));
    child.stop();
    // The row keeps the start time seen at listing, so a reused pid is not read as the ended
    // child.
    EXPECT_FALSE(source->processFacts(*index, FactNeeds{false, true, false, false}).commandLine)
        << "an ended process gives nothing, though its folder may be gone or taken";
}

}  // namespace
}  // namespace kelvane::platform
