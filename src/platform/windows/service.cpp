// Windows' service manager: Kelvane.exe --service as the service "Kelvane" (the dispatcher,
// the service's main function and its control handler), and registering or removing it. What
// the service tells the manager is decided in the core (service_lifecycle); this passes it on.
#include "platform.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cctype>
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "handle.h"
#include "quote.h"
#include "report.h"
#include "wide.h"

namespace kelvane::platform {

namespace {

constexpr wchar_t kServiceName[] = L"Kelvane";
constexpr wchar_t kDisplayName[] = L"Kelvane CPU watchdog";
constexpr wchar_t kDescription[] =
    L"Watches the CPU load of the processes named in Kelvane's settings and starts the kill command for one "
    L"that stays busy too long.";
// Only what the watch needs: reading other processes' times and facts, and raising the kill
// command's priority; the rest of LocalSystem's privileges are taken away.
constexpr wchar_t kPrivileges[] = L"SeDebugPrivilege\0SeIncreaseBasePriorityPrivilege\0SeChangeNotifyPrivilege\0";
// The manager's recovery after a failure: restart after 5 s, again after 5 s, then after a
// minute each time; the count starts again after a day without one.
constexpr DWORD kRestartDelaysMs[] = {5'000, 5'000, 60'000};
constexpr DWORD kFailureCountResetS = 24 * 60 * 60;
// How long --uninstall-service waits for a running service to stop.
constexpr auto kStopWait = std::chrono::seconds(60);

// The command line and paths come from the wide command line as UTF-8, so they convert back
// exactly.
std::wstring wide(const std::string& text)
{
    if (auto converted = wideFromUtf8(text))
        return *converted;
    return wideOrReplaced(text);
}

// The system's words for `error`, without the full stop and line end it ends with.
std::string reasonText(DWORD error)
{
    std::string text = std::system_category().message(static_cast<int>(error));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' '))
        text.pop_back();
    if (!text.empty())
        text.front() = static_cast<char>(std::tolower(static_cast<unsigned char>(text.front())));
    if (error == ERROR_ACCESS_DENIED)
        text += ": run it as an administrator";
    return text;
}

[[noreturn]] void fail(const std::string& what, DWORD error = ::GetLastError())
{
    throw std::runtime_error(what + ": " + reasonText(error));
}

class ServiceHandle {
public:
    explicit ServiceHandle(SC_HANDLE handle = nullptr) : handle_(handle) {}
    ~ServiceHandle()
    {
        if (handle_ != nullptr)
            ::CloseServiceHandle(handle_);
    }
    ServiceHandle(ServiceHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    ServiceHandle& operator=(ServiceHandle&& other) noexcept
    {
        std::swap(handle_, other.handle_);
        return *this;
    }
    SC_HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    SC_HANDLE handle_;
};

// --- The service itself ---

struct Serving {
    const std::function<int(const ServiceTell&)>* body = nullptr;
    const std::function<void(ServiceControl)>* control = nullptr;
    SERVICE_STATUS_HANDLE status = nullptr;
    int exitCode = 1;
};
Serving serving;

DWORD WINAPI onControl(DWORD control, DWORD, LPVOID, LPVOID)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
        (*serving.control)(ServiceControl::Stop);
        return NO_ERROR;
    case SERVICE_CONTROL_PRESHUTDOWN:
        (*serving.control)(ServiceControl::Preshutdown);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

DWORD win32State(ServiceStatus::State state)
{
    switch (state) {
    case ServiceStatus::State::StartPending:
        return SERVICE_START_PENDING;
    case ServiceStatus::State::Running:
        return SERVICE_RUNNING;
    case ServiceStatus::State::StopPending:
        return SERVICE_STOP_PENDING;
    case ServiceStatus::State::Stopped:
        break;
    }
    return SERVICE_STOPPED;
}

void tellManager(const ServiceStatus& status)
{
    SERVICE_STATUS told{};
    told.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    told.dwCurrentState = win32State(status.state);
    told.dwControlsAccepted = status.acceptsStop ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN : 0;
    if (status.state == ServiceStatus::State::Stopped && status.exitCode != 0) {
        told.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        told.dwServiceSpecificExitCode = static_cast<DWORD>(status.exitCode);
    }
    told.dwCheckPoint = status.checkPoint;
    told.dwWaitHint = status.waitHintMs;
    // Result ignored: a manager that no longer listens has nothing to tell the watch.
    ::SetServiceStatus(serving.status, &told);
}

void WINAPI serviceMain(DWORD, LPWSTR*)
{
    serving.status = ::RegisterServiceCtrlHandlerExW(kServiceName, onControl, nullptr);
    if (serving.status == nullptr) {
        report("cannot take the service's controls: " + reasonText(::GetLastError()));
        return;
    }
    serving.exitCode = (*serving.body)(tellManager);
}

// --- Registering and removing ---

ServiceHandle openManager(DWORD access)
{
    ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, access));
    if (!manager)
        fail("cannot open the service manager");
    return manager;
}

