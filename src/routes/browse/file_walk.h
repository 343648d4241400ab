// Reading one directory for the folder browser's 3D-file counts: the
// subdirectories to enter and the number of 3D files directly inside. Walks
// built on it never cross into another file system and never enter /proc,
// /sys or /dev.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace routes::browse {

// A file name whose extension, lower-cased, is .stl, .3mf, .obj, .step, .stp
// or .f3d; the extension starts at the last dot unless that dot is the
// name's first or last character.
bool is_3d_file_name(std::string_view name);

// The device a walk from root stays on; nothing when root is no directory,
// cannot be examined, or lies in /proc, /sys or /dev.
std::optional<dev_t> walk_device(const std::string& root);

struct DirectoryCounts {
    std::vector<std::string> subdirs;  // names to enter, in listing order
    std::int64_t files_3d = 0;         // 3D files directly inside
};

// Decides which subdirectory names a walk leaves out (besides links and
// other file systems); nullptr enters every one.
using SkipDirectory = bool (*)(const std::string& name);

// Lists dir: every entry that is not a directory (links followed; broken
// links and unknown types included) is a file name; links to directories and
// directories of another device are neither entered nor files. Nothing when
// the directory cannot be listed in full.
std::optional<DirectoryCounts> read_directory(const std::string& dir, dev_t device,
                                              SkipDirectory skip = nullptr);

// The key of a subdirectory: parent, "/" (left out when parent ends in one)
// and name; under the empty key (the working directory) the name alone.
std::string child_key(const std::string& parent, const std::string& name);

}  // namespace routes::browse
