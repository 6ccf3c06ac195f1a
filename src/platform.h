// What the watchdog asks of the operating system, and nothing else.
// Each backend folder (platform/linux, platform/windows) defines everything declared here;
// the build picks the folder. Percentages, limits and text formats live in the core units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::platform {

struct ProcessEntry {
    std::uint32_t pid = 0;
    std::string exeName;  // the name the OS lists for the process, no folder
};

// Which facts about a process a caller asks for: reading each costs something per process,
// so only what some watch rule needs is read.
struct FactNeeds {
    bool program = false;
    bool commandLine = false;
    bool user = false;
    bool unit = false;
    bool protection = false;  // what says the system itself must never lose the process
    bool any() const { return program || commandLine || user || unit || protection; }
};

// What a process is, beyond its listed name, as far as it was asked for and the system let
// it be read. An empty optional: not asked for, or refused.
struct ProcessFacts {
    std::optional<std::string> program;      // the program file's full path
    std::optional<std::string> commandLine;  // the arguments joined by single blanks
    std::optional<std::string> userId;       // Linux: the real uid in decimal; Windows: the SID
    std::optional<std::string> userName;     // Linux: the uid's name; Windows: DOMAIN\name
    std::optional<std::string> unit;         // Linux: the systemd unit of its cgroup
    // Linux: that unit is one a user's own service manager runs (inside user@UID.service),
    // not one of the system's.
    bool userManagerUnit = false;
    // Linux: the kernel's never-kill mark is -1000 (oom_score_adj).
    std::optional<int> oomScoreAdjust = std::nullopt;
    // A thread of the kernel's own (Linux), or a process the system protects (Windows).
    bool systemProcess = false;
};

struct CpuTimes {
    std::uint64_t user100ns = 0;    // cumulative since the process started
    std::uint64_t kernel100ns = 0;  // cumulative since the process started
};

// The share of the last seconds in which some work waited for a processor, in % (Linux: "some
// avg10" of /proc/pressure/cpu); empty where the system does not say (Windows, an older
// kernel, pressure accounting turned off).
std::optional<double> cpuWaitingPercent();

class ProcessSource {
public:
    virtual ~ProcessSource() = default;

    // Every process (not thread), in the order the OS walks them. The source keeps, for each
    // entry, what identifies its process beyond the pid, so that a pid handed to a newer
    // process later is not mistaken for the listed one. A new listing replaces the old one.
    virtual std::vector<ProcessEntry> listProcesses() = 0;

    // CPU times of the process of entry `index` of the last listing. Empty when that process
    // has ended, refuses the query, or its pid now names another process: an ordinary outcome.
    virtual std::optional<CpuTimes> cpuTimes(std::size_t index) = 0;

    // Which of the entries `indexes` of the last listing (ascending) belong to a process that
    // has ended since it was listed: appended to `endedIndexes`, ascending. Asked after a pass
    // of cpuTimes() calls, so that a reading of that pass which may belong to a newer process
    // with the same pid is not taken for the listed one. Backends that check identity inside
    // cpuTimes() append nothing.
    virtual void collectEnded(std::span<const std::size_t> indexes,
                              std::vector<std::size_t>& endedIndexes) = 0;

    // Time since the system started in 100-ns units (the unit of CpuTimes), from a clock that
    // never goes back. The sampler reads it just before and just after each cpuTimes() call.
    virtual std::uint64_t clock100ns() = 0;

    // An open descriptor that names the process of entry `index` of the last listing and no
    // other, owned by the source (valid until the next listing), for a started kill command to
    // inherit; -1 when the source holds none, or can no longer prove that the pid names it.
    virtual int processDescriptor(std::size_t index)
    {
        (void)index;
        return -1;
    }

    // The facts `needs` asks for about the process of entry `index` of the last listing,
    // read now; a fact that can't be read, or that may belong to a newer process with the
    // same pid, stays empty. Backends that read none give none.
    virtual ProcessFacts processFacts(std::size_t index, const FactNeeds& needs)
    {
        (void)index;
        (void)needs;
        return {};
    }

