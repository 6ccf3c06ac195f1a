// Helper program for the Windows backend tests.
// With KELVANE_RECORD set: writes each of its arguments, one per line, then KELVANE_PID,
// KELVANE_LOAD and KELVANE_RULE as "NAME=value" lines where they are set, to that file and ends (the file
// appears whole, by a rename). Otherwise: "sleep MS" idles, "burn MS" spins.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    if (const char* record = std::getenv("KELVANE_RECORD"); record != nullptr && *record != '\0') {
        const std::string partial = std::string(record) + ".partial";
        {
            std::ofstream out(partial, std::ios::binary);
            for (int i = 1; i < argc; ++i)
                out << argv[i] << '\n';
            for (const char* name : {"KELVANE_PID", "KELVANE_LOAD", "KELVANE_RULE"})
                if (const char* value = std::getenv(name))
                    out << name << '=' << value << '\n';
        }
        return ::MoveFileExA(partial.c_str(), record, MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
    }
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
    } else {
        return 2;
    }
    return 0;
}
