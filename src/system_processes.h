// Which Windows processes belong to the system itself, so that no rule's step ever lowers or
// ends them: the decision from what the backend could read, apart from reading it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

// The system's own processes by their listed name; each counts only as the program of that
// name in the system folder (a user's own copy elsewhere is an ordinary process).
inline constexpr std::array<std::string_view, 6> kSystemProcessNames = {
    "smss.exe", "csrss.exe", "wininit.exe", "winlogon.exe", "services.exe", "lsass.exe"};

// What the backend read about one listed process.
struct SystemProcessLook {
    std::uint32_t pid = 0;
    std::string_view name;                   // as listed, no folder
    std::optional<std::string_view> image;   // the program's full path; empty: not read
    bool imageDenied = false;                // reading the image was refused (access denied)
    std::optional<std::uint32_t> session;    // its logon session; empty: not read
    std::string_view systemFolder;           // the system folder, e.g. C:\Windows\system32
};

// True for the idle process (pid 0), System (pid 4), and a process of one of the names above
// whose image is that name in the system folder (case ignored); where its image can't be read
// because access is refused, a process of such a name in session 0, where the system's own run.
bool isSystemProcess(const SystemProcessLook& look);

// The built-in protections of Windows in words, for --check.
std::string systemProcessesInWords();

}  // namespace kelvane
