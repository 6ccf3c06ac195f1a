// Faults of the process world on the window unit, scripted: processes that end or hand their
// pid to a newer process in the middle of a pass or of a kill, and processes that refuse to
// be queried. The real-process variants are in process_fault_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "main.h"
#include "scripted_form.h"

namespace kelvane {
namespace {

using test::TempDir;

// The scripted world with a hook that runs right after the reading of one row, so that a
// process can end (or its pid go to another) between two rows of a sampling pass.
class HookedSource final : public platform::ProcessSource {
public:
    explicit HookedSource(test::FakeProcessSource& world) : world_(world) {}
    std::vector<platform::ProcessEntry> listProcesses() override { return world_.listProcesses(); }
    std::optional<platform::CpuTimes> cpuTimes(std::size_t index) override
    {
        auto times = world_.cpuTimes(index);
        if (afterRead)
            afterRead(index);
        return times;
    }
    void collectEnded(std::span<const std::size_t> indexes, std::vector<std::size_t>& ended) override
    {
        world_.collectEnded(indexes, ended);
    }
    std::uint64_t clock100ns() override { return world_.clock100ns(); }

    std::function<void(std::size_t index)> afterRead;

private:
    test::FakeProcessSource& world_;
};

struct WorldFault : ::testing::Test, test::ScriptedForm {
    HookedSource source{world};
    test::RecordingToolkit toolkit;

    void TearDown() override { form.reset(); }  // before the toolkit it mirrors on

