/*
 * Compares the image files in the thumbnail folder with the names recorded in the database, and
 * either reports the differences or clears them up. Both requests start from the same comparison,
 * which yields files that no row accounts for and recorded names without a file. The clean-up then
 * examines each candidate again before acting on it, since a scan may add files and rows in the
 * meantime. Files derived from a recorded thumbnail count as referenced through the stem of its
 * name.
 */
#include "routes/health/thumb_disk.h"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/config.h"
#include "core/database.h"
#include "http/response.h"
#include "util/unicode_class.h"

namespace routes::health {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using NameSet = std::unordered_set<std::string>;

// A scan writes a thumbnail before the row that names it commits.
constexpr std::time_t kFreshSeconds = 10 * 60;

// Lowered first, so "A.PNG" is listed too; the variant tests below compare their extensions
// exactly.
bool is_image_name(std::string_view name) {
    const std::string lowered = util::ascii_lower(name);
    return lowered.ends_with(".png") || lowered.ends_with(".gif") || lowered.ends_with(".webp");
}

// Empty text is refused, so "cube_obj.png", which has no index, does not pass as a variant.
bool is_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// "<digits><ext>" with ext one of the given extensions, compared exactly.
bool is_index_and_extension(std::string_view rest, std::initializer_list<std::string_view> exts) {
    for (std::string_view ext : exts) {
        // The test of the ending comes first and keeps the subtraction of the sizes from wrapping
        // below zero. "12.png" leaves "12" and passes, "12b.png" leaves "12b" and fails.
        if (rest.ends_with(ext) && is_digits(rest.substr(0, rest.size() - ext.size()))) return true;
    }
    return false;
}

bool is_variant_of(std::string_view name, std::string_view marker,
                   std::initializer_list<std::string_view> exts, const NameSet& stems) {
    // Tries each occurrence of the marker, because the stem may contain it as well. In
    // "a_obj1_obj2.png" the first hit leaves "1_obj2.png", which is no index with extension; the
    // second leaves "2.png" and the stem "a_obj1".
    for (std::size_t at = name.find(marker); at != std::string_view::npos;
         at = name.find(marker, at + 1)) {
        if (is_index_and_extension(name.substr(at + marker.size()), exts) &&
            stems.contains(std::string(name.substr(0, at)))) {
            return true;
        }
    }
    return false;
}

struct Comparison {
    std::vector<std::string> orphans;       // on disk, referenced by no row
    std::vector<std::string> missing_refs;  // named by rows, not on disk
    std::size_t on_disk = 0;
    // Distinct names, not rows: two rows that share a thumbnail add one.
    std::size_t in_db = 0;
};

NameSet recorded_names() {
    return core::database::db_session([](core::database::Connection& conn) {
        NameSet names;
        for (const auto& row : conn.execute(
                 "SELECT thumbnail_path FROM stl_files WHERE thumbnail_path IS NOT NULL AND "
                 "thumbnail_path != ''")) {
            names.insert(row[0].as_text());
        }
        return names;
    });
}

Comparison compare_folder_with_database() {
    NameSet on_disk;
    // The folder is listed before the rows are read. A thumbnail written and recorded between the
    // two steps therefore shows up as a missing reference, and _clear_missing_references looks for
    // its file again before clearing anything.
    for_each_thumbnail_image([&](const std::string& name) { on_disk.insert(name); });
    const NameSet in_db = recorded_names();
    NameSet stems;
    for (const std::string& name : in_db) stems.insert(_thumbnail_stem(name));
    Comparison result;
    result.on_disk = on_disk.size();
    result.in_db = in_db.size();
    for (const std::string& name : on_disk) {
        if (!_is_referenced(name, in_db, stems)) result.orphans.push_back(name);
    }
    for (const std::string& name : in_db) {
        if (!on_disk.contains(name)) result.missing_refs.push_back(name);
    }
    return result;
}

// A bare name of the folder, not a path.
bool is_bare_name(std::string_view name) {
    // Joined to the folder, a name with a slash or ".." could lead out of it, and an absolute path
    // would replace the folder altogether.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

void for_each_thumbnail_image(const std::function<void(const std::string&)>& fn) {
    const fs::path& folder = core::config::THUMB_DIR();
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return;
    // This iterator throws when the folder cannot be opened, so an unreadable folder is not
    // mistaken for an empty one.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (is_image_name(name)) fn(name);
    }
}

std::string _thumbnail_stem(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    const std::size_t base = slash == std::string_view::npos ? 0 : slash + 1;
    std::size_t first = base;
    while (first < name.size() && name[first] == '.') ++first;
    const std::size_t dot = name.rfind('.');
    // A dot before first belongs to the name or to a parent folder. ".png" has first 1 and its
    // last dot at 0, so it comes back whole, as does "dir.x/name"; "a.b.png" gives "a.b".
    if (dot == std::string_view::npos || dot < first) return std::string(name);
    return std::string(name.substr(0, dot));
}

bool _is_referenced(std::string_view name, const NameSet& in_db, const NameSet& stems) {
    if (in_db.contains(std::string(name))) return true;
    // With "cube.png" recorded, "cube_obj3.png" is found through the stem "cube", while
    // "cube_obj3.gif" is not, as object renders are accepted as PNG only.
    return is_variant_of(name, "_obj", {".png"}, stems) ||
           is_variant_of(name, "_pic", {".png", ".gif", ".webp"}, stems);
}

bool _delete_orphan(const std::string& name, std::time_t now) {
    if (!is_bare_name(name)) return false;
    const fs::path file = core::config::THUMB_DIR() / name;
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link is judged by its own kind and age, and
    // the removal below takes the link, not its target.
    if (::lstat(file.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return false;
    // An age of 599 seconds keeps the file, 600 lets it go. A modification time ahead of now gives
    // a negative age and keeps it too.
    if (now - info.st_mtime < kFreshSeconds) return false;
    std::error_code ec;
    // remove returns false without an error when the file is already gone, so only files deleted
    // by this call are counted.
    return fs::remove(file, ec) && !ec;
}

std::int64_t _clear_missing_references(const std::vector<std::string>& names) {
    const fs::path& folder = core::config::THUMB_DIR();
    Json missing = Json::array();
    for (const std::string& name : names) {
        std::error_code ec;
        // A file that has appeared since the comparison keeps its reference. A name that is not
        // bare is not looked up and counts as missing.
        if (is_bare_name(name) && fs::exists(folder / name, ec)) continue;
        missing.push_back(name);
    }
    if (missing.empty()) return 0;
    core::database::db_session([&](core::database::Connection& conn) {
        // One statement for all names: the column has no index.
        conn.execute(
            "UPDATE stl_files SET thumbnail_path = NULL "
            "WHERE thumbnail_path IN (SELECT value FROM json_each(?))",
            {missing.dump()});
        conn.commit();
    });
    // Counts names, not rows: two rows with the same missing thumbnail are both cleared but add
    // one.
    return static_cast<std::int64_t>(missing.size());
}

http::Response api_toolbox_thumb_disk_check(http::Request&) {
    const Comparison found = compare_folder_with_database();
    Json answer = Json::object();
    answer["on_disk"] = found.on_disk;
    answer["in_db"] = found.in_db;
    answer["orphan_disk"] = found.orphans.size();
    answer["orphan_db"] = found.missing_refs.size();
    return http::Response::json(answer);
}

http::Response api_toolbox_thumb_disk_cleanup(http::Request&) {
    const Comparison found = compare_folder_with_database();
    // Taken once, so each orphan of this run is measured against the same moment.
    const std::time_t now = std::time(nullptr);
    std::int64_t deleted = 0;
    for (const std::string& name : found.orphans) deleted += _delete_orphan(name, now) ? 1 : 0;
    const std::int64_t cleared = _clear_missing_references(found.missing_refs);
    Json answer = Json::object();
    answer["deleted_from_disk"] = deleted;
    answer["cleared_from_db"] = cleared;
    return http::Response::json(answer);
}

}  // namespace routes::health
