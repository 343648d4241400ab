/*
 * Serves images from the thumbnail folder and lists their addresses. A requested name is resolved
 * to a real path, compared with the resolved folder, and then opened relative to that folder, so
 * the check and the opening each enforce the boundary. The picture list applies the same
 * comparison to each match, while the 3MF list is built from database rows alone and does not look
 * at the disk.
 */
#include "routes/scanner_routes/thumbnail_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/database.h"
#include "http/file_answer.h"
#include "http/request.h"
#include "http/response.h"
#include "platform/open_beneath.h"
#include "platform/paths.h"
#include "util/unicode_class.h"

namespace routes::scanner_routes {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The order here is the order of the groups in the picture list.
constexpr std::string_view kPictureExtensions[] = {"png", "gif", "webp"};

// Whole path components: "/thumbs" contains "/thumbs" and "/thumbs/a", not
// "/thumbs-old".
bool lies_within(const fs::path& target, const fs::path& folder) {
    // Reaching the folder's end means that all its components matched. Both paths must be resolved
    // beforehand, because a ".." left in the target would be compared as an ordinary component.
    auto [folder_end, target_end] =
        std::mismatch(folder.begin(), folder.end(), target.begin(), target.end());
    return folder_end == folder.end();
}

// Chosen from the name, not the content: an animated preview keeps its type.
std::string media_type_of_name(std::string_view name) {
    // Just the last extension counts, in any letter case: "a.b.GIF" is image/gif. A name without a
    // dot or with another extension is sent as image/png.
    const std::size_t dot = name.rfind('.');
    const std::string extension =
        dot == std::string_view::npos ? "png" : util::ascii_lower(name.substr(dot + 1));
    if (extension == "gif") return "image/gif";
    if (extension == "webp") return "image/webp";
    return "image/png";
}

[[noreturn]] void thumbnail_not_found() {
    throw http::HttpError(404, std::string("Thumbnail nicht gefunden"));
}

[[noreturn]] void invalid_path() { throw http::HttpError(400, std::string("Ungültiger Pfad")); }

// The file is opened beneath the folder by the kernel, so a link swapped in
// after the checks cannot lead out either.
platform::UniqueFd open_inside(const fs::path& folder, const fs::path& target) {
    const fs::path relative = target.lexically_relative(folder);
    platform::UniqueFd fd = platform::open_beneath(folder, relative.string());
    struct stat status {};
    // The check is made on the open descriptor, so it describes the very file that will be sent.
    // Folders, pipes and devices get the same 404 as a missing file.
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        thumbnail_not_found();
    }
    return fd;
}

// "<base>_pic" + any run of characters + "." + extension, the base taken
// literally.
bool is_picture_of(std::string_view name, std::string_view base, std::string_view extension) {
    // For the base "cube", "cube_pic.png" and "cube_pic12.png" match, "cube2_pic.png" does not.
    // Letter case counts, so "cube_pic.PNG" is left out.
    const std::string prefix = std::string(base) + "_pic";
    const std::string suffix = "." + std::string(extension);
    return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) &&
           name.ends_with(suffix);
}

// Lists direct entries without descending. Errors end the walk instead of throwing, so a missing
// folder gives an empty list.
std::vector<fs::path> folder_files(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        files.push_back(it->path());
    }
    return files;
}

}  // namespace

http::Response api_thumbnail(http::Request& req) {
    const std::string& filename = req.path_text("filename");
    // System calls end a path at the first NUL, so the name looked up would differ from the one
    // given.
    if (filename.find('\0') != std::string::npos) invalid_path();
    const fs::path folder = platform::resolve_path(core::config::THUMB_DIR().string());
    fs::path target;
    try {
        // Joining with an absolute name discards the folder, and ".." climbs out of it; both show
        // up in the resolved path and are refused below.
        target = platform::resolve_path((core::config::THUMB_DIR() / filename).string());
    } catch (const fs::filesystem_error&) {
        thumbnail_not_found();  // a name the file system cannot look up (too long)
    }
    // Comes before the existence test, so a path outside gets 400 whether or not something is
    // there.
    if (!lies_within(target, folder)) invalid_path();
    std::error_code ec;
    if (!fs::exists(target, ec)) thumbnail_not_found();
    http::Response answer =
        http::file_answer(open_inside(folder, target), media_type_of_name(filename));
    answer.set_header("X-Content-Type-Options", "nosniff");
    return answer;
}

http::Response api_thumbnail_pics(http::Request& req) {
    const std::string& base = req.query_text("base");
    Json urls = Json::array();
    // An empty base would otherwise match every name that starts with "_pic".
    if (base.empty()) return http::Response::json(urls);
    const fs::path folder = platform::resolve_path(core::config::THUMB_DIR().string());
    const std::vector<fs::path> files = folder_files(folder);
    for (std::string_view extension : kPictureExtensions) {
        std::vector<fs::path> matches;
        for (const fs::path& file : files) {
            if (is_picture_of(file.filename().string(), base, extension)) matches.push_back(file);
        }
        std::sort(matches.begin(), matches.end(),
                  [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
        for (const fs::path& match : matches) {
            // An entry may be a link; one whose target lies outside the folder is left out.
            if (!lies_within(platform::resolve_path(match.string()), folder)) continue;
            urls.push_back("/api/thumbnails/" + match.filename().string());
        }
    }
    return http::Response::json(urls);
}

http::Response api_3mf_thumbs(http::Request&) {
    Json answer = Json::array();
    const auto rows = core::database::db_session([](core::database::Connection& conn) {
        return conn.execute(
            "SELECT id, thumbnail_path FROM stl_files WHERE file_type = '3mf' "
            "AND thumbnail_path IS NOT NULL AND thumbnail_path != '' AND hidden = 0");
    });
    // The query has already dropped NULL and empty paths, so each row yields a usable address.
    for (const auto& row : rows) {
        answer.push_back(Json{{"id", row["id"].as_int()},
                              {"thumbnail", "/thumbnails/" + row["thumbnail_path"].as_text()}});
    }
    return http::Response::json(answer);
}

}  // namespace routes::scanner_routes
