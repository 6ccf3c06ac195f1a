// Linux: a Qt window when there is a display, the headless watch when there is none or when
// the one named can't be reached (a DISPLAY left over in a cron job's environment). The window
// is a module beside the program, loaded only here, so that a run without a display never
// loads Qt.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "gui/gui.h"
#include "gui/headless/headless.h"
#include "platform.h"
#include "report.h"

namespace kelvane::gui {

namespace {

bool isSet(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Whether the X display in DISPLAY accepts a connection. Asked through the X client library
// that Qt's own X support loads anyway, opened here only for this question. Where that library
// is missing we can't tell, and leave the answer to Qt.
bool xDisplayReachable()
{
    void* library = ::dlopen("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr)
        return true;
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    const auto connect = reinterpret_cast<Connect>(::dlsym(library, "xcb_connect"));
    const auto hasError = reinterpret_cast<HasError>(::dlsym(library, "xcb_connection_has_error"));
    const auto disconnect = reinterpret_cast<Disconnect>(::dlsym(library, "xcb_disconnect"));
    bool reachable = true;
    if (connect != nullptr && hasError != nullptr && disconnect != nullptr) {
        void* connection = connect(nullptr, nullptr);
        reachable = hasError(connection) == 0;
        disconnect(connection);
    }
    ::dlclose(library);
    return reachable;
}

// Which platform Qt was told to start, for the report when it can't.
std::string describePlatformChoice()
{
    std::string text;
    for (const char* name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"}) {
        if (!isSet(name))
            continue;
        text += text.empty() ? "" : ", ";
        text += std::string(name) + "='" + std::getenv(name) + "'";
    }
    return text.empty() ? "no display named" : text;
}

// Whether Qt's platform starts, asked in a child process, since Qt ends the process that
// can't start it (an unreachable Wayland display, a platform named in QT_QPA_PLATFORM that
// is missing or can't connect). Only asked where a platform was chosen by name or a Wayland
// session: the X display has been asked already. Qt's own advice goes nowhere; ours is clearer.
bool platformStarts(void* library, int argc, char** argv)
{
    if (!isSet("QT_QPA_PLATFORM") && !isSet("WAYLAND_DISPLAY"))
        return true;
    using Probe = int (*)(int, char**);
    const auto probe = reinterpret_cast<Probe>(::dlsym(library, "kelvane_probe_qt_platform"));
    if (probe == nullptr)
        return true;
    const pid_t child = ::fork();
    if (child < 0)
        return true;  // can't ask: leave it to Qt
    if (child == 0) {
        const int quiet = ::open("/dev/null", O_WRONLY);
        if (quiet >= 0) {
            ::dup2(quiet, STDOUT_FILENO);
            ::dup2(quiet, STDERR_FILENO);
        }
        ::_exit(probe(argc, argv));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return true;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Loads the window module beside the program and runs the window; runs without a window,
// saying why, when the module can't be loaded.
int runWindowModule(TForm1& form)
{
    const std::string program = platform::programPath();
    const std::string module = program.substr(0, program.rfind('/') + 1) + "kelvane-qt.so";
    void* library = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    using Run = int (*)(TForm1*, int, char**);
    const auto run = library != nullptr
                         ? reinterpret_cast<Run>(::dlsym(library, "kelvane_run_qt_window"))
                         : nullptr;
    if (run == nullptr) {
        const char* why = ::dlerror();
        report("cannot load the window module '" + module + "': "
                                 + (why != nullptr ? why : "no entry") + "; running without a window.",
                                 platform::Priority::Warning);
        return runWithoutWindow(form);
    }
    // Qt reads its own options (-platform, -display, ...) from the command line it is given;
    // it gets the program's name alone, so that only Kelvane's options count.
    static char name[] = "kelvane";
    static char* fixedArgv[] = {name, nullptr};
    if (!platformStarts(library, 1, fixedArgv)) {
        report("the window system platform can't start ("
                                 + describePlatformChoice() + "); running without a window.",
                                 platform::Priority::Warning);
        return runWithoutWindow(form);
    }
    // Deliberate: the module stays loaded to the end; Qt's objects are gone by then. With a
    // window the exit code is 0 whatever was reported: the window showed each report.
    return run(&form, 1, fixedArgv);
}

}  // namespace

int runWithoutWindow(TForm1& form)
{
    const int code = runHeadless(form);
    return code == 0 && errorReportCount() > 0 ? 1 : code;
}

int runRepeatedly(const Services& services, std::uint32_t wakeEveryMs)
{
    HeadlessOptions options;
    options.wakeEveryMs = wakeEveryMs;
    return runRepeatedly(services, options);
}

int runApplication(TForm1& form, platform::CommandRunner&)
{
    // A platform chosen by name (QT_QPA_PLATFORM) or a Wayland session is Qt's to open.
    if (isSet("QT_QPA_PLATFORM") || isSet("WAYLAND_DISPLAY"))
        return runWindowModule(form);
    if (!isSet("DISPLAY"))
        return runWithoutWindow(form);
    if (!xDisplayReachable()) {
        report(std::string("cannot open display '") + std::getenv("DISPLAY")
                                 + "'; running without a window.",
                                 platform::Priority::Warning);
        return runWithoutWindow(form);
    }
    return runWindowModule(form);
}

}  // namespace kelvane::gui
