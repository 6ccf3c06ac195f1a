// The metrics file, written whole to a new file of its own and renamed over the old one, so
// that a collector never reads half of it; the state file the same way, just before it.
#include "outputs/metrics.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "command_line.h"
#include "outputs/output_health.h"
#include "report.h"

namespace kelvane::outputs {

namespace {

// The wall clock as fractional seconds since the epoch. It is the clock used when none is given,
// and it drives both the timestamps in the file and the spacing of writes.
double systemSeconds()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// How many bytes of `text` from its start form one UTF-8 character; 0 when its first byte
// begins none (or the character is cut, overlong, a surrogate or beyond U+10FFFF).
std::size_t utf8Length(std::string_view text)
{
    // Reads a byte as unsigned so that comparisons with 0x80 and above hold whatever the
    // signedness of char. The text must not be empty, because byte(0) is read unchecked;
    // labelValue calls this only on non-empty text.
    const auto byte = [&text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char first = byte(0);
    if (first < 0x80)
        return 1;
    std::size_t length = 0;
    // The second byte's range is narrowed by the lead byte. After E0 it must be A0..BF, which
    // leaves out overlong three-byte forms. After ED it must be 80..9F, which leaves out
    // surrogates. After F0 it must be 90..BF, which leaves out overlong four-byte forms. After F4
    // it must be 80..8F, which keeps the character at or below U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    // C0 and C1 are left out because they only begin overlong forms of ASCII. Lone continuation
    // bytes 80..BF and lead bytes F5 and above fall to the else branch and give 0.
    if (first >= 0xC2 && first <= 0xDF)
        length = 2;
    else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        low = first == 0xE0 ? 0xA0 : 0x80;
        high = first == 0xED ? 0x9F : 0xBF;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        low = first == 0xF0 ? 0x90 : 0x80;
        high = first == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The size is checked before any byte past the first is read. Example: "€" is E2 82 AC; its
    // second byte 82 lies in 80..BF and its third, AC, is a continuation byte, so the result is 3.
    // The cut form E2 82 gives 0.
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t at = 2; at < length; ++at)
        if (byte(at) < 0x80 || byte(at) > 0xBF)
            return 0;
    return length;
}

// Two uppercase hex digits, e.g. 0x0A gives "0A". Four chars hold the digits and the terminating
// NUL.
std::string hexByte(unsigned char byte)
{
    char text[4];
    std::snprintf(text, sizeof text, "%02X", byte);
    return text;
}

// A label in the state file: every byte that is a blank, a control, not ASCII or '%' as
// %XX, so that it reads back byte for byte as one word.
std::string stateWord(std::string_view label)
{
    std::string word;
    // Example: "my job" becomes "my%20job" and "50%" becomes "50%25". A multibyte UTF-8 character
    // is encoded byte by byte, since each of its bytes is 0x80 or more.
    for (const char c : label) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '%') {
            word += '%';  // appended: GCC 12 warns falsely about "%" + std::string
            word += hexByte(byte);
        } else
            word += c;
    }
    return word;
}

// Undoes stateWord: each '%' followed by two hex digits (lower case is also taken) becomes one
// byte, and every other byte is kept as it is. Gives nullopt when a '%' lacks two hex digits after
// it.
std::optional<std::string> fromStateWord(std::string_view word)
{
    std::string label;
    for (std::size_t at = 0; at < word.size(); ++at) {
        if (word[at] != '%') {
            label += word[at];
            continue;
        }
        unsigned value = 0;
        // There must be room for the '%' and two digits. For "a%2" the '%' sits at 1 and 1 + 3 >
        // 3, so the word is refused.
        if (at + 3 > word.size())
            return std::nullopt;
        const auto [end, error] = std::from_chars(word.data() + at + 1, word.data() + at + 3, value, 16);
        // from_chars may stop after one digit. For "%4G" it reads only '4', so the end check
        // refuses the word.
        if (error != std::errc{} || end != word.data() + at + 3)
            return std::nullopt;
        label += static_cast<char>(value);
        // Skips the two digits; the loop's ++at then moves past the last one.
        at += 2;
    }
    return label;
}

