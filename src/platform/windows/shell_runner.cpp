// Starts the kill command through the shell (ShellExecuteA, verb "open"), without waiting:
// a program is started, a document opened with its program, as Explorer would.
#include "shell_runner.h"

#include <shellapi.h>

#include <cstdint>
#include <system_error>

#include "platform.h"
#include "quote.h"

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

}  // namespace

std::string ShellRunner::start(const std::string& program, const std::string& argument)
{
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

}  // namespace kelvane::platform
