// Finding programs: the lookup along PATH that `which` does, and the test
// that a found file is a program and not one of the data files that lie
// beside programs (desktop entries, icons, settings).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace routes::slicers {

// The first file (not a folder) of that name that the user may execute, in
// the absolute folders of PATH in order; relative entries (an empty one
// means the working folder) are never searched.
std::optional<std::string> which(const std::string& name);

// False for a file whose last suffix (lower-cased) is one of the data
// suffixes (".desktop", ".png", ".json", ...); otherwise whether the user may
// execute the path. A path that is not there gives false.
bool _is_executable_binary(const std::filesystem::path& path);

}  // namespace routes::slicers
