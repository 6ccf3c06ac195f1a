// The Linux kill command runner against real programs: one argument, no shell, no zombies.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform.h"
#include "temp_dir.h"

namespace kelvane::platform {
namespace {

using test::TempDir;

// Waits up to five seconds for the recording child to have written `file`.
std::string awaitRecord(const std::string& file)
{
    for (int i = 0; i < 500 && !std::filesystem::exists(file); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return TempDir::read(file);
}

// A script that runs the test helper's "record" mode into `out`.
std::string recorderScript(const TempDir& dir, const std::string& name, const std::string& out)
{
    const std::string path = dir.write(
        name, "#!/bin/sh\nexec '" + std::string(KELVANE_TEST_HELPER) + "' record '" + out + "' \"$@\"\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

struct PathGuard {
    std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    ~PathGuard() { ::setenv("PATH", saved.c_str(), 1); }
};

TEST(SpawnRunner, HostileNameArrivesAsOneUnchangedArgumentAndNothingRunsThroughAShell)
{
    TempDir dir;
    const std::string out = dir.file("args");
    const std::string script = recorderScript(dir, "kill-wrapper", out);
    const std::string hostile = "a b $(touch " + dir.file("pwned") + "); \"q\" -n '\\ \xff\n%s";
    const auto runner = makeCommandRunner();
    EXPECT_EQ(runner->start(script, hostile), "");
    EXPECT_EQ(awaitRecord(out), "1\n" + hostile + std::string(1, '\0'));
    EXPECT_FALSE(std::filesystem::exists(dir.file("pwned")));
}

TEST(SpawnRunner, NameWithoutASlashIsLookedUpOnPath)
{
    TempDir dir;
    PathGuard guard;
    const std::string out = dir.file("args");
    recorderScript(dir, "kv-kill", out);
    ::setenv("PATH", (dir.path().string() + ":" + guard.saved).c_str(), 1);
    EXPECT_EQ(makeCommandRunner()->start("kv-kill", "-uroot"), "");
    EXPECT_EQ(awaitRecord(out), std::string("1\n-uroot") + '\0');
}

TEST(SpawnRunner, ChildIsNeverLeftAsAZombieOfOurs)
{
    TempDir dir;
    const std::string out = dir.file("args");
    EXPECT_EQ(makeCommandRunner()->start(recorderScript(dir, "k", out), "x"), "");
    awaitRecord(out);
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "no child of ours remains";
    EXPECT_EQ(errno, ECHILD);
}

TEST(SpawnRunner, CommandsThatCannotStartSayWhatAndWhy)
{
    TempDir dir;
    PathGuard guard;
    ::setenv("PATH", dir.path().c_str(), 1);
    const std::string noFormat = dir.write("no-format", "not a program\n");
    std::filesystem::permissions(noFormat, std::filesystem::perms::owner_all);
    struct Case {
        std::string command;
        std::string expected;
    };
    const Case cases[] = {
        {dir.file("missing"), "cannot start kill command '" + dir.file("missing") + "': No such file or directory"},
        {"no-such-killer", "cannot start kill command 'no-such-killer': No such file or directory"},
        {noFormat, "cannot start kill command '" + noFormat + "': Exec format error"},
    };
    const auto runner = makeCommandRunner();
    for (const Case& c : cases)
        EXPECT_EQ(runner->start(c.command, "x"), c.expected);
}

TEST(SpawnRunner, DocumentIsOpenedWithXdgOpenWithoutTheName)
{
    TempDir dir;
    PathGuard guard;
    const std::string out = dir.file("args");
    recorderScript(dir, "xdg-open", out);
    const std::string document = dir.write("notes.txt", "a document\n");
    ::setenv("PATH", dir.path().c_str(), 1);
    EXPECT_EQ(makeCommandRunner()->start(document, "calc.exe"), "");
    EXPECT_EQ(awaitRecord(out), "1\n" + document + std::string(1, '\0'));

    ::setenv("PATH", (dir.path() / "empty").c_str(), 1);
    EXPECT_EQ(makeCommandRunner()->start(document, "calc.exe"),
              "cannot start kill command 'xdg-open': No such file or directory");
}

}  // namespace
}  // namespace kelvane::platform
