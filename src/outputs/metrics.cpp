// The metrics file, written whole to a temporary name and renamed over the old one, so that
// a collector never reads half of it; the state file the same way, just before it.
#include "outputs/metrics.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "command_line.h"
#include "report.h"

namespace kelvane::outputs {

namespace {

double systemSeconds()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A label value with its backslashes, quotes and line ends escaped.
std::string labelValue(std::string_view value)
{
    std::string escaped;
    for (const char c : value) {
        if (c == '\\' || c == '"')
            escaped += '\\';
        if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

std::string seconds(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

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

void sample(std::string& out, const char* name, const std::string& value, const std::string& labels = {})
{
    out += name;
    out += labels;
    out += ' ';
    out += value;
    out += '\n';
}

// Writes `text` to `path` through a temporary file beside it; throws with the OS's reason.
void writeReplacing(const std::string& path, const std::string& text)
{
    const std::string temporary = path + ".tmp";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr)
        throw std::system_error(errno, std::generic_category(), "cannot write '" + temporary + "'");
    const bool wrote = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    const int writeError = errno;
    if (std::fclose(file) != 0 || !wrote) {
        const int error = wrote ? errno : writeError;
        std::remove(temporary.c_str());
        throw std::system_error(error, std::generic_category(), "cannot write '" + temporary + "'");
    }
    // Readable by a collector that runs as another user, whatever the service's umask.
    namespace fs = std::filesystem;
    std::error_code ignored;
    fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read
                                   | fs::perms::others_read, ignored);
    try {
        platform::replaceFile(temporary, path);
    } catch (const std::system_error& error) {
        std::remove(temporary.c_str());
        throw std::system_error(error.code(), "cannot rename '" + temporary + "' to '" + path + "'");
    }
}

std::string readFile(const std::string& path)
{
    std::string text;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return text;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0 && text.size() < 1'000'000)
        text.append(buffer, got);
    std::fclose(file);
    return text;
}

}  // namespace

Metrics::Metrics(std::string dir, Clock clock) : dir_(std::move(dir)), clock_(std::move(clock))
{
    if (!clock_)
        clock_ = systemSeconds;
    state_ = parseState(readFile(stateFile()));
    errorsBefore_ = state_.errors;
}

Metrics::~Metrics()
{
    state_.up = false;
    write();
}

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
    if (state.kills.empty())
        sample(out, "kelvane_kills_total", "0", "{watch=\"check\"}");
    for (const auto& [watch, count] : state.kills)
        sample(out, "kelvane_kills_total", std::to_string(count), "{watch=\"" + labelValue(watch) + "\"}");
    metric(out, "kelvane_kill_failures_total", "counter", "Kill commands that could not be started.");
    sample(out, "kelvane_kill_failures_total", std::to_string(state.killFailures));
    metric(out, "kelvane_errors_total", "counter", "Errors reported.");
    sample(out, "kelvane_errors_total", std::to_string(state.errors));
    metric(out, "kelvane_processes_watched", "gauge", "Processes in this run's process table.");
    sample(out, "kelvane_processes_watched", std::to_string(state.processes));
    metric(out, "kelvane_interval_seconds", "gauge", "The sampling interval.");
    sample(out, "kelvane_interval_seconds", seconds(state.intervalMs / 1000.0));
    metric(out, "kelvane_limit_ratio", "gauge", "The load limit, as a share of one processor.");
    sample(out, "kelvane_limit_ratio", "0.8");
    metric(out, "kelvane_last_kill_timestamp_seconds", "gauge", "When the last kill was started (seconds since the epoch; 0: never).");
    sample(out, "kelvane_last_kill_timestamp_seconds", seconds(state.lastKillSeconds));
    return out;
}

std::string Metrics::stateText(const MetricsState& state)
{
    std::string out = "runs " + std::to_string(state.runs) + "\npasses " + std::to_string(state.passes)
                      + "\nkill_failures " + std::to_string(state.killFailures) + "\nerrors "
                      + std::to_string(state.errors) + "\nlast_kill " + seconds(state.lastKillSeconds) + "\n";
    for (const auto& [watch, count] : state.kills)
        out += "kills " + std::to_string(count) + " " + watch + "\n";
    return out;
}

MetricsState Metrics::parseState(std::string_view text)
{
    MetricsState state;
    std::istringstream lines{std::string(text)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string name;
        words >> name;
        if (name == "last_kill") {
            words >> state.lastKillSeconds;
            continue;
        }
        std::uint64_t value = 0;
        if (!(words >> value))
            continue;
        if (name == "runs")
            state.runs = value;
        else if (name == "passes")
            state.passes = value;
        else if (name == "kill_failures")
            state.killFailures = value;
        else if (name == "errors")
            state.errors = value;
        else if (name == "kills") {
            std::string watch;
            std::getline(words >> std::ws, watch);
            if (!watch.empty())
                state.kills[watch] = value;
        }
    }
    return state;
}

void Metrics::write()
{
    if (failed_)
        return;
    state_.errors = errorsBefore_ + errorReportCount();
    const std::string version = versionText().substr(versionText().find(' ') + 1);
    try {
        writeReplacing(stateFile(), stateText(state_));
        writeReplacing(metricsFile(), text(state_, version));
        lastWrite_ = clock_();
    } catch (const std::system_error& error) {
        failed_ = true;
        report(std::string("metrics: ") + error.what() + "; no more metrics are written");
    }
}

void Metrics::writeIfDue()
{
    if (clock_() - lastWrite_ >= kWakeEveryMs / 1000.0)
        write();
}

void Metrics::runStarted(const RunStarted& started)
{
    ++state_.runs;
    state_.processes = started.processes;
    state_.intervalMs = started.intervalMs;
    state_.lastTickSeconds = clock_();
    write();
}

void Metrics::passDone(const PassDone&)
{
    ++state_.passes;
    state_.lastTickSeconds = clock_();
    writeIfDue();
}

void Metrics::killStarted(const KillStarted& kill)
{
    if (kill.problem.empty()) {
        ++state_.kills[kill.target.rule.empty() ? std::string("check") : kill.target.rule];
        state_.lastKillSeconds = clock_();
    } else {
        ++state_.killFailures;
    }
}

void Metrics::runEnded(const RunEnded&)
{
    write();
}

void Metrics::stillWaiting(const StillWaiting&)
{
    writeIfDue();
}

}  // namespace kelvane::outputs
