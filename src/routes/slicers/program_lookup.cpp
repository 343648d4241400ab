/*
 * Answers two questions from the file system, without caching: where a bare program name lies on
 * PATH, and whether a file already found is a program. The first goes by file type and permission
 * alone; the second also rejects data file suffixes, since such files can carry the execute bit.
 */
#include "routes/slicers/program_lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string_view>

#include "util/unicode_class.h"

namespace routes::slicers {

namespace {

constexpr std::array<std::string_view, 20> _EXCLUDE_SUFFIXES = {
    ".cache", ".cfg", ".conf", ".css", ".desktop", ".directory", ".html", ".ico", ".ini", ".jpeg",
    ".jpg",   ".js",  ".json", ".log", ".md",      ".png",       ".svg",  ".txt", ".xml", ".xpm",
};

// The last component's suffix from its last dot, unless that dot is the
// component's first or last character.
std::string_view suffix_of(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    // "a.tar.gz" gives ".gz", while ".desktop" and "name." give nothing.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    return name.substr(dot);
}

}  // namespace

std::optional<std::string> which(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    const char* path_env = std::getenv("PATH");
    std::string_view path = path_env != nullptr ? path_env : "";
    while (true) {
        const std::size_t colon = path.find(':');
        // Without a further colon the count is npos, and substr then takes the rest as the last
        // folder.
        const std::string_view dir = path.substr(0, colon);
        if (dir.starts_with('/')) {
            std::string candidate = std::string(dir) + (dir.ends_with('/') ? "" : "/") + name;
            struct stat info {};
            // Folders are ruled out because their execute bit only means that they may be entered.
            if (::stat(candidate.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        if (colon == std::string_view::npos) return std::nullopt;
        path.remove_prefix(colon + 1);
    }
}

bool _is_executable_binary(const std::filesystem::path& path) {
    // The view points into the temporary file name, which lives only until the end of this
    // statement; the lower-cased copy is what stays.
    const std::string suffix = util::ascii_lower(suffix_of(path.filename().string()));
    for (std::string_view excluded : _EXCLUDE_SUFFIXES) {
        if (suffix == excluded) return false;
    }
    return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace routes::slicers