    // When the process of entry `index` of the last listing started, in the OS's own unit
    // (Linux: clock ticks after boot), for a kill command that has to tell it from a later
    // process with the same pid; empty where the source does not know it.
    virtual std::optional<std::uint64_t> startTime(std::size_t index)
    {
        (void)index;
        return std::nullopt;
    }

    // The same moment on the clock of clock100ns(), so that a process's age is the difference;
    // empty where the source does not know it.
    virtual std::optional<std::uint64_t> startClock100ns(std::size_t index)
    {
        (void)index;
        return std::nullopt;
    }

    // Whether other work waits for a processor now: cpuWaitingPercent(), read when asked.
    virtual std::optional<double> waitingPercent() { return cpuWaitingPercent(); }
};

// The process a kill command is started for: what it learns beside its one argument.
struct KillTarget {
    std::uint32_t pid = 0;        // 0: none (the command then learns nothing more)
    std::string loadText;         // the load text of the judged line, "93"
    int processDescriptor = -1;   // from ProcessSource::processDescriptor(); -1: none
    std::optional<std::uint64_t> startTime;  // from ProcessSource::startTime()
    std::string rule = {};        // the watch rule that judged it; empty: "check"
    // The rule's grace time from the gentle request to the forced end (KELVANE_KILL_GRACE);
    // empty: the kill command's own.
    std::optional<std::uint64_t> graceMs = {};
};

class CommandRunner {  // starts a program; does not wait for it
public:
    virtual ~CommandRunner() = default;
    // The window that owns whatever the system shows while starting a command (a native
    // window handle; null: none). A window sets itself here while it exists; runners that
    // show nothing ignore it.
    virtual void setOwnerWindow(void* window) { (void)window; }
    // Starts `program` with `argument` as its one argument, without a shell, and tells it about
    // `target` through its environment (KELVANE_PID, KELVANE_LOAD, KELVANE_START_TIME,
    // KELVANE_RULE) and, where the OS has one, the target's process descriptor (KELVANE_PIDFD).
    // Returns an empty text when it started, else what went wrong, in one line.
    virtual std::string start(const std::string& program, const std::string& argument,
                              const KillTarget& target) = 0;
    // The same for no particular process.
    std::string start(const std::string& program, const std::string& argument)
    {
        return start(program, argument, KillTarget{});
    }
    // Runs `arguments[0]` (looked up in PATH) with the rest as its arguments, as they are,
    // without a shell, and waits for it to end. Empty when it ended with status 0, else what
    // went wrong, in one line (the program's own first line of error output where it wrote one).
    virtual std::string run(const std::vector<std::string>& arguments)
    {
        return arguments.empty() ? "nothing to run" : "running '" + arguments.front() + "' is not available here";
    }
};

// A process a kill command was started for, held from before the command starts (Linux: a
// pidfd of it; Windows: a handle that may wait on it), so that whether it has ended can be
// asked later without waiting, and a later process that takes over its pid is never mistaken
// for it.
class WatchedKill {
public:
    virtual ~WatchedKill() = default;
    // Whether the process has ended; never waits.
    virtual bool ended() = 0;
};
// Holds the process `target` names: through its descriptor where it has one, else by its pid
// checked against its start time. Null when there is none to hold (no pid), it can't be told
// from a later process, or the system refuses; a process that has ended already is held as
// ended.
std::unique_ptr<WatchedKill> watchKill(const KillTarget& target);

class ProfileReader {  // raw text of one settings key, if present
public:
    virtual ~ProfileReader() = default;
    virtual std::optional<std::string> readText(std::string_view section, std::string_view key) = 0;
    // Every section's name in the order of the file, each name once (the first spelling).
    virtual std::vector<std::string> sectionNames() { return {}; }
};

std::unique_ptr<ProcessSource> makeProcessSource();
std::unique_ptr<CommandRunner> makeCommandRunner();

