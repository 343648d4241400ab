// The older names of support/temp_folder.h, still used by the renderer tests;
// new tests include support/temp_folder.h.
#pragma once

#include <filesystem>
#include <string>

#include "support/temp_folder.h"

namespace platform_test {

using test_support::TempFolder;

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    test_support::write_file(path, text);
}

inline std::string read_text(const std::filesystem::path& path) {
    return test_support::read_file(path);
}

}  // namespace platform_test
