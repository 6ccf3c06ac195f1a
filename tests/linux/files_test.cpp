// Linux files and dates: the log append's lock, its flush, and dates in the user's locale.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "outputs/metrics.h"
#include "platform.h"
#include "temp_dir.h"

namespace {

// What each fdatasync call of this test program saw: the file and how much of it was there.
struct SyncCall {
    std::string path;
    long long size = -1;
};
std::vector<SyncCall> syncCalls;

}  // namespace

// Stands in for the C library's fdatasync in this test program, so that a test can see the
// log's flush happen: records the call, then syncs for real.
extern "C" int fdatasync(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    const ssize_t length = ::readlink(link, path, sizeof path - 1);
    struct stat info{};
    const bool open = ::fstat(fd, &info) == 0;
    syncCalls.push_back({length > 0 ? std::string(path, static_cast<std::size_t>(length)) : "",
                         open ? static_cast<long long>(info.st_size) : -1});
    return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace kelvane::platform {
namespace {

using test::TempDir;

struct LocaleGuard {
    std::string saved = std::getenv("LC_ALL") ? std::getenv("LC_ALL") : "";
    bool had = std::getenv("LC_ALL") != nullptr;
    ~LocaleGuard()
    {
        if (had)
            ::setenv("LC_ALL", saved.c_str(), 1);
        else
            ::unsetenv("LC_ALL");
    }
};

TEST(Dates, UserLocaleFormatsAndTheCLocaleAsFallback)
{
    LocaleGuard guard;
    const LocalTime time{2013, 12, 13, 14, 5, 33};
    ::setenv("LC_ALL", "xx_NOWHERE.UTF-8", 1);
    EXPECT_EQ(formatDate(time), "12/13/13");
    EXPECT_EQ(formatTime(time), "14:05:33");
    locale_t german = ::newlocale(LC_TIME_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr));
    if (german == static_cast<locale_t>(nullptr))
        GTEST_SKIP() << "locale de_DE.UTF-8 is not installed (Debian: locales-all)";
    ::freelocale(german);
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    EXPECT_EQ(formatDate(time), "13.12.2013");
    EXPECT_EQ(formatTime(time), "14:05:33");
}

TEST(LogFile, OnlyARegularFileCountsAsThereAndAnythingElseIsCreatedOrFails)
{
    TempDir dir;
    const std::string kept = dir.write("kept.log", "line\r\n");
    const std::string folder = dir.file("folder.log");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string target = dir.file("target.log");
    const std::string dangling = dir.file("dangling.log");
    ASSERT_EQ(::symlink(target.c_str(), dangling.c_str()), 0);
    const std::string toKept = dir.file("to-kept.log");
    ASSERT_EQ(::symlink(kept.c_str(), toKept.c_str()), 0);

    ensureFileExists(kept);
    ensureFileExists(toKept);
    EXPECT_EQ(TempDir::read(kept), "line\r\n") << "an existing log is left as it is";
    ensureFileExists(dangling);
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0) << "a link to a file not yet there creates it";
    EXPECT_TRUE(S_ISREG(status.st_mode));
    try {
        ensureFileExists(folder);
        FAIL() << "a folder can't take a log line, so it is no log file";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::is_a_directory);
    }
}

TEST(LogAppend, WaitsForAnotherWriterThatHoldsTheLogAndAfterTwoSecondsWritesAnywayWithAWarning)
{
    TempDir dir;
    const std::string log = dir.write("k.log", "");
    const int holder = ::open(log.c_str(), O_RDONLY);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    std::thread release([holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::flock(holder, LOCK_UN);
    });
    testing::internal::CaptureStderr();
    appendToFile(log, "one\r\n");  // waits for the release, then writes
    release.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(TempDir::read(log), "one\r\n");

    // Held for good, by anyone who may read the log: the line goes in all the same.
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const auto began = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    appendToFile(log, "two\r\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Kelvane: log file '" + log + "' is still locked by another process after 2 s; "
              "the line is appended without the lock\n");
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
    ::close(holder);
    EXPECT_EQ(TempDir::read(log), "one\r\ntwo\r\n");
}