// What starting `command` as the kill command would do, judged without starting it, by the
// same rules the runner starts it by.
struct CommandCheck {
    enum class Outcome { Runs, OpensDocument, Fails };
    Outcome outcome = Outcome::Runs;
    std::string reason;  // for Fails: why, in words ("not found in the folders of PATH")
};
CommandCheck checkCommand(const std::string& command);

// Why this process may not open the files a watch needs at once (the process list, a process's
// readings, the settings and the log, the kill command's pipe, beside the standard streams):
// the limit and what it allows, in one line; empty when it may.
std::string openFilesProblem();

// Why a log line could not be appended to `path` (created at start-up if missing), judged
// without writing: the system's reason, or a few words; empty when nothing stands in the way.
std::string logFileProblem(const std::string& path);
// Reads the settings file once; a missing or unreadable file reads as one without keys.
std::unique_ptr<ProfileReader> makeProfileReader(const std::string& file);

// Puts the run's surroundings right before anything else runs (where the system needs it):
// a closed standard stream gets the null device so that no later file takes its number, a
// reader gone from a pipe is a write error rather than the end of the program, and a system
// that can't show this program its own path and processes is reported. 0 to go on, else the
// exit status of a run that can't start, its reason already reported.
int prepareRun();

// SIGTERM and SIGINT (or the system's like) as a close request: makes them set a flag that
// closeSignalled() reports, instead of ending the program at once. A sleep ends early when
// one arrives.
void installCloseSignals();
// Whether a close signal has arrived since installCloseSignals().
bool closeSignalled();
// SIGHUP (where the system has it) as a request to read the settings anew: makes it set a flag
// that takeReloadSignal() reports, instead of ending the program. A sleep ends early when it
// arrives. Only a watch that reads its settings again at each run installs it.
void installReloadSignal();
// Whether a reload signal has arrived since the last call; clears the flag.
bool takeReloadSignal();
// Whether a reload signal has arrived and was not taken yet.
bool reloadSignalled();
// Now on the monotonic clock, in nanoseconds.
std::uint64_t monotonicNs();
// Sleeps until `dueNs` on that clock; false when a close signal ended the sleep early.
bool sleepUntilNs(std::uint64_t dueNs);

// The running program's own full path (links resolved).
std::string programPath();
// The program's arguments after its own name, in UTF-8: on Windows from the system's
// UTF-16 command line, whatever the code page; on Linux argv as it is.
std::vector<std::string> programArguments(int argc, char** argv);
// The running program's own process id.
std::uint32_t currentProcessId();
// Whether user names and program paths are the same whatever their letters' case.
extern const bool kNamesIgnoreCase;
// Whether processes belong to service units (systemd's, from their cgroup).
extern const bool kProcessUnits;
// What starts the unit `unit` again after a stop, as the service manager says (systemd's
// TriggeredBy: its sockets, timers, paths, blank-separated); empty when nothing does, or when
// the service manager can't be asked (none here, systemctl missing or refusing).
std::string unitTriggeredBy(const std::string& unit);
// Whether `user` (a user name, or a numeric id where ids are numbers) names a user of this
// system.
bool userExists(const std::string& user);

// Characters after which a file name begins ("/" on Linux; "\\", "/" and ":" on Windows).
extern const std::string_view kPathSeparators;

// Throws std::system_error carrying the system's last error (errno; GetLastError()) for `step`.
[[noreturn]] void throwLastError(const char* step);
// The system's last error in its own words.
std::string lastErrorText();

