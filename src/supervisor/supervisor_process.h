// The supervisor process brimlow-core [--port N] [--host H] [--debug]
// [--no-browser]: starts brimlow-api (with these options), brimlow-scanner and
// brimlow-watcher from its own folder, relays between them, and on SIGTERM,
// SIGINT or SIGHUP (or the API's "shutdown_requested") stops them all.
#pragma once

#include <string>
#include <vector>

namespace supervisor {

// Runs the process for the arguments after the program name (passed on to
// the API unchanged) and returns its exit status: 0 once everything stopped,
// 1 when its log cannot be opened or the children cannot be started; for
// "-h"/"--help" the help and 0, for a line it cannot read the usage and 2,
// before anything starts.
int run_supervisor_process(const std::vector<std::string>& args);

}  // namespace supervisor
