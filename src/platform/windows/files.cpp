// Windows files, paths and local time: the log file steps, the program's path, and dates in
// the user's formats.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <io.h>
#include <random>
#include <iterator>
#include <system_error>
#include <vector>

#include "handle.h"
#include "platform.h"
#include "wide.h"

namespace kelvane::platform {

const std::string_view kPathSeparators = "\\/:";

namespace {

// How long a writer waits for another one that holds the log.
constexpr DWORD kSharingWaitMs = 2000;
constexpr DWORD kRetryMs = 5;

void writeWhole(HANDLE file, std::string_view bytes, const char* step)
{
    while (!bytes.empty()) {
        const DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
        DWORD wrote = 0;
        if (!::WriteFile(file, bytes.data(), chunk, &wrote, nullptr))
            throwLastError(step);
        bytes.remove_prefix(wrote);
    }
}

// The handle behind a C runtime stream, so that a redirection made through the runtime (as
// test frameworks do for stdout) is honoured; NULL or INVALID_HANDLE_VALUE when there is none,
// as in a GUI program started without one.
HANDLE streamHandle(std::FILE* stream)
{
    return reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
}

}  // namespace

// Deliberate: folder rights on Windows are access lists, which this does not judge.
std::string logFolderWritableByOthers(const std::string&)
{
    return {};
}

void throwLastError(const char* step)
{
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), step);
}

std::string lastErrorText()
{
    return std::system_category().message(static_cast<int>(::GetLastError()));
}

void replaceFile(const std::string& from, const std::string& to)
{
    // A reader that opened `to` without FILE_SHARE_DELETE (most do) keeps it from being
    // replaced while it reads: access denied, or a sharing violation. Such a read is short.
    const std::wstring source = widePath(from, "rename");
    const std::wstring target = widePath(to, "rename");
    const DWORD started = ::GetTickCount();
    while (!::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = ::GetLastError();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)
            || ::GetTickCount() - started >= kSharingWaitMs)
            throw std::system_error(static_cast<int>(error), std::system_category(), "rename");
        ::Sleep(kRetryMs);
    }
}

namespace {

// Why a file of ours beside the metrics is not taken, beside the system's own reasons.
enum class OwnFile { Link = 1, NotRegular, TooLarge };

class OwnFileCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "kelvane own file"; }
    std::string message(int value) const override
    {
        switch (static_cast<OwnFile>(value)) {
        case OwnFile::Link: return "it is a link or junction, which is not followed";
        case OwnFile::NotRegular: return "it is not a plain file (a folder, a pipe or a device)";
        case OwnFile::TooLarge: return "it is larger than such a file ever is";
        }
        return "it is not a file of ours";
    }
};

[[noreturn]] void throwOwnFile(OwnFile why, const std::string& step)
{
    static const OwnFileCategory category;
    throw std::system_error(static_cast<int>(why), category, step);
}

[[noreturn]] void throwError(DWORD error, const std::string& step)
{
    throw std::system_error(static_cast<int>(error), std::system_category(), step);
}

std::string uniqueSuffix()
{
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string suffix;
    for (int at = 0; at < 6; ++at)
        suffix += kLetters[random() % (sizeof kLetters - 1)];
    return suffix;
}

}  // namespace

// Deliberate: who may read a file is a matter of the folder's access list here; `othersRead`
// changes nothing, as the file inherits the folder's.
void writeFileReplacing(const std::string& path, std::string_view bytes, bool)
{
    const auto separator = path.find_last_of(kPathSeparators);
    const std::string folder = separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
    std::string name = separator == std::string::npos ? path : path.substr(separator + 1);
    if (!name.empty() && name[0] == '.')
        name.erase(0, 1);
    // CREATE_NEW: whatever has the name already (a link or junction above all) is never
    // opened; another name is tried instead.
    std::string temporary;
    UniqueHandle file;
    for (int attempt = 0; !file; ++attempt) {
        temporary = folder + "." + name + "." + uniqueSuffix();
        file = UniqueHandle(::CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
        const DWORD error = ::GetLastError();
        if (!file && ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt >= 100))
            throwError(error, "cannot create '" + temporary + "'");
    }
    try {
        writeWhole(file.get(), bytes, "write");
        if (!file.close())
            throwLastError("close");
    } catch (const std::system_error& error) {
        file.reset();
        ::DeleteFileA(temporary.c_str());  // Result ignored: the write's own error is what counts
        throw std::system_error(error.code(), "cannot write '" + temporary + "'");
    }
    try {
        replaceFile(temporary, path);
    } catch (const std::system_error& error) {
        ::DeleteFileA(temporary.c_str());  // Result ignored: as above
        throw std::system_error(error.code(), "cannot rename '" + temporary + "' to '" + path + "'");
    }
}

