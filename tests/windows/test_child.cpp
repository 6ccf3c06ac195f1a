// Helper program for the Windows backend tests.
// With KELVANE_RECORD set: writes each of its arguments, one per line, then KELVANE_PID,
// KELVANE_LOAD, KELVANE_START_TIME, KELVANE_RULE and KELVANE_KILL_GRACE as "NAME=value" lines where they are set, to
// that file in UTF-8, read from the system's UTF-16 command line and environment, and ends
// (the file appears whole, by a rename). Otherwise: "sleep MS" idles, "burn MS" spins,
// "window MS" shows a window that closes on WM_CLOSE (exit code 0) and "stubborn MS" one that
// ignores it; each ends by itself with exit code 0 after MS, or 4 for a window that timed out.
// "hold MS PATH MARKER" opens PATH sharing only reading (no one may write, replace or delete
// it), then makes the file MARKER and keeps PATH open until MARKER is gone or MS have passed;
// exit code 3 when PATH can't be opened.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

bool stubborn = false;

std::string utf8(const wchar_t* text)
{
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return {};
    std::string result(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
    result.pop_back();  // the NUL
    return result;
}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_CLOSE && stubborn)
        return 0;
    if (message == WM_DESTROY) {
        ::PostQuitMessage(0);
        return 0;
    }
    return ::DefWindowProcA(window, message, wParam, lParam);
}

// A visible top-level window for `ms`: 0 when it was closed, 4 when the time ran out.
int showWindow(DWORD ms, bool ignoreClose)
{
    stubborn = ignoreClose;
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = ::GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "KelvaneTestChild";
    ::RegisterClassA(&windowClass);
    const HWND window = ::CreateWindowExA(0, windowClass.lpszClassName, "test child", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                          0, 0, 200, 100, nullptr, nullptr, windowClass.hInstance, nullptr);
    if (window == nullptr)
        return 5;
    ::SetTimer(window, 1, ms, nullptr);
    MSG message{};
    while (::GetMessageA(&message, nullptr, 0, 0) > 0) {
        if (message.message == WM_TIMER)
            return 4;
        ::DispatchMessageA(&message);
    }
    return 0;
}

int hold(DWORD ms, const char* path, const char* marker)
{
    const HANDLE held = ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE)
        return 3;
    { std::ofstream(marker, std::ios::binary) << "held\n"; }
    const DWORD started = ::GetTickCount();
    while (::GetFileAttributesA(marker) != INVALID_FILE_ATTRIBUTES && ::GetTickCount() - started < ms)
        ::Sleep(50);
    ::CloseHandle(held);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (const char* record = std::getenv("KELVANE_RECORD"); record != nullptr && *record != '\0') {
        const std::string partial = std::string(record) + ".partial";
        {
            std::ofstream out(partial, std::ios::binary);
            int count = 0;
            wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
            for (int i = 1; i < count; ++i)
                out << utf8(arguments[i]) << '\n';
            for (const wchar_t* name : {L"KELVANE_PID", L"KELVANE_LOAD", L"KELVANE_START_TIME", L"KELVANE_RULE", L"KELVANE_KILL_GRACE"}) {
                wchar_t value[4096];
                ::SetLastError(ERROR_SUCCESS);  // an empty value answers 0 and leaves it so
                const DWORD length = ::GetEnvironmentVariableW(name, value, 4096);
                if (length > 0 ? length < 4096 : ::GetLastError() != ERROR_ENVVAR_NOT_FOUND)
                    out << utf8(name) << '=' << (length > 0 ? utf8(value) : std::string()) << '\n';
            }
        }
        return ::MoveFileExA(partial.c_str(), record, MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
    }
    if (argc == 5 && std::strcmp(argv[1], "hold") == 0)
        return hold(static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)), argv[3], argv[4]);
    if (argc != 3)
        return 2;
    const DWORD ms = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
    if (std::strcmp(argv[1], "sleep") == 0) {
        ::Sleep(ms);
    } else if (std::strcmp(argv[1], "burn") == 0) {
        const DWORD started = ::GetTickCount();
        volatile unsigned long long spins = 0;
        while (::GetTickCount() - started < ms)
            spins = spins + 1;
    } else if (std::strcmp(argv[1], "window") == 0 || std::strcmp(argv[1], "stubborn") == 0) {
        return showWindow(ms, std::strcmp(argv[1], "stubborn") == 0);
    } else {
        return 2;
    }
    return 0;
}
