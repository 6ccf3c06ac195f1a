// Lowering a Windows process to IDLE_PRIORITY_CLASS and giving it back from its undo record,
// which is on disk before the class is changed. The record has one entry, thread id 0, for the
// whole process: its priority class as the policy.
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "handle.h"
#include "lowering_record.h"
#include "toolhelp_source.h"

namespace kelvane::platform {

namespace {

constexpr DWORD kClasses[] = {IDLE_PRIORITY_CLASS,         BELOW_NORMAL_PRIORITY_CLASS, NORMAL_PRIORITY_CLASS,
                              ABOVE_NORMAL_PRIORITY_CLASS, HIGH_PRIORITY_CLASS,         REALTIME_PRIORITY_CLASS};

// Sets the thread's last error to `error` and formats it through lastErrorText, so a code saved
// before later calls (CloseHandle, LocalFree, DeleteFileA) can still be reported after them.
std::string errorText(DWORD error)
{
    ::SetLastError(error);
    return lastErrorText();
}

// Running means open, still active and started at the recorded time; Ended means the exit code is
// not STILL_ACTIVE or OpenProcess gave ERROR_INVALID_PARAMETER; Other means the creation time
// differs, so the pid is reused; Refused means opening or querying failed, with `error` set.
enum class Found { Running, Ended, Other, Refused };

// Opens `identity`'s process with `access`; `found` says whether it is the one recorded.
UniqueHandle openProcess(const ProcessIdentity& identity, DWORD access, Found& found, DWORD& error)
{
    // Limited query access is always added so that GetProcessTimes and GetExitCodeProcess work
    // whatever `access` the caller asks for.
    UniqueHandle process(::OpenProcess(access | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, identity.pid));
    if (!process) {
        error = ::GetLastError();
        // Only ERROR_INVALID_PARAMETER is taken as no process under that pid; any other failure,
        // such as access denied, is Refused.
        found = error == ERROR_INVALID_PARAMETER ? Found::Ended : Found::Refused;
        return process;
    }
    FILETIME creation{}, exit{}, kernel{}, user{};
    DWORD code = 0;
    if (!::GetProcessTimes(process.get(), &creation, &exit, &kernel, &user)
        || !::GetExitCodeProcess(process.get(), &code)) {
        error = ::GetLastError();
        found = Found::Refused;
        return process;
    }
    // The exit code is checked first, so a process that has ended is Ended even though its
    // creation time still matches the record.
    if (code != STILL_ACTIVE)
        found = Found::Ended;
    else if (joinFileTime(creation.dwHighDateTime, creation.dwLowDateTime) != identity.startTime)
        found = Found::Other;
    else
        found = Found::Running;
    return process;
}

// The folder, made when missing with access for the system, the administrators and us only.
std::string makeRecordDir(const std::string& dir)
{
    // Only one parent level is made: for "C:\ProgramData\Kelvane\run" it makes
    // "C:\ProgramData\Kelvane"; for "C:\run" the character before the cut is ':' and nothing is
    // made.
    const auto cut = dir.find_last_of("\\/");
    if (cut != std::string::npos && cut > 0 && dir[cut - 1] != ':')
        ::CreateDirectoryA(dir.substr(0, cut).c_str(), nullptr);  // Result ignored: the next step says what is wrong
    // A protected DACL that inherits nothing, with inheritable full access for LocalSystem and the
    // built-in administrators; the current user's SID is appended below only when the token can be
    // read.
    std::string sddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    HANDLE token = nullptr;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        const UniqueHandle owned(token);
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);  // Result ignored: asks the size
        std::vector<unsigned char> buffer(size);
        char* sid = nullptr;
        if (size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)
            && ::ConvertSidToStringSidA(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
            sddl += std::string("(A;OICI;FA;;;") + sid + ")";
            ::LocalFree(sid);
        }
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    ::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                           &attributes.lpSecurityDescriptor, nullptr);
    const BOOL made = ::CreateDirectoryA(dir.c_str(), &attributes);
    // The error is read before LocalFree, which may overwrite it.
    const DWORD error = ::GetLastError();
    ::LocalFree(attributes.lpSecurityDescriptor);
    // An existing folder is accepted with whatever security it already has; only its kind is
    // checked below.
    if (!made && error != ERROR_ALREADY_EXISTS)
        return "cannot make the record folder " + dir + ": " + errorText(error);
    // A file or a reparse point (junction, symbolic link) at the path is refused, so records are
    // never written through a link.
    const DWORD kind = ::GetFileAttributesA(dir.c_str());
    if (kind == INVALID_FILE_ATTRIBUTES || (kind & FILE_ATTRIBUTE_DIRECTORY) == 0
        || (kind & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return "the record folder " + dir + " is not a plain folder";
    return {};
}

// Writes to ".<name>.tmp" in the same folder, flushes it, closes it, then renames it over `name`,
// so readers see either no record or a complete one; releaseAll deletes temps left behind.
std::string writeRecord(const std::string& dir, const std::string& name, const std::string& text)
{
    const std::string path = dir + "\\" + name;
    const std::string temp = dir + "\\." + name + ".tmp";
    ::DeleteFileA(temp.c_str());  // Result ignored: left by a write that never finished, if at all
    // CREATE_NEW with no sharing fails if a temp still exists after the delete, instead of writing
    // into a file someone else holds.
    UniqueHandle file(::CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        return "cannot write the record " + temp + ": " + lastErrorText();
    DWORD wrote = 0;
    // A short write counts as failure; the handle, opened without sharing, is closed before the
    // move.
    if (!::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr) || wrote != text.size()
        || !::FlushFileBuffers(file.get()) || !file.close()
        || !::MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // Captured before close and DeleteFileA can change the last error.
        const DWORD error = ::GetLastError();
        file.close();
        ::DeleteFileA(temp.c_str());  // Result ignored: the write's error is the one to tell
        return "cannot write the record " + path + ": " + errorText(error);
    }
    return {};
}

// The record at `path`, never through a reparse point and only from a regular file; empty with
// `problem` set when it is not one, with no problem when there is none.
std::optional<LoweringRecord> readRecord(const std::string& path, std::string& problem)
{
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target, so the attribute
    // check below sees it.
    const UniqueHandle file(::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) {
        const DWORD error = ::GetLastError();
        // A missing file or folder is not a problem: nullopt with an empty `problem` means there
        // is no record.
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
            problem = errorText(error);
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) {
        problem = lastErrorText();
        return std::nullopt;
    }
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        problem = "not a regular file";
        return std::nullopt;
    }
    std::string text;
    char buffer[8192];
    DWORD got = 0;
    // Reading stops once the text passes kMaxLoweringRecordBytes, so at most one 8192-byte buffer
    // beyond the limit is handed to parseLoweringRecord.
    while (text.size() <= kMaxLoweringRecordBytes && ::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)
           && got > 0)
        text.append(buffer, got);
    std::string why;
    auto record = parseLoweringRecord(text, &why);
    if (!record)
        problem = "not a record: " + why;
    return record;
}

