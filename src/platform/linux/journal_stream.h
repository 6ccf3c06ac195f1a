// Whether a descriptor is the journal's stream, as systemd names it to the programs it starts.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace kelvane::platform {

// Whether `fd` is the stream that JOURNAL_STREAM names ("device:inode"): there a "<4>" before a
// line is read as its priority, and the journal's own socket takes entries with fields.
inline bool isJournalStream(int fd)
{
    const char* named = std::getenv("JOURNAL_STREAM");
    struct stat info{};
    unsigned long long device = 0, inode = 0;
    char rest = 0;
    return named != nullptr && std::sscanf(named, "%llu:%llu%c", &device, &inode, &rest) == 2
           && ::fstat(fd, &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

}  // namespace kelvane::platform
