// A command line's words as a POSIX shell splits them (Python's
// shlex.split): quotes and backslashes, no expansion of any kind.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace util {

struct ShellSplitError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Blanks, tabs and line breaks outside quotes separate words; single quotes
// keep everything literally; inside double quotes a backslash escapes only
// '"' and '\' and is kept before any other character; outside quotes a
// backslash makes the next character literal. Adjacent pieces form one word,
// "" or '' an empty word, "#" starts no comment. Throws ShellSplitError
// "No closing quotation" or "No escaped character".
std::vector<std::string> shell_split(std::string_view text);

}  // namespace util
