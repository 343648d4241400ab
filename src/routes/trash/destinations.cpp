/*
 * Works out where a file may land and checks paths, without moving or creating anything itself.
 * relative_destination gives the wanted place, free_name turns a wanted path into one that neither
 * the disk nor the reserved set holds, and is_free_name_of recognises such a name later; both
 * build it through numbered_name, so they agree on its form. lies_inside compares text alone,
 * whereas resolves_inside resolves both paths first. A name is free only at the moment of the
 * check, so the move must still refuse to overwrite.
 */
#include "routes/trash/destinations.h"

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>

#include "platform/paths.h"

namespace routes::trash {

namespace fs = std::filesystem;

namespace {

// The normal form without a trailing separator, so "/lib/" and "/lib" agree.
fs::path normal(const fs::path& path) {
    fs::path result = path.lexically_normal();
    // "/lib/" iterates as "/", "lib" and an empty last component, which would fail the comparison
    // in lies_inside; the root has no parent to fall back to and stays as it is.
    if (!result.has_filename() && result.has_parent_path() && result != result.root_path())
        result = result.parent_path();
    return result;
}

// free_name tries the counters from 1 up to here.
constexpr long kNumberedNames = 10000;

// The n-th name free_name tries for wanted: "<stem><infix><n><suffix>" beside it.
fs::path numbered_name(const fs::path& wanted, std::string_view infix, long n) {
    return wanted.parent_path() / platform::name_with_mark(wanted.stem().string(),
                                                           std::string(infix) + std::to_string(n),
                                                           wanted.extension().string());
}

}  // namespace

bool lies_inside(const fs::path& path, const fs::path& folder) {
    const fs::path inner = normal(path);
    const fs::path outer = normal(folder);
    // An empty folder has no components, so the loop below would accept every path.
    if (outer.empty()) return false;
    auto it = inner.begin();
    // Whole components are compared, so "/library/a" is not inside "/lib".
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
        // For "/lib/a/b.stl" in "/lib" this is "a/b.stl"; the library folder itself gives ".",
        // which names no file, so the bare name is used.
        if (!below.empty() && below != "." && *below.begin() != "..") return below;
    }
    fs::path name = fs::path(filename).filename();
    if (name.empty() || name == "." || name == "..") name = normal(fs::path(filepath)).filename();
    return name;
}

bool is_taken(const fs::path& path) {
    std::error_code ec;
    // The link itself is examined, not its target, and an error other than "not found" also counts
    // as taken.
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

fs::path free_name(const fs::path& wanted, std::string_view infix,
                   const std::set<fs::path>& reserved) {
    const auto free = [&](const fs::path& path) {
        return !reserved.count(path) && !is_taken(path);
    };
    if (free(wanted)) return wanted;
    for (long n = 1; n < kNumberedNames; ++n) {
        fs::path candidate = numbered_name(wanted, infix, n);
        if (free(candidate)) return candidate;
    }
    // A folder that cannot be examined makes every name count as taken.
    throw fs::filesystem_error(
        "Kein freier Name gefunden für " + wanted.string() + " nach 10.000 Versuchen", wanted,
        std::make_error_code(std::errc::file_exists));
}

bool is_free_name_of(const fs::path& candidate, const fs::path& wanted, std::string_view infix) {
    if (candidate == wanted) return true;
    if (candidate.parent_path() != wanted.parent_path()) return false;
    // The counter follows the last infix; the name it makes must be the candidate.
    const std::string name = candidate.filename().string();
    const auto mark = name.rfind(infix);
    if (mark == std::string::npos) return false;
    const char* first = name.data() + mark + infix.size();
    long n = 0;
    const auto [end, error] = std::from_chars(first, name.data() + name.size(), n);
    if (error != std::errc() || end == first || n < 1 || n >= kNumberedNames) return false;
    // Rebuilding the name rejects other spellings of the counter: "a_02.stl" parses as 2, but the
    // name for 2 is "a_2.stl".
    return candidate == numbered_name(wanted, infix, n);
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
    // The value is an errno only in these two categories; a number from another one could match by
    // chance.
    const int code =
        error.category() == std::generic_category() || error.category() == std::system_category()
            ? error.value()
            : 0;
    if (code == EACCES || code == EPERM || code == EBUSY) return "source_locked";
    return "unknown_fs_error";
}

}  // namespace routes::trash
