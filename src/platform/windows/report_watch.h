// The Windows backend's side of the report watcher declared in platform.h.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace kelvane::platform {

// Called by reportToStderr() for every line it writes.
void noteReport(std::string_view line, Priority priority);

}  // namespace kelvane::platform
