// --metrics-dir: the watch's counters and state as a file in the Prometheus text format, for a
// textfile collector to serve. The counters go on across restarts: they are kept beside it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "watch_events.h"

namespace kelvane::outputs {

// What the file shows; the counters are what the state file keeps.
struct MetricsState {
    std::uint64_t runs = 0;
    std::uint64_t passes = 0;
    std::map<std::string, std::uint64_t> kills;  // by watch label
    // What became of the kills of a repeating watch, by watch label and result ("ended",
    // "survived").
    std::map<std::pair<std::string, std::string>, std::uint64_t> killResults;
    std::uint64_t killFailures = 0;
    std::uint64_t errors = 0;
    std::map<std::string, std::uint64_t> outputErrors;  // by output (output_names)
    double lastKillSeconds = 0;  // since the epoch; 0: never
    // Of this run, not kept.
    bool up = true;
    double lastTickSeconds = 0;
    std::size_t processes = 0;  // rows in the process table
    std::size_t watched = 0;    // of them, watched by "check" or a rule
    std::uint32_t intervalMs = 0;
    bool settingsOk = true;     // false: the last good settings are kept
    std::map<std::string, std::size_t> watchedByRule;  // by watch label ("check" too)
    // The watch rules' policies, by watch label (steps by label and step); kept for the
    // process's life, not across restarts.
    std::map<std::string, std::uint64_t> breaches;
    std::map<std::pair<std::string, std::string>, std::uint64_t> steps;
    std::map<std::string, std::uint64_t> protectedSteps;
    // Lowered processes that stayed over the limit while other work waited; each rule's is
    // there from the start.
    std::map<std::string, std::uint64_t> ineffective;
    std::map<std::uint32_t, std::string> lowered;  // processes lowered now: pid, watch
};

class Metrics final : public WatchListener {
public:
    // Seconds since the epoch, with fractions.
    using Clock = std::function<double()>;

    // Reads the counters kept in `dir` (none, or a state file that is not a plain file of ours
    // or can't be read: all 0, the latter set aside with a warning); writes nothing yet.
    explicit Metrics(std::string dir, Clock clock = {});
    // Writes the file a last time, with kelvane_up 0 (whatever earlier writes did).
    ~Metrics() override;
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // The file and the state file. Both are written to a new file of a name no other has and
    // renamed into place, so nothing planted in the folder is followed; the state file is
    // read only when it is a plain file of ours.
    std::string metricsFile() const { return dir_ + "/kelvane.prom"; }
    std::string stateFile() const { return dir_ + "/.kelvane.state"; }
    // How often the watch must wake between ticks so that the file stays fresh.
    static constexpr std::uint32_t kWakeEveryMs = 10'000;

    void runStarted(const RunStarted& started) override;
    void passDone(const PassDone& done) override;
    void killStarted(const KillStarted& kill) override;
    void killResult(const KillResult& result) override;
    void policyActed(const PolicyActed& acted) override;
    void runEnded(const RunEnded& ended) override;
    void stillWaiting(const StillWaiting& waiting) override;

    // The file's text and the state file's text for `state`, and the state read back.
    static std::string text(const MetricsState& state, std::string_view version);
    static std::string stateText(const MetricsState& state);
    // Empty when `text` is not a state file (kept lines are checked, unknown ones skipped).
    static std::optional<MetricsState> parseState(std::string_view text);
    // A label value as the file shows it: valid UTF-8, each byte that is not part of it as
    // the four characters \xNN, then backslash, quote and line end escaped for the format.
    static std::string labelValue(std::string_view value);
    // The state file's largest size; a larger file is not read.
    static constexpr std::size_t kMaxStateBytes = 64 * 1024;

private:
    void write();
    void writeIfDue();
    void readState();

    std::string dir_;
    Clock clock_;
    MetricsState state_;
    std::uint64_t errorsBefore_ = 0;  // errors of earlier processes
    std::map<std::string, std::uint64_t> outputErrorsBefore_;  // and their outputs' failures
    double lastWrite_ = 0;
};

}  // namespace kelvane::outputs