// File steps throw std::system_error carrying the OS's own error; the caller names the file.
// Creates `path` as an empty file if nothing of that name exists; creates no folder.
void ensureFileExists(const std::string& path);
// Appends `bytes` to the existing file `path` in one write, holding it against other
// writers (waiting up to two seconds for one that holds it, then writing anyway with a
// warning on standard error), flushed to disk before it is closed. A missing file is not
// created.
void appendToFile(const std::string& path, std::string_view bytes);
// Puts the file `from` in the place of `to` in one step, replacing what is there. Where a
// reader holds `to` open so that it can't be replaced (a collector reading it, on Windows), it
// tries again for up to two seconds. Throws std::system_error with the OS's reason.
void replaceFile(const std::string& from, const std::string& to);
// Writes `bytes` to a new file beside `path`, under a name no other file there has (made of
// "." and `path`'s own name and six more characters), created without following a link and
// never over anything already there; readable by everyone when `othersRead`, else by us
// alone; then puts it in the place of `path` as replaceFile() does, which replaces a link
// there rather than following it. Throws std::system_error with the OS's reason; the what()
// names the file and the step. Leaves no temporary file behind.
void writeFileReplacing(const std::string& path, std::string_view bytes, bool othersRead);
// The whole of the file `path` if it is a plain file of our own of at most `maxBytes`, read
// without following a link and without waiting on a pipe; empty when nothing has that name.
// Throws std::system_error with the OS's reason, or with its own words when something else
// has that name (a link, a pipe, a folder, another user's file, a larger file).
std::optional<std::string> readOwnSmallFile(const std::string& path, std::size_t maxBytes);
// Why a file could not be made in `folder` (missing, not a folder, not writable), judged
// without writing where the system allows: the system's reason or a few words; empty when
// nothing stands in the way.
std::string folderProblem(const std::string& folder);
// Empty when the folder of the log file `path` can be changed only by us (or root); else one
// line saying that others can write it, and how. There, a link is not followed and nothing
// but a regular file is taken as the log.
std::string logFolderWritableByOthers(const std::string& path);
// How much a line on standard output or error matters, in the order of syslog's levels.
// Only where the stream is the journal's does a line carry it, as systemd reads it ("<3>").
enum class Priority { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// Writes `bytes` to standard output whole. With a priority, `bytes` is one line, marked with
// it when standard output is the journal.
void writeToStdout(std::string_view bytes, std::optional<Priority> priority = std::nullopt);
// One line to standard error (the line end is added), marked with `priority` when standard
// error is the journal; where no one reads standard error (a program started from the desktop
// on Windows), a listening debugger gets it. Never throws. Only writes: the core's report()
// decides what reaches it and counts the errors.
void writeToStderr(std::string_view line, Priority priority = Priority::Error);

// Where reading a settings file stops: far beyond any real one, so that the whole file is read
// as the system's profile reader reads it, yet a runaway file can't take all memory.
constexpr std::size_t kMaxSettingsBytes = std::size_t{256} << 20;

// The whole settings file `path` (a regular file; at most kMaxSettingsBytes of it). Throws std::system_error with the OS's reason when it can't be read, and with
// std::errc::invalid_argument when it is not a regular file (a folder, a pipe, a device).
std::string readSettingsFile(const std::string& path);

struct LocalTime {
    int year = 0, month = 0, day = 0;       // month 1..12, day 1..31
    int hour = 0, minute = 0, second = 0;
};
LocalTime localNow();
// The date in the user's short date format and the time in the user's long time format.
// A locale that is not installed falls back to the C locale's formats.
std::string formatDate(const LocalTime& time);
std::string formatTime(const LocalTime& time);

// The service manager and the journal, where the system has them (a stub elsewhere).
// The value of the environment variable `name`, removed from the environment so that no
// program started later takes it for its own; empty when it is not set.
std::string takeEnvironment(const char* name);
// How long a datagram may wait for room in its reader's queue. Neither way waits without
// end: a reader that stops reading never holds up the watch.
enum class SendWait {
    DontWait,   // not at all: a full queue loses the datagram (the service manager's pings)
    ShortWait,  // up to kShortSendWaitMs (journal entries)
};
constexpr std::uint32_t kShortSendWaitMs = 200;
// What becomes of a datagram too big for the socket (beyond about 208 KiB on Linux).
enum class BigDatagram {
    Refuse,        // it is not sent
    AsSealedFile,  // its bytes go in a sealed memory file passed along instead (the journal reads that)
};
// Sends `bytes` as one datagram to the local socket `address` (a path, or an abstract name
// written with a leading '@'). A send interrupted by a close signal gives up. Empty when it
// was sent, else why not, in one line with the socket and the system's reason.
std::string sendDatagram(const std::string& address, std::string_view bytes, SendWait wait, BigDatagram big);
// What the service manager that started the watch hears about it: each call says how it went,
// empty when the manager heard it, else why not in one line with the system's reason.
class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    // The watch is ready (its first process table is built) and does `status` now ("run 1,
    // watching 3 of 212 processes"); a sign of life too.
    virtual std::string ready(std::string_view status) = 0;
    // What the watch does now; a sign of life too.
    virtual std::string status(std::string_view status) = 0;
    // The watch is alive (the manager's watchdog).
    virtual std::string alive() = 0;
    // The watch is stopping.
    virtual std::string stopping() = 0;
    // How often the manager wants to hear alive(), in milliseconds; 0: it does not ask.
    virtual std::uint32_t aliveEveryMs() const = 0;
    // The manager as a warning names it: "the service manager (NOTIFY_SOCKET)".
    virtual std::string name() const { return "the service manager"; }
};
// The service manager that started this program and listens for these, where the system has
// one that does: Linux, the notification socket of NOTIFY_SOCKET with the watchdog of
// WATCHDOG_USEC (when WATCHDOG_PID, if set, is ours), all three taken out of the environment so
// that the kill command does not see them. Null when none listens (always on Windows, whose
// service manager hears --service through runAsService()).
std::unique_ptr<ServiceManager> serviceManagerFromEnvironment();
// The manager listening on the local socket `address` ('@' for an abstract name), with a
// watchdog of `watchdogUs` (0: none); null where the system has no such manager. Its calls
// never wait: a manager that does not read loses them, never the watch.
std::unique_ptr<ServiceManager> serviceManagerAt(const std::string& address, std::uint64_t watchdogUs);
// Whether standard error or standard output is a stream that the journal reads.
bool journalIsStream();
// Whether standard error is: writeToStderr()'s lines there carry their priority ("<3>").
bool stderrIsJournal();