// Deliberate: a file's owner is not judged here (the folder's access list says who may put
// one there); links, junctions and anything but a plain file are refused as on Linux.
std::optional<std::string> readOwnSmallFile(const std::string& path, std::size_t maxBytes)
{
    const std::string step = "cannot read '" + path + "'";
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return std::nullopt;
        throwError(error, step);
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        throwOwnFile(OwnFile::Link, step);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        throwOwnFile(OwnFile::NotRegular, step);
    // The reparse point itself, should one have been put there since.
    UniqueHandle file(::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND)
            return std::nullopt;
        throwError(error, step);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(file.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file.get(), &info))
        throwOwnFile(OwnFile::NotRegular, step);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        throwOwnFile(OwnFile::Link, step);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        throwOwnFile(OwnFile::NotRegular, step);
    if (info.nFileSizeHigh != 0 || info.nFileSizeLow > maxBytes)
        throwOwnFile(OwnFile::TooLarge, step);
    std::string text(info.nFileSizeLow, '\0');
    DWORD got = 0;
    if (!::ReadFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &got, nullptr))
        throwError(::GetLastError(), step);
    text.resize(got);
    return text;
}

std::string folderProblem(const std::string& folder)
{
    const DWORD attributes = ::GetFileAttributesA(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return lastErrorText();
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return "it is not a folder";
    // Rights are access lists here: a file is made there and removed at once, as nothing
    // else tells whether we may make one.
    const std::string probe = folder + "\\.kelvane-check." + uniqueSuffix();
    UniqueHandle file(::CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    return file ? std::string() : lastErrorText();
}

void ensureFileExists(const std::string& path)
{
    // Deliberate: only a file that is neither a folder nor a link counts as there. Anything
    // else of that name is opened for writing the way an append would (following a link,
    // creating what is missing), so that a folder fails now rather than at the first kill.
    const std::wstring name = widePath(path, "create");
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES
        && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0)
        return;
    UniqueHandle file(::CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
        throwLastError("create");
    if (!file.close())
        throwLastError("close");
}

void appendToFile(const std::string& path, std::string_view bytes)
{
    // Share-read only: while the line is written, others may read the log but not write it.
    // A writer (or a reader that does not let us write) holding it gives a sharing violation:
    // wait for it, as for the lock on Linux.
    const std::wstring name = widePath(path, "open");
    const DWORD started = ::GetTickCount();
    UniqueHandle file;
    for (;;) {
        file = UniqueHandle(::CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file)
            break;
        const DWORD error = ::GetLastError();
        // Modular: correct across a wrap of the tick counter.
        if (error != ERROR_SHARING_VIOLATION || ::GetTickCount() - started >= kSharingWaitMs)
            throw std::system_error(static_cast<int>(error), std::system_category(), "open");
        ::Sleep(kRetryMs);
    }
    // No other writer can get in while we hold it, so the end found here stays the end.
    if (!::SetFilePointerEx(file.get(), LARGE_INTEGER{}, nullptr, FILE_END))
        throwLastError("seek");
    writeWhole(file.get(), bytes, "write");
    if (!::FlushFileBuffers(file.get()))
        throwLastError("flush");
    if (!file.close())
        throwLastError("close");
}

void writeToStdout(std::string_view bytes, std::optional<Priority>)
{
    std::fflush(stdout);  // Result ignored: only keeps earlier runtime output in order
    const HANDLE out = streamHandle(stdout);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) {
        // Deliberate: a GUI program started without redirection has no standard output at
        // all. The line goes to a listening debugger instead; failing here would abandon the
        // pass after every kill and the run would never end.
        ::OutputDebugStringW(wideOrReplaced(bytes).c_str());
        return;
    }
    writeWhole(out, bytes, "write");
}

// Deliberate: priorities are for the journal, which Windows does not have.
void writeToStderr(std::string_view line, Priority)
{
    std::string text(line);
    text += "\r\n";
    const HANDLE err = streamHandle(stderr);
    DWORD wrote = 0;
    if (err == nullptr || err == INVALID_HANDLE_VALUE
        || !::WriteFile(err, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr)) {
        // A GUI program usually has no standard error: a debugger may still listen.
        ::OutputDebugStringW(wideOrReplaced(text).c_str());
    }
}

std::string programPath()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return "Kelvane.exe";
        // A full buffer means the name may have been cut: try again with more room.
        if (length < path.size()) {
            path.resize(length);
            return utf8FromWide(path);
        }
        path.resize(path.size() * 2);
    }
}

