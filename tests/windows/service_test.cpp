// Kelvane.exe as the service "Kelvane", under the system's (Wine's) service manager: installed,
// started, watching, stopped, failed and removed, as an administrator would do it. Each test
// removes the service it made, whichever way it ends. States are waited for with generous
// bounds; nothing here depends on how fast anything is.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <string>
#include <thread>

#include "temp_dir.h"
#include "windows_test_support.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;

using Ran = test::Captured;

// Runs `commandLine` to its end (at most two minutes), its standard output and error together.
Ran run(const test::TempDir& dir, const std::string& commandLine)
{
    // Standard output and error are collected through the file said.txt in `dir`.
    return test::runCaptured(commandLine, dir.file("said.txt"));
}

// Owns one service-manager handle and closes it when it goes out of scope; it cannot be copied, so
// each handle is closed once. A null handle stands for an open that failed.
class ServiceHandle {
public:
    explicit ServiceHandle(SC_HANDLE handle) : handle_(handle) {}
    ~ServiceHandle()
    {
        if (handle_ != nullptr)
            ::CloseServiceHandle(handle_);
    }
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
    SC_HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    SC_HANDLE handle_;
};

// The manager is opened with connect rights only, and only to open the service. It is closed on
// return, while the service handle stays open. If either open fails the result is empty, and the
// tests read that as "not registered".
ServiceHandle openKelvane()
{
    const ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    return ServiceHandle(manager ? ::OpenServiceW(manager.get(), L"Kelvane", SERVICE_ALL_ACCESS) : nullptr);
}

// The status starts zeroed and the query's result is not checked, so a failed query gives
// dwCurrentState 0. That matches none of the SERVICE_* states, so a waiter keeps polling until its
// deadline.
SERVICE_STATUS statusOf(const ServiceHandle& service)
{
    SERVICE_STATUS status{};
    ::QueryServiceStatus(service.get(), &status);
    return status;
}

// Waits until the service is in `state`, at most `timeout`; its last status.
SERVICE_STATUS waitForState(const ServiceHandle& service, DWORD state, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    SERVICE_STATUS status = statusOf(service);
    while (status.dwCurrentState != state && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        status = statusOf(service);
    }
    return status;
}

// A copy of Kelvane.exe and the kill command in a folder of the test's own, and the service
// registered for it; removed (stopped first) when the test ends.
class Service : public ::testing::Test {
protected:
    // Both executables are copied into the test's own folder, and the service will point at those
    // copies. removeService() runs first so that a registration left over from an earlier run does
    // not get in the way of the install.
    void SetUp() override
    {
        program_ = dir_.file("Kelvane.exe");
        std::filesystem::copy_file(test::hostPath(KELVANE_PROGRAM), program_);
        killCommand_ = dir_.file("kelvane-kill.exe");
        std::filesystem::copy_file(test::hostPath(KELVANE_KILL_COMMAND), killCommand_);
        removeService();
    }
    void TearDown() override { removeService(); }

    // Does nothing when no service is registered, so it serves both before and after each test.
    // The stop's result is ignored because the service may already be stopped, and the stop is
    // waited for before DeleteService.
    void removeService()
    {
        const ServiceHandle service = openKelvane();
        if (!service)
            return;
        SERVICE_STATUS status{};
        ::ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
        waitForState(service, SERVICE_STOPPED, 60s);
        ::DeleteService(service.get());
    }

    // Runs the copy in the test folder, not the built program, so the command line the service
    // registers names the test folder.
    Ran kelvane(const std::string& arguments) { return run(dir_, test::commandLine(program_, arguments)); }

    // Writes the settings and installs with an absolute -c path to them, so the service finds the
    // file whatever its current folder.
    Ran install(const std::string& settings)
    {
        dir_.write("Kelvane.ini", settings);
        return kelvane("--install-service -c \"" + dir_.file("Kelvane.ini") + "\"");
    }

