// The journal entries' encoding and the unit read from a control group.
#include <gtest/gtest.h>

#include <string>

#include "outputs/journal.h"

namespace kelvane {
namespace {

using outputs::Journal;

TEST(Journal, PlainValuesAreLinesAndValuesWithLineEndsAreSizedBinary)
{
    const std::string entry = Journal::encode({{"MESSAGE", "plain"}, {"KELVANE_TARGET_NAME", "a\nb"}, {"E", ""}});
    const std::string expected = std::string("MESSAGE=plain\nKELVANE_TARGET_NAME\n") + std::string("\x03\0\0\0\0\0\0\0", 8)
                                 + "a\nb\nE=\n";
    EXPECT_EQ(entry, expected);
}

TEST(Journal, UnitIsTheInnermostServiceOrScopeOfTheGroup)
{
    const struct {
        const char* group;
        const char* unit;
    } cases[] = {
        {"0::/system.slice/cron.service\n", "cron.service"},
        {"0::/system.slice/kelvane.service/payload\n", "kelvane.service"},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-x.scope\n", "app-x.scope"},
        {"0::/user.slice/user-1000.slice/session-3.scope\n", "session-3.scope"},
        {"0::/\n", ""},
        {"0::/init.scope\n", "init.scope"},
        {"", ""},
        {"12:pids:/docker/abc\n", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Journal::unitOf(c.group), c.unit) << c.group;
}

}  // namespace
}  // namespace kelvane
