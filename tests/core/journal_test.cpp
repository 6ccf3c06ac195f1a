// The journal entries' encoding.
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

}  // namespace
}  // namespace kelvane
