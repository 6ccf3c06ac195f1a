// Process table and load arithmetic: one row per process, two samples per row, and the
// over-limit line text. Which rows are shown and judged is decided by the window unit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform.h"

namespace kelvane {

// A load of 100 = one processor fully busy for the whole interval; several busy processors
// give more. A row is listed when its load exceeds this, read as a signed number.
constexpr std::int32_t kOverLimitPercent = 80;

struct TCPULOAD {
    std::uint32_t PID = 0;
    std::string ExeName;
    std::uint32_t PrevTick = 0;      // ms since system start at the previous sample
    std::uint32_t CurTick = 0;       // ms since system start at the current sample
    std::uint32_t PrevUserMs = 0;
    std::uint32_t CurUserMs = 0;
    std::uint32_t PrevKernelMs = 0;
    std::uint32_t CurKernelMs = 0;
    // Full-width CPU totals (user + kernel, 100-ns units) and whether each sample is a real
    // reading of the listed process; the 32-bit ms fields above wrap after 49.7 CPU-days.
    std::uint64_t PrevTotal100ns = 0;
    std::uint64_t CurTotal100ns = 0;
    bool PrevValid = false;
    bool CurValid = false;
};
using TCPULOADS = std::vector<TCPULOAD>;

// A CPU-time duration in 100-ns units to milliseconds, truncated, modulo 2^32.
std::uint32_t FileTimeToMs(std::uint64_t duration100ns);

// Load percentage from two samples, all arithmetic modulo 2^32, so one wrap of the tick
// counter between the samples still gives the true elapsed time. Zero elapsed time gives 0.
std::uint32_t CalcLoad(std::uint32_t CurKernelMs, std::uint32_t PrevKernelMs,
                       std::uint32_t CurUserMs, std::uint32_t PrevUserMs,
                       std::uint32_t CurTick, std::uint32_t PrevTick);

// The load of one row over its last interval; 0 unless both samples are real readings of
// the same process and its CPU total did not go down.
std::uint32_t loadPercent(const TCPULOAD& row);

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
                           SamplingScratch& scratch);
    std::vector<std::size_t> suspects_;  // rows whose readings show CPU use
    std::vector<std::size_t> ended_;     // of those, the ones whose process has ended
};

// One sampling pass: every row shifts its current sample into the previous one and takes a
// new one; a row whose process has ended meanwhile gets no reading.
void samplePass(TCPULOADS& table, platform::ProcessSource& source, SamplingScratch& scratch);

}  // namespace kelvane
