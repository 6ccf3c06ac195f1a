// Linux files and dates: the log append's lock, its flush, and dates in the user's locale.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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

TEST(LogAppend, WaitsForAnotherWriterThatHoldsTheLogAndGivesUpAfterTwoSeconds)
{
    TempDir dir;
    const std::string log = dir.write("k.log", "");
    const int holder = ::open(log.c_str(), O_RDONLY);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    std::thread release([holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::flock(holder, LOCK_UN);
    });
    appendToFile(log, "one\r\n");  // waits for the release, then writes
    release.join();
    EXPECT_EQ(TempDir::read(log), "one\r\n");

    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    try {
        appendToFile(log, "two\r\n");
        FAIL() << "a log held for good is a failure";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::resource_unavailable_try_again);
    }
    ::close(holder);
    EXPECT_EQ(TempDir::read(log), "one\r\n");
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

}  // namespace
}  // namespace kelvane::platform
