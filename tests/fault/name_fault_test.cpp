// Hostile process names: a process may give itself almost any name of up to 15 bytes. Each
// must be listed, judged, passed to the kill command as one unchanged argument, and logged as
// one line; and the shipped kill wrapper must kill exactly the process of that name.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>

#include "child_process.h"
#include "fault_support.h"

namespace kelvane {
namespace {

using namespace test;
namespace fs = std::filesystem;

struct HostileName {
    const char* what;
    std::string name;       // as the process names itself (at most 15 bytes)
    std::string watched;    // the "check" text that watches it
    std::string logged;     // how the log line ends: control characters and '\' escaped
};

// Expected for each: the kill command is started once with the name as its only argument,
// byte for byte; no shell runs it (no file "x" appears); the log holds one line ending in
// the escaped name; the run ends with code 0 and nothing on standard error.
TEST(NameFault, HostileNameIsJudgedPassedAsOneUnchangedArgumentAndLoggedAsOneLine)
{
    const HostileName names[] = {
        {"blanks", "kv a  b c", "kv a  b c", "kv a  b c"},
        {"quotes", "kv'q\"q`", "kv'q\"q`", "kv'q\"q`"},
        {"percent signs", "kv%s%n%%d", "kv%s%n%%d", "kv%s%n%%d"},
        {"colon and semicolon", "kv:x; y", "kv:x; y", "kv:x; y"},
        {"command substitution", "kv$(touch x)", "kv$(touch x)", "kv$(touch x)"},
        {"leading dashes", "--kv -n", "--kv -n", "--kv -n"},
        {"line feed in front", "\nkv-lf", "kv-lf", "\\x0Akv-lf"},
        {"tab inside", "kv\ttab", "kv\ttab", "kv\\x09tab"},
        {"backslashes", "kv\\x41\\", "kv\\x41\\", "kv\\\\x41\\\\"},
        {"not UTF-8", "kv\xff\xfe\x80", "kv\xff\xfe\x80", "kv\xff\xfe\x80"},
        {"blanks around", " kv-pad ", "kv-pad", " kv-pad "},
    };
    for (const HostileName& c : names) {
        SCOPED_TRACE(c.what);
        ASSERT_LE(c.name.size(), 15u);
        ProgramFolder folder(KELVANE_PROGRAM);
        const std::string record = folder.dir.file("record");
        folder.writeSettings("[Config]\npskill=" + recordingKillCommand(folder.dir, record)
                             + "\ncheck=other " + c.watched
                             + " other\nanzahl=1\nAbtastrate=200\nZyklen=100\n");
        // A scheduling group of its own and two threads, so that the burner stays over the
        // limit on a busy machine.
        ChildProcess burner({KELVANE_BURNER, "--own-group", "--seconds", "60", "--threads", "2", "--name", c.name});
        ASSERT_TRUE(waitForName(burner.pid(), c.name));

        const ProgramResult result = Launched(folder).wait();
        EXPECT_EQ(result.exitCode, 0);
        // A ';' in the watched names is part of them, which the settings check points out.
        if (c.watched.find(';') == std::string::npos)
            EXPECT_EQ(result.err, "");
        else
            EXPECT_NE(result.err.find("holds a ';'"), std::string::npos) << result.err;
        EXPECT_EQ(awaitStarts(record, 1), std::vector<std::vector<std::string>>{{c.name}});
        EXPECT_FALSE(fs::exists(folder.dir.file("x")));
        EXPECT_FALSE(fs::exists("x"));

        const auto lines = crlfLines(TempDir::read(folder.defaultLog()));
        ASSERT_EQ(lines.size(), 1u);
        std::smatch load;
        ASSERT_TRUE(std::regex_search(lines[0], load, std::regex(": [0-9]+ % "))) << lines[0];
        EXPECT_EQ(load.suffix().str(), c.logged);
    }
}

// Expected: the kill helper run by hand, given a name that a careless tool would read as
// options ("-uroot") or as two names ("a b"), kills the one process of exactly that name, and none of the
// processes whose names are like it. As root everything runs as "nobody", so a broken helper
// could never reach the system's own processes.
TEST(NameFault, KillHelperByHandKillsExactlyTheNamedProcessAndNothingElse)
{
    const std::vector<std::string> prefix = runningAsRoot() ? asNobody() : std::vector<std::string>{};
    const auto start = [&](const std::string& name) {
        std::vector<std::string> args = prefix;
        for (const char* arg : {KELVANE_BURNER, "--percent", "1", "--seconds", "60", "--name"})
            args.push_back(arg);
        args.push_back(name);
        auto process = std::make_unique<ChildProcess>(args);
        EXPECT_TRUE(waitForName(process->pid(), name)) << name;
        return process;
    };
    const std::vector<std::string> names = {"-uroot", "a b", "uroot", "-u", "a", "b", "a  b", "a b ", "-uroot "};
    std::map<std::string, std::unique_ptr<ChildProcess>> processes;
    for (const std::string& name : names)
        processes[name] = start(name);

    for (const std::string target : {"-uroot", "a b"}) {
        SCOPED_TRACE(target);
        TempDir dir;
        std::vector<std::string> args = prefix;
        args.push_back(KELVANE_KILL_WRAPPER);
        args.push_back("--");
        args.push_back(target);
        const ProgramResult result = Launched(args, dir.file("out"), dir.file("err")).wait();
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_TRUE(eventually([&] { return !processes[target]->running(); }, std::chrono::seconds(5)));
    }
    for (const std::string& name : names) {
        const bool target = name == "-uroot" || name == "a b";
        EXPECT_EQ(processes[name]->running(), !target) << "'" << name << "'";
    }
}

}  // namespace
}  // namespace kelvane