    // Every path the tests build comes from this folder, and SetUp fills program_ and killCommand_
    // from it.
    test::TempDir dir_;
    std::string program_;
    std::string killCommand_;
};

// Without the service manager, --service refuses with code 64 and points to --install-service and
// --repeat; this message is expected to end with "\r\n".
TEST(ServiceExe, StartedByHandItSaysThatTheServiceManagerStartsItAndEndsWith64)
{
    test::TempDir dir;
    const Ran ran = run(dir, test::commandLine(test::hostPath(KELVANE_PROGRAM), "--service"));
    EXPECT_EQ(ran.code, 64) << ran.output;
    EXPECT_EQ(ran.output,
              "Kelvane: --service is for the service manager to start (Kelvane --install-service, then sc start "
              "Kelvane); to watch from a console, use --repeat\r\n");
}

TEST_F(Service, InstallRegistersItsCommandLineAndConfigurationAndUninstallRemovesIt)
{
    const std::string metrics = dir_.file("metrics");
    std::filesystem::create_directory(metrics);
    dir_.write("Kelvane.ini", "[Config]\r\n");
    // Relative paths, made absolute: the service starts in the system's folder.
    ::SetCurrentDirectoryA(dir_.path().string().c_str());
    const std::string expectedLine = "\"" + program_ + "\" --service -c \"" + dir_.file("Kelvane.ini")
                                     + "\" --metrics-dir \"" + metrics + "\"";
    Ran ran = kelvane("--install-service -c Kelvane.ini --metrics-dir metrics");
    ASSERT_EQ(ran.code, 0) << ran.output;
    EXPECT_NE(ran.output.find("installed the service Kelvane: " + expectedLine + "\n"), std::string::npos) << ran.output;

    {
        // The handle is opened inside this block so that it is closed before the uninstall below.
        const ServiceHandle service = openKelvane();  // closed before the removal below
        ASSERT_TRUE(service);
        // QueryServiceConfigA writes the structure followed by its strings into this buffer, and
        // the structure's string pointers point into it, so the buffer must live as long as
        // `config` is read.
        std::vector<char> buffer(8192);
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
        DWORD needed = 0;
        ASSERT_TRUE(::QueryServiceConfigA(service.get(), config, static_cast<DWORD>(buffer.size()), &needed));
        EXPECT_EQ(std::string(config->lpBinaryPathName), expectedLine);
        EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
        EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
        EXPECT_EQ(std::string(config->lpDisplayName), "Kelvane CPU watchdog");
        EXPECT_EQ(std::string(config->lpServiceStartName), "LocalSystem");
        // What `sc qc` and `sc qfailure` show (Wine's sc has neither, so asked here directly). The
        // recovery: what the manager gives back of it.
        std::vector<BYTE> failureBuffer(8192);
        auto* failure = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(failureBuffer.data());
        if (::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, failureBuffer.data(),
                                   static_cast<DWORD>(failureBuffer.size()), &needed)) {
            // 86400 s is one day: the failure count is reset after a day; then come three
            // restarts, after 5 s, 5 s and 60 s.
            EXPECT_EQ(failure->dwResetPeriod, 86400u);
            ASSERT_EQ(failure->cActions, 3u);
            const DWORD delays[] = {5000, 5000, 60000};
            for (DWORD i = 0; i < 3; ++i) {
                EXPECT_EQ(failure->lpsaActions[i].Type, SC_ACTION_RESTART) << i;
                EXPECT_EQ(failure->lpsaActions[i].Delay, delays[i]) << i;
            }
        } else if (test::runningUnderWine()) {
            // Wine takes the recovery actions and keeps nothing of them to give back.
            EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_LEVEL));
        } else {
            ADD_FAILURE() << "the recovery actions can't be read back: " << ::GetLastError();
        }
        // The rest of the configuration: on Windows as given; Wine knows none of these, and
        // the install says so for each and goes on.
        std::vector<BYTE> info(8192);
        // On Windows each setting must read back as the install set it; under Wine the install
        // instead reports each unsupported one in its output.
        if (!test::runningUnderWine()) {
            ASSERT_TRUE(::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, info.data(),
                                               static_cast<DWORD>(info.size()), &needed));
            EXPECT_TRUE(reinterpret_cast<SERVICE_DELAYED_AUTO_START_INFO*>(info.data())->fDelayedAutostart);
            ASSERT_TRUE(::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, info.data(),
                                               static_cast<DWORD>(info.size()), &needed));
            EXPECT_TRUE(reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(info.data())->fFailureActionsOnNonCrashFailures);
            ASSERT_TRUE(::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_SERVICE_SID_INFO, info.data(),
                                               static_cast<DWORD>(info.size()), &needed));
            EXPECT_EQ(reinterpret_cast<SERVICE_SID_INFO*>(info.data())->dwServiceSidType,
                      static_cast<DWORD>(SERVICE_SID_TYPE_UNRESTRICTED));
            ASSERT_TRUE(::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, info.data(),
                                               static_cast<DWORD>(info.size()), &needed));
            const wchar_t* privileges = reinterpret_cast<SERVICE_REQUIRED_PRIVILEGES_INFOW*>(info.data())->pmszRequiredPrivileges;
            std::wstring all;
            // pmszRequiredPrivileges is a list of names, each ending in a NUL, closed by an empty
            // name. The loop steps past each name and its NUL and joins the names with spaces, so
            // the expected text ends with a space.
            for (const wchar_t* at = privileges; *at != L'\0'; at += std::wcslen(at) + 1)
                all += std::wstring(at) + L" ";
            EXPECT_EQ(all, L"SeDebugPrivilege SeIncreaseBasePriorityPrivilege SeChangeNotifyPrivilege ");
        } else {
            // Under Wine the install must name each of the four settings it could not pass on, and
            // still succeed, as the code checked above shows.
            for (const char* what : {"required privileges", "service SID", "delayed automatic start",
                                     "recovery after an error exit"})
                EXPECT_NE(ran.output.find(std::string("Kelvane: this system's service manager does not take the service's ")
                                        + what),
                          std::string::npos)
                    << what;
        }
    }

    // Again: the same service, reconfigured.
    ran = kelvane("--install-service");
    // Installing over an existing service reconfigures it. Without -c or --metrics-dir, the
    // registered line is only the program and --service.
    EXPECT_EQ(ran.code, 0) << ran.output;
    EXPECT_NE(ran.output.find("reconfigured the service Kelvane: \"" + program_ + "\" --service\n"), std::string::npos)
        << ran.output;

    ran = kelvane("--uninstall-service");
    EXPECT_EQ(ran.code, 0) << ran.output;
    EXPECT_EQ(ran.output, "removed the service Kelvane\n");
    EXPECT_FALSE(openKelvane()) << "still registered";
    // A second uninstall is not an error: it ends with 0 and says there was nothing to remove.
    ran = kelvane("--uninstall-service");
    EXPECT_EQ(ran.code, 0) << ran.output;
    EXPECT_EQ(ran.output, "no service Kelvane is installed; nothing to remove\n");
}

