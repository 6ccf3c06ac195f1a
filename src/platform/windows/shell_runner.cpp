// Starts the kill command through the shell (ShellExecuteW, verb "open"), without waiting:
// a program is started, a document opened with its program, as Explorer would. A bare name
// of a file beside Kelvane.exe (kelvane-kill.exe) is that file, wherever the current folder is.
#include "shell_runner.h"

#include <shellapi.h>

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "kill/arguments.h"
#include "platform.h"
#include "quote.h"
#include "toolhelp_source.h"
#include "wide.h"

namespace kelvane::platform {

namespace {

// ShellExecuteW's result, when it is 32 or less, as text. Most of the codes are Win32 error
// codes with a system message; the shell's own have none.
std::string shellErrorText(std::intptr_t code)
{
    switch (code) {
    case 0:
        return "the system is out of memory or resources";
    case SE_ERR_SHARE:
        return "a sharing violation occurred";
    case SE_ERR_ASSOCINCOMPLETE:
        return "the file name association is incomplete or invalid";
    case SE_ERR_DDETIMEOUT:
    case SE_ERR_DDEFAIL:
    case SE_ERR_DDEBUSY:
        return "the DDE transaction failed";
    case SE_ERR_NOASSOC:
        return "no program is associated with this kind of file";
    case SE_ERR_DLLNOTFOUND:
        return "a required DLL was not found";
    default:
        return std::system_category().message(static_cast<int>(code));
    }
}

// Sets an environment variable of ours for as long as it lives, so that a program the shell
// starts meanwhile inherits it; then puts back what was there before (or nothing).
class ScopedVariable {
public:
    // `value` in UTF-8 (a rule's label may hold any character); one that is not valid UTF-8
    // leaves the variable unset.
    ScopedVariable(const wchar_t* name, const std::string* value) : name_(name)
    {
        const DWORD length = ::GetEnvironmentVariableW(name, nullptr, 0);
        if (length > 0) {
            saved_.resize(length);
            const DWORD got = ::GetEnvironmentVariableW(name, saved_.data(), length);
            hadValue_ = got > 0 && got < length;
            saved_.resize(hadValue_ ? got : 0);
        }
        const auto wide = value != nullptr ? wideFromUtf8(*value) : std::nullopt;
        // Result ignored: a variable that can't be set leaves the command without it.
        ::SetEnvironmentVariableW(name, wide ? wide->c_str() : nullptr);
    }
    ~ScopedVariable()
    {
        // Result ignored: nothing to do about a failure here.
        ::SetEnvironmentVariableW(name_, hadValue_ ? saved_.c_str() : nullptr);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const wchar_t* name_;
    std::wstring saved_;
    bool hadValue_ = false;
};

// A bare name (no folder) of a file beside Kelvane.exe, as given or with ".exe": that
// file's full path, so that the shipped kill command is found wherever Kelvane.exe was
// unpacked or installed. Anything else unchanged, for the shell's own search.
std::string besideProgram(const std::string& command)
{
    if (command.empty() || command.find_first_of("\\/:") != std::string::npos)
        return command;
    const std::string own = programPath();
    const auto separator = own.find_last_of("\\/");
    if (separator == std::string::npos)
        return command;
    const std::string folder = own.substr(0, separator + 1);
    for (const std::string& candidate : {folder + command, folder + command + ".exe"}) {
        const auto wide = wideFromUtf8(candidate);
        if (!wide)
            return command;
        const DWORD attributes = ::GetFileAttributesW(wide->c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            return candidate;
    }
    return command;
}

}  // namespace

std::string ShellRunner::start(const std::string& program, const std::string& argument,
                               const KillTarget& target)
{
    // The started program inherits our environment: KELVANE_PID, KELVANE_LOAD and
    // KELVANE_START_TIME reach it that way (and none left over from whoever started us when
    // there is no target). The start time is the creation time read when the process was
    // listed, so that the command can prove that the pid still names the judged process.
    const std::string pid = std::to_string(target.pid);
    const bool known = target.pid != 0;
    const std::string start = known && target.startTime ? std::to_string(*target.startTime) : "";
    const ScopedVariable pidVariable(L"KELVANE_PID", known ? &pid : nullptr);
    const ScopedVariable loadVariable(L"KELVANE_LOAD", known ? &target.loadText : nullptr);
    const ScopedVariable startVariable(L"KELVANE_START_TIME", start.empty() ? nullptr : &start);
    const ScopedVariable pidfdVariable(L"KELVANE_PIDFD", nullptr);
    // Empty when "check" judged the process: set, but to nothing.
    const ScopedVariable ruleVariable(L"KELVANE_RULE", known ? &target.rule : nullptr);
    // A rule's own grace time; without one, the kill command's own default (or whatever grace
    // our environment already gives) stays.
    const std::string grace = target.graceMs ? kill::graceText(*target.graceMs) : std::string();
    std::optional<ScopedVariable> graceVariable;
    if (target.graceMs)
        graceVariable.emplace(L"KELVANE_KILL_GRACE", &grace);

    // Deliberate: the texts are passed whole; nothing is cut to a fixed buffer size. A text
    // that is not valid UTF-8 starts nothing, rather than another program or argument.
    const auto file = wideFromUtf8(besideProgram(program));
    const auto parameters = wideFromUtf8(quoteArgument(argument));
    if (!file || !parameters)
        return "cannot start kill command '" + program + "': " + std::system_category().message(ERROR_NO_UNICODE_TRANSLATION);
    const HINSTANCE result = ::ShellExecuteW(ownerWindow_, L"open", file->c_str(), parameters->c_str(), nullptr, SW_SHOW);
    const auto code = reinterpret_cast<std::intptr_t>(result);
    if (code > 32)
        return {};
    return "cannot start kill command '" + program + "': " + shellErrorText(code);
}

std::unique_ptr<CommandRunner> makeCommandRunner()
{
    return std::make_unique<ShellRunner>();
}

CommandCheck checkCommand(const std::string& command)
{
    // The shell finds a bare name on the search path with the usual program endings, and
    // starts a program or opens anything else with the program associated with it.
    // A bare name beside Kelvane.exe is taken from there, as start() takes it.
    std::string path = besideProgram(command);
    const auto wide = wideFromUtf8(path);
    if (!wide)
        return {CommandCheck::Outcome::Fails, std::system_category().message(ERROR_NO_UNICODE_TRANSLATION)};
    std::wstring widePath = *wide;
    if (path.find_first_of("\\/:") == std::string::npos) {
        std::vector<wchar_t> found(32768);
        const DWORD length = ::SearchPathW(nullptr, widePath.c_str(), L".exe", static_cast<DWORD>(found.size()),
                                           found.data(), nullptr);
        if (length == 0 || length >= found.size())
            return {CommandCheck::Outcome::Fails, "not found beside Kelvane.exe or on the search path"};
        widePath.assign(found.data(), length);
        path = utf8FromWide(widePath);
    }
    const DWORD attributes = ::GetFileAttributesW(widePath.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        // A folder that is gone (the program moved to another one, say) is named.
        const DWORD error = ::GetLastError();
        const auto separator = path.find_last_of("\\/");
        if (error == ERROR_PATH_NOT_FOUND && separator != std::string::npos)
            return {CommandCheck::Outcome::Fails, "its folder '" + path.substr(0, separator + 1) + "' does not exist"};
        return {CommandCheck::Outcome::Fails, std::system_category().message(static_cast<int>(error))};
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return {CommandCheck::Outcome::OpensDocument, {}};  // the shell opens a folder's window
    const auto dot = path.rfind('.');
    std::string extension = dot == std::string::npos ? "" : path.substr(dot);
    for (char& c : extension)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const char* program : {".exe", ".com", ".bat", ".cmd"})
        if (extension == program)
            return {};
    return {CommandCheck::Outcome::OpensDocument, {}};
}

}  // namespace kelvane::platform
