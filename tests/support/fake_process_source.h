// A scripted little process world: processes with cumulative CPU times and a tick the test
// moves. Linked only into tests; nothing here touches the real system.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform.h"

namespace kelvane::test {

class FakeProcessSource final : public platform::ProcessSource {
public:
    void add(std::uint32_t pid, std::string name, std::uint64_t cpuMs = 0)
    {
        processes_[pid] = Process{std::move(name), cpuMs * 10000u, generation_++};
    }
    void advanceMs(std::uint32_t ms) { clock100ns_ += std::uint64_t{ms} * 10000u; }
    void advance100ns(std::uint64_t units) { clock100ns_ += units; }
    // Runs inside every clock reading, after the time was taken: a test moves the clock there
    // to stand for a hold-up between two reads.
    std::function<void()> onClockRead;
    void addCpuMs(std::uint32_t pid, std::uint64_t ms) { processes_.at(pid).cpu100ns += ms * 10000u; }
    void addCpu100ns(std::uint32_t pid, std::uint64_t units) { processes_.at(pid).cpu100ns += units; }
    // The process ends: its reads come back empty and it is reported as ended.
    void vanish(std::uint32_t pid) { processes_.erase(pid); }
    // Whether a process of that pid runs now.
    bool has(std::uint32_t pid) const { return processes_.count(pid) != 0; }
    // The process refuses queries for now (it stays alive).
    void refuse(std::uint32_t pid, bool refusing = true)
    {
        if (refusing)
            refused_.insert(pid);
        else
            refused_.erase(pid);
    }
    // The pid now names a newer process with its own, lower CPU total.
    void reusePid(std::uint32_t pid, std::string name, std::uint64_t cpuMs = 0)
    {
        add(pid, std::move(name), cpuMs);
    }
    // Whether the backend checks identity inside cpuTimes (like Windows) instead of in
    // collectEnded (like Linux).
    bool identityInRead = false;
    int listCalls = 0;
    int readCalls = 0;

    std::vector<platform::ProcessEntry> listProcesses() override
    {
        ++listCalls;
        listed_.clear();
        std::vector<platform::ProcessEntry> entries;
        for (const auto& [pid, process] : processes_) {
            entries.push_back({pid, process.name});
            listed_.push_back({pid, process.generation});
        }
        return entries;
    }

    std::optional<platform::CpuTimes> cpuTimes(std::size_t index) override
    {
        ++readCalls;
        if (index >= listed_.size())
            return std::nullopt;
        const auto [pid, generation] = listed_[index];
        const auto found = processes_.find(pid);
        if (found == processes_.end() || refused_.count(pid) != 0)
            return std::nullopt;
        if (identityInRead && found->second.generation != generation)
            return std::nullopt;
        return platform::CpuTimes{found->second.cpu100ns, 0};
    }

    void collectEnded(std::span<const std::size_t> indexes,
                      std::vector<std::size_t>& endedIndexes) override
    {
        if (identityInRead)
            return;
        for (const std::size_t index : indexes) {
            if (index >= listed_.size())
                continue;
            const auto found = processes_.find(listed_[index].first);
            if (found == processes_.end() || found->second.generation != listed_[index].second)
                endedIndexes.push_back(index);
        }
    }

    std::uint64_t clock100ns() override
    {
        const std::uint64_t now = clock100ns_;
        if (onClockRead)
            onClockRead();
        return now;
    }

    // The descriptor the source holds for a pid, as a kill command would inherit it.
    std::map<std::uint32_t, int> descriptors;
    int processDescriptor(std::size_t index) override
    {
        if (index >= listed_.size())
            return -1;
        const auto found = descriptors.find(listed_[index].first);
        return found != descriptors.end() ? found->second : -1;
    }

    // What each pid is beyond its name, as processFacts() gives it (only what is asked for);
    // a pid without an entry gives nothing. A refused process gives nothing either.
    std::map<std::uint32_t, platform::ProcessFacts> facts;
    int factReads = 0;
    platform::FactNeeds lastNeeds;
    platform::ProcessFacts processFacts(std::size_t index, const platform::FactNeeds& needs) override
    {
        ++factReads;
        lastNeeds = needs;
        if (index >= listed_.size() || refused_.count(listed_[index].first) != 0)
            return {};
        const auto found = facts.find(listed_[index].first);
        if (found == facts.end())
            return {};
        platform::ProcessFacts given;
        if (needs.program)
            given.program = found->second.program;
        if (needs.commandLine)
            given.commandLine = found->second.commandLine;
        if (needs.user) {
            given.userId = found->second.userId;
            given.userName = found->second.userName;
        }
        if (needs.unit) {
            given.unit = found->second.unit;
            given.userManagerUnit = found->second.userManagerUnit;
        }
        return given;
    }

    // What waitingPercent() says (empty: the system says nothing); each call is counted.
    std::optional<double> waiting;
    int waitingReads = 0;
    std::optional<double> waitingPercent() override
    {
        ++waitingReads;
        return waiting;
    }

private:
    struct Process {
        std::string name;
        std::uint64_t cpu100ns = 0;
        std::uint64_t generation = 0;
    };
    std::map<std::uint32_t, Process> processes_;
    std::set<std::uint32_t> refused_;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> listed_;  // pid, generation
    std::uint64_t clock100ns_ = std::uint64_t{100000} * 10000u;
    std::uint64_t generation_ = 1;
};

}  // namespace kelvane::test