// One whole unsigned decimal word. Gives nullopt for an empty word, a sign, any trailing
// character, or a value too large for 64 bits, which from_chars reports as an error.
std::optional<std::uint64_t> number(std::string_view word)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (word.empty() || error != std::errc{} || end != word.data() + word.size())
        return std::nullopt;
    return value;
}

// The next word of `line` (up to a blank), taken off it.
std::string_view nextWord(std::string_view& line)
{
    // Leading blanks are skipped. A line of only blanks is emptied and gives an empty word, which
    // callers treat as nothing more. Example: "  runs 3" gives "runs" and leaves " 3".
    const auto begin = line.find_first_not_of(' ');
    if (begin == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(begin);
    const auto end = line.find(' ');
    const std::string_view word = line.substr(0, end);
    // The blank after the word stays in `line`; the next call skips it.
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return word;
}

// Three decimals, e.g. 1.5 gives "1.500". Used for timestamps and the interval.
std::string seconds(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// The HELP and TYPE comment lines that come before a metric's samples in the Prometheus text
// format.
void metric(std::string& out, const char* name, const char* type, const char* help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// One sample line. `labels` arrives already in braces and escaped, or empty for an unlabelled
// sample.
void sample(std::string& out, const char* name, const std::string& value, const std::string& labels = {})
{
    out += name;
    out += labels;
    out += ' ';
    out += value;
    out += '\n';
}

// Every output's name, so that each has its failure count from the start.
constexpr std::string_view kOutputs[] = {output_names::kMetrics, output_names::kJournal, output_names::kNotify,
                                         output_names::kEventLog};

}  // namespace

// readState must run before the two snapshots are taken. write adds this process's error counts to
// these snapshots, so the counts read from the state file are kept across runs instead of being
// overwritten.
Metrics::Metrics(std::string dir, Clock clock) : dir_(std::move(dir)), clock_(std::move(clock))
{
    if (!clock_)
        clock_ = systemSeconds;
    readState();
    errorsBefore_ = state_.errors;
    outputErrorsBefore_ = state_.outputErrors;
}

Metrics::~Metrics()
{
    // The last file then shows kelvane_up as 0, telling that the watch has stopped.
    state_.up = false;
    try {
        write();
    } catch (...) {
        // Deliberate: nothing more can be done for the metrics at the end (out of memory).
    }
}

// A missing file (the reader gives nullopt) silently leaves the counters at zero, and a file that
// parses replaces state_. Text that does not parse, and reader errors of other categories than the
// generic or system ones, go on to setting the file aside.
void Metrics::readState()
{
    const std::string path = stateFile();
    std::string why;
    try {
        const std::optional<std::string> text = platform::readOwnSmallFile(path, kMaxStateBytes);
        if (!text)
            return;
        if (const auto state = parseState(*text)) {
            state_ = *state;
            return;
        }
        why = "its text is not that of a state file";
    } catch (const std::system_error& error) {
        why = error.code().message();
        if (error.code().category() == std::generic_category() || error.code().category() == std::system_category()) {
            // The system's own refusal (no right to read it, a failing disk): nothing to set aside.
            report("metrics: the counters' file '" + escapedControls(path) + "' is not read: " + why
                       + "; the counters start from 0",
                   platform::Priority::Warning);
            return;
        }
    }
    // Set aside, never read through: the counters start again from 0.
    const std::string aside = path + ".bad";
    std::string warning = "metrics: the counters' file '" + escapedControls(path) + "' is not read: " + why;
    try {
        platform::replaceFile(path, aside);
        warning += "; it is set aside as '" + escapedControls(aside) + "' and the counters start from 0";
    } catch (const std::system_error& error) {
        warning += "; it could not be set aside (" + error.code().message() + ") and the counters start from 0";
    }
    report(warning, platform::Priority::Warning);
}

// Escapes a label value for the text format. A backslash or quote gets a backslash in front, and a
// line end becomes \n. A byte that begins no valid UTF-8 character becomes two backslashes, an x
// and its hex digits, so it reads back as the text \xFF. Example: "a\"b" becomes a\"b.
std::string Metrics::labelValue(std::string_view value)
{
    std::string escaped;
    while (!value.empty()) {
        const std::size_t length = utf8Length(value);
        if (length == 0) {
            escaped += "\\\\x";
            escaped += hexByte(static_cast<unsigned char>(value[0]));
            value.remove_prefix(1);
            continue;
        }
        // Escaping applies only inside a valid character. Bytes of multibyte characters are 0x80
        // or more, so they pass through unchanged.
        for (const char c : value.substr(0, length)) {
            if (c == '\\' || c == '"')
                escaped += '\\';
            if (c == '\n')
                escaped += "\\n";
            else
                escaped += c;
        }
        value.remove_prefix(length);
    }
    return escaped;
}

// Builds the whole metrics file from a state snapshot and does no I/O. Labels come out in map
// order, so the series stay in the same order from one write to the next.
std::string Metrics::text(const MetricsState& state, std::string_view version)
{
    std::string out;
    metric(out, "kelvane_build_info", "gauge", "Always 1; the version of Kelvane that writes this file.");
    sample(out, "kelvane_build_info", "1", "{version=\"" + labelValue(version) + "\"}");
    metric(out, "kelvane_up", "gauge", "1 while Kelvane watches; the file's age tells whether it still does.");
    sample(out, "kelvane_up", state.up ? "1" : "0");
    metric(out, "kelvane_last_tick_timestamp_seconds", "gauge", "When the last sampling pass ended (seconds since the epoch).");
    sample(out, "kelvane_last_tick_timestamp_seconds", seconds(state.lastTickSeconds));
    metric(out, "kelvane_runs_total", "counter", "Runs started.");
    sample(out, "kelvane_runs_total", std::to_string(state.runs));
    metric(out, "kelvane_passes_total", "counter", "Sampling and verdict passes.");
    sample(out, "kelvane_passes_total", std::to_string(state.passes));
    metric(out, "kelvane_kills_total", "counter", "Kill commands started (or kills logged without one), by watch.");
    // Labels that read alike once made valid UTF-8 are one series.
    std::map<std::string, std::uint64_t> kills;
    for (const auto& [watch, count] : state.kills)
        kills[labelValue(watch)] += count;
    // With no watch at all, one "check" series at 0 keeps the metric present.
    if (kills.empty())
        kills["check"] = 0;
    for (const auto& [watch, count] : kills)
        sample(out, "kelvane_kills_total", std::to_string(count), "{watch=\"" + watch + "\"}");
    metric(out, "kelvane_kill_results_total", "counter",
           "What became of the kills of a repeating watch, by watch: the process ended within the kill's grace "
           "time and a margin, or it survived past that.");
    // Every watch with a kill series gets "ended" and "survived" at 0 before the saved results are
    // added under the same escaping. Both series thus exist before the first result, and a watch
    // with results but no kill series still shows.
    std::map<std::pair<std::string, std::string>, std::uint64_t> results;
    for (const auto& [watch, count] : kills)
        for (const char* result : {"ended", "survived"})
            results[{watch, result}] = 0;
    for (const auto& [key, count] : state.killResults)
        results[{labelValue(key.first), key.second}] += count;
    for (const auto& [key, count] : results)
        sample(out, "kelvane_kill_results_total", std::to_string(count),
               "{watch=\"" + key.first + "\",result=\"" + key.second + "\"}");
    metric(out, "kelvane_kill_failures_total", "counter", "Kill commands that could not be started.");
    sample(out, "kelvane_kill_failures_total", std::to_string(state.killFailures));
    metric(out, "kelvane_errors_total", "counter", "Errors reported.");
    sample(out, "kelvane_errors_total", std::to_string(state.errors));
    metric(out, "kelvane_output_errors_total", "counter",
           "Writes an output could not make (the watch goes on and tries again), by output.");
    std::map<std::string, std::uint64_t> outputErrors;
    // Each known output starts at 0. Names from the state are escaped and added to these.
    for (const std::string_view output : kOutputs)
        outputErrors[std::string(output)] = 0;
    for (const auto& [output, count] : state.outputErrors)
        outputErrors[labelValue(output)] += count;
    for (const auto& [output, count] : outputErrors)
        sample(out, "kelvane_output_errors_total", std::to_string(count), "{output=\"" + output + "\"}");
    metric(out, "kelvane_settings_ok", "gauge",
           "1 when this run's settings were read; 0 when the settings file could not be read or had an error and the last good settings are kept.");
    sample(out, "kelvane_settings_ok", state.settingsOk ? "1" : "0");
    metric(out, "kelvane_processes_watched", "gauge", "Processes this run watches (by \"check\" or a watch rule).");
    sample(out, "kelvane_processes_watched", std::to_string(state.watched));
    metric(out, "kelvane_processes_listed", "gauge", "Processes in this run's process table.");
    sample(out, "kelvane_processes_listed", std::to_string(state.processes));
    // Writes the HELP and TYPE lines, then one sample per watch, after summing counts whose labels
    // escape alike. The sum is signed 64-bit, so it serves both gauges and counters.
    const auto byWatch = [&out](const char* name, const char* type, const char* help, const auto& counts) {
        metric(out, name, type, help);
        std::map<std::string, std::int64_t> merged;
        for (const auto& [watch, count] : counts)
            merged[labelValue(watch)] += static_cast<std::int64_t>(count);
        for (const auto& [watch, count] : merged)
            sample(out, name, std::to_string(count), "{watch=\"" + watch + "\"}");
    };
    byWatch("kelvane_watched_processes", "gauge", "Processes each watch rule (and \"check\") watches in this run.",
            state.watchedByRule);
    byWatch("kelvane_breaches_total", "counter", "Breaches a watch rule's policy confirmed.", state.breaches);
    metric(out, "kelvane_steps_total", "counter", "Steps a watch rule's policy took, by watch and step.");
    for (const auto& [key, count] : state.steps)
        sample(out, "kelvane_steps_total", std::to_string(count),
               "{watch=\"" + labelValue(key.first) + "\",step=\"" + key.second + "\"}");
    byWatch("kelvane_protected_total", "counter", "Steps held back from a protected process, by watch.",
            state.protectedSteps);
    byWatch("kelvane_ineffective_total", "counter",
            "Lowered processes that stayed over their limit while other work waited for a processor, by watch.",
            state.ineffective);
    // Each rule of this run starts at 0, and each pid held low adds one to its rule. "check" is
    // dropped afterwards because it has no policy.
    std::map<std::string, std::uint64_t> lowered;
    for (const auto& entry : state.watchedByRule)
        lowered[entry.first] = 0;
    for (const auto& [pid, watch] : state.lowered)
        ++lowered[watch];
    lowered.erase("check");
    byWatch("kelvane_lowered_processes", "gauge", "Processes a watch rule's policy holds at the lowest priority now.",
            lowered);
    metric(out, "kelvane_interval_seconds", "gauge", "The sampling interval.");
    // Milliseconds to seconds: 2500 gives "2.500".
    sample(out, "kelvane_interval_seconds", seconds(state.intervalMs / 1000.0));
    metric(out, "kelvane_limit_ratio", "gauge", "The load limit, as a share of one processor.");
    char ratio[16];
    // Comes from the default percent, not from the state. %g drops trailing zeros, so a percent of
    // 50 would read 0.5.
    std::snprintf(ratio, sizeof ratio, "%g", kDefaultLimitPercent / 100.0);
    sample(out, "kelvane_limit_ratio", ratio);
    metric(out, "kelvane_last_kill_timestamp_seconds", "gauge", "When the last kill was started (seconds since the epoch; 0: never).");
    sample(out, "kelvane_last_kill_timestamp_seconds", seconds(state.lastKillSeconds));
    return out;
}

// Only the lasting counters are saved: runs, passes, kill failures, errors, the last kill time,
// output errors, and kills and their results by watch. Gauges, breaches, steps, protections and
// lowered processes are not written, so parseState leaves them as a fresh MetricsState has them.
// Each label goes through stateWord and comes last on its line.
std::string Metrics::stateText(const MetricsState& state)
{
    std::string out = "runs " + std::to_string(state.runs) + "\npasses " + std::to_string(state.passes)
                      + "\nkill_failures " + std::to_string(state.killFailures) + "\nerrors "
                      + std::to_string(state.errors) + "\nlast_kill " + seconds(state.lastKillSeconds) + "\n";
    for (const auto& [output, count] : state.outputErrors)
        out += "output_errors " + std::to_string(count) + " " + stateWord(output) + "\n";
    for (const auto& [watch, count] : state.kills)
        out += "watch_kills " + std::to_string(count) + " " + stateWord(watch) + "\n";
    for (const auto& [key, count] : state.killResults)
        out += "kill_results " + std::to_string(count) + " " + key.second + " " + stateWord(key.first) + "\n";
    return out;
}

// Lines that are unknown or have a bad number or bad label are skipped one by one and do not fail
// the file. When a line repeats, the later one wins. Empty text gives a fresh state.
std::optional<MetricsState> Metrics::parseState(std::string_view text)
{
    // Ours has no NUL and at least one line it knows; anything else is not taken.
    if (text.find('\0') != std::string_view::npos)
        return std::nullopt;
    MetricsState state;
    const bool empty = text.empty();
    bool known = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const std::string_view name = nextWord(line);
        // Handled before number() because its value has a fraction. strtod must use the whole
        // word, and the time must not be negative.
        if (name == "last_kill") {
            const std::string value(nextWord(line));
            char* stop = nullptr;
            const double when = std::strtod(value.c_str(), &stop);
            if (!value.empty() && *stop == '\0' && when >= 0) {
                state.lastKillSeconds = when;
                known = true;
            }
            continue;
        }
        // Every other form begins with an unsigned count.
        const std::optional<std::uint64_t> value = number(nextWord(line));
        if (!value)
            continue;
        if (name == "kills") {
            // The first form: the label after one blank, to the line's end (blanks that
            // began it were lost).
            const auto begin = line.find_first_not_of(' ');
            if (begin != std::string_view::npos) {
                state.kills[std::string(line.substr(begin))] = *value;
                known = true;
            }
            continue;
        }
        if (name == "kill_results") {
            const std::string_view result = nextWord(line);
            const std::optional<std::string> label = fromStateWord(nextWord(line));
            // Needs exactly "kill_results N ended|survived label", with a non-empty decoded label
            // and nothing after it.
            if ((result != "ended" && result != "survived") || !label || label->empty() || !nextWord(line).empty())
                continue;
            state.killResults[{*label, std::string(result)}] = *value;
            known = true;
            continue;
        }
        if (name == "watch_kills" || name == "output_errors") {
            const std::string_view word = nextWord(line);
            const std::optional<std::string> label = fromStateWord(word);
            if (!label || label->empty() || !nextWord(line).empty())
                continue;
            (name == "watch_kills" ? state.kills : state.outputErrors)[*label] = *value;
            known = true;
            continue;
        }
        // Maps the four plain counters. Any other name leaves the pointer null, and the line is
        // ignored.
        std::uint64_t* counter = name == "runs"            ? &state.runs
                                 : name == "passes"        ? &state.passes
                                 : name == "kill_failures" ? &state.killFailures
                                 : name == "errors"        ? &state.errors
                                                           : nullptr;
        if (counter != nullptr) {
            *counter = *value;
            known = true;
        }
    }
    if (!known && !empty)
        return std::nullopt;
    return state;
}

// Errors and output errors are totals across processes: the count read at start plus this
// process's count so far. Example: 4 in the file and 2 reported now give 6. An output with no
// failures in this process keeps the value it was read with.
void Metrics::write()
{
    state_.errors = errorsBefore_ + errorReportCount();
    for (const auto& [output, count] : outputErrorCounts()) {
        const auto before = outputErrorsBefore_.find(output);
        state_.outputErrors[output] = count + (before == outputErrorsBefore_.end() ? 0 : before->second);
    }
    // Keeps the part after the first blank. With no blank, npos + 1 wraps to 0 and the whole text
    // is kept.
    const std::string version = versionText().substr(versionText().find(' ') + 1);
    // The metrics file is written even when the counters' file can't be: it still tells the
    // run's state; a failure of either is one failure of this write.
    std::string problem;
    try {
        platform::writeFileReplacing(stateFile(), stateText(state_), false);
    } catch (const std::system_error& error) {
        problem = error.what();
    }
    try {
        platform::writeFileReplacing(metricsFile(), text(state_, version), true);
    } catch (const std::system_error& error) {
        // Only the first problem is reported when both writes fail.
        if (problem.empty())
            problem = error.what();
    }
    // A failed write is tried again when the next one is due, not at every tick.
    lastWrite_ = clock_();
    // The outcome of both files is reported as one result under the metrics output's name.
    if (problem.empty())
        outputWorked(output_names::kMetrics, "metrics");
    else
        outputFailed(output_names::kMetrics, "metrics", escapedControls(problem));
}

// Writes at most once per kWakeEveryMs, converted to seconds, since the last attempt, failed or
// not. Events that must show at once, such as a run's start or end and a kill result, call write
// directly.
void Metrics::writeIfDue()
{
    if (clock_() - lastWrite_ >= kWakeEveryMs / 1000.0)
        write();
}

// Counts the run and takes this run's gauges. The file is written at once, so a new run shows
// without waiting for a due write.
void Metrics::runStarted(const RunStarted& started)
{
    ++state_.runs;
    state_.processes = started.processes;
    state_.watched = started.watched;
    state_.settingsOk = !started.settingsKept;
    state_.intervalMs = started.intervalMs;
    state_.lastTickSeconds = clock_();
    // Every rule's counters exist from the start, so that an alert sees their first rise.
    state_.watchedByRule.clear();
    for (const RuleWatching& rule : started.rules) {
        // The rule with no name is the "check" series.
        const std::string label = rule.rule.empty() ? std::string("check") : std::string(rule.rule);
        state_.watchedByRule[label] = rule.watched;
        // try_emplace keeps a count carried from the state file or an earlier run and only adds 0
        // for a new label. watchedByRule is cleared above because it holds only this run's
        // numbers.
        state_.kills.try_emplace(label, 0);
        if (!rule.rule.empty())
            state_.ineffective.try_emplace(label, 0);
    }
    write();
}

void Metrics::passDone(const PassDone&)
{
    ++state_.passes;
    state_.lastTickSeconds = clock_();
    writeIfDue();
}

// An empty problem means the command started: the kill is counted by watch and timestamped.
// Otherwise it counts as a failure. Neither writes the file; the next due write carries it.
void Metrics::killStarted(const KillStarted& kill)
{
    if (kill.problem.empty()) {
        ++state_.kills[kill.target.rule.empty() ? std::string("check") : kill.target.rule];
        state_.lastKillSeconds = clock_();
    } else {
        ++state_.killFailures;
    }
}

// Each result is written at once rather than waiting for a due write.
void Metrics::killResult(const KillResult& result)
{
    const std::string watch = result.target.rule.empty() ? std::string("check") : result.target.rule;
    ++state_.killResults[{watch, result.result == KillResult::Kind::Ended ? "ended" : "survived"}];
    write();
}

// `lowered` maps a pid to its watch. Only a Lower step without a problem adds to it, and Restored
// removes the pid whatever its watch. Ended changes no counter but can still cause a due write.
void Metrics::policyActed(const PolicyActed& acted)
{
    const std::string watch(acted.rule);
    switch (acted.kind) {
    case PolicyActed::Kind::Breach:
        ++state_.breaches[watch];
        break;
    case PolicyActed::Kind::Step:
        ++state_.steps[{watch, std::string(stepName(acted.step))}];
        if (acted.step == StepKind::Lower && acted.problem.empty())
            state_.lowered[acted.pid] = watch;
        break;
    case PolicyActed::Kind::Restored:
        state_.lowered.erase(acted.pid);
        break;
    case PolicyActed::Kind::Protected:
        ++state_.protectedSteps[watch];
        break;
    case PolicyActed::Kind::Ended:
        break;
    case PolicyActed::Kind::Ineffective:
        ++state_.ineffective[watch];
        break;
    }
    writeIfDue();
}

// A final write so that the run's last counters are on disk.
void Metrics::runEnded(const RunEnded&)
{
    write();
}

// Lets the spaced writes go on while no pass completes.
void Metrics::stillWaiting(const StillWaiting&)
{
    writeIfDue();
}

}  // namespace kelvane::outputs
