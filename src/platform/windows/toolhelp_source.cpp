// Windows process source: the list from a Toolhelp snapshot (names in UTF-8), CPU times from GetProcessTimes
// (one open, query and close per row per tick), identity from the creation time.
#include "toolhelp_source.h"

#include <windows.h>
#include <tlhelp32.h>

#include <iterator>
#include <string>
#include <vector>

#include "handle.h"
#include "report.h"
#include "wide.h"

namespace kelvane::platform {

namespace {

std::uint64_t fileTime100ns(const FILETIME& time)
{
    return joinFileTime(time.dwHighDateTime, time.dwLowDateTime);
}

// Watches the readings of one listing for whether other processes' times can be measured at
// all. Wine answers every GetProcessTimes with the caller's own times; a process read between
// two readings of our own that falls between them in both user and kernel time can't be told
// from us. Deliberate: the readings decide, not a look for Wine by name, so a system that
// measures is never refused and one that can't is caught whatever it calls itself. On real
// Windows one of the first processes of the walk already differs, and from then on each row
// costs one query and nothing more.
class OthersMeasurable {
public:
    // The process's times, as queryProcessTimes() reads them.
    std::optional<ProcessTimes> query(std::uint32_t pid)
    {
        if (pid == ownPid_ || seenDistinct_)
            return queryProcessTimes(pid);
        const auto before = queryProcessTimes(ownPid_);
        auto times = queryProcessTimes(pid);
        const auto after = queryProcessTimes(ownPid_);
        if (times && before && after) {
            seenOther_ = true;
            seenDistinct_ = !readsAsOwn(before->cpu, times->cpu, after->cpu);
        }
        return times;
    }
    // False only when another process was read and every such reading was our own.
    bool verdict() const { return seenDistinct_ || !seenOther_; }

private:
    const std::uint32_t ownPid_ = ::GetCurrentProcessId();
    bool seenOther_ = false;
    bool seenDistinct_ = false;
};

// Once per run, as a warning: standard error when the program was given one (else a listening
// debugger), and the window.
void reportUnmeasurable()
{
    kelvane::report(
        "the CPU load of other processes can't be measured on this system: it reports "
        "Kelvane's own CPU times for every process, so no other process is listed or judged.",
        Priority::Warning);
}

struct Row {
    std::uint32_t pid = 0;
    std::string name;  // as listed
    // The creation time read when the list was taken; empty when the process could not be
    // opened then, so that no later reading can be proved to be of the listed process.
    std::optional<std::uint64_t> creation100ns;
};

class ToolhelpSource final : public ProcessSource {
public:
    std::vector<ProcessEntry> listProcesses() override
    {
        rows_.clear();
        std::vector<ProcessEntry> entries = walkSnapshot();
        // Deliberate: the first entry of the walk (the system idle process on Windows) is
        // passed over: its CPU time is the processors' idle time, which no kill could end.
        // Every later entry gets a row.
        if (!entries.empty())
            entries.erase(entries.begin());
        OthersMeasurable check;
        for (const ProcessEntry& entry : entries) {
            Row row;
            row.pid = entry.pid;
            row.name = entry.exeName;
            if (const auto times = check.query(row.pid); times && times->exit100ns == 0)
                row.creation100ns = times->creation100ns;
            rows_.push_back(row);
        }
        othersMeasurable_ = check.verdict();
        if (!othersMeasurable_ && !warned_) {
            warned_ = true;
            reportUnmeasurable();
        }
        return entries;
    }

    std::optional<CpuTimes> cpuTimes(std::size_t index) override
    {
        if (index >= rows_.size() || !rows_[index].creation100ns)
            return std::nullopt;
        // Deliberate: where another process's reading is only ever our own, it is no reading
        // of that process at all, and judging it by it would kill for our own load.
        if (!othersMeasurable_ && rows_[index].pid != ownPid_)
            return std::nullopt;
        const auto times = queryProcessTimes(rows_[index].pid);
        // An ended process can still be opened while anyone holds a handle to it; a pid
        // handed to a newer process shows another creation time.
        if (!times || times->exit100ns != 0 || times->creation100ns != *rows_[index].creation100ns)
            return std::nullopt;
        return times->cpu;
    }

    ProcessFacts processFacts(std::size_t index, const FactNeeds& needs) override
    {
        if (index >= rows_.size())
            return {};
        ProcessFacts facts;
        if (rows_[index].creation100ns)
            facts = readProcessFacts(rows_[index].pid, *rows_[index].creation100ns, needs);
        // Also for a process that can't be opened: the system's own often can't.
        if (needs.protection)
            facts.systemProcess = readSystemProcess(rows_[index].pid, rows_[index].name);
        return facts;
    }

    void collectEnded(std::span<const std::size_t>, std::vector<std::size_t>&) override
    {
        // Identity is checked inside cpuTimes(): nothing to add here.
    }

    // The creation time read when the list was taken: what names the listed process, whoever
    // holds its pid by the time a kill command looks.
    std::optional<std::uint64_t> startTime(std::size_t index) override
    {
        return index < rows_.size() ? rows_[index].creation100ns : std::nullopt;
    }

    std::uint64_t clock100ns() override
    {
        // The performance counter: finer than the tick count's 10 to 16 ms steps, and never
        // going back.
        return monotonicNs() / 100u;
    }

private:
    std::vector<Row> rows_;
    const std::uint32_t ownPid_ = ::GetCurrentProcessId();
    bool othersMeasurable_ = true;
    bool warned_ = false;
};

}  // namespace

std::vector<ProcessEntry> walkSnapshot()
{
    std::vector<ProcessEntry> entries;
    UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot)
        return entries;  // no snapshot: an empty table, as with an empty walk
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;  // the structure of this build (568 bytes on x64)
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry)) {
        entry.szExeFile[std::size(entry.szExeFile) - 1] = L'\0';
        entries.push_back({entry.th32ProcessID, utf8FromWide(entry.szExeFile)});
    }
    return entries;
}

std::optional<ProcessTimes> queryProcessTimes(std::uint32_t pid)
{
    // The limited right is all GetProcessTimes needs, and unlike PROCESS_QUERY_INFORMATION it
    // is granted for elevated and protected processes too.
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process)
        return std::nullopt;
    FILETIME creation{}, exit{}, kernel{}, user{};
    if (!::GetProcessTimes(process.get(), &creation, &exit, &kernel, &user))
        return std::nullopt;
    ProcessTimes times;
    times.creation100ns = fileTime100ns(creation);
    times.exit100ns = fileTime100ns(exit);
    times.cpu.user100ns = fileTime100ns(user);
    times.cpu.kernel100ns = fileTime100ns(kernel);
    return times;
}  // the handle is closed here, whichever way the query went

std::unique_ptr<ProcessSource> makeProcessSource()
{
    return std::make_unique<ToolhelpSource>();
}

}  // namespace kelvane::platform
