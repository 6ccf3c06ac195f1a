// Shell-style patterns as watch rules write them: '*' any run of bytes (a '/' or '\' too),
// '?' any one byte, '[...]' one byte of a set ("[a-z_]", "[!0-9]" or "[^0-9]" for its
// complement, a ']' first in the set stands for itself). Every other byte stands for
// itself; there is no escape character, so that Windows paths are written as they are: a
// '*', '?' or '[' is matched by itself inside brackets ("[*]"). The whole text must match.
#pragma once

#include <string_view>

namespace kelvane {

// Whether `text` matches `pattern` as a whole; with `ignoreCase`, ASCII letters match either
// case. A '[' without its closing ']' stands for itself. Time grows with the product of the
// two lengths at most, never exponentially.
bool matchesPattern(std::string_view pattern, std::string_view text, bool ignoreCase = false);

}  // namespace kelvane
