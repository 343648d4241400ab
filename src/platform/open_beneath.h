// Opening a file by a relative path that must stay inside its folder: no
// "..", absolute path or symbolic link may lead out of it, checked by the
// kernel while the path is resolved (openat2 RESOLVE_BENEATH), so a link
// swapped in between a check and the open cannot escape either.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/unique_fd.h"

namespace platform {

// The file relative_path below root, opened read-only; an invalid fd (errno
// set) when it does not exist or its resolution would leave root.
UniqueFd open_beneath(const std::filesystem::path& root, std::string_view relative_path);

}  // namespace platform
