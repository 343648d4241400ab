/*
 * Finds names in path texts by their slashes; the returned views point into the caller's text,
 * which must outlive them.
 */
#include "util/path_name.h"

namespace util {

std::string_view last_path_component(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view folder_name(std::string_view path) {
    while (path.ends_with('/')) path.remove_suffix(1);
    return last_path_component(path);
}

}  // namespace util