// A record that is already gone counts as removed; any other failure turns the result into Failed,
// whatever outcome it had.
void removeRecord(const std::string& path, RestoreResult& result)
{
    if (!::DeleteFileA(path.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
        result.outcome = RestoreResult::Outcome::Failed;
        result.problem = "cannot remove the record: " + lastErrorText();
    }
}

// Checks that the recorded process is still the same one, compares its live class with the record
// through planRestore, sets each planned class, and deletes the record only if all of that
// succeeded.
RestoreResult restoreRecord(const std::string& path, const LoweringRecord& record, const std::string& reason)
{
    RestoreResult result;
    result.recordPath = path;
    result.identity = record.identity;
    result.label = record.label;
    result.reason = reason;
    Found found = Found::Refused;
    DWORD error = 0;
    const UniqueHandle process = openProcess(record.identity, PROCESS_SET_INFORMATION, found, error);
    // An ended or reused pid leaves nothing to restore, so the record is deleted and no later
    // sweep retries it.
    if (found == Found::Ended || found == Found::Other) {
        result.outcome = found == Found::Ended ? RestoreResult::Outcome::ProcessEnded : RestoreResult::Outcome::PidReused;
        removeRecord(path, result);
        return result;
    }
    // On Refused the record is kept, so a later restore or release can try again.
    if (found == Found::Refused) {
        result.outcome = RestoreResult::Outcome::Failed;
        result.problem = "cannot open process " + std::to_string(record.identity.pid) + ": " + errorText(error);
        return result;
    }
    const DWORD current = ::GetPriorityClass(process.get());
    if (current == 0) {
        result.outcome = RestoreResult::Outcome::Failed;
        result.problem = "cannot read its priority class: " + lastErrorText();
        return result;
    }
    // The live class is put in the record's one-entry, thread-id-0 shape so that planRestore can
    // compare the two.
    const ThreadState now[] = {{0, static_cast<int>(current), 0}};
    const RestorePlan plan = planRestore(record, now);
    result.outcome = RestoreResult::Outcome::Restored;
    result.changedElsewhere = plan.changedElsewhere;
    result.gone = plan.gone;
    for (const RestoreStep& step : plan.steps) {
        const auto wanted = static_cast<DWORD>(step.policy);
        // The class comes from a file on disk, so any value not in kClasses is refused instead of
        // being passed to SetPriorityClass.
        if (std::find(std::begin(kClasses), std::end(kClasses), wanted) == std::end(kClasses)) {
            result.outcome = RestoreResult::Outcome::Failed;
            result.problem = "the record's priority class " + std::to_string(wanted) + " is not one there is";
        } else if (!::SetPriorityClass(process.get(), wanted)) {
            result.outcome = RestoreResult::Outcome::Failed;
            result.problem = "cannot set its priority class: " + lastErrorText();
        } else {
            ++result.restored;
        }
    }
    // The record stays when any step failed, keeping the original class for another try.
    if (result.outcome == RestoreResult::Outcome::Restored)
        removeRecord(path, result);
    return result;
}

}  // namespace

