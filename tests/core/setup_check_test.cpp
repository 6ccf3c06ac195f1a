// The settings check's judgment of what a run would do with its values.
#include <gtest/gtest.h>

#include "setup_check.h"

namespace kelvane {
namespace {

using Outcome = platform::CommandCheck::Outcome;

// Turns findings into the one-line texts a case lists: an Error gets "error: " and every other
// severity gets "warning: ". A whole result then compares in order against one vector.
std::vector<std::string> described(const std::vector<Finding>& findings)
{
    std::vector<std::string> lines;
    for (const Finding& finding : findings)
        lines.push_back((finding.severity == Finding::Severity::Error ? "error: " : "warning: ") + finding.text);
    return lines;
}

// Each case changes one thing, either a setting or one gathered fact, against a base setup that
// yields no finding, so each expected line belongs to that one change.
TEST(SetupCheck, TableOfSetupsAgainstTheirErrorsAndWarnings)
{
    // The base setup has one watched name, a kill command and a log file; the first case shows it
    // yields no finding when every fact is fine.
    Settings watching;
    watching.watchNames = "hog";
    watching.killCommand = "/usr/lib/kelvane/kelvane-kill";
    watching.logFile = "/var/log/kelvane.log";
    struct Case {
        const char* why;
        Settings settings;
        // The outcome the check saw for the kill command, with commandProblem as its reason text.
        Outcome command;
        const char* commandProblem;
        const char* logProblem;
        std::vector<std::string> findings;
        // These three default to empty, so cases that do not need them may leave them out of their
        // braces.
        const char* logFolderShared = "";
        const char* openFiles = "";
        const char* metricsProblem = "";
    };
    Settings stopped = watching;
    stopped.intervalMs = 0;
    Settings negative = watching;
    negative.intervalMs = -5;
    Settings dryRun = watching;
    // With no kill command, the dry-run case passes a failing command outcome yet expects no
    // finding: the outcome is not judged then.
    dryRun.killCommand.clear();
    Settings toStdout = watching;
    // Likewise, an empty log file leaves the log problem unjudged, so "not asked" produces
    // nothing.
    toStdout.logFile.clear();
    Settings nothing = watching;
    nothing.watchNames.clear();
    Settings odd = watching;  // control bytes from the file, a Windows path's backslashes
    // The expected finding escapes the control byte as \x1B but keeps the path's backslash single.
    odd.killCommand = "C:\\k\x1B[31m.exe";
    // A carriage return shows as \x0D, in the path and in the reason text alike; the command's
    // finding comes before the log's.
    odd.logFile = "/var/log/k\r.log";
    const Case cases[] = {
        {"a setup that watches", watching, Outcome::Runs, "", "", {}},
        {"interval 0", stopped, Outcome::Runs, "", "",
         {"error: 'Abtastrate' is 0 ms, which stops sampling: a run without a window ends at once with exit code 2"}},
        {"negative interval", negative, Outcome::Runs, "", "",
         {"error: 'Abtastrate' is -5 ms, which stops sampling: a run without a window ends at once with exit code 2"}},
        {"kill command missing", watching, Outcome::Fails, "No such file or directory", "",
         {"error: the kill command '/usr/lib/kelvane/kelvane-kill' can't be started: No such file or directory"}},
        {"kill command is a document", watching, Outcome::OpensDocument, "", "",
         {"warning: the kill command '/usr/lib/kelvane/kelvane-kill' is not a program: it is opened as a "
          "document, without the process name, and kills nothing"}},
        {"dry run: no command to judge", dryRun, Outcome::Fails, "not asked", "", {}},
        {"log on a read-only file system", watching, Outcome::Runs, "", "Read-only file system",
         {"error: the log file '/var/log/kelvane.log' can't be created or appended to: Read-only file system"}},
        {"log to standard output: nothing to judge", toStdout, Outcome::Runs, "", "not asked", {}},
        {"log in a folder others can write", watching, Outcome::Runs, "", "", {"warning: the log file "
         "'/var/log/kelvane.log' is in a folder that others can write (mode 1777): a link or anything but a plain "
         "file there is refused as the log"}, "mode 1777"},
        {"too few open files", watching, Outcome::Runs, "", "",
         {"error: nothing can be watched: only 8 files may be open"}, "", "only 8 files may be open"},
        {"nothing watched", nothing, Outcome::Runs, "", "", {"warning: nothing is watched: 'check' is empty"}},
        {"control bytes are escaped, in the reasons too", odd, Outcome::Fails, "no such file 'C:\\k\x1B[31m.exe'",
         "its folder '/var/log/k\r': gone",
         {"error: the kill command 'C:\\k\\x1B[31m.exe' can't be started: no such file 'C:\\k\\x1B[31m.exe'",
          "error: the log file '/var/log/k\\x0D.log' can't be created or appended to: its folder "
          "'/var/log/k\\x0D': gone"}},
        {"metrics folder missing", watching, Outcome::Runs, "", "",
         {"error: the metrics folder '/srv/metrics' can't take the metrics file: No such file or directory (a run "
          "warns at each failed write and goes on)"}, "", "", "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        SetupFacts facts;
        // The command fact pairs the case's outcome with its reason; the other facts are copied as
        // they are.
        facts.command = {c.command, c.commandProblem};
        facts.logProblem = c.logProblem;
        facts.logFolderShared = c.logFolderShared;
        facts.openFiles = c.openFiles;
        // Every case gets the same metrics folder; only the last case sets a problem, and its
        // expected text names this folder.
        facts.metricsDir = "/srv/metrics";
        facts.metricsProblem = c.metricsProblem;
        EXPECT_EQ(described(setupFindings(c.settings, facts)), c.findings);
    }
}

// The third argument of setupFindings decides the empty-'check' warning: with true, a setup with
// only a kill command and no watched names gives nothing; with false, it gets the warning.
TEST(SetupCheck, AWatchRuleThatCanMatchIsSomethingWatched)
{
    Settings rulesOnly;
    rulesOnly.killCommand = "/usr/lib/kelvane/kelvane-kill";
    SetupFacts facts;
    facts.command = {Outcome::Runs, ""};
    EXPECT_TRUE(setupFindings(rulesOnly, facts, true).empty());
    EXPECT_EQ(described(setupFindings(rulesOnly, facts, false)),
              std::vector<std::string>{"warning: nothing is watched: 'check' is empty"});
}

}  // namespace
}  // namespace kelvane
