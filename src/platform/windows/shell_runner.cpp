// Starts the kill command through the shell (ShellExecuteA, verb "open"), without waiting:
// a program is started, a document opened with its program, as Explorer would.
#include "shell_runner.h"

#include <shellapi.h>

#include <cstdint>
#include <string>
#include <system_error>

#include "platform.h"
#include "quote.h"
#include "toolhelp_source.h"

namespace kelvane::platform {

namespace {

// ShellExecuteA's result, when it is 32 or less, as text. Most of the codes are Win32 error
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
    ScopedVariable(const char* name, const std::string* value) : name_(name)
    {
        const DWORD length = ::GetEnvironmentVariableA(name, nullptr, 0);
        if (length > 0) {
            saved_.resize(length);
            const DWORD got = ::GetEnvironmentVariableA(name, saved_.data(), length);
            hadValue_ = got > 0 && got < length;
            saved_.resize(hadValue_ ? got : 0);
        }
        // Result ignored: a variable that can't be set leaves the command without it.
        ::SetEnvironmentVariableA(name, value != nullptr ? value->c_str() : nullptr);
    }
    ~ScopedVariable()
    {
        // Result ignored: nothing to do about a failure here.
        ::SetEnvironmentVariableA(name_, hadValue_ ? saved_.c_str() : nullptr);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::string saved_;
    bool hadValue_ = false;
};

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
    const ScopedVariable pidVariable("KELVANE_PID", known ? &pid : nullptr);
    const ScopedVariable loadVariable("KELVANE_LOAD", known ? &target.loadText : nullptr);
    const ScopedVariable startVariable("KELVANE_START_TIME", start.empty() ? nullptr : &start);
    const ScopedVariable pidfdVariable("KELVANE_PIDFD", nullptr);
    // Empty when "check" judged the process: set, but to nothing.
    const ScopedVariable ruleVariable("KELVANE_RULE", known ? &target.rule : nullptr);

    // Deliberate: the texts are passed whole; nothing is cut to a fixed buffer size.
    const std::string parameters = quoteArgument(argument);
    const HINSTANCE result = ::ShellExecuteA(ownerWindow_, "open", program.c_str(),
                                             parameters.c_str(), nullptr, SW_SHOW);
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
    char found[MAX_PATH] = {};
    const bool bare = command.find_first_of("\\/:") == std::string::npos;
    std::string path = command;
    if (bare) {
        if (::SearchPathA(nullptr, command.c_str(), ".exe", MAX_PATH, found, nullptr) == 0)
            return {CommandCheck::Outcome::Fails, "not found on the search path"};
        path = found;
    }
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return {CommandCheck::Outcome::Fails, lastErrorText()};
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
