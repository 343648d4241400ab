// Lowering the priority of work. Linux applies nice per thread, so every
// thread that must run lowered calls this itself.
#pragma once

namespace platform {

// Sets the calling thread's nice value to 10 (never raises it). Returns false
// when the system refused.
bool lower_thread_priority();

}  // namespace platform
