// Pipes and whole writes to a file descriptor: the one pipe set-up for
// children's streams and wake-ups, and the one loop that retries short writes
// and interruptions, for channel lines, log records and file contents alike.
#pragma once

#include <string_view>

#include "platform/unique_fd.h"

namespace platform {

// A pipe with both ends close-on-exec, so no child inherits one unless it is
// handed over on purpose. Throws std::system_error ("pipe2") when the system
// has no descriptors left.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};
Pipe make_pipe();

// Writes all of the bytes to a blocking descriptor. False on the first error
// other than an interruption (errno tells which).
bool write_all(int fd, std::string_view bytes);

}  // namespace platform
