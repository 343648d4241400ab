// The launcher brimlow, the program the user starts: it runs the supervisor
// <inst>/app/brimlow-core with the launcher's own arguments, <inst>/app first
// on the search path and <inst>/data as the data directory, passes stop
// signals on to it and returns its exit status (<inst>: the launcher's folder).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace launcher {

// Shown on standard error (and as a desktop notification where one can be
// shown) when the supervisor cannot be started.
inline constexpr std::string_view START_FAILED_TEXT =
    "Brimlow konnte nicht gestartet werden.\n"
    "\n"
    "Stelle sicher, dass der 'app' Ordner vorhanden ist\n"
    "und 'app/brimlow-core' existiert.";

// The environment `environment` (NAME=value entries, null-terminated) for the
// supervisor: PATH becomes <inst>/app, ":" and the old value (<inst>/app alone
// when PATH is unset or empty), BRIMLOW_DATA_DIR becomes <inst>/data; every
// other entry is kept in its order.
std::vector<std::string> supervisor_environment(const std::filesystem::path& installation,
                                                const char* const* environment);

// How the supervisor is started: <inst>/app/brimlow-core with `argv`
// unchanged, the environment above, working folder <inst>, SIGINT, SIGTERM
// and SIGHUP passed on.
platform::ForegroundOptions supervisor_start(const std::filesystem::path& installation,
                                             std::vector<std::string> argv,
                                             const char* const* environment);

// notify-send in the first absolute folder of the search path `path_value`
// that holds it as an executable file; relative entries are never searched.
std::optional<std::filesystem::path> find_notify_send(std::string_view path_value);

// The failed start told to the user: START_FAILED_TEXT on standard error and,
// when notify-send is installed and a graphical desktop is present (DISPLAY or
// WAYLAND_DISPLAY set), as a notification that may take at most 2 seconds.
void report_start_failure();

// The whole program: the supervisor's exit status (128 + the signal number
// when a signal ended it), or 1 when it could not be started. The start
// options are read first: "-h"/"--help" prints the help and returns 0, a
// line they cannot read prints the usage and returns 2, and the supervisor
// is not started.
int run(int argc, char** argv);

}  // namespace launcher
