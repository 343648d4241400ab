// The API process's restart on request: it logs the restart, stops the
// watcher, checkpoints the database's write-ahead log, asks the supervisor
// for a new API process and ends this one with status 0.
#pragma once

#include <functional>

namespace routes::settings {

// How the process ends once the restart has been requested. The API program
// installs an orderly end (no new requests, running handlers waited for up to
// 5 seconds, then exit status 0); until then the process exits at once with 0.
void set_restart_exit(std::function<void()> end_process);

// The whole sequence, in the calling thread; it does not return.
[[noreturn]] void _do_restart();

// Runs _do_restart on a detached thread of its own and returns at once.
void start_restart();

}  // namespace routes::settings
