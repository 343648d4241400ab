#include "scanner/throttling.h"

#include "platform/priority.h"

namespace scanner::throttling {

void _nice_worker() noexcept {
    // A refused change leaves the priority as it was: the work runs on.
    try {
        platform::lower_thread_priority();
    } catch (...) {
    }
}

}  // namespace scanner::throttling