TEST_F(Service, StartedItWatchesRunAfterRunKillsABurnerAndAStopEndsItWithCodeZero)
{
    // Short runs, counted by the metrics file from the service's command line. Wine reads
    // every process's CPU times as the reader's own, so Kelvane lists no other process there
    // and the kill is seen on Windows only.
    const std::string burner = dir_.file("burner.exe");
    std::filesystem::copy_file(test::hostPath(KELVANE_TEST_CHILD), burner);
    const std::string log = dir_.file("Kelvane.log");
    const std::string metrics = dir_.file("metrics");
    std::filesystem::create_directory(metrics);
    dir_.write("Kelvane.ini", "[Config]\r\npskill=" + killCommand_ + "\r\ncheck=burner.exe\r\nAbtastrate=100\r\n"
                              "Zyklen=10\r\nanzahl=2\r\nProtokoll=" + log + "\r\n");
    Ran ran = kelvane("--install-service -c \"" + dir_.file("Kelvane.ini") + "\" --metrics-dir \"" + metrics + "\"");
    ASSERT_EQ(ran.code, 0) << ran.output;
    // The burner is told to run 600000 ms, ten minutes, longer than every bound below, so its
    // ending early shows the kill.
    auto hog = test::startChild(test::commandLine(burner, "burn 600000"));
    ASSERT_NE(hog.pid, 0u);
    const ServiceHandle service = openKelvane();
    ASSERT_TRUE(service);
    ASSERT_TRUE(::StartServiceW(service.get(), 0, nullptr)) << ::GetLastError();
    SERVICE_STATUS status = waitForState(service, SERVICE_RUNNING, 60s);
    ASSERT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    // The service must accept a stop, or the stop at the end could not be sent.
    EXPECT_EQ(status.dwControlsAccepted & SERVICE_ACCEPT_STOP, static_cast<DWORD>(SERVICE_ACCEPT_STOP));
    EXPECT_TRUE(std::filesystem::exists(metrics + "\\kelvane.prom")) << "running only once the first run has begun";

    // Reads the runs counter from the metrics file. The offset 20 is the length of
    // "\nkelvane_runs_total ", so atoi starts at the number. A file without that line counts as 0
    // runs.
    const auto runs = [&] {
        const std::string text = test::TempDir::read(metrics + "\\kelvane.prom");
        const auto at = text.find("\nkelvane_runs_total ");
        return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 20);
    };
    // Waits up to two minutes for three runs, checking every 50 ms.
    for (auto deadline = std::chrono::steady_clock::now() + 120s;
         runs() < 3 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(50ms);
    EXPECT_GE(runs(), 3) << "one run after another, as --repeat";
    if (!test::runningUnderWine()) {
        // waitForExit gives -1 when the process has not ended within the bound.
        EXPECT_NE(test::waitForExit(hog, 120s), -1) << "the burner still ran after two minutes";
        std::string logged;
        // The log line may be written after the burner is gone, so the log is read again every 50
        // ms for up to 30 s.
        for (auto deadline = std::chrono::steady_clock::now() + 30s;
             logged.find("burner.exe") == std::string::npos && std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(50ms))
            logged = test::TempDir::read(log);
        EXPECT_NE(logged.find("burner.exe"), std::string::npos) << "the kill's log line: " << logged;
    }
    test::waitForExit(hog, 0s);
    // After a kill the service must keep running, not end with the run.
    EXPECT_EQ(statusOf(service).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING)) << "the watch goes on";

    ASSERT_TRUE(::ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) << ::GetLastError();
    status = waitForState(service, SERVICE_STOPPED, 60s);
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    // A stop requested through the manager must end with no Win32 error and service-specific code
    // 0.
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(status.dwServiceSpecificExitCode, 0u);
}