TEST(LogFolder, FolderThatOthersCanWriteIsToldWithItsModeAndOwner)
{
    const std::string self = std::to_string(::geteuid());
    struct Case {
        ::mode_t mode;
        int owner, group;  // -1: ours; another user or group only where we are root
        std::string expected;  // empty: only we can write it
    };
    const Case cases[] = {
        {0755, -1, -1, ""},
        {0700, -1, -1, ""},
        {0775, -1, -1, ""},  // our own group, as a user's private group
        {01777, -1, -1, "(mode 1777, owner uid " + self + ")"},
        {0775, -1, 65534, "(mode 0775, owner uid " + self + ")"},
        {0755, 65534, -1, "(mode 0755, owner uid 65534)"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        SCOPED_TRACE(c.expected);
        ASSERT_EQ(::chmod(dir.path().c_str(), c.mode), 0);
        if ((c.owner >= 0 || c.group >= 0) && ::chown(dir.path().c_str(), c.owner, c.group) != 0) {
            std::printf("skipped a folder of uid %d, gid %d: only root may give one away\n", c.owner, c.group);
            continue;
        }
        const std::string told = logFolderWritableByOthers(dir.file("k.log"));
        if (c.expected.empty())
            EXPECT_EQ(told, "");
        else
            EXPECT_EQ(told, "the log's folder " + dir.path().string() + " is writable by others " + c.expected);
    }
}

// The error of `step`, or "" when it succeeded.
template <typename Step>
std::string failureOf(Step&& step)
{
    try {
        step();
    } catch (const std::system_error& error) {
        return error.code().message();
    }
    return "";
}

TEST(LogFile, InAFolderOthersCanWriteNoLinkIsFollowedAndNothingButARegularFileIsOpened)
{
    TempDir dir;
    const std::string victim = dir.write("victim", "precious\n");
    const std::filesystem::path shared = dir.path() / "shared";
    std::filesystem::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string planted = (shared / "planted.log").string();
    ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
    const std::string dangling = (shared / "dangling.log").string();
    const std::string target = dir.file("created-by-us");
    ASSERT_EQ(::symlink(target.c_str(), dangling.c_str()), 0);
    const std::string fifo = (shared / "fifo.log").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    // A reader holds the pipe open, so an open for writing would succeed and a write could block.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);

    const std::string link = "it is a link in a folder that others can write, and is not followed";
    const std::string notRegular = "it is not a regular file (a named pipe, a device or a folder) in a folder "
                                   "that others can write";
    EXPECT_EQ(failureOf([&] { ensureFileExists(planted); }), link);
    EXPECT_EQ(failureOf([&] { appendToFile(planted, "line\r\n"); }), link);
    EXPECT_EQ(TempDir::read(victim), "precious\n");
    EXPECT_EQ(failureOf([&] { ensureFileExists(dangling); }), link);
    EXPECT_EQ(failureOf([&] { appendToFile(dangling, "line\r\n"); }), link);
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_EQ(failureOf([&] { ensureFileExists(fifo); }), notRegular);
    EXPECT_EQ(failureOf([&] { appendToFile(fifo, "line\r\n"); }), notRegular);
    char got[16];
    EXPECT_EQ(::read(reader, got, sizeof got), 0) << "nothing reached the pipe, and no writer holds it";
    ::close(reader);

    // A regular file there is a log like any other, made when missing.
    const std::string log = (shared / "k.log").string();
    ensureFileExists(log);
    appendToFile(log, "line\r\n");
    EXPECT_EQ(TempDir::read(log), "line\r\n");
    struct stat status{};
    ASSERT_EQ(::lstat(log.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
}

TEST(LogAppend, LineIsFlushedToDiskBeforeTheLogIsClosed)
{
    TempDir dir;
    const std::string log = dir.write("k.log", "old\r\n");
    syncCalls.clear();
    appendToFile(log, "new line\r\n");
    // One flush, of the open log, with the new line already in it.
    ASSERT_EQ(syncCalls.size(), 1u);
    EXPECT_EQ(syncCalls[0].path, std::filesystem::canonical(log).string());
    EXPECT_EQ(syncCalls[0].size, static_cast<long long>(std::string("old\r\nnew line\r\n").size()));
}

TEST(LogAppend, FullDeviceIsAFailureNotASilentLoss)
{
    try {
        appendToFile("/dev/full", "line\r\n");
        FAIL() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_space_on_device);
    }
}

TEST(LogAppend, NamedPipeWithoutAReaderIsAnErrorNotAWait)
{
    TempDir dir;
    const std::string fifo = dir.file("k.log");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    try {
        appendToFile(fifo, "line\r\n");
        FAIL() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_device_or_address);
    }
}

// The names a writer makes beside the metrics, in `dir`: none may be left behind.
std::vector<std::string> leftovers(const TempDir& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        for (const std::string prefix : {".kelvane.prom.", ".kelvane.state."})
            if (name.rfind(prefix, 0) == 0 && name.size() == prefix.size() + 6)
                names.push_back(name);
    }
    return names;
}