// Lowering a process and giving it back (the "lower" step of a watch rule's policy). Before it
// changes anything, lowering writes an undo record, one file per process in a folder of its
// own, so that whatever ends Kelvane (a crash, SIGKILL), a later start or `kelvane --release`
// gives each thread back what it had.

// One run of a process: its pid and when it started, which a later process with the same pid
// does not share.
struct ProcessIdentity {
    std::uint32_t pid = 0;
    // Linux: clock ticks after boot (field 22 of /proc/PID/stat); Windows: the creation time in
    // 100-ns units since 1601.
    std::uint64_t startTime = 0;
    bool operator==(const ProcessIdentity&) const = default;
};
// The identity of the process `pid` names now; empty when none does or it can't be read.
std::optional<ProcessIdentity> processIdentity(std::uint32_t pid);

// What giving back one record did.
struct RestoreResult {
    enum class Outcome {
        Restored,      // given back (some threads may have been left alone or gone); record removed
        ProcessEnded,  // the process has ended: nothing touched; record removed
        PidReused,     // the pid names a later process: nothing touched; record removed
        NoRecord,      // there is no record of that process
        SetAside,      // not a regular file of ours, or not a record: not read, not removed
        Failed,        // a step was refused (`problem`); the record stays for a later try
    };
    Outcome outcome = Outcome::NoRecord;
    std::string recordPath;
    ProcessIdentity identity;
    std::string label;               // the watch rule the record names
    std::string reason;              // why it was given back, as the caller said
    std::size_t restored = 0;        // threads given back their earlier values
    std::size_t bornWhileLowered = 0;  // of those, threads born while lowered (main thread's values)
    std::size_t changedElsewhere = 0;  // left alone: changed by someone else meanwhile
    std::size_t gone = 0;            // recorded threads that have ended
    std::string problem;             // for SetAside and Failed: what and why, the system's words
};

