// What a watch rule matches a Windows process on: its program file, its command line and
// the user of its token, each read through one limited-query handle, only when asked for.
#include "toolhelp_source.h"

#include <windows.h>
#include <sddl.h>
#include <winternl.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "handle.h"
#include "system_processes.h"
#include "wide.h"

namespace kelvane::platform {

const bool kNamesIgnoreCase = true;
const bool kProcessUnits = false;

std::string unitTriggeredBy(const std::string&)
{
    return {};  // no service units here
}

namespace {

// The command-line class of NtQueryInformationProcess (Windows 8.1 and later); older systems
// answer that they don't know it, and the line is read from the process's memory instead.
constexpr ULONG kProcessCommandLineInformation = 60;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);
// Longest command line read (the system allows 32767 UTF-16 units).
constexpr ULONG kMaxCommandLineBytes = 1u << 17;

using QueryInformationProcess = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

QueryInformationProcess queryInformationProcess()
{
    // Looked up once: ntdll is in every process, so the module stays loaded.
    static const auto query = [] {
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll == nullptr ? nullptr
                                : reinterpret_cast<QueryInformationProcess>(
                                      reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQueryInformationProcess")));
    }();
    return query;
}

// The system's UTF-16 text in UTF-8, as the settings file's patterns are read.
std::string utf8Text(const wchar_t* text, int length)
{
    return length <= 0 ? std::string() : utf8FromWide(std::wstring_view(text, static_cast<std::size_t>(length)));
}

std::optional<std::string> programOf(HANDLE process)
{
    std::vector<wchar_t> buffer(32768);
    DWORD length = static_cast<DWORD>(buffer.size());
    if (!::QueryFullProcessImageNameW(process, 0, buffer.data(), &length))
        return std::nullopt;
    return utf8Text(buffer.data(), static_cast<int>(length));
}

// Whether `process` started at `creation100ns` and has not ended. The exit code, not the exit
// time: where another process's times read as our own (Wine), it is still the process's.
bool isListedAndRunning(HANDLE process, std::uint64_t creation100ns)
{
    FILETIME creation{}, exit{}, kernel{}, user{};
    DWORD code = 0;
    return ::GetProcessTimes(process, &creation, &exit, &kernel, &user)
           && joinFileTime(creation.dwHighDateTime, creation.dwLowDateTime) == creation100ns
           && ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
}

// The command line as the system keeps it for the process (Windows 8.1 and later).
std::optional<std::string> commandLineByClass(HANDLE process, QueryInformationProcess query)
{
    std::vector<unsigned char> buffer(4096);
    for (;;) {
        ULONG needed = 0;
        const LONG status = query(process, kProcessCommandLineInformation, buffer.data(),
                                  static_cast<ULONG>(buffer.size()), &needed);
        if (status == kStatusInfoLengthMismatch && needed > buffer.size() && needed <= kMaxCommandLineBytes) {
            buffer.resize(needed);
            continue;
        }
        if (status < 0)
            return std::nullopt;
        break;
    }
    UNICODE_STRING text{};
    std::memcpy(&text, buffer.data(), sizeof text);
    if (text.Buffer == nullptr)
        return std::string();
    return utf8Text(text.Buffer, text.Length / static_cast<int>(sizeof(wchar_t)));
}

// The command line from the process's own memory, where the class above is not known
// (Windows 7 and 8, Wine): its environment block's process parameters. Needs the right to read
// its memory, which fewer processes grant; `creation100ns` proves the opened one is the listed one.
std::optional<std::string> commandLineFromMemory(std::uint32_t pid, std::uint64_t creation100ns,
                                                 QueryInformationProcess query)
{
    const UniqueHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
    if (!process)
        return std::nullopt;
    if (!isListedAndRunning(process.get(), creation100ns))
        return std::nullopt;
    PROCESS_BASIC_INFORMATION basic{};
    ULONG got = 0;
    if (query(process.get(), 0 /* ProcessBasicInformation */, &basic, sizeof basic, &got) < 0
        || basic.PebBaseAddress == nullptr)
        return std::nullopt;
    PEB peb{};
    RTL_USER_PROCESS_PARAMETERS parameters{};
    SIZE_T read = 0;
    if (!::ReadProcessMemory(process.get(), basic.PebBaseAddress, &peb, sizeof peb, &read)
        || peb.ProcessParameters == nullptr
        || !::ReadProcessMemory(process.get(), peb.ProcessParameters, &parameters, sizeof parameters, &read))
        return std::nullopt;
    const UNICODE_STRING& line = parameters.CommandLine;
    if (line.Buffer == nullptr || line.Length == 0)
        return std::string();
    if (line.Length > kMaxCommandLineBytes)
        return std::nullopt;
    std::vector<wchar_t> text(line.Length / sizeof(wchar_t));
    if (!::ReadProcessMemory(process.get(), line.Buffer, text.data(), text.size() * sizeof(wchar_t), &read))
        return std::nullopt;
    return utf8Text(text.data(), static_cast<int>(text.size()));
}

std::optional<std::string> commandLineOf(HANDLE process, std::uint32_t pid, std::uint64_t creation100ns)
{
    const QueryInformationProcess query = queryInformationProcess();
    if (query == nullptr)
        return std::nullopt;
    if (auto line = commandLineByClass(process, query))
        return line;
    return commandLineFromMemory(pid, creation100ns, query);
}

void readUser(HANDLE process, ProcessFacts& facts)
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token))
        return;
    const UniqueHandle owned(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);  // Result ignored: asks the size
    if (size == 0)
        return;
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        return;
    const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
    wchar_t* sidText = nullptr;
    if (::ConvertSidToStringSidW(sid, &sidText)) {
        facts.userId = utf8FromWide(sidText);
        ::LocalFree(sidText);
    }
    wchar_t name[256];
    wchar_t domain[256];
    DWORD nameLength = static_cast<DWORD>(std::size(name));
    DWORD domainLength = static_cast<DWORD>(std::size(domain));
    SID_NAME_USE use{};
    if (::LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &use))
        facts.userName = domainLength > 0 ? utf8FromWide(domain) + "\\" + utf8FromWide(name) : utf8FromWide(name);
}