TEST_F(Service, AnErrorThatEndsTheWatchStopsItWithAServiceSpecificCode)
{
    struct Case {
        const char* what;
        std::string settings;  // empty: no settings file at all
        DWORD code;
    };
    // Each case installs, starts and must end stopped with its own service-specific code: 1, 2 or
    // 66.
    const Case cases[] = {
        {"a log that can't be made", "[Config]\r\nAbtastrate=50\r\nProtokoll=" + dir_.file("no\\such\\Kelvane.log") + "\r\n", 1},
        {"a sampling interval of 0", "[Config]\r\nAbtastrate=0\r\n", 2},
        {"a settings file that is gone", "", 66},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The failure recovery may restart the previous case's service, so it is removed before
        // the next install.
        removeService();  // whatever the manager's recovery made of the last case
        // The install gets a settings file even in the "gone" case, and the file is deleted after
        // the install and before the start, so the service is the one that finds it missing.
        const Ran ran = install(c.settings.empty() ? "[Config]\r\n" : c.settings);
        ASSERT_EQ(ran.code, 0) << ran.output;
        if (c.settings.empty())
            std::filesystem::remove(dir_.file("Kelvane.ini"));
        const ServiceHandle service = openKelvane();
        ASSERT_TRUE(service);
        ASSERT_TRUE(::StartServiceW(service.get(), 0, nullptr)) << ::GetLastError();
        const SERVICE_STATUS status = waitForState(service, SERVICE_STOPPED, 60s);
        EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
        // ERROR_SERVICE_SPECIFIC_ERROR tells the manager that the actual code is in
        // dwServiceSpecificExitCode.
        EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
        EXPECT_EQ(status.dwServiceSpecificExitCode, c.code);
    }
}

