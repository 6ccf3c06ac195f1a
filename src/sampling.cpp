// Sampling arithmetic: shifting samples, the 32-bit load formula, and its edge cases.
#include "sampling.h"

namespace kelvane {

std::uint32_t FileTimeToMs(std::uint64_t duration100ns)
{
    return static_cast<std::uint32_t>(duration100ns / 10000u);  // modulo 2^32 by the cast
}

std::uint32_t CalcLoad(std::uint32_t CurKernelMs, std::uint32_t PrevKernelMs,
                       std::uint32_t CurUserMs, std::uint32_t PrevUserMs,
                       std::uint32_t CurTick, std::uint32_t PrevTick)
{
    // Modular: correct across one wrap of the tick counter or of the ms counters.
    const std::uint32_t userMs = CurUserMs - PrevUserMs;
    const std::uint32_t kernelMs = CurKernelMs - PrevKernelMs;
    const std::uint32_t elapsedMs = CurTick - PrevTick;
    // Deliberate: two reads of the tick count within the same millisecond give no interval
    // to measure over; the row reads as idle rather than faulting on the division.
    if (elapsedMs == 0)
        return 0;
    return ((userMs + kernelMs) * 100u) / elapsedMs;
}

std::uint32_t loadPercent(const TCPULOAD& row)
{
    // Deliberate: a load needs two real readings of the same process one sample apart; a
    // missed reading or an ended process measures nothing rather than the CPU time of
    // several intervals against one.
    if (!row.PrevValid || !row.CurValid)
        return 0;
    // Deliberate: a total that went down means the pid names a newer process; judged on the
    // full-width totals, which do not wrap.
    if (row.CurTotal100ns < row.PrevTotal100ns)
        return 0;
    return CalcLoad(row.CurKernelMs, row.PrevKernelMs, row.CurUserMs, row.PrevUserMs,
                    row.CurTick, row.PrevTick);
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
    row.PrevTick = row.CurTick;
    row.PrevUserMs = row.CurUserMs;
    row.PrevKernelMs = row.CurKernelMs;
    row.PrevTotal100ns = row.CurTotal100ns;
    row.PrevValid = row.CurValid;

    row.CurTick = source.tickMs();
    const auto times = source.cpuTimes(index);
    row.CurValid = times.has_value();
    if (times) {
        row.CurUserMs = FileTimeToMs(times->user100ns);
        row.CurKernelMs = FileTimeToMs(times->kernel100ns);
        row.CurTotal100ns = times->user100ns + times->kernel100ns;
    }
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
    samplePass(table, source, scratch);
    return table;
}

void samplePass(TCPULOADS& table, platform::ProcessSource& source, SamplingScratch& scratch)
{
    // Room for every row at once: no pass over a table of this size allocates again.
    scratch.suspects_.reserve(table.size());
    scratch.ended_.reserve(table.size());
    scratch.suspects_.clear();
    for (std::size_t index = 0; index < table.size(); ++index) {
        takeSample(table[index], index, source);
        if (loadPercent(table[index]) > 0)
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
