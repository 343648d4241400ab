// Names taken from path texts ("/" separated), without touching the disk.
#pragma once

#include <string_view>

namespace util {

// What follows the last "/" (the file name); the whole text without one.
std::string_view last_path_component(std::string_view path);

// The last component once trailing "/" are dropped: the name of a folder
// given as "a/b/"; "" for "" and "/".
std::string_view folder_name(std::string_view path);

}  // namespace util
