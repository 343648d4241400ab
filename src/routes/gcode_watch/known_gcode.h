// Which G-code files an import may take: those the system itself knows of.
// The import moves its source into the trash and embeds it into a model, so
// a path from a request must not name just any readable file.
#pragma once

#include <string>
#include <vector>

namespace routes::gcode_watch {

// True for the path of a queued notification, the filepath of an indexed
// G-code row, and a ".gcode" or ".gcode.3mf" file (any letter case) that
// lies directly in a G-code folder (the default ones and
// "gcode_watch_folders") or anywhere in a library folder, links followed.
bool is_known_gcode(const std::string& path);

// The G-code folders: the default ones, then "gcode_watch_folders".
std::vector<std::string> gcode_watch_folders();

}  // namespace routes::gcode_watch
