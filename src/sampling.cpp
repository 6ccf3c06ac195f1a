// Sampling arithmetic: shifting samples, the load formula, and its edge cases.
#include "sampling.h"

namespace kelvane {

std::uint32_t CalcLoad(std::uint64_t CurTotal100ns, std::uint64_t PrevTotal100ns,
                       std::uint64_t CurClock100ns, std::uint64_t PrevClock100ns,
                       std::uint32_t intervalMs)
{
    // Deliberate: a total that went down means the pid names a newer process; the full-width
    // totals do not wrap, so this is the only way down.
    if (CurTotal100ns < PrevTotal100ns || CurClock100ns < PrevClock100ns)
        return 0;
    // Deliberate: whole milliseconds over an elapsed time of a few milliseconds read 1 ms of
    // CPU as 100 %; the fine totals and clock don't, and a pair too close to measure anything
    // real (or no time at all) is not measured.
    const std::uint64_t elapsed = CurClock100ns - PrevClock100ns;
    const std::uint64_t minimum =
        std::uint64_t{intervalMs} * 10000u * kMinPairShareNumerator / kMinPairShareDenominator;
    if (elapsed == 0 || elapsed < minimum)
        return 0;
    const std::uint64_t cpu = CurTotal100ns - PrevTotal100ns;
    // cpu × 100 ÷ elapsed, exact and overflow-free for any elapsed time below 2^57 units
    // (about 450 years): whole multiples first, then the remainder.
    const std::uint64_t whole = cpu / elapsed;
    if (whole > 0xFFFFFFFFu / 100u)
        return 0xFFFFFFFFu;
    const std::uint64_t load = whole * 100u + (cpu % elapsed) * 100u / elapsed;
    return load > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(load);
}

std::uint32_t loadPercent(const TCPULOAD& row, std::uint32_t intervalMs)
{
    // Deliberate: a load needs two real readings of the same process one sample apart; a
    // missed reading or an ended process measures nothing rather than the CPU time of
    // several intervals against one.
    if (!row.PrevValid || !row.CurValid)
        return 0;
    return CalcLoad(row.CurTotal100ns, row.PrevTotal100ns, row.CurClock100ns, row.PrevClock100ns,
                    intervalMs);
}

std::optional<std::uint32_t> measuredLoad(const TCPULOAD& row, std::uint32_t intervalMs)
{
    if (!row.PrevValid || !row.CurValid || row.CurTotal100ns < row.PrevTotal100ns
        || row.CurClock100ns <= row.PrevClock100ns)
        return std::nullopt;
    const std::uint64_t minimum =
        std::uint64_t{intervalMs} * 10000u * kMinPairShareNumerator / kMinPairShareDenominator;
    if (row.CurClock100ns - row.PrevClock100ns < minimum)
        return std::nullopt;
    return loadPercent(row, intervalMs);
}

bool isOverLimit(std::uint32_t loadPercent)
{
    return static_cast<std::int32_t>(loadPercent) > kOverLimitPercent;
}

std::string overLimitLine(std::uint32_t loadPercent, const std::string& exeName)
{
    std::string line = std::to_string(static_cast<std::int32_t>(loadPercent));
    line += " %: ";
    line += exeName;
    return line;
}

namespace {

void takeSample(TCPULOAD& row, std::size_t index, platform::ProcessSource& source)
{
    row.PrevTotal100ns = row.CurTotal100ns;
    row.PrevValid = row.CurValid;
    row.PrevClock100ns = row.CurClock100ns;

    // The CPU reading is bracketed by two clock reads: a hold-up between them (the sampler
    // stopped or descheduled) would set CPU time against the wrong elapsed time. Such a
    // reading is taken again at once, since a busy machine deschedules the sampler inside a
    // bracket now and then; one that stays too wide is no reading.
    std::optional<platform::CpuTimes> times;
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    for (int attempt = 0; attempt < kBracketAttempts; ++attempt) {
        before = source.clock100ns();
        times = source.cpuTimes(index);
        after = source.clock100ns();
        if (!times || after - before <= kMaxBracket100ns)
            break;
    }
    row.CurClock100ns = before;
    row.CurValid = times.has_value() && after - before <= kMaxBracket100ns;
    if (times)
        row.CurTotal100ns = times->user100ns + times->kernel100ns;
}

}  // namespace

TCPULOADS buildTable(platform::ProcessSource& source)
{
    TCPULOADS table;
    auto entries = source.listProcesses();
    table.reserve(entries.size());
    for (auto& entry : entries) {
        TCPULOAD row;
        row.PID = entry.pid;
        row.ExeName = std::move(entry.exeName);
        table.push_back(std::move(row));
    }
    SamplingScratch scratch;
    samplePass(table, source, scratch, 0);
    return table;
}

void samplePass(TCPULOADS& table, platform::ProcessSource& source, SamplingScratch& scratch,
                std::uint32_t intervalMs)
{
    // Room for every row at once: no pass over a table of this size allocates again.
    scratch.suspects_.reserve(table.size());
    scratch.ended_.reserve(table.size());
    scratch.suspects_.clear();
    for (std::size_t index = 0; index < table.size(); ++index) {
        takeSample(table[index], index, source);
        if (loadPercent(table[index], intervalMs) > 0)
            scratch.suspects_.push_back(index);
    }
    // Deliberate: only a row that shows CPU use has its identity checked; most processes idle
    // through most intervals, and a row reading no use reads the same whoever owns its pid.
    scratch.ended_.clear();
    if (!scratch.suspects_.empty())
        source.collectEnded(scratch.suspects_, scratch.ended_);
    for (const std::size_t index : scratch.ended_)
        if (index < table.size())
            table[index].CurValid = false;
}

}  // namespace kelvane