// One optional part of the configuration: where this system's manager does not know it, a
// warning, and the service goes without it; any other refusal ends the install.
void configure(SC_HANDLE service, DWORD level, void* info, const char* what)
{
    if (::ChangeServiceConfig2W(service, level, info))
        return;
    const DWORD error = ::GetLastError();
    if (error == ERROR_INVALID_LEVEL || error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_NOT_SUPPORTED
        || error == ERROR_INVALID_PARAMETER) {
        report(std::string("this system's service manager does not take the service's ") + what
                   + " (" + reasonText(error) + "); the service goes without it",
               Priority::Warning);
        return;
    }
    fail(std::string("cannot set the service's ") + what, error);
}

std::string commandLine(const ServiceSetup& setup)
{
    std::string line = quoteArgument(setup.program) + " --service";
    if (!setup.settingsFile.empty())
        line += " -c " + quoteArgument(setup.settingsFile);
    if (!setup.metricsDir.empty())
        line += " --metrics-dir " + quoteArgument(setup.metricsDir);
    return line;
}

// Stops the service and waits until it has stopped, asking again while a start is still
// pending (a pending service takes no stop); true when it was not stopped already.
bool stopService(SC_HANDLE service)
{
    bool wasRunning = false;
    const auto giveUp = std::chrono::steady_clock::now() + kStopWait;
    for (;;) {
        SERVICE_STATUS status{};
        if (!::QueryServiceStatus(service, &status))
            fail("cannot ask the service Kelvane for its state");
        if (status.dwCurrentState == SERVICE_STOPPED)
            return wasRunning;
        wasRunning = true;
        if (std::chrono::steady_clock::now() >= giveUp)
            throw std::runtime_error("the service Kelvane did not stop within " + std::to_string(kStopWait.count())
                                     + " s (its state is " + std::to_string(status.dwCurrentState) + ")");
        if (status.dwCurrentState != SERVICE_STOP_PENDING && !::ControlService(service, SERVICE_CONTROL_STOP, &status)) {
            const DWORD error = ::GetLastError();
            if (error != ERROR_SERVICE_CANNOT_ACCEPT_CTRL && error != ERROR_SERVICE_NOT_ACTIVE)
                fail("cannot stop the service Kelvane", error);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

std::wstring fullPath(const std::wstring& path)
{
    wchar_t full[32'768];
    const DWORD size = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(std::size(full)), full, nullptr);
    return size == 0 || size >= std::size(full) ? path : std::wstring(full, size);
}

// The folder part of a full file path, without the last separator.
std::wstring folderOf(const std::wstring& file)
{
    const auto last = file.find_last_of(L"\\/");
    return last == std::wstring::npos ? std::wstring() : file.substr(0, last);
}

}  // namespace

std::optional<int> runAsService(const std::function<int(const ServiceTell&)>& body,
                                const std::function<void(ServiceControl)>& control)
{
    serving = Serving{&body, &control, nullptr, 1};
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kServiceName), serviceMain}, {nullptr, nullptr}};
    if (!::StartServiceCtrlDispatcherW(table)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
            return std::nullopt;
        report("cannot connect to the service manager: " + reasonText(error));
        return 1;
    }
    return serving.exitCode;
}

