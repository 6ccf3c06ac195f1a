// Which Windows processes count as the system's own: by pid, by name with the image in the
// system folder, and by name in session 0 where the image can't be read.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "system_processes.h"

namespace kelvane {
namespace {

// The system folder most cases pass; one case gives it in another letter case with a trailing
// backslash, and another gives it empty.
constexpr std::string_view kSystem32 = "C:\\Windows\\system32";

// Each look carries, in order, the pid, the name, the image path if read, whether reading it was
// refused, the session if known, and the system folder.
TEST(SystemProcesses, ByPidNameImageAndSession)
{
    struct Case {
        const char* what;
        SystemProcessLook look;
        bool system;
    };
    using Image = std::optional<std::string_view>;
    // Pids 0 and 4 count without an image. A name counts only with its image directly in the
    // system folder under that same file name. With the image refused, only session 0 counts. An
    // empty system folder makes even a matching image fail, and the name must match whole.
    const Case cases[] = {
        {"idle process", {0, "[System Process]", std::nullopt, true, 0u, kSystem32}, true},
        {"System", {4, "System", std::nullopt, false, std::nullopt, kSystem32}, true},
        {"lsass in the system folder", {640, "lsass.exe", Image("C:\\Windows\\System32\\lsass.exe"), false, 0u,
                                        kSystem32},
         true},
        {"case and a trailing backslash ignored", {700, "CSRSS.EXE", Image("c:\\windows\\SYSTEM32\\csrss.exe"),
                                                   false, 1u, "C:\\WINDOWS\\System32\\"},
         true},
        {"long-path prefix", {710, "services.exe", Image("\\\\?\\C:\\Windows\\System32\\services.exe"), false, 0u,
                              kSystem32},
         true},
        {"a user's own lsass", {5000, "lsass.exe", Image("C:\\tmp\\lsass.exe"), false, 0u, kSystem32}, false},
        {"in a folder below the system folder", {5001, "smss.exe", Image("C:\\Windows\\System32\\x\\smss.exe"),
                                                 false, 0u, kSystem32},
         false},
        {"image renamed from a system name", {5002, "winlogon.exe", Image("C:\\Windows\\System32\\notepad.exe"),
                                              false, 1u, kSystem32},
         false},
        {"another program in the system folder", {5003, "notepad.exe", Image("C:\\Windows\\System32\\notepad.exe"),
                                                  false, 0u, kSystem32},
         false},
        {"refused, session 0", {600, "wininit.exe", std::nullopt, true, 0u, kSystem32}, true},
        {"refused, a user's session", {601, "wininit.exe", std::nullopt, true, 1u, kSystem32}, false},
        {"refused, session unknown", {602, "wininit.exe", std::nullopt, true, std::nullopt, kSystem32}, false},
        {"not read for another reason", {603, "lsass.exe", std::nullopt, false, 0u, kSystem32}, false},
        {"refused, but no system name", {604, "svchost.exe", std::nullopt, true, 0u, kSystem32}, false},
        {"system folder unknown", {605, "lsass.exe", Image("C:\\Windows\\System32\\lsass.exe"), false, 0u, ""},
         false},
        {"a name that only starts like one", {606, "lsass.exe.exe", std::nullopt, true, 0u, kSystem32}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case is judged alone; SCOPED_TRACE puts its label on any failure.
        EXPECT_EQ(isSystemProcess(c.look), c.system);
    }
}

// The description must name each entry of kSystemProcessNames and also mention pids 0 and 4 and
// protected processes.
TEST(SystemProcesses, TheWordsOfCheckNameEveryOne)
{
    const std::string words = systemProcessesInWords();
    // A name the words lack is printed with the failure.
    for (const std::string_view name : kSystemProcessNames)
        EXPECT_NE(words.find(name), std::string::npos) << name;
    EXPECT_NE(words.find("pid 0 and 4"), std::string::npos) << words;
    EXPECT_NE(words.find("protected processes"), std::string::npos) << words;
}

}  // namespace
}  // namespace kelvane
