// The undo record of a lowered process: what each of its threads had before Kelvane lowered it
// and what Kelvane set, as plain text that both backends write and read; what giving it back
// means, thread by thread; and the line --release prints for each record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace kelvane {

// One thread as it was before and as Kelvane left it. On Linux: the scheduling policy as
// sched_getscheduler() reports it (with its reset-on-fork flag), the real-time priority and
// the nice value. On Windows one entry, thread id 0, stands for the whole process: its priority
// class as the policy, priority and nice 0.
struct LoweredThread {
    std::uint64_t tid = 0;
    int previousPolicy = 0;
    int previousPriority = 0;
    int previousNice = 0;
    int setPolicy = 0;
    int setNice = 0;
    bool operator==(const LoweredThread&) const = default;
};

struct LoweringRecord {
    platform::ProcessIdentity identity;
    std::string label;  // the watch rule that lowered it (any bytes)
    std::vector<LoweredThread> threads;
    bool operator==(const LoweringRecord&) const = default;
};

// Longest record read: far beyond the threads of any real process.
constexpr std::size_t kMaxLoweringRecordBytes = std::size_t{8} << 20;

// The record's text: a first line naming the format, "pid", "start", "label" (control bytes and
// '\' written as \xHH), one "thread TID POLICY PRIORITY NICE SET-POLICY SET-NICE" line each,
// and "end", every line ended by a line feed.
std::string serialiseLoweringRecord(const LoweringRecord& record);
// The record in `text`; empty, with the reason in `why`, when it is not one whole record
// (cut short, an unknown line, a number out of range, a thread listed twice, none at all).
std::optional<LoweringRecord> parseLoweringRecord(std::string_view text, std::string* why = nullptr);

// The file name of the record of `identity`: "PID-START.lowered".
std::string loweringRecordName(const platform::ProcessIdentity& identity);
// Whether `name` is a record's file name (as loweringRecordName() makes them).
bool isLoweringRecordName(std::string_view name);

// A thread's scheduling now, as the backend reads it.
struct ThreadState {
    std::uint64_t tid = 0;
    int policy = 0;
    int nice = 0;
};

// What to give one thread back.
struct RestoreStep {
    std::uint64_t tid = 0;
    int policy = 0;
    int priority = 0;
    std::optional<int> nice;  // empty: the nice value stays as it is
    bool bornWhileLowered = false;
    bool operator==(const RestoreStep&) const = default;
};

struct RestorePlan {
    std::vector<RestoreStep> steps;
    std::size_t changedElsewhere = 0;  // still there, but no longer as Kelvane set them
    std::size_t gone = 0;              // in the record, ended since
};

// How to undo `record` for the threads of its process now: a recorded thread that still holds
// what Kelvane set gets its earlier values; one whose policy or nice someone changed since is
// left alone; a thread not in the record that holds the policy Kelvane set (it inherited it
// while lowered) gets the main thread's earlier values (the main thread: the one whose id is
// the pid, else the first listed); any other new thread is not Kelvane's business.
RestorePlan planRestore(const LoweringRecord& record, std::span<const ThreadState> now);

// One line about what giving back a record did, for --release and the start of a watch.
std::string describeRestore(const platform::RestoreResult& result);
// Whether `result` is one that a person must look at (a record that could not be handled).
bool restoreFailed(const platform::RestoreResult& result);

}  // namespace kelvane