std::string installService(const ServiceSetup& setup)
{
    const ServiceHandle manager = openManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    const std::wstring line = wide(commandLine(setup));
    bool created = true;
    ServiceHandle service(::CreateServiceW(manager.get(), kServiceName, kDisplayName, SERVICE_ALL_ACCESS,
                                           SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                           line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) {
        if (::GetLastError() != ERROR_SERVICE_EXISTS)
            fail("cannot install the service Kelvane");
        created = false;
        ServiceHandle existing(::OpenServiceW(manager.get(), kServiceName, SERVICE_ALL_ACCESS));
        if (!existing)
            fail("cannot open the service Kelvane to reconfigure it");
        if (!::ChangeServiceConfigW(existing.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                    line.c_str(), nullptr, nullptr, L"", L"LocalSystem", L"", kDisplayName))
            fail("cannot reconfigure the service Kelvane");
        service = std::move(existing);
    }
    SERVICE_DESCRIPTIONW description{const_cast<LPWSTR>(kDescription)};
    configure(service.get(), SERVICE_CONFIG_DESCRIPTION, &description, "description");
    SERVICE_REQUIRED_PRIVILEGES_INFOW privileges{const_cast<LPWSTR>(kPrivileges)};
    configure(service.get(), SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, &privileges, "required privileges");
    SERVICE_SID_INFO sid{SERVICE_SID_TYPE_UNRESTRICTED};
    configure(service.get(), SERVICE_CONFIG_SERVICE_SID_INFO, &sid, "service SID");
    SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
    configure(service.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed, "delayed automatic start");
    SC_ACTION actions[std::size(kRestartDelaysMs)];
    for (std::size_t i = 0; i < std::size(kRestartDelaysMs); ++i)
        actions[i] = SC_ACTION{SC_ACTION_RESTART, kRestartDelaysMs[i]};
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = kFailureCountResetS;
    failure.cActions = static_cast<DWORD>(std::size(actions));
    failure.lpsaActions = actions;
    configure(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure, "recovery actions");
    SERVICE_FAILURE_ACTIONS_FLAG nonCrash{TRUE};
    configure(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &nonCrash, "recovery after an error exit");
    SERVICE_PRESHUTDOWN_INFO preshutdown{30'000};
    configure(service.get(), SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown, "time to stop at shut-down");
    return std::string(created ? "installed" : "reconfigured") + " the service Kelvane: " + commandLine(setup);
}

std::string uninstallService()
{
    const ServiceHandle manager = openManager(SC_MANAGER_CONNECT);
    const ServiceHandle service(::OpenServiceW(manager.get(), kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (!service) {
        if (::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST)
            return "no service Kelvane is installed; nothing to remove";
        fail("cannot open the service Kelvane");
    }
    const bool wasRunning = stopService(service.get());
    if (!::DeleteService(service.get()) && ::GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
        fail("cannot remove the service Kelvane");
    return wasRunning ? "stopped and removed the service Kelvane" : "removed the service Kelvane";
}

std::vector<std::string> stopWatches(const std::string& folder)
{
    std::vector<std::string> done;
    {
        const ServiceHandle manager = openManager(SC_MANAGER_CONNECT);
        const ServiceHandle service(::OpenServiceW(manager.get(), kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS));
        if (!service && ::GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST)
            fail("cannot open the service Kelvane");
        if (service && stopService(service.get()))
            done.push_back("stopped the service Kelvane");
    }
    const std::wstring wanted = folderOf(fullPath(wide(folder)) + L"\\x");
    const UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot)
        fail("cannot list the running processes");
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == ::GetCurrentProcessId() || ::lstrcmpiW(entry.szExeFile, L"Kelvane.exe") != 0)
            continue;
        const UniqueHandle process(
            ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID));
        const std::string which = "Kelvane.exe (pid " + std::to_string(entry.th32ProcessID) + ")";
        if (!process) {
            if (::GetLastError() == ERROR_INVALID_PARAMETER)
                continue;  // ended meanwhile
            fail("cannot open " + which + " to see where it was started from");
        }
        wchar_t image[32'768];
        DWORD size = static_cast<DWORD>(std::size(image));
        if (!::QueryFullProcessImageNameW(process.get(), 0, image, &size))
            continue;  // ended meanwhile, or not ours to read: not started from the folder
        if (::lstrcmpiW(folderOf(image).c_str(), wanted.c_str()) != 0)
            continue;
        // Deliberate: ended at once. It has no window here to close, and a watch ended between
        // two ticks loses nothing but the hits it counted.
        if (!::TerminateProcess(process.get(), 1)) {
            const DWORD error = ::GetLastError();  // access is denied, too, to one that is ending
            if (::WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0)
                fail("cannot end " + which + " started from " + folder, error);
        }
        if (::WaitForSingleObject(process.get(), 30'000) != WAIT_OBJECT_0)
            fail("cannot end " + which + " started from " + folder + " within 30 s", ERROR_TIMEOUT);
        done.push_back("ended " + which + " started from " + folder);
    }
    return done;
}

}  // namespace kelvane::platform