// The pid and its creation time together are what openProcess later checks to tell the same
// process from a reused pid; nullopt when the process cannot be queried or has ended.
std::optional<ProcessIdentity> processIdentity(std::uint32_t pid)
{
    const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    FILETIME creation{}, exit{}, kernel{}, user{};
    DWORD code = 0;
    if (!process || !::GetProcessTimes(process.get(), &creation, &exit, &kernel, &user)
        || !::GetExitCodeProcess(process.get(), &code) || code != STILL_ACTIVE)
        return std::nullopt;
    return ProcessIdentity{pid, joinFileTime(creation.dwHighDateTime, creation.dwLowDateTime)};
}

std::string loweringRecordDir()
{
    char buffer[MAX_PATH];
    // A result of 0 means unset or empty; a result at or above the buffer size is the size needed,
    // meaning the value did not fit, and it is ignored too.
    DWORD length = ::GetEnvironmentVariableA("KELVANE_RUNTIME_DIR", buffer, sizeof buffer);
    if (length > 0 && length < sizeof buffer)
        return std::string(buffer, length);
    length = ::GetEnvironmentVariableA("ProgramData", buffer, sizeof buffer);
    const std::string base = length > 0 && length < sizeof buffer ? std::string(buffer, length) : "C:\\ProgramData";
    return base + "\\Kelvane\\run";
}

// Steps run in this order: verify the process, read its class, prepare the folder, refuse if a
// record exists, write the record, and only then lower. An empty string means success, otherwise
// it describes the failure.
std::string lowerProcess(const ProcessIdentity& identity, const std::string& recordDir, const std::string& label)
{
    const std::string process = "process " + std::to_string(identity.pid);
    Found found = Found::Refused;
    DWORD error = 0;
    const UniqueHandle handle = openProcess(identity, PROCESS_SET_INFORMATION, found, error);
    if (found == Found::Ended)
        return process + " has ended";
    if (found == Found::Other)
        return "pid " + std::to_string(identity.pid) + " now names another process";
    if (found == Found::Refused)
        return "cannot open " + process + ": " + errorText(error);
    const DWORD previous = ::GetPriorityClass(handle.get());
    if (previous == 0)
        return "cannot read the priority class of " + process + ": " + lastErrorText();
    if (std::string problem = makeRecordDir(recordDir); !problem.empty())
        return problem;
    const std::string name = loweringRecordName(identity);
    const std::string path = recordDir + "\\" + name;
    // Any entry under that name counts as already lowered, so a second lowering never overwrites
    // the record of the first with IDLE as the "previous" class.
    if (::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES)
        return process + " is lowered already (" + path + ")";
    const LoweringRecord record{
        identity, label, {{0, static_cast<int>(previous), 0, 0, static_cast<int>(IDLE_PRIORITY_CLASS), 0}}};
    if (std::string written = writeRecord(recordDir, name, serialiseLoweringRecord(record)); !written.empty())
        return written;
    // If lowering fails, the record is deleted, since the class was never changed.
    if (!::SetPriorityClass(handle.get(), IDLE_PRIORITY_CLASS)) {
        const std::string why = lastErrorText();
        ::DeleteFileA(path.c_str());  // Result ignored: nothing was changed, the record only says so
        return "cannot lower " + process + ": " + why;
    }
    return {};
}

