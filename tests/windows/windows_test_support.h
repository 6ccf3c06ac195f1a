// Small helpers shared by the Windows backend tests: paths of the built helpers, child
// processes, waiting for files, and telling Wine from Windows.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "handle.h"
#include "wide.h"

namespace kelvane::test {

// A path CMake gave us (a Linux path when cross-built) as a Windows path: under Wine the root
// of the Linux file system is drive Z:.
inline std::string hostPath(std::string path)
{
    if (!path.empty() && path.front() == '/')
        path = "Z:" + path;
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path;
}

inline bool runningUnderWine()
{
    const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A command line: `program` in quotes, then `arguments` as they are.
inline std::string commandLine(const std::string& program, const std::string& arguments = "")
{
    std::string line = "\"";
    line += program;
    line += '"';
    if (!arguments.empty()) {
        line += ' ';
        line += arguments;
    }
    return line;
}

struct Child {
    platform::UniqueHandle process;
    DWORD pid = 0;
};

// A new file `path` that a child can take as its standard error.
inline platform::UniqueHandle inheritableFile(const std::string& path)
{
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    return platform::UniqueHandle(::CreateFileW(platform::widePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                                &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                                nullptr));
}

// Starts `commandLine` (program and arguments, quoted as needed, in UTF-8); no window, no
// waiting.
// `standardError`, an inheritable handle, becomes the child's standard error if given.
inline Child startChild(std::string commandLine, HANDLE standardError = nullptr)
{
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (standardError != nullptr) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdError = standardError;
    }
    PROCESS_INFORMATION info{};
    Child child;
    std::wstring line = platform::widePath(commandLine);
    if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, standardError != nullptr,
                         CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info)) {
        ::CloseHandle(info.hThread);
        child.process = platform::UniqueHandle(info.hProcess);
        child.pid = info.dwProcessId;
    }
    return child;
}

// Waits for `child` to end, at most `timeout`; its exit code, or -1 on a timeout (then it is
// ended).
inline long waitForExit(Child& child, std::chrono::milliseconds timeout)
{
    if (::WaitForSingleObject(child.process.get(), static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
        ::TerminateProcess(child.process.get(), 99);
        ::WaitForSingleObject(child.process.get(), INFINITE);
        return -1;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(child.process.get(), &code);
    return static_cast<long>(code);
}

// True once `path` exists, false if it has not appeared within `timeout`.
inline bool waitForFile(const std::string& path, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// What a program that ran to its end said, and its exit code: -1 when it was still running
// after the timeout (then it was ended), -2 when it could not be started.
struct Captured {
    long code = -2;
    std::string output;  // standard output and error together
};

// Runs `commandLine` (UTF-8) to its end, at most `timeout`, with its standard output and
// error together in the new file `capture`.
inline Captured runCaptured(const std::string& commandLine, const std::string& capture,
                            std::chrono::milliseconds timeout = std::chrono::minutes(2))
{
    Captured ran;
    {
        const platform::UniqueHandle out = inheritableFile(capture);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = out.get();
        startup.hStdError = out.get();
        std::wstring line = platform::widePath(commandLine);
        PROCESS_INFORMATION info{};
        if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                              &startup, &info))
            return ran;
        ::CloseHandle(info.hThread);
        Child child{platform::UniqueHandle(info.hProcess), info.dwProcessId};
        ran.code = waitForExit(child, timeout);
    }
    std::ifstream in(std::filesystem::path(platform::widePath(capture)), std::ios::binary);
    ran.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return ran;
}

}  // namespace kelvane::test
