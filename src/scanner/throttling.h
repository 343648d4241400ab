// Lowering the scheduling priority of background work (scanning, the drive
// pre-scan) so that the user's other programs stay responsive. Linux applies
// nice per thread: _nice_worker lowers only the thread that calls it, so every
// thread that must run lowered calls it itself (it serves as a pool's thread
// initializer).
#pragma once

namespace scanner::throttling {

// Lowers the calling thread to below-normal priority. Never fails and reports
// nothing; calling it again changes nothing.
void _nice_worker() noexcept;

}  // namespace scanner::throttling
