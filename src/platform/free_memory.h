// Giving the allocator's free memory back to the system. glibc keeps what
// each thread's arena held at its peak until it is asked to return it.
#pragma once

namespace platform {

// Holds glibc's mmap threshold at 1 MiB. glibc raises it to the largest
// block freed (up to 32 MiB), and the part of each arena's top that it keeps
// with it, to twice that: after answers of a few MB each worker's arena kept
// that much, which no return reaches. Thresholds that the environment sets
// (GLIBC_TUNABLES, MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_) hold.
void hold_allocator_thresholds();

// Returns the free pages of every allocator arena to the system (glibc's
// malloc_trim); the memory in use stays where it is.
void return_free_memory();

}  // namespace platform
