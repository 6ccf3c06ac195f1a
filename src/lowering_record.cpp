// The undo record's text, the rules of giving a lowered process back, and their wording.
#include "lowering_record.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

namespace kelvane {

namespace {

// The record's first line must match this exactly, so a file in any other format is refused before
// anything else in it is read.
constexpr std::string_view kFirstLine = "kelvane lowered 1";
constexpr std::string_view kSuffix = ".lowered";

// Writes each control byte (below 0x20, or 0x7f) and each backslash as \x and two lower-case hex
// digits, so that a rule name can never break the record's line structure. A tab becomes \x09 and
// a backslash becomes \x5c; every other byte is kept as it is.
std::string escapedLabel(std::string_view label)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (const char c : label) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '\\') {
            text += "\\x";
            text += kHex[byte >> 4];
            text += kHex[byte & 0xf];
        } else {
            text += c;
        }
    }
    return text;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reverses escapedLabel and accepts upper-case hex digits as well. A backslash that is not
// followed by "x" and two hex digits makes the whole label unreadable.
std::optional<std::string> unescapedLabel(std::string_view text)
{
    std::string label;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '\\') {
            label += text[at];
            continue;
        }
        if (at + 3 >= text.size() || text[at + 1] != 'x')
            return std::nullopt;
        const int high = hexDigit(text[at + 2]);
        const int low = hexDigit(text[at + 3]);
        if (high < 0 || low < 0)
            return std::nullopt;
        label += static_cast<char>(high * 16 + low);
        at += 3;
    }
    return label;
}

template <typename Number>
bool wholeNumber(std::string_view text, Number& into)
{
    // Rejects an empty text and a leading "+". from_chars must also consume the whole text without
    // overflow, so "12a" and an out-of-range value both fail.
    if (text.empty() || text.front() == '+')
        return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), into);
    return error == std::errc{} && end == text.data() + text.size();
}

// The blank-separated words of `line`; a doubled or trailing blank makes an empty word.
std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> result;
    for (;;) {
        const auto blank = line.find(' ');
        result.push_back(line.substr(0, blank));
        if (blank == std::string_view::npos)
            return result;
        line.remove_prefix(blank + 1);
    }
}

// Needs exactly seven words in the order serialiseLoweringRecord writes them. A doubled blank adds
// an empty word, which makes the count wrong or fails the number check.
std::optional<LoweredThread> threadOfLine(std::string_view line)
{
    const auto parts = words(line);
    LoweredThread thread;
    if (parts.size() != 7 || parts[0] != "thread" || !wholeNumber(parts[1], thread.tid)
        || !wholeNumber(parts[2], thread.previousPolicy) || !wholeNumber(parts[3], thread.previousPriority)
        || !wholeNumber(parts[4], thread.previousNice) || !wholeNumber(parts[5], thread.setPolicy)
        || !wholeNumber(parts[6], thread.setNice))
        return std::nullopt;
    return thread;
}

std::optional<LoweringRecord> refuse(std::string* why, std::string text)
{
    if (why != nullptr)
        *why = std::move(text);
    return std::nullopt;
}