// Starts `program` --repeat --no-window with `dir`'s settings and waits (at most a minute) until
// its first run has begun: its metrics file is there.
test::Child startWatch(const std::string& program, const test::TempDir& dir)
{
    // The metrics folder's name carries the tick count, so that each watch gets a metrics folder
    // of its own.
    const std::string metrics = dir.file("metrics-" + std::to_string(::GetTickCount64()));
    std::filesystem::create_directory(metrics);
    auto watch = test::startChild(test::commandLine(program, "--repeat --no-window -c \"" + dir.file("Kelvane.ini")
                                                                 + "\" --metrics-dir \"" + metrics + "\""));
    // The wait may run out without the file appearing. The child is returned either way, and
    // callers check only its pid.
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         !std::filesystem::exists(metrics + "\\kelvane.prom") && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(50ms);
    return watch;
}

TEST_F(Service, StopWatchesStopsTheServiceAndEndsWhatRunsFromTheFolderAndNothingElse)
{
    // What the installer does before it replaces the files: the service, a watch started by
    // hand from the folder; a copy elsewhere is left alone.
    ASSERT_EQ(install("[Config]\r\nAbtastrate=200\r\nZyklen=1000000\r\n").code, 0);
    const ServiceHandle service = openKelvane();
    ASSERT_TRUE(service);
    ASSERT_TRUE(::StartServiceW(service.get(), 0, nullptr)) << ::GetLastError();
    ASSERT_EQ(waitForState(service, SERVICE_RUNNING, 60s).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    auto byHand = startWatch(program_, dir_);
    ASSERT_NE(byHand.pid, 0u);
    test::TempDir elsewhere;
    const std::string other = elsewhere.file("Kelvane.exe");
    std::filesystem::copy_file(program_, other);
    elsewhere.write("Kelvane.ini", "[Config]\r\nAbtastrate=200\r\nZyklen=1000000\r\n");
    auto bystander = startWatch(other, elsewhere);
    ASSERT_NE(bystander.pid, 0u);

    // Only the service and the watch started from dir_ may be named; the copy started from
    // `elsewhere` must be missing from the output.
    const Ran ran = kelvane("--stop-watches \"" + dir_.path().string() + "\"");
    EXPECT_EQ(ran.code, 0) << ran.output;
    EXPECT_EQ(ran.output, "stopped the service Kelvane\nended Kelvane.exe (pid " + std::to_string(byHand.pid)
                            + ") started from " + dir_.path().string() + "\n");
    // The status is read without waiting, so --stop-watches must have waited for the stop before
    // it returned.
    const SERVICE_STATUS status = statusOf(service);
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
    EXPECT_NE(test::waitForExit(byHand, 10s), -1) << "still running";
    // A zero timeout that gives WAIT_TIMEOUT means the bystander is still running.
    EXPECT_EQ(::WaitForSingleObject(bystander.process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "ended too";
    test::waitForExit(bystander, 0s);

    // Run again once nothing is left, it still ends with 0 and says nothing runs from the folder.
    const Ran again = kelvane("--stop-watches \"" + dir_.path().string() + "\"");
    EXPECT_EQ(again.code, 0) << again.output;
    EXPECT_EQ(again.output, "nothing of Kelvane runs from " + dir_.path().string() + "\n");
}

}  // namespace
}  // namespace kelvane
