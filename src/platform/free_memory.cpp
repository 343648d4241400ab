/*
 * Pins glibc's mmap threshold unless the environment has set one of the two thresholds, and
 * releases free heap pages on request.
 */
#include "platform/free_memory.h"

#include <malloc.h>

#include <cstdlib>
#include <string_view>

namespace platform {

namespace {

constexpr int kMmapThresholdBytes = 1 << 20;

bool environment_sets_thresholds() {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables != nullptr) {
        const std::string_view text(tunables);
        // GLIBC_TUNABLES is one colon-separated list of name=value pairs, so a substring search
        // finds either name anywhere in it.
        if (text.find("mmap_threshold") != std::string_view::npos ||
            text.find("trim_threshold") != std::string_view::npos)
            return true;
    }
    return std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr ||
           std::getenv("MALLOC_TRIM_THRESHOLD_") != nullptr;
}

}  // namespace

void hold_allocator_thresholds() {
    if (environment_sets_thresholds()) return;
    // Setting it stops the adjustment; the top's part stays at its default.
    ::mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
}

void return_free_memory() { ::malloc_trim(0); }

}  // namespace platform
