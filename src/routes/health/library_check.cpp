/*
 * Walks the configured library folders and reports each with its name, whether it exists and
 * whether its path looks cloud-synchronised. Each entry becomes one result object, and the totals
 * are counted from those objects, so they agree with the list. Existence is asked of the file
 * system, while the cloud flag comes from the path's text alone and is set for missing folders
 * too.
 */
#include "routes/health/library_check.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/config.h"
#include "http/response.h"
#include "util/path_name.h"
#include "util/unicode_class.h"

namespace routes::health {

namespace {

using Json = nlohmann::ordered_json;

// Keep these in lower case: they are searched for in a lower-cased path.
constexpr std::array<std::string_view, 4> kCloudWords = {"onedrive", "dropbox", "google drive",
                                                         "icloud"};

// Whether something is at the path; a path that cannot be there (missing,
// a file in its folder part, too long) is false, other errors fail.
bool path_exists(const std::string& path) {
    if (path.empty()) return false;
    struct stat info {};
    // stat follows symbolic links, so a link whose target is gone counts as missing.
    if (::stat(path.c_str(), &info) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG || errno == ELOOP) {
        return false;
    }
    // A refused permission (EACCES), for example, says nothing about existence and so is not
    // reported as missing.
    throw std::system_error(errno, std::generic_category(), "stat " + path);
}

// Lets odd configuration values through as text: null becomes "", the number 42 becomes "42".
std::string text_of(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    return value.dump();
}

// An entry is either an object with "path" and "name" or the bare path. Without a name, the folder
// name of the path is shown.
Json folder_result(const Json& entry) {
    std::string path;
    std::string name;
    if (entry.is_object()) {
        path = text_of(entry.value("path", Json("")));
        name = text_of(entry.value("name", Json("")));
    } else {
        path = text_of(entry);
    }
    if (name.empty()) name = std::string(util::folder_name(path));
    return Json{{"path", path},
                {"name", name},
                {"exists", path_exists(path)},
                {"is_cloud", _is_cloud_path(path)}};
}

}  // namespace

// The words match anywhere in the path, so "/mnt/Dropbox/parts" and "/mnt/dropbox-old" both count.
bool _is_cloud_path(std::string_view path) {
    const std::string lowered = util::ascii_lower(path);
    for (std::string_view word : kCloudWords) {
        if (lowered.find(word) != std::string::npos) return true;
    }
    return false;
}

http::Response api_toolbox_library_check(http::Request&) {
    const Json config = core::config::load_config();
    const Json folders = config.value("library_folders", Json::array());
    // A missing key gave an empty array above; a value of another type, null included, fails here.
    if (!folders.is_array()) throw std::runtime_error("library_folders is not a list");
    Json results = Json::array();
    std::int64_t missing = 0;
    std::int64_t cloud = 0;
    for (const Json& entry : folders) {
        Json result = folder_result(entry);
        // The two counts are independent: a missing folder with a cloud path adds to both.
        missing += result["exists"].get<bool>() ? 0 : 1;
        cloud += result["is_cloud"].get<bool>() ? 1 : 0;
        results.push_back(std::move(result));
    }
    Json answer = Json::object();
    answer["folders"] = results;
    answer["total"] = static_cast<std::int64_t>(results.size());
    answer["missing"] = missing;
    answer["cloud"] = cloud;
    return http::Response::json(answer);
}

}  // namespace routes::health
