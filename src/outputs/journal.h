// Events as native journal entries, where standard output or error is the journal: each with
// a fixed MESSAGE_ID per kind of event, its priority and fields that name the judged process,
// so that a collector can filter on them. Also takes the findings and error reports, which
// then go to the journal as entries of their own instead of lines on standard error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "report.h"
#include "watch_events.h"

namespace kelvane::outputs {

// The MESSAGE_ID of each kind of event (also in the journal catalog and the manual page).
namespace journal_ids {
constexpr std::string_view kRunStarted = "d056abcd26974b098879a54502441377";
// The rules and keys a run works with: at the first run, and at each run whose differ.
constexpr std::string_view kSettingsInForce = "faa6d0a66fbf4377b8b4d688c4fd239d";
constexpr std::string_view kFinding = "fe095153dedf461ea7b31e68706df847";
constexpr std::string_view kKillStarted = "2d459baf05224587905215c513620a09";
constexpr std::string_view kKillCommandFailed = "5c42abb30bc64dcf9414d22af717938d";
constexpr std::string_view kError = "98a466f5826f44728ea8d643b7581b89";
// Written by the kill helper: what became of the process it was to end.
constexpr std::string_view kKillResult = "7766c0768d014bf286f3a615c28eb678";
// A killed process still ran past the kill's grace time and a margin (a repeating watch).
constexpr std::string_view kKillSurvived = "5c7166c2612b42c4b6fd0750dfd5cbb3";
// A watch rule's policy: a breach confirmed, a step taken, a priority given back, a step held
// back from a protected process, an episode over, a lowering that did not help.
constexpr std::string_view kBreach = "a2a2afc5ed9e4fbfaa255e687071f092";
constexpr std::string_view kStepTaken = "5c3a85fcaf054b25b5571f8218daa2c7";
constexpr std::string_view kPriorityRestored = "8eb9ec1b23a445e3a29bbed6de827903";
constexpr std::string_view kProtected = "a87763e655314beca2c561ca5294c5db";
constexpr std::string_view kEpisodeEnded = "64a58bdc28c34dc2a86698fb985d199c";
constexpr std::string_view kIneffective = "3126c8ba261144519e41f23722df3173";
}  // namespace journal_ids

// Where the journal takes native entries.
constexpr std::string_view kJournalSocket = "/run/systemd/journal/socket";

using JournalFields = std::vector<std::pair<std::string, std::string>>;

class Journal final : public WatchListener, public ReportSink {
public:
    // The journal's socket when standard output or error is the journal's stream; else the one
    // KELVANE_JOURNAL_SOCKET names (for tests); else null.
    static std::unique_ptr<Journal> fromEnvironment();

    // Sends to `socket` and takes reports from now on, until it goes.
    explicit Journal(std::string socket);
    ~Journal() override;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    void runStarted(const RunStarted& started) override;
    void killDue(const KillDue& kill) override;
    void killStarted(const KillStarted& kill) override;
    void policyActed(const PolicyActed& acted) override;
    // A survivor, at warning priority; a process that ended makes no entry.
    void killResult(const KillResult& result) override;
    // Takes findings and errors as entries; false (standard error) for the rest, and for
    // what the journal could not take.
    bool take(std::string_view text, platform::Priority priority, ReportKind kind) override;

    // One entry in the journal's native form: "NAME=value" lines, or the name, a line end, the
    // length (64 bits, little-endian) and the bytes, for a value with a line end in it.
    static std::string encode(const JournalFields& fields);
    // The fields of a kill (without what the system tells about the process: uid, unit, ...).
    static JournalFields killFields(const KillDue& kill);
    static JournalFields killFields(const platform::KillTarget& target, std::string_view name,
                                    std::int32_t hitCount, std::string_view command);

private:
    // One entry when the run's settings (or whether they are kept ones) differ from the last.
    void sayInForce(const RunStarted& started);
    // Sends one entry; false when the journal could not take it (a warning on standard error
    // at the first failure of a streak, and again when it takes entries once more).
    bool send(std::string_view id, platform::Priority priority, const std::string& message,
              JournalFields fields = {});

    std::string socket_;
    bool started_ = false;
    // The last kill's fields and words, read while its process still ran.
    JournalFields killFields_;
    std::string killWho_;
    // The settings in force at the last entry about them, and whether they were kept ones.
    std::optional<std::pair<std::string, bool>> inForce_;
    // Telling how the journal itself fares: such a report goes to standard error, not here.
    bool sayingHealth_ = false;
};

}  // namespace kelvane::outputs
