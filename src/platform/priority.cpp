/*
 * Raises the calling thread's nice value to 10 unless it is already there or higher.
 */
#include "platform/priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

bool lower_thread_priority() {
    constexpr int kLowered = 10;
    const pid_t thread = ::gettid();
    // -1 is also a valid nice value; errno tells them apart.
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, thread);
    if (current == -1 && errno != 0) return false;
    if (current >= kLowered) return true;
    return ::setpriority(PRIO_PROCESS, thread, kLowered) == 0;
}

}  // namespace platform