    void start(const std::string& ini)
    {
        build(ini, &source).attach(toolkit);
        form->create();
    }
    // One 100 ms tick in which each of `busy` used 90 % of a processor.
    void tick(std::initializer_list<std::uint32_t> busy) { ScriptedForm::tick(busy, 90, 100); }
    bool listed(const std::string& name) const
    {
        const auto& lines = form->ListBox1.Items();
        return std::find(lines.begin(), lines.end(), "90 %: " + name) != lines.end();
    }
    std::size_t rowOf(std::uint32_t pid) const
    {
        for (std::size_t i = 0; i < form->CPULoads.size(); ++i)
            if (form->CPULoads[i].PID == pid)
                return i;
        ADD_FAILURE() << "no row for pid " << pid;
        return 0;
    }
};

// Expected: the process that ended after its row was read is not listed or counted in that
// pass nor later (its reading may already be another's); the rows around it are judged as
// ever.
TEST_F(WorldFault, ProcessEndingBetweenTwoRowsOfAPassIsNotCountedAndTheOtherRowsStillAre)
{
    world.add(10, "kv-a");
    world.add(11, "kv-b");
    world.add(12, "kv-c");
    start("[Config]\npskill=k\ncheck=kv-a kv-b kv-c\nanzahl=100\nZyklen=100\n");
    tick({10, 11, 12});
    EXPECT_EQ(form->HitCount, 3);

    const std::size_t row = rowOf(11);
    source.afterRead = [&](std::size_t index) {
        if (index == row)
            world.vanish(11);
    };
    tick({10, 11, 12});
    source.afterRead = nullptr;
    EXPECT_TRUE(listed("kv-a"));
    EXPECT_FALSE(listed("kv-b"));
    EXPECT_TRUE(listed("kv-c"));
    EXPECT_EQ(form->HitCount, 5);
    tick({10, 12});
    EXPECT_EQ(form->HitCount, 7);
    EXPECT_TRUE(toolkit.errors.empty());
}

// Expected: a newer busy process that takes the pid of a listed idle one, whether just before
// or just after that row is read and whichever way the backend checks identity, is never
// counted under the old name, even once its CPU total exceeds the old one's.
TEST_F(WorldFault, PidReusedDuringARunCountsNothingForTheNewProcessUnderTheOldName)
{
    struct Case {
        const char* why;
        bool identityInRead;  // Windows-like backend; else Linux-like (collectEnded)
        bool beforeItsRow;    // the pid changes hands before its row is read, else after
    };
    const Case cases[] = {
        {"ended-report backend, reuse after the row", false, false},
        {"ended-report backend, reuse before the row", false, true},
        {"identity-in-read backend, reuse after the row", true, false},
        {"identity-in-read backend, reuse before the row", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        world = test::FakeProcessSource{};
        world.identityInRead = c.identityInRead;
        world.add(19, "first");
        world.add(20, "kv-old", 5);
        world.add(21, "kv-other");
        start("[Config]\npskill=k\ncheck=kv-old\nanzahl=1\nZyklen=100\n");
        tick({});

        const std::size_t row = rowOf(20);
        const std::size_t hookRow = c.beforeItsRow ? row - 1 : row;
        source.afterRead = [&](std::size_t index) {
            if (index != hookRow)
                return;
            world.vanish(20);
            world.reusePid(20, "kv-new", 0);
            source.afterRead = nullptr;
        };
        tick({});  // the pid changes hands in this pass; the old process was idle to its end
        for (int i = 0; i < 5; ++i)
            tick({20});  // the newer process burns; after one tick its total passes the old one's
        EXPECT_EQ(form->HitCount, 0);
        EXPECT_TRUE(runner.started.empty());
        EXPECT_FALSE(listed("kv-old"));
        runner.started.clear();
    }
}

// Expected: a process that ends while its kill command starts (and whose pid goes at once to
// a newer busy process) gets one kill and one log line; the later lines of the same pass are
// still judged, and the newer process is never counted under the old name.
TEST_F(WorldFault, ProcessEndingInTheMiddleOfItsKillIsKilledOnceAndLoggedOnce)
{
    world.add(40, "kv-first");
    world.add(41, "kv-second");
    start("[Config]\npskill=k\ncheck=kv-first kv-second\nanzahl=1\nZyklen=100\n");
    runner.onStart = [&] {
        if (world.cpuTimes(rowOf(40))) {
            world.vanish(40);
            world.reusePid(40, "kv-new", 0);
        }
    };
    tick({40, 41});
    ASSERT_EQ(runner.started.size(), 2u);
    EXPECT_EQ(runner.started[0].second, "kv-first");
    EXPECT_EQ(runner.started[1].second, "kv-second");
    const std::string log = TempDir::read(form->LogFileName);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    EXPECT_TRUE(form->Application.Terminated());

    // Were the run to go on, the pid's new owner would never count as the old name.
    const auto hitsBefore = form->HitCount;
    tick({40});
    tick({40});
    EXPECT_FALSE(listed("kv-first"));
    EXPECT_EQ(form->HitCount, hitsBefore);
}

// Expected: processes the backend may not query (another user's, hidden) cause no error and
// are never listed; every process that can be read is judged and killed as ever; one that
// refuses for a while is counted again only from its second good reading after that.
TEST_F(WorldFault, ProcessesThatRefuseQueriesRaiseNoErrorAndTheVisibleOnesAreStillJudged)
{
    world.add(30, "kv-hidden");
    world.add(31, "kv-seen");
    world.add(32, "kv-flaky");
    world.refuse(30);
    start("[Config]\npskill=k\ncheck=kv-hidden kv-seen kv-flaky\nanzahl=100\nZyklen=100\n");
    const auto pass = [&] { tick({30, 31, 32}); };

    pass();
    EXPECT_FALSE(listed("kv-hidden"));
    EXPECT_TRUE(listed("kv-seen"));
    EXPECT_TRUE(listed("kv-flaky"));
    world.refuse(32);
    pass();  // flaky refuses
    EXPECT_FALSE(listed("kv-flaky"));
    world.refuse(32, false);
    pass();  // first good reading after a gap: measures nothing
    EXPECT_FALSE(listed("kv-flaky"));
    pass();
    EXPECT_TRUE(listed("kv-flaky"));
    EXPECT_FALSE(listed("kv-hidden"));
    EXPECT_EQ(form->HitCount, 4 + 2);  // kv-seen at every pass, kv-flaky at the first and last
    EXPECT_TRUE(toolkit.errors.empty());
    EXPECT_TRUE(runner.started.empty());

    form->HitLimit = 0;
    pass();
    ASSERT_EQ(runner.started.size(), 2u);
    EXPECT_EQ(runner.started[0].second, "kv-seen");
    EXPECT_EQ(runner.started[1].second, "kv-flaky");
}

}  // namespace
}  // namespace kelvane
