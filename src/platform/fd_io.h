// Whole writes to a file descriptor: the one loop that retries short writes
// and interruptions, for channel lines, log records and file contents alike.
#pragma once

#include <string_view>

namespace platform {

// Writes all of the bytes to a blocking descriptor. False on the first error
// other than an interruption (errno tells which).
bool write_all(int fd, std::string_view bytes);

}  // namespace platform
