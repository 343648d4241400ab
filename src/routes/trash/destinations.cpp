#include "routes/trash/destinations.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/paths.h"

namespace routes::trash {

namespace fs = std::filesystem;

namespace {

// The normal form without a trailing separator, so "/lib/" and "/lib" agree.
fs::path normal(const fs::path& path) {
    fs::path result = path.lexically_normal();
    if (!result.has_filename() && result.has_parent_path() && result != result.root_path())
        result = result.parent_path();
    return result;
}

}  // namespace

bool lies_inside(const fs::path& path, const fs::path& folder) {
    const fs::path inner = normal(path);
    const fs::path outer = normal(folder);
    if (outer.empty()) return false;
    auto it = inner.begin();
    for (const fs::path& part : outer) {
        if (it == inner.end() || *it != part) return false;
        ++it;
    }
    return true;
}

fs::path relative_destination(const std::string& filepath, const std::string& library_folder,
                              const std::string& filename) {
    if (!library_folder.empty() && lies_inside(filepath, library_folder)) {
        const fs::path below =
            normal(fs::path(filepath)).lexically_relative(normal(fs::path(library_folder)));
        if (!below.empty() && below != "." && *below.begin() != "..") return below;
    }
    fs::path name = fs::path(filename).filename();
    if (name.empty() || name == "." || name == "..") name = normal(fs::path(filepath)).filename();
    return name;
}

bool is_taken(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

fs::path free_name(const fs::path& wanted, std::string_view infix,
                   const std::set<fs::path>& reserved) {
    const auto free = [&](const fs::path& path) {
        return !reserved.count(path) && !is_taken(path);
    };
    if (free(wanted)) return wanted;
    const std::string stem = wanted.stem().string();
    const std::string suffix = wanted.extension().string();
    for (long n = 1; n < 10000; ++n) {
        fs::path candidate =
            wanted.parent_path() /
            platform::name_with_mark(stem, std::string(infix) + std::to_string(n), suffix);
        if (free(candidate)) return candidate;
    }
    // A folder that cannot be examined makes every name count as taken.
    throw fs::filesystem_error(
        "Kein freier Name gefunden für " + wanted.string() + " nach 10.000 Versuchen", wanted,
        std::make_error_code(std::errc::file_exists));
}

bool is_free_name_of(const fs::path& candidate, const fs::path& wanted, std::string_view infix) {
    if (candidate.parent_path() != wanted.parent_path()) return false;
    if (candidate.filename() == wanted.filename()) return true;
    const std::string name = candidate.filename().string();
    const auto mark = name.rfind(infix);
    if (mark == std::string::npos) return false;
    std::size_t end = mark + infix.size();
    while (end < name.size() && end - mark - infix.size() < 5 && name[end] >= '0' &&
           name[end] <= '9')
        ++end;
    const std::string digits = name.substr(mark + infix.size(), end - mark - infix.size());
    if (digits.empty() || digits.size() > 4) return false;
    const int n = std::stoi(digits);
    return n >= 1 && name == platform::name_with_mark(wanted.stem().string(),
                                                      std::string(infix) + std::to_string(n),
                                                      wanted.extension().string());
}

bool resolves_inside(const std::string& path, const fs::path& folder) {
    try {
        const fs::path resolved = platform::resolve_path(path);
        const fs::path root = platform::resolve_path(folder.string());
        return resolved != root && lies_inside(resolved, root);
    } catch (const fs::filesystem_error&) {
        return false;
    }
}

std::string move_failure_reason(const std::error_code& error) {
    const int code =
        error.category() == std::generic_category() || error.category() == std::system_category()
            ? error.value()
            : 0;
    if (code == EACCES || code == EPERM || code == EBUSY) return "source_locked";
    return "unknown_fs_error";
}

}  // namespace routes::trash
