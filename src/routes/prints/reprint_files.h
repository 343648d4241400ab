// The G-code files handed to a slicer for a reprint: one folder of the user
// (mode 0700) in the system's temporary folder, each file named uniquely,
// files older than a day removed when the print routes start and before
// each new one is written.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

namespace routes::prints {

inline constexpr std::chrono::hours kReprintFileLifetime{24};

// "<tmp>/brimlow-reprints-<uid>", made when missing. A folder there that is
// not this user's own private folder is never used: a new private folder
// beside it takes its place for this process.
std::filesystem::path reprint_folder();

// Removes the regular files of the folder last changed before the lifetime.
void remove_old_reprint_files();

// Writes the bytes to a new "reprint-XXXXXX.gcode" file of the folder
// (mode 0600) and returns its path. Throws std::system_error.
std::filesystem::path write_reprint_file(std::string_view gcode);

}  // namespace routes::prints
