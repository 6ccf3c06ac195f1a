// Running a helper program of the system (systemctl) to its end, and finding a program on PATH.
#pragma once

#include <string>
#include <vector>

namespace kelvane::platform {

// The program's path: a name with a '/' is a path; any other name is looked up in the
// absolute folders of PATH. Empty when nothing executable is found.
std::string resolveProgram(const std::string& program);

// Runs `arguments` (the program first) without a shell, its standard input the null device,
// and waits for it. What it writes on standard output goes to `output` when given (else where
// ours goes). Empty when it ended with status 0; else one line: the program, its status or
// signal, and the first line it wrote on standard error.
std::string runProgram(const std::vector<std::string>& arguments, std::string* output);

}  // namespace kelvane::platform
