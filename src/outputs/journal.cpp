// Journal entries in the journal's own socket protocol: one datagram an entry.
#include "outputs/journal.h"

#include <algorithm>

#include "outputs/output_health.h"
#include "outputs/trace.h"
#include "platform.h"

namespace kelvane::outputs {

namespace {

// The enum's number as decimal text; the PRIORITY field carries it unchanged.
std::string priorityText(platform::Priority priority)
{
    return std::to_string(static_cast<int>(priority));
}

// What the system told about a killed process, as the kill's fields.
void addFacts(JournalFields& fields, const platform::ProcessFacts& facts)
{
    // A user id is added whenever it is present, even when it is empty. The command line and the
    // unit are added only when they are present and not empty. The user's name is not a field.
    if (facts.userId)
        fields.emplace_back("KELVANE_TARGET_UID", *facts.userId);
    if (facts.commandLine && !facts.commandLine->empty())
        fields.emplace_back("KELVANE_TARGET_CMDLINE", *facts.commandLine);
    if (facts.unit && !facts.unit->empty())
        fields.emplace_back("KELVANE_TARGET_UNIT", *facts.unit);
}

}  // namespace

// The socket from the environment variable takes precedence. Otherwise the standard socket is used
// only when `journalIsStream()` says so. In any other case the caller gets null and sends no
// entries.
std::unique_ptr<Journal> Journal::fromEnvironment()
{
    const std::string forTests = platform::takeEnvironment("KELVANE_JOURNAL_SOCKET");
    if (!forTests.empty())
        return std::make_unique<Journal>(forTests);
    if (platform::journalIsStream())
        return std::make_unique<Journal>(std::string(kJournalSocket));
    return nullptr;
}

// Registered as a report sink for its whole life and removed in the destructor, so `take` is only
// called on a live journal.
Journal::Journal(std::string socket) : socket_(std::move(socket))
{
    addReportSink(*this);
}

Journal::~Journal()
{
    removeReportSink(*this);
}

// Each field is written as NAME=value and a newline. A value that holds a newline is written
// instead as NAME, a newline, its length in 8 bytes, the raw value and a newline. Example: "a\nb"
// has length 3, giving the bytes 03 then seven zeros.
std::string Journal::encode(const JournalFields& fields)
{
    std::string entry;
    for (const auto& [name, value] : fields) {
        entry += name;
        if (value.find('\n') == std::string::npos) {
            entry += '=';
            entry += value;
        } else {
            entry += '\n';
            std::uint64_t length = value.size();
            // The low byte goes first and the length shifts by 8 on each of eight turns, so the
            // order is little-endian whatever the host's byte order.
            for (int byte = 0; byte < 8; ++byte, length >>= 8)
                entry += static_cast<char>(length & 0xFF);
            entry += value;
        }
        entry += '\n';
    }
    return entry;
}

// For a unit stop, KELVANE_COMMAND holds the service manager's command line with the unit name
// rather than `kill.command`. The "--" keeps a unit name that starts with '-' from being read as
// an option.
JournalFields Journal::killFields(const KillDue& kill)
{
    if (kill.stopsUnit)
        return killFields(kill.target, kill.name, kill.hitCount,
                          std::string("systemctl stop --no-block -- ").append(kill.unit));
    return killFields(kill.target, kill.name, kill.hitCount, kill.command);
}

// Both pid fields are left out when the pid is 0 (no known row). An empty rule is written as an
// empty KELVANE_RULE field.
JournalFields Journal::killFields(const platform::KillTarget& target, std::string_view name,
                                  std::int32_t hitCount, std::string_view command)
{
    const std::string pid = std::to_string(target.pid);
    JournalFields fields;
    if (target.pid != 0) {
        fields.emplace_back("OBJECT_PID", pid);
        fields.emplace_back("KELVANE_TARGET_PID", pid);
    }
    fields.emplace_back("KELVANE_TARGET_NAME", std::string(name));
    fields.emplace_back("KELVANE_LOAD_PERCENT", target.loadText);
    fields.emplace_back("KELVANE_HITS", std::to_string(hitCount));
    fields.emplace_back("KELVANE_COMMAND", std::string(command));
    fields.emplace_back("KELVANE_RULE", target.rule);
    return fields;
}

bool Journal::send(std::string_view id, platform::Priority priority, const std::string& message,
                   JournalFields fields)
{
    // The four common fields go before the caller's fields, in this order, so every entry starts
    // the same way.
    fields.insert(fields.begin(), {{"MESSAGE_ID", std::string(id)},
                                   {"PRIORITY", priorityText(priority)},
                                   {"SYSLOG_IDENTIFIER", "kelvane"},
                                   {"MESSAGE", message}});
    // A reader that does not read holds a send up kShortSendWaitMs at most; an entry too big
    // for one datagram goes whole, in a sealed memory file.
    const std::string problem = platform::sendDatagram(socket_, encode(fields), platform::SendWait::ShortWait,
                                                       platform::BigDatagram::AsSealedFile);
    // The warnings about the journal itself go to standard error, never back into it.
    sayingHealth_ = true;
    if (problem.empty())
        outputWorked(output_names::kJournal, "the journal's entries");
    else
        outputFailed(output_names::kJournal, "the journal's entries", problem);
    sayingHealth_ = false;
    // Callers use this result: `sayInForce` tries again at the next run, and `killStarted` falls
    // back to a plain report.
    return problem.empty();
}

void Journal::runStarted(const RunStarted& started)
{
    // Runs on every run, before the once-only check, so a settings change between runs of a
    // repeating watch is still told.
    sayInForce(started);
    // Once a process: a repeating watch starts a run every few seconds, and says so only once.
    if (started_)
        return;
    started_ = true;
    send(journal_ids::kRunStarted, platform::Priority::Info,
         "watch started: " + std::to_string(started.processes) + " processes, a sample every "
             + std::to_string(started.intervalMs) + " ms",
         {{"KELVANE_INTERVAL_MS", std::to_string(started.intervalMs)},
          {"KELVANE_CYCLES", std::to_string(started.cycles)},
          {"KELVANE_HIT_LIMIT", std::to_string(started.hitLimit)},
          {"KELVANE_PROCESSES", std::to_string(started.processes)},
          {"KELVANE_WATCH", escapedText(started.watchNames)},
          {"KELVANE_COMMAND", std::string(started.killCommand)}});
}

void Journal::sayInForce(const RunStarted& started)
{
    // The settings text and the kept flag are compared as a pair. The same text with the flag
    // turned from no to yes still counts as a change and is sent.
    std::pair<std::string, bool> now{std::string(started.settingsInForce), started.settingsKept};
    // Nothing is sent while the pair equals the last pair that was delivered.
    if (inForce_ == now)
        return;
    const std::string message = (started.settingsKept ? "kept settings in force (the file's can't be used): "
                                                      : "settings in force: ")
                                + now.first;
    // An entry the journal could not take is tried again at the next run.
    if (send(journal_ids::kSettingsInForce, platform::Priority::Info, message,
             {{"KELVANE_SETTINGS", now.first}, {"KELVANE_SETTINGS_KEPT", now.second ? "yes" : "no"}}))
        inForce_ = std::move(now);
}

// Sent before the kill command starts: the process still runs, so that what the system tells
// about it (here and in journald's OBJECT_* fields) is there.
void Journal::killDue(const KillDue& kill)
{
    // Both `killFields_` and `killWho_` are kept for `killStarted`, which reuses them for the same
    // kill. That call must therefore come after this one.
    killFields_ = killFields(kill);
    addFacts(killFields_, kill.facts);
    // Built by appending: GCC 12 warns falsely about "'" + std::string (its bug 105329).
    killWho_.assign(1, '\'').append(escapedText(kill.name)).append(1, '\'');
    if (kill.target.pid != 0)
        killWho_.append(" (pid ").append(std::to_string(kill.target.pid)).append(")");
    killWho_.append(" at ").append(kill.target.loadText).append(" % after ");
    killWho_.append(std::to_string(kill.hitCount)).append(" hits");
    std::string message;
    // There are four wordings: a unit stop with an unknown unit, a unit stop with a known unit, a
    // dry run with no command, and the kill command itself. With a load text of "97", `killWho_`
    // reads 'foo' (pid 42) at 97 % after 5 hits.
    if (kill.stopsUnit && kill.unit.empty())
        message.append("stopping the unit of ").append(killWho_).append(" through the service manager");
    else if (kill.stopsUnit)
        message.append("stopping the unit '").append(escapedText(kill.unit)).append("' of ").append(killWho_)
            .append(" through the service manager");
    else if (kill.command.empty())
        message.append("kill logged for ").append(killWho_).append(" (no kill command set)");
    else
        message.append("starting the kill command for ").append(killWho_).append(": ").append(escapedText(kill.command));
    // The send's result is not looked at here; a failed send is told through `outputFailed` in
    // `send`.
    send(journal_ids::kKillStarted, platform::Priority::Notice, message, killFields_);
}

// Only a start that failed becomes an entry. A successful start was already told by `killDue`'s
// entry.
void Journal::killStarted(const KillStarted& kill)
{
    if (kill.problem.empty())
        return;
    JournalFields fields = killFields_;
    fields.emplace_back("KELVANE_PROBLEM", std::string(kill.problem));
    const std::string message = (kill.stopsUnit ? "the unit of " + killWho_ + " was not stopped: "
                                                : "the kill command for " + killWho_ + " could not be started: ")
                                + std::string(kill.problem);
    // The report of the problem was left to this entry; where it can't go, it is a line.
    if (!send(journal_ids::kKillCommandFailed, platform::Priority::Error, message, std::move(fields)))
        reportUndelivered(*this, kill.problem);
}

// Sent only for a survivor, so a process that ended needs no fields at all.
void Journal::killResult(const KillResult& result)
{
    // Only what needs a look: a process that ended as it should is the usual case.
    if (result.result != KillResult::Kind::Survived)
        return;
    // The fields are built like `killDue`'s, so a survivor's entry can be matched to its kill by
    // the same fields.
    JournalFields fields = killFields(result.target, result.name, result.hitCount, result.command);
    addFacts(fields, result.facts);
    fields.emplace_back("KELVANE_RESULT", "survived");
    // The deadline goes in as raw milliseconds for filtering, while the message shows
    // `deadlineText`.
    fields.emplace_back("KELVANE_DEADLINE_MS", std::to_string(result.deadlineMs));
    std::string message(1, '\'');
    message.append(escapedText(result.name)).append(1, '\'');
    if (result.target.pid != 0)
        message.append(" (pid ").append(std::to_string(result.target.pid)).append(")");
    message.append(" still runs ").append(deadlineText(result.deadlineMs)).append(" after its kill command started");
    if (!result.target.rule.empty())
        message.append(" (rule '").append(escapedText(result.target.rule)).append("')");
    send(journal_ids::kKillSurvived, platform::Priority::Warning, message, std::move(fields));
}

// Returning true means the report is handled here; returning false leaves it to the other outputs
// too. A Finding returns whether its entry went out.
bool Journal::take(std::string_view text, platform::Priority priority, ReportKind kind)
{
    if (sayingHealth_)
        return false;
    switch (kind) {
    case ReportKind::KillCommand:
        return true;  // the kill's own entry tells it, with the process it was for
    case ReportKind::Finding:
        return send(journal_ids::kFinding, platform::Priority::Warning, std::string(text));
    case ReportKind::Plain:
        break;
    }
    // Plain reports below error level are not sent and are left to the other outputs.
    if (priority != platform::Priority::Error)
        return false;
    return send(journal_ids::kError, platform::Priority::Error, std::string(text));
}

// Every kind shares the name, pid and rule fields and the `who` phrase, then adds its own fields
// and message. Priorities follow the kind: a breach, a step taken or an ineffective lowering is a
// warning, and a failed step is an error.
void Journal::policyActed(const PolicyActed& acted)
{
    // Built by appending: GCC 12 warns falsely about "'" + std::string (its bug 105329).
    std::string who(1, '\'');
    who.append(escapedText(acted.name)).append("' (pid ").append(std::to_string(acted.pid));
    who.append(") of the rule '").append(escapedText(acted.rule)).append(1, '\'');
    // Unlike `killFields`, the pid fields are written here even when the pid is 0.
    JournalFields fields = {{"OBJECT_PID", std::to_string(acted.pid)},
                            {"KELVANE_TARGET_PID", std::to_string(acted.pid)},
                            {"KELVANE_TARGET_NAME", std::string(acted.name)},
                            {"KELVANE_RULE", std::string(acted.rule)}};
    const std::string step(stepName(acted.step));
    std::string message;
    switch (acted.kind) {
    case PolicyActed::Kind::Breach: {
        const std::string loads = loadsText(acted.recentLoads);
        fields.emplace_back("KELVANE_RECENT_LOADS", loads);
        fields.emplace_back("KELVANE_LIMIT_PERCENT", std::to_string(acted.limitPercent));
        message.append("breach confirmed for ").append(who).append(": over ");
        message.append(std::to_string(acted.limitPercent)).append(" %, recent loads ").append(loads);
        send(journal_ids::kBreach, platform::Priority::Warning, message, std::move(fields));
        break;
    }
    // A step that failed adds KELVANE_PROBLEM, and its entry is an error instead of a warning.
    case PolicyActed::Kind::Step:
        fields.emplace_back("KELVANE_STEP", step);
        fields.emplace_back("KELVANE_RESULT", acted.problem.empty() ? "done" : "failed");
        if (!acted.problem.empty())
            fields.emplace_back("KELVANE_PROBLEM", std::string(acted.problem));
        message.append("step '").append(step).append("' for ").append(who);
        if (acted.problem.empty())
            message.append(" taken");
        else
            message.append(": ").append(escapedText(acted.problem));
        send(journal_ids::kStepTaken, acted.problem.empty() ? platform::Priority::Warning : platform::Priority::Error,
             message, std::move(fields));
        break;
    // KELVANE_RESULT carries `acted.problem` here: what became of the priority given back.
    case PolicyActed::Kind::Restored:
        fields.emplace_back("KELVANE_REASON", std::string(acted.reason));
        fields.emplace_back("KELVANE_RESULT", std::string(acted.problem));
        message.append("priority of ").append(who).append(" given back (").append(acted.reason).append("): ");
        message.append(escapedText(acted.problem));
        send(journal_ids::kPriorityRestored, platform::Priority::Notice, message, std::move(fields));
        break;
    // A held-back step names the step and what protects the process; it is a notice.
    case PolicyActed::Kind::Protected:
        fields.emplace_back("KELVANE_STEP", step);
        fields.emplace_back("KELVANE_REASON", std::string(acted.reason));
        message.append("step '").append(step).append("' held back from ").append(who);
        message.append(": it is protected as ").append(escapedText(acted.reason));
        send(journal_ids::kProtected, platform::Priority::Notice, message, std::move(fields));
        break;
    // The waiting share is the percentage of time other work waited for a processor, taken as text
    // from `percentText`.
    case PolicyActed::Kind::Ineffective: {
        const std::string loads = loadsText(acted.recentLoads);
        const std::string waiting = percentText(acted.waitingPercent);
        fields.emplace_back("KELVANE_RECENT_LOADS", loads);
        fields.emplace_back("KELVANE_LIMIT_PERCENT", std::to_string(acted.limitPercent));
        fields.emplace_back("KELVANE_CPU_WAITING", waiting);
        message.append("lowering did not help ").append(who).append(": still over ");
        message.append(std::to_string(acted.limitPercent)).append(" % (recent loads ").append(loads);
        message.append(") while other work waited for a processor ").append(waiting).append(" % of the time");
        send(journal_ids::kIneffective, platform::Priority::Warning, message, std::move(fields));
        break;
    }
    // An ended episode adds no fields of its own beyond the shared four.
    case PolicyActed::Kind::Ended:
        message.append("episode over for ").append(who).append(": its load stayed under the restore limit");
        send(journal_ids::kEpisodeEnded, platform::Priority::Notice, message, std::move(fields));
        break;
    }
}

}  // namespace kelvane::outputs
