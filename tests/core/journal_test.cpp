// The journal entries' encoding, and the status line the service manager shows.
#include <gtest/gtest.h>

#include <string>

#include "outputs/journal.h"
#include "outputs/notify.h"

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

// The status says how many of the listed processes a rule or check watches.
TEST(Notify, TheStatusTellsTheRunAndHowManyOfTheListedProcessesAreWatched)
{
    struct Case {
        std::uint64_t run;
        std::size_t watched, listed;
        std::string status;
    };
    const Case cases[] = {
        {1, 0, 0, "run 1, watching 0 of 0 processes"},
        {1, 1, 1, "run 1, watching 1 of 1 process"},
        {3, 12, 212, "run 3, watching 12 of 212 processes"},
        {40, 1, 2, "run 40, watching 1 of 2 processes"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outputs::Notify::statusText(c.run, c.watched, c.listed), c.status);
}

}  // namespace
}  // namespace kelvane
