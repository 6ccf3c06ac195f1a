// The trace's words. A name from the process list is escaped, so that no process can write
// to the administrator's terminal or forge a line of the journal through it.
#include "outputs/trace.h"

#include <algorithm>

#include "report.h"

namespace kelvane::outputs {

namespace {

std::string passPrefix(std::int32_t pass)
{
    return "pass " + std::to_string(pass) + ": ";
}

std::string cyclesLeftText(std::int32_t cyclesLeft)
{
    // A negative count shows as 0: -2 gives "0 cycles left", and 1 gives "1 cycle left".
    const std::int32_t left = std::max(cyclesLeft, 0);
    return std::to_string(left) + (left == 1 ? " cycle left" : " cycles left");
}

std::string counted(std::int32_t count, const char* one, const char* many)
{
    // Only exactly 1 takes the singular: 0 gives "0 passes".
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

std::string deadlineText(std::uint64_t ms)
{
    // Rounds half up to tenths and drops a zero tenth: 5549 ms is 55 tenths, "5.5 s"; 7000 ms is
    // 70, "7 s"; 49 ms is 0, "0 s".
    const std::uint64_t tenths = (ms + 50) / 100;
    std::string text = std::to_string(tenths / 10);
    if (tenths % 10 != 0)
        text.append(1, '.').append(std::to_string(tenths % 10));
    return text.append(" s");
}

std::string Trace::lineText(const JudgedLine& judged)
{
    std::string text = passPrefix(judged.pass) + escapedText(judged.line);
    // An empty rule means watched by check, so no rule is named, and ownCount picks "its own hit".
    // Pass 2, rule 'batch', hit 2 of 3 and 1 cycle left give "pass 2: <line>, watched by rule
    // 'batch', hit 2 of 3, 1 cycle left".
    if (judged.watched)
        text += ", watched" + (judged.rule.empty() ? std::string() : " by rule '" + escapedText(judged.rule) + "'")
                + ", " + (judged.ownCount ? "its own hit " : "hit ") + std::to_string(judged.hitCount)
                + " of " + std::to_string(judged.hitLimit);
    else
        text += ", not watched";
    return text + ", " + cyclesLeftText(judged.cyclesLeft);
}

std::string Trace::emptyPassText(const PassDone& done)
{
    // Used only from passDone, for a pass that judged no lines.
    return passPrefix(done.pass) + "nothing over the limit, " + cyclesLeftText(done.cyclesLeft);
}

std::string Trace::summaryText(const RunEnded& ended)
{
    return counted(ended.passes, "pass", "passes") + ", " + counted(ended.hits, "hit", "hits") + ", "
           + counted(ended.kills, "kill", "kills");
}

std::string Trace::killResultText(const KillResult& result)
{
    // Built by appending: GCC 12 warns falsely about "'" + std::string (its bug 105329).
    std::string text = "kill of '";
    text.append(escapedText(result.name)).append(1, '\'');
    // A pid of 0 is left out, and an empty rule reads as 'check'.
    if (result.target.pid != 0)
        text.append(" (pid ").append(std::to_string(result.target.pid)).append(1, ')');
    if (result.target.rule.empty())
        text.append(" by 'check'");
    else
        text.append(" by rule '").append(escapedText(result.target.rule)).append(1, '\'');
    // Any result other than Ended reads as survived: 5500 ms then gives "survived, still running
    // 5.5 s after its kill command started".
    const bool ended = result.result == KillResult::Kind::Ended;
    text.append(ended ? ": ended within " : ": survived, still running ").append(deadlineText(result.deadlineMs));
    return text.append(ended ? " of its kill command's start" : " after its kill command started");
}

void Trace::lineJudged(const JudgedLine& judged)
{
    report(lineText(judged), platform::Priority::Info);
}

void Trace::passDone(const PassDone& done)
{
    // A pass with lines has already been traced line by line through lineJudged, so only an empty
    // one needs its own line.
    if (done.lines == 0)
        report(emptyPassText(done), platform::Priority::Info);
}

void Trace::policyActed(const PolicyActed& acted)
{
    // Every kind starts with the rule, the escaped process name and its pid, then adds its own
    // words.
    std::string text = "rule '" + escapedText(acted.rule) + "', '" + escapedText(acted.name) + "' (pid "
                       + std::to_string(acted.pid) + "): ";
    switch (acted.kind) {
    case PolicyActed::Kind::Breach:
        text += "breach confirmed";
        break;
    case PolicyActed::Kind::Step:
        text += "step '" + std::string(stepName(acted.step)) + "' "
                + (acted.problem.empty() ? std::string("taken") : "failed: " + escapedText(acted.problem));
        break;
    case PolicyActed::Kind::Restored:
        text += "priority given back (" + std::string(acted.reason) + "): " + escapedText(acted.problem);
        break;
    case PolicyActed::Kind::Protected:
        text += "step '" + std::string(stepName(acted.step)) + "' held back: protected as " + escapedText(acted.reason);
        break;
    case PolicyActed::Kind::Ended:
        text += "episode over";
        break;
    case PolicyActed::Kind::Ineffective:
        // The limit is printed as a whole number, and the waiting share goes through percentText.
        text += "lowered, still over " + std::to_string(acted.limitPercent) + " % while other work waits "
                + percentText(acted.waitingPercent) + " % of the time; the steps go on";
        break;
    }
    // Every trace line, whatever the kind, goes out at info priority.
    report(text, platform::Priority::Info);
}

void Trace::killResult(const KillResult& result)
{
    report(killResultText(result), platform::Priority::Info);
}

void Trace::runEnded(const RunEnded& ended)
{
    report(summaryText(ended), platform::Priority::Info);
}

}  // namespace kelvane::outputs
