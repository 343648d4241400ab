// The G-code folder watcher of brimlow-watcher (thread "gcode-watcher"):
// every 10 seconds it lists the configured output folders (not recursively)
// and reports each G-code file (".gcode", ".gcode.3mf", any case) that newly
// appeared there and was last modified at least 2 seconds before the poll,
// once, as "gcode_detected". The folders and the on/off flag change only with
// the command "set_gcode_folders".
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "scanner/watcher/watcher_channel.h"

namespace scanner::watcher::process {

inline constexpr double _GCODE_POLL_INTERVAL = 10;
inline constexpr double _GCODE_STABLE_SECS = 2;

// Replaces flag and folder list whole (under _gcode_lock), then logs
// "  GCode-Ueberwachung aktiv|deaktiviert: <n> Ordner" with the number of
// entries given.
void _set_gcode_config(const std::vector<std::string>& folders, bool enabled,
                       std::size_t entries_given);
void _set_gcode_config(const std::vector<std::string>& folders, bool enabled);

struct GcodeConfig {
    bool enabled = false;
    std::vector<std::string> folders;
};
// A copy taken under the lock.
GcodeConfig gcode_config();
// Tests: off, no folders.
void reset_gcode_config();

// ".gcode" or ".gcode.3mf" at the end of the name, in any case.
bool is_gcode_file_name(std::string_view name);

// One watcher: the files it reported that every later poll still listed.
class GcodeWatcher {
  public:
    explicit GcodeWatcher(WatcherChannel channel) : channel_(std::move(channel)) {}

    // The thread's start: takes "gcode_watch_folders" from the configuration
    // when "gcode_watch_enabled" (default true) holds and lists any, then logs
    // "  GCode-Watcher gestartet".
    void start();
    // One poll that started at `now` (wall-clock seconds): reports what is
    // new and old enough, forgets what is no longer listed. Nothing happens
    // while the watch is off or has no folders.
    void poll(double now);

    const std::unordered_map<std::string, double>& known() const { return known_; }

  private:
    WatcherChannel channel_;
    std::unordered_map<std::string, double> known_;  // path -> mtime when reported
};

// The thread body: start, then a poll every _GCODE_POLL_INTERVAL seconds
// while the channel stands, then "  GCode-Watcher beendet".
void _gcode_scan_loop(WatcherChannel channel);

}  // namespace scanner::watcher::process
