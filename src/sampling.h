// Process table and load arithmetic: one row per process, two samples per row, and the
// over-limit line text. Which rows are shown and judged is decided by the window unit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"
#include "policy.h"

namespace kelvane {

// A load of 100 = one processor fully busy for the whole interval; several busy processors
// give more. A row is listed when its load exceeds this, read as a signed number: the watch's
// limit, which a watch rule may set apart for its own processes.
constexpr std::int32_t kOverLimitPercent = static_cast<std::int32_t>(kDefaultLimitPercent);

struct TCPULOAD {
    std::uint32_t PID = 0;
    std::string ExeName;
    // The CPU totals (user + kernel, 100-ns units, full width: they never wrap) at the previous
    // and the current sample, and whether each is a real reading of the listed process.
    std::uint64_t PrevTotal100ns = 0;
    std::uint64_t CurTotal100ns = 0;
    bool PrevValid = false;
    bool CurValid = false;
    // When each sample was taken, in the CPU totals' own 100-ns units: the clock read just
    // before the CPU reading.
    std::uint64_t PrevClock100ns = 0;
    std::uint64_t CurClock100ns = 0;
    // The watch rule that matched the process when the table was built (an index into the
    // run's rules; -1: none), and the hits counted for this process alone.
    std::int32_t Rule = -1;
    std::int32_t Hits = 0;
};
using TCPULOADS = std::vector<TCPULOAD>;

// A pair of samples closer together than this share of the timer's interval measures
// nothing: it is what a tick that fell due at once gives (a late tick's follower, a first
// tick right after the table was built), and over so short a time a process that works in
// bursts reads far above its real load. Measured under load, a row's samples one tick apart
// are at least 0.95 of the interval apart.
constexpr std::uint64_t kMinPairShareNumerator = 1;
constexpr std::uint64_t kMinPairShareDenominator = 2;
// A CPU reading whose bracketing clock reads are further apart than this is not a real
// reading: the sampler was held up between the two (stopped, descheduled) and can't tell
// when within the bracket the CPU time was taken. Measured under load, a bracket is a few
// microseconds, at most about 0.1 ms.
constexpr std::uint64_t kMaxBracket100ns = 10'000;  // 1 ms
// How often a reading whose bracket came out wider is taken before the row goes without one.
constexpr int kBracketAttempts = 3;

// The load of one row from two samples: the CPU time between them against the time between
// them, both in 100-ns units. 0 when the CPU total or the clock went down (the pid names a
// newer process), when no time passed, or when the samples are less than the share above of
// `intervalMs` apart. Loads above the 32-bit range read as its largest value.
std::uint32_t CalcLoad(std::uint64_t CurTotal100ns, std::uint64_t PrevTotal100ns,
                       std::uint64_t CurClock100ns, std::uint64_t PrevClock100ns,
                       std::uint32_t intervalMs);

// The load of one row over its last interval: CalcLoad() of its samples when both are real
// readings of the same process, else 0.
std::uint32_t loadPercent(const TCPULOAD& row, std::uint32_t intervalMs);

// The load of one row over its last interval, or none when that interval measured nothing:
// a missed reading, an ended process, a pair of samples too close together, a clock or total
// that went back.
std::optional<std::uint32_t> measuredLoad(const TCPULOAD& row, std::uint32_t intervalMs);

// Whether a load, read as a signed 32-bit number, is over the limit (81 is, 80 is not).
bool isOverLimit(std::uint32_t loadPercent);

// "%d %%: %s": the load as a signed decimal, " %: ", then the name unchanged.
std::string overLimitLine(std::uint32_t loadPercent, const std::string& exeName);

// Rows for every listed process, each with a baseline sample taken at once, so that the first
// tick measures the first interval.
TCPULOADS buildTable(platform::ProcessSource& source);

// What one sampling pass needs besides the table, kept from pass to pass so that a pass
// allocates nothing once it has run over a table of that size.
class SamplingScratch {
private:
    friend void samplePass(TCPULOADS& table, platform::ProcessSource& source,
                           SamplingScratch& scratch, std::uint32_t intervalMs);
    std::vector<std::size_t> suspects_;  // rows whose readings show CPU use
    std::vector<std::size_t> ended_;     // of those, the ones whose process has ended
};

// One sampling pass: every row shifts its current sample into the previous one and takes a
// new one; a row whose process has ended meanwhile, or whose reading was held up, gets no
// reading. `intervalMs` is the timer's, for judging which rows show CPU use.
void samplePass(TCPULOADS& table, platform::ProcessSource& source, SamplingScratch& scratch,
                std::uint32_t intervalMs);

}  // namespace kelvane
