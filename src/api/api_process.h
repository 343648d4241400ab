// The API process brimlow-api, the child of brimlow-core that serves the HTTP
// API and the web interface: its start-up, serving until the channel ends
// ("shutdown" or the end of its input) or SIGTERM/SIGINT (any of which ends a
// start-up at once), and the crash log crash.log in the data directory for a
// failure that escapes.
#pragma once

#include <string>
#include <vector>

namespace api {

// Runs the process for the arguments after the program name and returns its
// exit status: 0 after serving, 1 when it cannot start or is not a child of
// the supervisor, 2 for a command line it cannot read (with the usage on
// standard error); "-h" prints the help and returns 0.
int run_api_process(const std::vector<std::string>& args);

// Ends the process with `status` at once: the programs its routes started are
// ended, route threads are not unwound.
[[noreturn]] void end_api_process(int status);

}  // namespace api
