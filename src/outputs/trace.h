// The --verbose trace: each judged line with whether it is watched, the hit count and the
// cycles left, and the run's summary at its end, as info lines on standard error.
#pragma once

#include <cstdint>
#include <string>

#include "watch_events.h"

namespace kelvane::outputs {

// A time in seconds to a tenth, as the kill results tell their deadline: "7 s", "5.5 s".
std::string deadlineText(std::uint64_t ms);

class Trace final : public WatchListener {
public:
    void lineJudged(const JudgedLine& judged) override;
    void passDone(const PassDone& done) override;
    void policyActed(const PolicyActed& acted) override;
    void killResult(const KillResult& result) override;
    void runEnded(const RunEnded& ended) override;

    // The words of each event, apart from where they go.
    static std::string lineText(const JudgedLine& judged);
    static std::string emptyPassText(const PassDone& done);
    // "10 passes, 3 hits, 1 kill".
    static std::string summaryText(const RunEnded& ended);
    // "kill of 'hog' (pid 42) by rule 'batch': ended within 7 s of its kill command's start".
    static std::string killResultText(const KillResult& result);
};

}  // namespace kelvane::outputs
