// The Toolhelp process source against the real (Wine) system: the snapshot walk, our own CPU
// times, processes that do not exist or have ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>

#include "temp_dir.h"
#include "toolhelp_source.h"
#include "windows_test_support.h"

namespace kelvane::platform {
namespace {

using namespace std::chrono_literals;

bool sameNameIgnoringCase(const std::string& a, const std::string& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::optional<std::size_t> indexOf(const std::vector<ProcessEntry>& entries, std::uint32_t pid)
{
    for (std::size_t index = 0; index < entries.size(); ++index)
        if (entries[index].pid == pid)
            return index;
    return std::nullopt;
}

std::uint64_t total100ns(const CpuTimes& times)
{
    return times.user100ns + times.kernel100ns;
}

// Spins until the CPU time of this process has grown by at least `amount100ns` (10 s at most).
void burnOwnCpu(std::uint64_t amount100ns)
{
    const auto start = queryProcessTimes(::GetCurrentProcessId());
    ASSERT_TRUE(start.has_value());
    const DWORD started = ::GetTickCount();
    volatile unsigned long long spins = 0;
    for (;;) {
        for (int i = 0; i < 1'000'000; ++i)
            spins = spins + 1;
        const auto now = queryProcessTimes(::GetCurrentProcessId());
        ASSERT_TRUE(now.has_value());
        if (total100ns(now->cpu) - total100ns(start->cpu) >= amount100ns)
            return;
        ASSERT_LT(::GetTickCount() - started, 10'000u) << "CPU time did not grow while spinning";
    }
}

TEST(ToolhelpSource, FileTimeHalvesJoinIntoOneCount)
{
    struct Case {
        std::uint32_t high, low;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {0, 0, 0},
        {0, 0xFFFFFFFFu, 0xFFFFFFFFull},
        {1, 0, 0x100000000ull},
        {0x01D9F00Au, 0x12345678u, 0x01D9F00A12345678ull},
        {0xFFFFFFFFu, 0xFFFFFFFFu, ~0ull},
    };
    for (const Case& c : cases)
        EXPECT_EQ(joinFileTime(c.high, c.low), c.expected);
}

TEST(ToolhelpSource, OwnProcessIsInTheSnapshotWithItsFileName)
{
    const auto walk = walkSnapshot();
    const auto own = indexOf(walk, ::GetCurrentProcessId());
    ASSERT_TRUE(own.has_value());
    EXPECT_TRUE(sameNameIgnoringCase(walk[*own].exeName, "windows_tests.exe")) << walk[*own].exeName;
}

TEST(ToolhelpSource, ListingIsTheWalkLessItsFirstEntry)
{
    // Processes may come and go between two walks: compare only when the walks before and
    // after the listing agree.
    const auto source = makeProcessSource();
    for (int attempt = 0; attempt < 10; ++attempt) {
        const auto before = walkSnapshot();
        const auto listed = source->listProcesses();
        const auto after = walkSnapshot();
        const auto same = [](const std::vector<ProcessEntry>& a, const std::vector<ProcessEntry>& b) {
            return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                              [](const ProcessEntry& x, const ProcessEntry& y) {
                                  return x.pid == y.pid && x.exeName == y.exeName;
                              });
        };
        if (!same(before, after))
            continue;
        ASSERT_FALSE(before.empty());
        EXPECT_TRUE(same(listed, std::vector<ProcessEntry>(before.begin() + 1, before.end())));
        return;
    }
    FAIL() << "the process list never held still";
}

TEST(ToolhelpSource, OwnCpuTimesGrowAfterBurningCpu)
{
    const auto source = makeProcessSource();
    const auto listed = source->listProcesses();
    const auto own = indexOf(listed, ::GetCurrentProcessId());
    // Deliberate: when this process happens to be the first entry of the walk it is passed
    // over like any first entry; then the query behind cpuTimes() is checked on its own.
    const auto ownTimes = [&]() -> std::optional<CpuTimes> {
        if (own)
            return source->cpuTimes(*own);
        const auto times = queryProcessTimes(::GetCurrentProcessId());
        return times ? std::optional<CpuTimes>(times->cpu) : std::nullopt;
    };
    const auto before = ownTimes();
    ASSERT_TRUE(before.has_value());
    burnOwnCpu(2'000'000);  // 200 ms of CPU
    const auto after = ownTimes();
    ASSERT_TRUE(after.has_value());
    EXPECT_GE(total100ns(*after) - total100ns(*before), 2'000'000u);
    EXPECT_GE(after->user100ns, before->user100ns);
    EXPECT_GE(after->kernel100ns, before->kernel100ns);
}

TEST(ToolhelpSource, PidThatDoesNotExistReadsAsEmpty)
{
    // Windows pids are multiples of four and far below this.
    EXPECT_EQ(queryProcessTimes(0x7FFFFFF0u), std::nullopt);
    EXPECT_EQ(queryProcessTimes(0x7FFFFFF1u), std::nullopt);
}

TEST(ToolhelpSource, IndexBeyondTheListingReadsAsEmpty)
{
    const auto source = makeProcessSource();
    const auto listed = source->listProcesses();
    EXPECT_EQ(source->cpuTimes(listed.size()), std::nullopt);
    EXPECT_EQ(source->cpuTimes(static_cast<std::size_t>(-1)), std::nullopt);
}

TEST(ToolhelpSource, EndedChildReadsAsEmptyEvenWhileItsHandleIsStillOpen)
{
    auto child = test::startChild(test::commandLine(test::hostPath(KELVANE_TEST_CHILD), "sleep 60000"));
    ASSERT_NE(child.pid, 0u);
    const auto source = makeProcessSource();
    const auto listed = source->listProcesses();
    const auto index = indexOf(listed, child.pid);
    ASSERT_TRUE(index.has_value()) << "the child is not listed";
    // Where another process's times are only ever our own (Wine), the child reads as empty,
    // never at our load; on Windows it reads. Our own row reads on both
    // (OwnCpuTimesGrowAfterBurningCpu).
    EXPECT_EQ(source->cpuTimes(*index).has_value(), !test::runningUnderWine());

    ::TerminateProcess(child.process.get(), 0);
    ASSERT_EQ(::WaitForSingleObject(child.process.get(), 30'000), WAIT_OBJECT_0);
    EXPECT_EQ(source->cpuTimes(*index), std::nullopt) << "our handle keeps the ended process openable";
    child.process.reset();
    EXPECT_EQ(source->cpuTimes(*index), std::nullopt);
    const std::size_t asked[] = {*index};
    std::vector<std::size_t> ended;
    source->collectEnded(asked, ended);
    EXPECT_TRUE(ended.empty()) << "identity is checked inside cpuTimes()";
}

TEST(ToolhelpSource, ReadingBetweenTwoOwnReadingsCantBeToldFromOwn)
{
    struct Case {
        CpuTimes before, other, after;
        bool readsAsOwn;
        const char* why;
    };
    const Case cases[] = {
        {{100, 50}, {100, 50}, {100, 50}, true, "the same reading three times"},
        {{100, 50}, {120, 60}, {130, 70}, true, "inside while our times grew"},
        {{100, 50}, {130, 70}, {130, 70}, true, "equal to the later reading"},
        {{100, 50}, {99, 50}, {130, 70}, false, "less user time than we had before"},
        {{100, 50}, {100, 71}, {130, 70}, false, "more kernel time than we had after"},
        {{100, 50}, {0, 0}, {130, 70}, false, "an idle process"},
        {{100, 50}, {900000, 50}, {130, 70}, false, "busy for longer than us"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(readsAsOwn(c.before, c.other, c.after), c.readsAsOwn);
    }
}

TEST(ToolhelpSource, AnotherProcessesLoadIsMeasured)
{
    // Wine reports every process's times as the caller's own, so the load of another process
    // can't be seen there; it is tested on Linux (proc_source_test) and runs here only on
    // real Windows.
    if (test::runningUnderWine())
        GTEST_SKIP() << "Wine reports every process's times as the caller's own";
    auto child = test::startChild(test::commandLine(test::hostPath(KELVANE_TEST_CHILD), "burn 3000"));
    ASSERT_NE(child.pid, 0u);
    const auto source = makeProcessSource();
    const auto listed = source->listProcesses();
    const auto index = indexOf(listed, child.pid);
    ASSERT_TRUE(index.has_value());
    const auto before = source->cpuTimes(*index);
    ASSERT_TRUE(before.has_value());
    ::Sleep(1000);
    const auto after = source->cpuTimes(*index);
    ASSERT_TRUE(after.has_value());
    EXPECT_GE(total100ns(*after) - total100ns(*before), 1'000'000u) << "at least 100 ms in a second";
    test::waitForExit(child, 30s);
}

// A program of a system process's name, started from a folder of the user's own, is an
// ordinary process; the system's own services.exe (which Wine runs too) and System are not.
TEST(ToolhelpSource, ASystemNameOutsideTheSystemFolderIsNoSystemProcess)
{
    test::TempDir dir;
    const std::string impostor = dir.file("lsass.exe");
    std::filesystem::copy_file(test::hostPath(KELVANE_TEST_CHILD), impostor);
    auto child = test::startChild(test::commandLine(impostor, "sleep 60000"));
    ASSERT_NE(child.pid, 0u);
    const auto source = makeProcessSource();
    const auto entries = source->listProcesses();
    FactNeeds needs;
    needs.protection = true;
    const auto row = indexOf(entries, child.pid);
    ASSERT_TRUE(row);
    EXPECT_TRUE(sameNameIgnoringCase(entries[*row].exeName, "lsass.exe"));
    EXPECT_FALSE(source->processFacts(*row, needs).systemProcess);
    EXPECT_FALSE(readSystemProcess(child.pid, "lsass.exe"));
    EXPECT_FALSE(source->processFacts(*row, FactNeeds{}).systemProcess) << "read only when asked for";
    EXPECT_TRUE(readSystemProcess(4, "System"));

    bool sawServices = false;
    for (std::size_t index = 0; index < entries.size(); ++index) {
        if (!sameNameIgnoringCase(entries[index].exeName, "services.exe"))
            continue;
        sawServices = true;
        EXPECT_TRUE(source->processFacts(index, needs).systemProcess) << "pid " << entries[index].pid;
    }
    if (!sawServices)
        std::cout << "no services.exe listed here\n";
    test::waitForExit(child, 0s);
}

// The same program as smss.exe in the system folder is the system's own (where the test may
// write there and no smss.exe is: a Wine prefix).
TEST(ToolhelpSource, ASystemNameInTheSystemFolderIsASystemProcess)
{
    wchar_t folder[MAX_PATH + 1];
    const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH + 1);
    ASSERT_GT(length, 0u);
    const std::filesystem::path placed = std::filesystem::path(std::wstring(folder, length)) / L"smss.exe";
    std::error_code error;
    if (std::filesystem::exists(placed)
        || !std::filesystem::copy_file(test::hostPath(KELVANE_TEST_CHILD), placed, error))
        GTEST_SKIP() << "cannot place smss.exe in the system folder here";
    struct Removed {
        const std::filesystem::path& path;
        ~Removed() { std::filesystem::remove(path); }
    } removed{placed};
    auto child = test::startChild(test::commandLine(utf8FromWide(placed.wstring()), "sleep 60000"));
    ASSERT_NE(child.pid, 0u);
    EXPECT_TRUE(readSystemProcess(child.pid, "smss.exe"));
    EXPECT_TRUE(readSystemProcess(child.pid, "SMSS.EXE")) << "case is ignored";
    EXPECT_FALSE(readSystemProcess(child.pid, "notepad.exe")) << "only the system's own names";
    test::waitForExit(child, 0s);
}

TEST(ToolhelpSource, TickCountAdvancesWithTime)
{
    const auto source = makeProcessSource();
    const std::uint64_t before = source->clock100ns();
    ::Sleep(200);
    const std::uint64_t elapsed = source->clock100ns() - before;
    EXPECT_GE(elapsed, 1'500'000u);
    EXPECT_LE(elapsed, 100'000'000u);
}

}  // namespace
}  // namespace kelvane::platform
