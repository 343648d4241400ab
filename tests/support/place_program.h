// A built program placed into a folder of a test's own, so that it runs as a
// program of that folder (its /proc/self/exe lies there).
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace test_support {

// Hard-links the program into `folder` (a copy across file systems), under
// its own name or under `name`.
inline std::filesystem::path place_program(const std::filesystem::path& program,
                                           const std::filesystem::path& folder,
                                           const std::string& name = {}) {
    std::filesystem::path target =
        folder / (name.empty() ? program.filename() : std::filesystem::path(name));
    std::error_code linked;
    std::filesystem::create_hard_link(program, target, linked);
    if (linked) std::filesystem::copy_file(program, target);
    return target;
}

}  // namespace test_support