std::string plural(std::size_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

// The "end" line and the final line end let parseLoweringRecord tell a complete record from one
// that was cut short.
std::string serialiseLoweringRecord(const LoweringRecord& record)
{
    std::string text(kFirstLine);
    text += "\npid " + std::to_string(record.identity.pid);
    text += "\nstart " + std::to_string(record.identity.startTime);
    text += "\nlabel " + escapedLabel(record.label);
    for (const LoweredThread& thread : record.threads)
        text += "\nthread " + std::to_string(thread.tid) + " " + std::to_string(thread.previousPolicy) + " "
                + std::to_string(thread.previousPriority) + " " + std::to_string(thread.previousNice) + " "
                + std::to_string(thread.setPolicy) + " " + std::to_string(thread.setNice);
    text += "\nend\n";
    return text;
}

std::optional<LoweringRecord> parseLoweringRecord(std::string_view text, std::string* why)
{
    if (text.size() > kMaxLoweringRecordBytes)
        return refuse(why, "longer than " + std::to_string(kMaxLoweringRecordBytes) + " bytes");
    // Since the text ends with a line end, each find below succeeds and no empty trailing line is
    // added. A blank line inside the text still becomes an empty entry, which then fails its own
    // check.
    if (text.empty() || text.back() != '\n')
        return refuse(why, "cut short (no line end at the end)");
    std::vector<std::string_view> lines;
    for (std::string_view rest = text; !rest.empty();) {
        const auto end = rest.find('\n');
        lines.push_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    // The first line is checked before the line count, so a foreign file gets this clearer message
    // rather than "cut short".
    if (lines.front() != kFirstLine)
        return refuse(why, "line 1 is not \"" + std::string(kFirstLine) + "\"");
    // Five lines is only the least that can pass here. A record with no thread, or with no "end"
    // line, is caught further on.
    if (lines.size() < 5)
        return refuse(why, "cut short after line " + std::to_string(lines.size()));
    LoweringRecord record;
    // pid 0 is refused even though it parses as a number.
    if (!lines[1].starts_with("pid ") || !wholeNumber(lines[1].substr(4), record.identity.pid)
        || record.identity.pid == 0)
        return refuse(why, "line 2 is not \"pid\" and a process id");
    if (!lines[2].starts_with("start ") || !wholeNumber(lines[2].substr(6), record.identity.startTime))
        return refuse(why, "line 3 is not \"start\" and a start time");
    if (!lines[3].starts_with("label "))
        return refuse(why, "line 4 is not \"label\" and a rule's name");
    const auto label = unescapedLabel(lines[3].substr(6));
    if (!label)
        return refuse(why, "line 4 has a broken \\x escape");
    record.label = *label;
    std::set<std::uint64_t> seen;
    std::size_t at = 4;
    // Thread lines run until the first line that does not begin with "thread". That line must be
    // "end" and must also be the last line.
    for (; at < lines.size() && lines[at].starts_with("thread"); ++at) {
        const auto thread = threadOfLine(lines[at]);
        if (!thread)
            return refuse(why, "line " + std::to_string(at + 1) + " is not a thread's seven fields");
        // A thread id listed twice is refused rather than kept, since planRestore keys the threads
        // by id.
        if (!seen.insert(thread->tid).second)
            return refuse(why, "line " + std::to_string(at + 1) + " lists thread " + std::to_string(thread->tid)
                                   + " again");
        record.threads.push_back(*thread);
    }
    if (record.threads.empty())
        return refuse(why, "it lists no thread");
    if (at >= lines.size() || lines[at] != "end")
        return refuse(why, "line " + std::to_string(at + 1) + " is neither a thread nor \"end\"");
    if (at + 1 != lines.size())
        return refuse(why, "there are lines after \"end\"");
    return record;
}

std::string loweringRecordName(const platform::ProcessIdentity& identity)
{
    return std::to_string(identity.pid) + "-" + std::to_string(identity.startTime) + std::string(kSuffix);
}

// Accepts only names that loweringRecordName would produce. The rebuilt name must match exactly,
// so "007-5.lowered" is rejected because it rebuilds as "7-5.lowered".
bool isLoweringRecordName(std::string_view name)
{
    if (!name.ends_with(kSuffix))
        return false;
    name.remove_suffix(kSuffix.size());
    const auto dash = name.find('-');
    platform::ProcessIdentity identity;
    return dash != std::string_view::npos && wholeNumber(name.substr(0, dash), identity.pid)
           && wholeNumber(name.substr(dash + 1), identity.startTime)
           && loweringRecordName(identity) == std::string(name) + std::string(kSuffix);
}

// Builds one step for each current thread that is still as the lowering left it. A thread with a
// different policy or nice is counted as changedElsewhere and left alone. A thread missing from
// the record is restored from the main thread's entry (the pid's own entry, or the first recorded
// one), but only if it has that entry's set policy.
RestorePlan planRestore(const LoweringRecord& record, std::span<const ThreadState> now)
{
    RestorePlan plan;
    std::map<std::uint64_t, const LoweredThread*> recorded;
    for (const LoweredThread& thread : record.threads)
        recorded.emplace(thread.tid, &thread);
    const auto mainEntry = recorded.find(record.identity.pid);
    const LoweredThread& main = mainEntry != recorded.end() ? *mainEntry->second : record.threads.front();
    std::size_t found = 0;
    for (const ThreadState& state : now) {
        const auto entry = recorded.find(state.tid);
        if (entry == recorded.end()) {
            // Born while lowered: a thread inherits its creator's policy and nice.
            if (state.policy != main.setPolicy)
                continue;
            RestoreStep step{state.tid, main.previousPolicy, main.previousPriority, std::nullopt, true};
            // A born thread gets its nice back only if it still has the nice that was set and the
            // lowering actually changed the nice.
            if (state.nice == main.setNice && main.previousNice != main.setNice)
                step.nice = main.previousNice;
            plan.steps.push_back(step);
            continue;
        }
        ++found;
        const LoweredThread& thread = *entry->second;
        if (state.policy != thread.setPolicy || state.nice != thread.setNice) {
            ++plan.changedElsewhere;
            continue;
        }
        RestoreStep step{state.tid, thread.previousPolicy, thread.previousPriority, std::nullopt, false};
        if (thread.previousNice != thread.setNice)
            step.nice = thread.previousNice;
        plan.steps.push_back(step);
    }
    // For example, with three recorded threads, two of them still present (one changed elsewhere)
    // plus one new thread, the plan has two steps, changedElsewhere 1 and gone 1. The min keeps
    // the count from wrapping if now lists a recorded id twice.
    plan.gone = record.threads.size() - std::min(found, record.threads.size());
    return plan;
}

std::string describeRestore(const platform::RestoreResult& result)
{
    using Outcome = platform::RestoreResult::Outcome;
    // For pid 42 and rule "x" the prefix is "process 42 (rule x)". With an empty label the rule
    // part is left out.
    const std::string process = "process " + std::to_string(result.identity.pid)
                                + (result.label.empty() ? "" : " (rule " + result.label + ")");
    switch (result.outcome) {
    case Outcome::Restored: {
        std::string line = process + ": gave back " + plural(result.restored, "thread", "threads");
        if (result.bornWhileLowered > 0)
            line += " (" + std::to_string(result.bornWhileLowered) + " born while lowered, given the main thread's)";
        if (result.changedElsewhere > 0)
            line += "; left alone " + plural(result.changedElsewhere, "thread", "threads")
                    + " changed by someone else";
        if (result.gone > 0)
            line += "; " + plural(result.gone, "thread has", "threads have") + " ended";
        return line;
    }
    case Outcome::ProcessEnded:
        return process + ": has ended; record dropped";
    case Outcome::PidReused:
        return process + ": the pid now names another process, left untouched; record dropped";
    case Outcome::NoRecord:
        return process + ": no record in " + result.recordPath;
    case Outcome::SetAside:
        return result.recordPath + ": set aside, not read: " + result.problem;
    case Outcome::Failed:
        return process + ": could not give back (" + result.recordPath + "): " + result.problem;
    }
    // Reached only for an outcome value outside the cases above.
    return process;
}

bool restoreFailed(const platform::RestoreResult& result)
{
    // Only SetAside and Failed count as failures. An ended process, a reused pid or a missing
    // record does not.
    return result.outcome == platform::RestoreResult::Outcome::SetAside
           || result.outcome == platform::RestoreResult::Outcome::Failed;
}

}  // namespace kelvane
