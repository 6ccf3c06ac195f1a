// The one path of a report: the sinks in order until one takes it, else standard error, and
// one error count whoever took it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "report.h"

namespace kelvane {
namespace {

using platform::Priority;

// Records what it was offered (its name and the text) in a list shared with the other sinks.
class ListSink final : public ReportSink {
public:
    // The sink keeps a reference to the caller's vector, so that vector must outlive it; prefixing
    // the sink's name lets one shared list show the order in which the sinks were offered each
    // report.
    ListSink(std::string name, std::vector<std::string>& offered) : name_(std::move(name)), offered_(offered) {}
    // This is what take returns: false declines the report, so the next registered sink is offered
    // it.
    bool takes = false;
    bool take(std::string_view text, Priority, ReportKind) override
    {
        offered_.push_back(name_ + ": " + std::string(text));
        // The return value decides whether the sinks after this one see the report, as the
        // expectations below show.
        return takes;
    }

private:
    std::string name_;
    std::vector<std::string>& offered_;
};

// The three ways a report starts out: report, reportWorkedAround, and reportUndelivered, which
// resumes after a given sink.
enum class Call { Report, WorkedAround, UndeliveredByFirst };

TEST(Report, EachReportGoesToTheSinksInOrderUntilOneTakesItAndCountsOnce)
{
    struct Case {
        const char* what;
        bool firstTakes, secondTakes;
        Call call;
        Priority priority;
        std::vector<std::string> offered;
        bool onStandardError;
        std::size_t counted;
    };
    // Each case lists the expected "name: text" offers in order, whether "Kelvane: x" reaches
    // standard error, and how far the error count rises; only an Error sent through report adds 1.
    const Case cases[] = {
        {"the first declines, the second takes", false, true, Call::Report, Priority::Error,
         {"first: x", "second: x"}, false, 1},
        {"the first takes: the second never sees it", true, true, Call::Report, Priority::Error, {"first: x"}, false,
         1},
        {"none takes: standard error", false, false, Call::Report, Priority::Error, {"first: x", "second: x"}, true,
         1},
        {"a warning is never counted", true, false, Call::Report, Priority::Warning, {"first: x"}, false, 0},
        {"a warning nobody takes", false, false, Call::Report, Priority::Warning, {"first: x", "second: x"}, true, 0},
        {"worked around: shown, not counted (taken)", false, true, Call::WorkedAround, Priority::Error,
         {"first: x", "second: x"}, false, 0},
        {"worked around: shown, not counted (standard error)", false, false, Call::WorkedAround, Priority::Error,
         {"first: x", "second: x"}, true, 0},
        {"undelivered by the first: the sinks after it, not counted again", true, true, Call::UndeliveredByFirst,
         Priority::Error, {"second: x"}, false, 0},
        {"undelivered by the first, nobody after it takes it", true, false, Call::UndeliveredByFirst,
         Priority::Error, {"second: x"}, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> offered;
        ListSink first("first", offered);
        ListSink second("second", offered);
        first.takes = c.firstTakes;
        second.takes = c.secondTakes;
        // Registration order is offer order: first, then second; both registrations end with the
        // loop body, so the next case starts with no sinks.
        const ReportSinkRegistration one(first);
        const ReportSinkRegistration two(second);
        // This empties whatever earlier cases or tests left held, so the check after the call sees
        // only this report.
        takeHeldReports();
        // The error count is cumulative across the process, so the case checks the difference from
        // this value.
        const std::size_t before = errorReportCount();
        testing::internal::CaptureStderr();
        switch (c.call) {
        case Call::Report:
            report("x", c.priority);
            break;
        case Call::WorkedAround:
            reportWorkedAround("x", c.priority);
            break;
        case Call::UndeliveredByFirst:
            // reportUndelivered starts after the sink it names, so first is not offered the report
            // again even though its takes is true.
            reportUndelivered(first, "x", c.priority);
            break;
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(offered, c.offered);
        EXPECT_EQ(err, c.onStandardError ? "Kelvane: x\n" : "");
        // A held line is the standard error text without its trailing newline, and it is held only
        // when no sink took the report.
        EXPECT_EQ(takeHeldReports(), c.onStandardError ? std::vector<std::string>{"Kelvane: x"}
                                                       : std::vector<std::string>{});
        // For example, "a warning is never counted" gives 0 even though first took it, and
        // "undelivered by the first" gives 0 because that report was already counted.
        EXPECT_EQ(errorReportCount() - before, c.counted);
    }
}

// A removed sink is not offered reports, the others keep their order, and a sink added twice
// is offered each report once, in its latest place.
TEST(Report, ARemovedSinkIsNotOfferedAndASinkIsInTheListOnce)
{
    std::vector<std::string> offered;
    // All three sinks decline (takes defaults to false), so every report also reaches standard
    // error.
    ListSink a("a", offered), b("b", offered), c("c", offered);
    testing::internal::CaptureStderr();
    {
        // The registration is optional so that it can be ended partway through with reset.
        std::optional<ReportSinkRegistration> first(a);
        const ReportSinkRegistration second(b);
        addReportSink(c);
        // Adding a again moves it after c instead of listing it twice, so "1" goes to b, c, a,
        // once each.
        addReportSink(a);  // again: now after c
        report("1", Priority::Notice);
        // Ending a's registration removes a; "2" is offered to b and c only.
        first.reset();
        report("2", Priority::Notice);
        // Removing c explicitly leaves only b's registration, so "3" goes to b alone.
        removeReportSink(c);
        report("3", Priority::Notice);
    }
    // Once the block ends, b's registration is gone too, so "4" is offered to no sink but still
    // printed.
    report("4", Priority::Notice);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Kelvane: 1\nKelvane: 2\nKelvane: 3\nKelvane: 4\n");
    EXPECT_EQ(offered, (std::vector<std::string>{"b: 1", "c: 1", "a: 1", "b: 2", "c: 2", "b: 3"}));
}

// What went to standard error is held for a window that comes later: warnings and errors
// only, the first ones up to the limit.
TEST(Report, WarningsAndErrorsOnStandardErrorAreHeldUpToTheLimit)
{
    // This empties the held list first, so the indices below count only this test's reports.
    takeHeldReports();
    testing::internal::CaptureStderr();
    // Info and Notice are printed but not held.
    report("info", Priority::Info);
    report("notice", Priority::Notice);
    report("warning", Priority::Warning);
    reportWorkedAround("worked around");
    // The warning and the worked-around report fill the first two places, so kMaxHeldReports
    // errors overflow the limit by two: the held list ends at error kMaxHeldReports - 3.
    for (std::size_t index = 0; index < kMaxHeldReports; ++index)
        report("error " + std::to_string(index));
    testing::internal::GetCapturedStderr();
    const std::vector<std::string> held = takeHeldReports();
    ASSERT_EQ(held.size(), kMaxHeldReports);
    EXPECT_EQ(held[0], "Kelvane: warning");
    EXPECT_EQ(held[1], "Kelvane: worked around");
    EXPECT_EQ(held.back(), "Kelvane: error " + std::to_string(kMaxHeldReports - 3));
    // Taking the held list clears it.
    EXPECT_TRUE(takeHeldReports().empty()) << "taken once";
}

}  // namespace
}  // namespace kelvane
