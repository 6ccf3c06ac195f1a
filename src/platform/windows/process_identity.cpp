// What a watch rule matches a Windows process on: its program file, its command line and
// the user of its token, each read through one limited-query handle, only when asked for.
#include "toolhelp_source.h"

#include <windows.h>
#include <sddl.h>
#include <winternl.h>

#include <cstring>
#include <string>
#include <vector>

#include "handle.h"

namespace kelvane::platform {

const bool kNamesIgnoreCase = true;
const bool kProcessUnits = false;

namespace {

// The command-line class of NtQueryInformationProcess (Windows 8.1 and later); older systems
// answer that they don't know it, and a rule that needs the command line matches nothing.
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

// UTF-16 text in the ANSI code page, as the settings file's patterns are read.
std::string ansiText(const wchar_t* text, int length)
{
    if (length <= 0)
        return {};
    const int size = ::WideCharToMultiByte(CP_ACP, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string result(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, text, length, result.data(), size, nullptr, nullptr);
    return result;
}

std::optional<std::string> programOf(HANDLE process)
{
    std::vector<wchar_t> buffer(32768);
    DWORD length = static_cast<DWORD>(buffer.size());
    if (!::QueryFullProcessImageNameW(process, 0, buffer.data(), &length))
        return std::nullopt;
    return ansiText(buffer.data(), static_cast<int>(length));
}

std::optional<std::string> commandLineOf(HANDLE process)
{
    const QueryInformationProcess query = queryInformationProcess();
    if (query == nullptr)
        return std::nullopt;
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
            return std::nullopt;  // refused, or a system that does not know the class
        break;
    }
    UNICODE_STRING text{};
    std::memcpy(&text, buffer.data(), sizeof text);
    if (text.Buffer == nullptr)
        return std::string();
    return ansiText(text.Buffer, text.Length / static_cast<int>(sizeof(wchar_t)));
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
    char* sidText = nullptr;
    if (::ConvertSidToStringSidA(sid, &sidText)) {
        facts.userId = sidText;
        ::LocalFree(sidText);
    }
    char name[256];
    char domain[256];
    DWORD nameLength = sizeof name;
    DWORD domainLength = sizeof domain;
    SID_NAME_USE use{};
    if (::LookupAccountSidA(nullptr, sid, name, &nameLength, domain, &domainLength, &use))
        facts.userName = domainLength > 0 ? std::string(domain) + "\\" + name : std::string(name);
}

}  // namespace

ProcessFacts readProcessFacts(std::uint32_t pid, std::uint64_t creation100ns, const FactNeeds& needs)
{
    const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process)
        return {};
    ProcessFacts facts;
    if (needs.program)
        facts.program = programOf(process.get());
    if (needs.commandLine)
        facts.commandLine = commandLineOf(process.get());
    if (needs.user)
        readUser(process.get(), facts);
    // The handle names one process for as long as it is open: if that process is the one
    // listed (same start), everything read through it was of that one.
    FILETIME creation{}, exit{}, kernel{}, user{};
    if (!::GetProcessTimes(process.get(), &creation, &exit, &kernel, &user)
        || joinFileTime(creation.dwHighDateTime, creation.dwLowDateTime) != creation100ns)
        return {};
    return facts;
}

bool userExists(const std::string& user)
{
    if (user.empty())
        return false;
    PSID sid = nullptr;
    if (::ConvertStringSidToSidA(user.c_str(), &sid)) {
        ::LocalFree(sid);
        return true;
    }
    std::vector<unsigned char> sidBuffer(SECURITY_MAX_SID_SIZE);
    DWORD sidSize = static_cast<DWORD>(sidBuffer.size());
    char domain[256];
    DWORD domainLength = sizeof domain;
    SID_NAME_USE use{};
    return ::LookupAccountNameA(nullptr, user.c_str(), sidBuffer.data(), &sidSize, domain, &domainLength,
                                &use) != 0;
}

}  // namespace kelvane::platform