std::vector<std::string> programArguments(int argc, char** argv)
{
    // Deliberate: argv is in the ANSI code page, where a character it lacks is already a '?'
    // or a neighbour; the system's own UTF-16 line, split as the runtime splits it, is exact.
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr)
        return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    std::vector<std::string> arguments;
    for (int index = 1; index < count; ++index)
        arguments.push_back(utf8FromWide(wide[index]));
    ::LocalFree(wide);
    return arguments;
}

std::uint32_t currentProcessId()
{
    return ::GetCurrentProcessId();
}

LocalTime localNow()
{
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

namespace {

SYSTEMTIME toSystemTime(const LocalTime& time)
{
    SYSTEMTIME fields{};
    fields.wYear = static_cast<WORD>(time.year);
    fields.wMonth = static_cast<WORD>(time.month);
    fields.wDay = static_cast<WORD>(time.day);
    fields.wHour = static_cast<WORD>(time.hour);
    fields.wMinute = static_cast<WORD>(time.minute);
    fields.wSecond = static_cast<WORD>(time.second);
    return fields;
}

// Two-digit fields for the fallback forms below.
std::string twoDigits(int value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

// What GetDateFormatW or GetTimeFormatW wrote (`length` counts the NUL), in UTF-8, or
// `fallback` when it failed (a year before 1601, say).
std::string formatted(const wchar_t* buffer, int length, std::string fallback)
{
    if (length > 0)
        return utf8FromWide(std::wstring_view(buffer, static_cast<std::size_t>(length - 1)));
    return fallback;
}

}  // namespace

std::string formatDate(const LocalTime& time)
{
    const SYSTEMTIME fields = toSystemTime(time);
    wchar_t buffer[256];
    const int length = ::GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &fields, nullptr,
                                        buffer, static_cast<int>(std::size(buffer)));
    return formatted(buffer, length,
                     std::to_string(time.year) + "-" + twoDigits(time.month) + "-" + twoDigits(time.day));
}

std::string formatTime(const LocalTime& time)
{
    const SYSTEMTIME fields = toSystemTime(time);
    wchar_t buffer[256];
    const int length = ::GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &fields, nullptr, buffer,
                                        static_cast<int>(std::size(buffer)));
    return formatted(buffer, length,
                     twoDigits(time.hour) + ":" + twoDigits(time.minute) + ":" + twoDigits(time.second));
}

std::string logFileProblem(const std::string& path)
{
    const auto name = wideFromUtf8(path);
    if (!name)
        return "the name is not valid UTF-8";
    const DWORD attributes = ::GetFileAttributesW(name->c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return "it is a folder";
        // Opened for appending and closed at once, as a kill's line opens it; nothing written.
        UniqueHandle file(::CreateFileW(name->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        return file ? std::string() : lastErrorText();
    }
    const auto separator = path.find_last_of(kPathSeparators);
    const std::string folder = separator == std::string::npos ? "." : path.substr(0, separator + 1);
    const DWORD folderAttributes = ::GetFileAttributesW(widePath(folder).c_str());
    if (folderAttributes == INVALID_FILE_ATTRIBUTES)
        return "its folder '" + folder + "': " + lastErrorText();
    if ((folderAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return "'" + folder + "' is not a folder";
    return {};
}

std::string openFilesProblem()
{
    return {};  // no limit of that kind that a watch could run into
}

int prepareRun()
{
    return 0;  // nothing of the surroundings needs putting right on this system
}

}  // namespace kelvane::platform
