// The --verbose trace: each judged line with whether it is watched, the hit count and the
// cycles left, and the run's summary at its end, as info lines on standard error.
#pragma once

#include <string>

#include "watch_events.h"

namespace kelvane::outputs {

class Trace final : public WatchListener {
public:
    void lineJudged(const JudgedLine& judged) override;
    void passDone(const PassDone& done) override;
    void policyActed(const PolicyActed& acted) override;
    void runEnded(const RunEnded& ended) override;

    // The words of each event, apart from where they go.
    static std::string lineText(const JudgedLine& judged);
    static std::string emptyPassText(const PassDone& done);
    // "10 passes, 3 hits, 1 kill".
    static std::string summaryText(const RunEnded& ended);
};

}  // namespace kelvane::outputs
