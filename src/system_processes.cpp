/*
 * Decides, from what the backend read, whether a listed Windows process is one of the system's
 * own, and puts the same protections into words for --check. Pids 0 and 4 always count. Otherwise
 * the name must be one of kSystemProcessNames. When the image was read, it must lie directly in
 * the system folder under that same name. When it was not read, only a refused read in session 0
 * counts.
 */
#include "system_processes.h"

#include <algorithm>

#include "profile.h"

namespace kelvane {

namespace {

// A path without the "\\?\" prefix of long paths and without a trailing backslash.
std::string_view plainPath(std::string_view path)
{
    // For example, "\\?\C:\Windows\system32\" becomes "C:\Windows\system32", so an image and the
    // folder compare alike whichever form each came in.
    if (path.substr(0, 4) == "\\\\?\\")
        path.remove_prefix(4);
    while (!path.empty() && path.back() == '\\')
        path.remove_suffix(1);
    return path;
}

bool isSystemName(std::string_view name)
{
    return std::any_of(kSystemProcessNames.begin(), kSystemProcessNames.end(),
                       [name](std::string_view known) { return equalsIgnoringCase(name, known); });
}

}  // namespace

bool isSystemProcess(const SystemProcessLook& look)
{
    if (look.pid == 0 || look.pid == 4)
        return true;
    if (!isSystemName(look.name))
        return false;
    if (look.image) {
        const std::string_view image = plainPath(*look.image);
        const std::string_view folder = plainPath(look.systemFolder);
        const std::size_t slash = image.rfind('\\');
        // An image with no backslash, or an unknown system folder, never counts.
        if (slash == std::string_view::npos || folder.empty())
            return false;
        return equalsIgnoringCase(image.substr(0, slash), folder)
            && equalsIgnoringCase(image.substr(slash + 1), look.name);
    }
    // An image that wasn't read for some reason other than refusal, or a session that wasn't read,
    // gives false.
    return look.imageDenied && look.session == 0u;
}

std::string systemProcessesInWords()
{
    std::string words = "the system's own processes (the idle process and System, pid 0 and 4; ";
    for (std::size_t i = 0; i < kSystemProcessNames.size(); ++i) {
        if (i != 0)
            words += i + 1 == kSystemProcessNames.size() ? " and " : ", ";
        words += kSystemProcessNames[i];
    }
    words += " from the system folder), protected processes, Kelvane and its kill helper";
    return words;
}

}  // namespace kelvane