TEST(FileReplacing, NewFileOfAFreshNameReadableAsAskedAndNothingLeftBehind)
{
    TempDir dir;
    const mode_t umaskBefore = ::umask(077);
    writeFileReplacing(dir.file("kelvane.prom"), "shown\n", true);
    writeFileReplacing(dir.file(".kelvane.state"), "kept\n", false);
    ::umask(umaskBefore);
    struct stat shown{}, kept{};
    ASSERT_EQ(::stat(dir.file("kelvane.prom").c_str(), &shown), 0);
    ASSERT_EQ(::stat(dir.file(".kelvane.state").c_str(), &kept), 0);
    EXPECT_EQ(shown.st_mode & 07777, 0644u) << "a collector of another user reads it, whatever the umask";
    EXPECT_EQ(kept.st_mode & 07777, 0600u);
    EXPECT_EQ(TempDir::read(dir.file("kelvane.prom")), "shown\n");
    EXPECT_TRUE(leftovers(dir).empty());
}

// A write that fails halfway (here: the file size limit) leaves the old file as it was and
// no temporary file; the error names the file and the system's reason.
TEST(FileReplacing, WriteThatFailsLeavesTheOldFileAndNoTemporaryOne)
{
    TempDir dir;
    const std::string path = dir.write("kelvane.prom", "old\n");
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    ::getrlimit(RLIMIT_FSIZE, &before);
    rlimit small = before;
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string what;
    try {
        writeFileReplacing(path, std::string(4096, 'x'), true);
    } catch (const std::system_error& error) {
        what = error.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(what.rfind("cannot write '" + dir.file(".kelvane.prom."), 0), 0u) << what;
    EXPECT_NE(what.find(std::strerror(EFBIG)), std::string::npos) << what;
    EXPECT_EQ(TempDir::read(path), "old\n");
    EXPECT_TRUE(leftovers(dir).empty());
}

TEST(OwnSmallFile, OnlyAPlainFileOfOursOfItsSizeIsRead)
{
    TempDir dir;
    EXPECT_FALSE(readOwnSmallFile(dir.file("none"), 100));
    EXPECT_FALSE(readOwnSmallFile(dir.file("none/deeper"), 100));
    EXPECT_EQ(readOwnSmallFile(dir.write("small", "12345"), 5), "12345");
    const auto refusal = [](const std::string& path) {
        try {
            readOwnSmallFile(path, 5);
        } catch (const std::system_error& error) {
            return std::string(error.what());
        }
        return std::string("read");
    };
    EXPECT_NE(refusal(dir.write("large", "123456")).find("larger"), std::string::npos);
    if (::geteuid() == 0) {
        const std::string foreign = dir.write("foreign", "1");
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_EQ(refusal(foreign), "cannot read '" + foreign + "': it belongs to another user");
    }
}

// What someone who may write the metrics folder could plant there, at each name Kelvane reads
// or writes (and at the fixed temporary names of earlier versions): no link is followed, no
// file is made where a dangling link points, no pipe holds up the start, and no line of a
// file that is not ours is shown.
TEST(MetricsFolder, PlantedThingsAreNeitherFollowedNorRead)
{
    enum class Plant { LinkToFile, DanglingLink, Fifo, Folder, ForeignFile };
    const struct {
        Plant plant;
        const char* what;
    } plants[] = {{Plant::LinkToFile, "a link to a file"},
                  {Plant::DanglingLink, "a link to nothing"},
                  {Plant::Fifo, "a named pipe"},
                  {Plant::Folder, "a folder"},
                  {Plant::ForeignFile, "another user's file"}};
    for (const std::string name : {".kelvane.state", "kelvane.prom", ".kelvane.state.tmp", "kelvane.prom.tmp"}) {
        for (const auto& [plant, what] : plants) {
            SCOPED_TRACE(name + ": " + what);
            if (plant == Plant::ForeignFile && (::geteuid() != 0 || name != ".kelvane.state"))
                continue;  // only root can give a file away; it matters where a file is read
            TempDir dir, elsewhere;
            // A file whose text is a state file's, as an attacker would choose it.
            const std::string secret = "runs 999\nwatch_kills 1 secret\n";
            const std::string target = elsewhere.write("target", secret);
            const std::string nowhere = elsewhere.file("made-by-kelvane");
            const std::string planted = dir.file(name);
            switch (plant) {
            case Plant::LinkToFile: ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0); break;
            case Plant::DanglingLink: ASSERT_EQ(::symlink(nowhere.c_str(), planted.c_str()), 0); break;
            case Plant::Fifo: ASSERT_EQ(::mkfifo(planted.c_str(), 0666), 0); break;
            case Plant::Folder: std::filesystem::create_directory(planted); break;
            case Plant::ForeignFile:
                dir.write(name, secret);
                ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
                break;
            }
            // In a child, so that a start that hangs on the pipe fails the test instead of
            // holding it up; its standard error goes to a file.
            const std::string errFile = elsewhere.file("stderr");
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                ::dup2(err, 2);
                {
                    outputs::Metrics metrics(dir.path().string(), [] { return 5.0; });
                    metrics.runStarted(RunStarted{1000, 12, 7, 50, "", ""});
                    metrics.runEnded(RunEnded{});
                }
                ::_exit(0);
            }
            int status = -1;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (::waitpid(child, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(child, SIGKILL);
                    ::waitpid(child, &status, 0);
                    ADD_FAILURE() << "the metrics never got going: held up by what was planted";
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
            const std::string err = TempDir::read(errFile);
            EXPECT_EQ(TempDir::read(target), secret) << "the link's target was written";
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(nowhere)))
                << "a file was made where the link points";
            EXPECT_TRUE(leftovers(dir).empty());
            if (plant == Plant::Folder && name == "kelvane.prom") {
                // Nothing replaces a folder: each write fails, with one warning.
                EXPECT_NE(err.find("Kelvane: metrics: cannot rename '"), std::string::npos) << err;
                continue;
            }
            const std::string file = TempDir::read(dir.file("kelvane.prom"));
            EXPECT_NE(file.find("kelvane_runs_total 1\n"), std::string::npos) << file << err;
            EXPECT_EQ(file.find("secret"), std::string::npos) << file;
            struct stat shown{};
            EXPECT_TRUE(::lstat(dir.file("kelvane.prom").c_str(), &shown) == 0 && S_ISREG(shown.st_mode));
            if (name == ".kelvane.state") {
                EXPECT_NE(err.find("Kelvane: metrics: the counters' file '" + planted + "' is not read: "),
                          std::string::npos) << err;
                EXPECT_NE(err.find("set aside as '" + planted + ".bad'"), std::string::npos) << err;
                struct stat kept{};
                EXPECT_TRUE(::lstat(planted.c_str(), &kept) == 0 && S_ISREG(kept.st_mode) && kept.st_uid == ::geteuid())
                    << "a new state file of ours";
            }
        }
    }
}

