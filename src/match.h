// --match: which processes running now a run would watch, by which rule, and how busy each
// is, before anything is killed; and the near misses, those over the limit that nothing watches.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform.h"
#include "watch_rules.h"

namespace kelvane {

struct MatchedProcess {
    std::uint32_t pid = 0;
    std::string user;     // the owner's name, else its id, else "?"
    std::string name;     // as listed
    std::string watcher;  // "Watch:LABEL" for a rule, "check" for the check text, "" for none
    std::uint32_t load = 0;
};

// Lists the processes of `source` (all but `ownPid`), samples them twice `intervalMs` apart
// (`wait` waits that long) and returns those that the check text `watchNames` or one of
// `rules` watches, judged as a run judges them, and those over the limit that nothing watches
// (their watcher empty), in the order of the listing.
std::vector<MatchedProcess> matchedProcesses(platform::ProcessSource& source,
                                             const std::string& watchNames,
                                             const std::vector<WatchRule>& rules,
                                             std::uint32_t ownPid, std::uint32_t intervalMs,
                                             const std::function<void(std::uint32_t)>& wait,
                                             bool ignoreCase);

// The answer's text: a heading and one line per process, names and labels escaped, a process
// that nothing watches marked "not watched"; or a sentence saying that nothing is watched.
std::string matchReport(const std::vector<MatchedProcess>& processes, std::uint32_t intervalMs);

}  // namespace kelvane
