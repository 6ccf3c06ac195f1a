// The headless loop's tick schedule: a late tick is never followed at once.
#include <gtest/gtest.h>

#include "gui/headless/headless.h"

namespace kelvane::gui {
namespace {

TEST(HeadlessTicks, LateTickIsFollowedByAFullIntervalNotACatchUp)
{
    constexpr std::uint64_t kMs = 1'000'000;
    struct Case {
        std::uint64_t dueMs, takenMs;
        std::uint32_t intervalMs;
        std::uint64_t nextMs;
        const char* why;
    };
    const Case cases[] = {
        {1000, 1000, 50, 1050, "on time: one interval later"},
        {1000, 1030, 50, 1080, "late by less than an interval: still a full interval after it"},
        {1000, 4000, 50, 4050, "after a 3 s hold-up: one late pass, then a full interval"},
        {1000, 990, 50, 1050, "taken early (a signal woke the loop): counted from when it was due"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(nextDueNs(c.dueMs * kMs, c.takenMs * kMs, c.intervalMs), c.nextMs * kMs);
    }
}

}  // namespace
}  // namespace kelvane::gui