// GetProcessInformation's class for the protection level (Windows 8.1 and later), and the
// level of a process that has none.
constexpr int kProcessProtectionLevelInfo = 7;
constexpr DWORD kProtectionLevelNone = 0xFFFFFFFEu;

using GetProcessInformationCall = BOOL(WINAPI*)(HANDLE, int, LPVOID, DWORD);

// Looked up at run time: older systems and older MinGW headers lack it.
GetProcessInformationCall getProcessInformation()
{
    static const auto call = [] {
        const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
        return kernel32 == nullptr ? nullptr
                                   : reinterpret_cast<GetProcessInformationCall>(reinterpret_cast<void*>(
                                         ::GetProcAddress(kernel32, "GetProcessInformation")));
    }();
    return call;
}

// The system folder (C:\Windows\system32), read once; empty when it can't be.
const std::string& systemFolder()
{
    static const std::string folder = [] {
        wchar_t buffer[MAX_PATH + 1];
        const UINT length = ::GetSystemDirectoryW(buffer, static_cast<UINT>(std::size(buffer)));
        return length == 0 || length > MAX_PATH ? std::string() : utf8Text(buffer, static_cast<int>(length));
    }();
    return folder;
}

}  // namespace

std::optional<bool> isProtectedProcess(HANDLE process)
{
    const auto call = getProcessInformation();
    if (call == nullptr)
        return std::nullopt;
    DWORD level = kProtectionLevelNone;  // PROCESS_PROTECTION_LEVEL_INFORMATION: one DWORD
    if (!call(process, kProcessProtectionLevelInfo, &level, sizeof level))
        return std::nullopt;
    return level != kProtectionLevelNone;
}

bool readSystemProcess(std::uint32_t pid, std::string_view name)
{
    SystemProcessLook look;
    look.pid = pid;
    look.name = name;
    look.systemFolder = systemFolder();
    DWORD session = 0;
    if (::ProcessIdToSessionId(pid, &session))
        look.session = session;
    std::optional<std::string> image;
    const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (process) {
        // A protected process (an antimalware service, the system's own) says so itself.
        if (isProtectedProcess(process.get()).value_or(false))
            return true;
        image = programOf(process.get());
        if (!image)
            look.imageDenied = ::GetLastError() == ERROR_ACCESS_DENIED;
    } else {
        look.imageDenied = ::GetLastError() == ERROR_ACCESS_DENIED;
    }
    if (image)
        look.image = *image;
    return isSystemProcess(look);
}

ProcessFacts readProcessFacts(std::uint32_t pid, std::uint64_t creation100ns, const FactNeeds& needs)
{
    const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process)
        return {};
    ProcessFacts facts;
    if (needs.program)
        facts.program = programOf(process.get());
    if (needs.commandLine)
        facts.commandLine = commandLineOf(process.get(), pid, creation100ns);
    if (needs.user)
        readUser(process.get(), facts);
    // The handle names one process for as long as it is open: if that process is the one
    // listed (same start) and still runs, everything read through it was of that one.
    return isListedAndRunning(process.get(), creation100ns) ? facts : ProcessFacts{};
}

bool userExists(const std::string& user)
{
    if (user.empty())
        return false;
    const auto wideUser = wideFromUtf8(user);
    if (!wideUser)
        return false;
    PSID sid = nullptr;
    if (::ConvertStringSidToSidW(wideUser->c_str(), &sid)) {
        ::LocalFree(sid);
        return true;
    }
    std::vector<unsigned char> sidBuffer(SECURITY_MAX_SID_SIZE);
    DWORD sidSize = static_cast<DWORD>(sidBuffer.size());
    wchar_t domain[256];
    DWORD domainLength = static_cast<DWORD>(std::size(domain));
    SID_NAME_USE use{};
    return ::LookupAccountNameW(nullptr, wideUser->c_str(), sidBuffer.data(), &sidSize, domain, &domainLength,
                                &use) != 0;
}

}  // namespace kelvane::platform