// The folder of the undo records: $KELVANE_RUNTIME_DIR when set, else /run/kelvane on Linux
// and %ProgramData%\Kelvane\run on Windows.
std::string loweringRecordDir();
// Lowers the process `identity` to the lowest priority there is (Linux: SCHED_IDLE on each of
// its threads, those born meanwhile too; Windows: IDLE_PRIORITY_CLASS), after writing its undo
// record in `recordDir` (made, private to us, when missing). Empty when done; else what went
// wrong, in the system's words (nothing stays changed then). A process that is lowered
// already, ended, or whose pid names a later process is refused.
std::string lowerProcess(const ProcessIdentity& identity, const std::string& recordDir, const std::string& label);
// Gives back what lowering `identity` changed, as far as it still holds what Kelvane set, and
// removes the record; `reason` is handed back in the result.
RestoreResult restoreProcess(const ProcessIdentity& identity, const std::string& recordDir,
                             const std::string& reason);
// Gives back every record in `recordDir` (a missing folder, or one we may not open, has none
// of ours), in the order of their names; a file that is not a regular file of ours, or not a record, is set aside, never followed.
std::vector<RestoreResult> releaseAll(const std::string& recordDir);

// The system's own event log, where it has one (Windows' Application log; none on Linux).
class EventLogWriter {
public:
    virtual ~EventLogWriter() = default;
    // Writes one event: its fixed id, its level (Error, Warning, else Information) and the
    // texts the event's message inserts. Empty when the log took it, else the system's reason.
    virtual std::string write(std::uint32_t eventId, Priority priority, const std::vector<std::string>& inserts) = 0;
};
// The event log under the source `source`; null where the system has none or won't open it.
std::unique_ptr<EventLogWriter> openEventLog(const std::string& source);


// The system's service manager (Windows'; elsewhere there is none, and each of these says so).
// What a service tells the manager about itself.
struct ServiceStatus {
    enum class State { StartPending, Running, StopPending, Stopped };
    State state = State::StartPending;
    bool acceptsStop = false;        // stop, and the system's shut-down (pre-shutdown)
    std::uint32_t checkPoint = 0;    // grows while a start or a stop is pending
    std::uint32_t waitHintMs = 0;    // how long until the next checkpoint, while pending
    int exitCode = 0;                // for Stopped: 0, else the watch's own (a service-specific code)
};
// What the manager asks of a running service.
enum class ServiceControl { Stop, Preshutdown };
using ServiceTell = std::function<void(const ServiceStatus&)>;
// Runs this program as the service the manager started: `body` on the service's thread, with
// the function that tells the manager its status; `control` on the manager's thread for each
// stop and pre-shutdown. The body's exit code, or empty when no service manager started this
// program (nothing was run); where the system has none, 64 after saying so.
std::optional<int> runAsService(const std::function<int(const ServiceTell&)>& body,
                                const std::function<void(ServiceControl)>& control);
// Makes closeSignalled() true and wakes a sleep, as a close signal does (from any thread).
void requestClose();
// What --install-service registers: the program and the absolute paths it is started with.
struct ServiceSetup {
    std::string program;
    std::string settingsFile;  // empty: the file beside the program
    std::string metricsDir;    // empty: none
};
// Registers the service "Kelvane" (or reconfigures the one there), or removes it (stopping it
// first). What was done, in one line; throws std::runtime_error with the one line saying what
// could not be done and the system's reason.
std::string installService(const ServiceSetup& setup);
std::string uninstallService();
// For the installer, before it replaces or removes the programs in `folder`: stops the service
// (waiting for it, bounded), then ends every other Kelvane.exe started from `folder` (a task's,
// one started by hand), waiting for each. One line for each thing done; throws
// std::runtime_error with the one line saying what could not be stopped or ended, and why.
std::vector<std::string> stopWatches(const std::string& folder);


}  // namespace kelvane::platform