// Every file Kelvane writes passes promtool's check (a collector drops a whole file that
// does not), whatever bytes the rules' labels hold.
TEST(MetricsFolder, FileWithLabelsOfAnyBytesPassesPromtool)
{
    if (::access("/usr/bin/promtool", X_OK) != 0)
        GTEST_SKIP() << "promtool is not installed (Debian package prometheus); tools/install-deps.sh --all installs it";
    TempDir dir;
    {
        outputs::Metrics metrics(dir.path().string(), [] { return 5.0; });
        metrics.runStarted(RunStarted{1000, 12, 7, 50, "", ""});
        for (const char* rule : {"caf\xE9", "say \"hi\" \\ there\nnext line", " blank first", "caf\xC3\xA9",
                                 "cut \xE2\x82", ""}) {
            KillTarget target;
            target.pid = 7;
            target.rule = rule;
            metrics.killStarted(KillStarted{target, "a", "k", "", 7});
        }
        metrics.runEnded(RunEnded{});
    }
    const std::string file = dir.file("kelvane.prom");
    const std::string said = dir.file("promtool.out");
    const int status = std::system(("/usr/bin/promtool check metrics < '" + file + "' > '" + said + "' 2>&1").c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << TempDir::read(said) << TempDir::read(file);
    EXPECT_EQ(TempDir::read(said), "") << "promtool has something to say about the file";
    EXPECT_NE(TempDir::read(file).find("kelvane_kills_total{watch=\"caf\\\\xE9\"} 1\n"), std::string::npos)
        << TempDir::read(file);
}

}  // namespace
}  // namespace kelvane::platform