// Restores only from a record whose stored identity equals `identity`; otherwise it reports
// without touching the process or the file.
RestoreResult restoreProcess(const ProcessIdentity& identity, const std::string& recordDir, const std::string& reason)
{
    const std::string path = recordDir + "\\" + loweringRecordName(identity);
    std::string problem;
    const auto record = readRecord(path, problem);
    if (!record || record->identity != identity) {
        RestoreResult result;
        result.identity = identity;
        result.reason = reason;
        result.recordPath = path;
        // No record and no problem gives NoRecord; an unreadable or unparsable file, or a record
        // naming another process, gives SetAside, and the file stays in place.
        result.outcome = !problem.empty() || record ? RestoreResult::Outcome::SetAside
                                                    : RestoreResult::Outcome::NoRecord;
        result.problem = record ? "it names another process" : problem;
        return result;
    }
    return restoreRecord(path, *record, reason);
}

// Sweeps the folder: it deletes leftover temps, sets aside anything that is not a valid record,
// and restores every valid record with reason "release".
std::vector<RestoreResult> releaseAll(const std::string& recordDir)
{
    std::vector<RestoreResult> results;
    std::vector<std::pair<std::string, DWORD>> entries;
    WIN32_FIND_DATAA found{};
    const HANDLE search = ::FindFirstFileA((recordDir + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return results;  // no folder, or an empty one
    do
        entries.emplace_back(found.cFileName, found.dwFileAttributes);
    while (::FindNextFileA(search, &found));
    ::FindClose(search);
    // Entries are sorted by name, so results come back in a fixed order.
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, attributes] : entries) {
        if (name == "." || name == "..")
            continue;
        const std::string path = recordDir + "\\" + name;
        // The substring drops the leading dot and the four characters of ".tmp"; the rest must be
        // a record name, which matches the temp name writeRecord makes.
        if (name.front() == '.' && name.ends_with(".lowered.tmp")
            && isLoweringRecordName(std::string_view(name).substr(1, name.size() - 5))) {
            ::DeleteFileA(path.c_str());  // Result ignored: a record never put in place; the next sweep tries again
            continue;
        }
        RestoreResult set;
        set.outcome = RestoreResult::Outcome::SetAside;
        set.recordPath = path;
        // Entries that are not records, and links or folders under a record's name, are reported
        // as SetAside and never deleted.
        if (!isLoweringRecordName(name) || (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
            set.problem = isLoweringRecordName(name) ? "not a regular file" : "not a record's name";
            results.push_back(set);
            continue;
        }
        std::string why;
        const auto record = readRecord(path, why);
        // The record's identity must give back the file's own name, so a record copied under
        // another process's name is not applied.
        if (!record || loweringRecordName(record->identity) != name) {
            // A missing record with no problem means readRecord found no file.
            if (!record && why.empty())
                continue;  // removed meanwhile
            set.problem = record ? "its process is not the one its name says" : why;
            results.push_back(set);
            continue;
        }
        results.push_back(restoreRecord(path, *record, "release"));
    }
    return results;
}

// The system says nothing comparable here, so no lowered process is ever judged ineffective.
std::optional<double> cpuWaitingPercent()
{
    return std::nullopt;
}

}  // namespace kelvane::platform
