// Shell-style patterns as watch rules write them: '*' any run of bytes (a '/' or '\' too),
// '?' any one byte, '[...]' one byte of a set ("[a-z_]", "[!0-9]" or "[^0-9]" for its
// complement, a ']' first in the set stands for itself). Every other byte stands for
// itself; there is no escape character, so that Windows paths are written as they are: a
// '*', '?' or '[' is matched by itself inside brackets ("[*]"). The whole text must match.
#pragma once

#include <string_view>

namespace kelvane {

// Whether `text` matches `pattern` as a whole; with `ignoreCase`, ASCII letters match either
// case. A '[' without its closing ']' stands for itself. The text is read once in all,
// however many stars the pattern has, 64 elements of a run between two stars per step (a
// set or '?' is one element): with runs of at most 64 elements the time grows with the
// text's length alone, whatever the text holds; a longer run multiplies it by its length
// over 64. Preparing a run costs at most 256 steps per element.
bool matchesPattern(std::string_view pattern, std::string_view text, bool ignoreCase = false);

}  // namespace kelvane
