#include <gtest/gtest.h>

#include "log_place.h"

namespace kelvane {
namespace {

TEST(DefaultLogFile, BesideTheSettingsFileGivenElseBesideTheProgram)
{
    struct Case {
        std::string settingsFile;  // as -c gives it; empty: none given
        std::string log;
    };
    const Case cases[] = {
        {"", "/opt/kelvane/kelvane.log"},
        {"/srv/watch/night.ini", "/srv/watch/night.log"},
        {"night.ini", "night.log"},                            // relative, as the file is read
        {"/etc/kelvane.d/night", "/etc/kelvane.d/night.log"},  // no extension: the dot of a folder stays
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settingsFile);
        CommandLine line;
        line.settingsFile = c.settingsFile;
        EXPECT_EQ(defaultLogFileFor(line, "/opt/kelvane/kelvane"), c.log);
    }
}

}  // namespace
}  // namespace kelvane
