// What a run needs from its surroundings before it starts watching, put right where the
// surroundings fall short of it.
#pragma once

#include <string>

namespace kelvane::platform {

// Opens /dev/null in place of a closed standard input, output or error, so that no file
// opened later (the display connection, the log) takes their numbers and gets what was meant
// for them; and ignores SIGPIPE, so that a reader gone from standard output makes the write
// fail with an error that is reported, instead of ending the run silently. Call first.
void settleStandardStreams();

// Empty when /proc is there to read; else why not, in one line for the user.
std::string procProblem(const std::string& procRoot = "/proc");

}  // namespace kelvane::platform
