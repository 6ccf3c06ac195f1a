// --metrics-dir: the watch's counters and state as a file in the Prometheus text format, for a
// textfile collector to serve. The counters go on across restarts: they are kept beside it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "watch_events.h"

namespace kelvane::outputs {

// What the file shows; the counters are what the state file keeps.
struct MetricsState {
    std::uint64_t runs = 0;
    std::uint64_t passes = 0;
    std::map<std::string, std::uint64_t> kills;  // by watch label
    std::uint64_t killFailures = 0;
    std::uint64_t errors = 0;
    double lastKillSeconds = 0;  // since the epoch; 0: never
    // Of this run, not kept.
    bool up = true;
    double lastTickSeconds = 0;
    std::size_t processes = 0;
    std::uint32_t intervalMs = 0;
};

class Metrics final : public WatchListener {
public:
    // Seconds since the epoch, with fractions.
    using Clock = std::function<double()>;

    // Reads the counters kept in `dir` (none: all 0); writes nothing yet.
    explicit Metrics(std::string dir, Clock clock = {});
    // Writes the file a last time, with kelvane_up 0.
    ~Metrics() override;
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // The file, its temporary name and the state file.
    std::string metricsFile() const { return dir_ + "/kelvane.prom"; }
    std::string stateFile() const { return dir_ + "/.kelvane.state"; }
    // How often the watch must wake between ticks so that the file stays fresh.
    static constexpr std::uint32_t kWakeEveryMs = 10'000;

    void runStarted(const RunStarted& started) override;
    void passDone(const PassDone& done) override;
    void killStarted(const KillStarted& kill) override;
    void runEnded(const RunEnded& ended) override;
    void stillWaiting(const StillWaiting& waiting) override;

    // The file's text and the state file's text for `state`, and the state read back.
    static std::string text(const MetricsState& state, std::string_view version);
    static std::string stateText(const MetricsState& state);
    static MetricsState parseState(std::string_view text);

private:
    void write();
    void writeIfDue();

    std::string dir_;
    Clock clock_;
    MetricsState state_;
    std::uint64_t errorsBefore_ = 0;  // errors of earlier processes
    double lastWrite_ = 0;
    bool failed_ = false;  // a write failed and was reported; no more are tried
};

}  // namespace kelvane::outputs
