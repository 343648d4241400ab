/*
 * Serves files from one folder. A caller first asks covers whether a path belongs here, then serve
 * checks the method, opens the file beneath the folder and builds the full answer, which is
 * swapped for a 304 when the client's copy is still current. Nothing changes after construction,
 * where the folder's existence is checked once.
 */
#include "http/static_files.h"

#include <cerrno>
#include <stdexcept>

#include "http/error_envelope.h"
#include "http/file_answer.h"
#include "platform/open_beneath.h"

namespace http {

StaticFolder::StaticFolder(std::string prefix, std::filesystem::path folder, std::string name)
    : prefix_(std::move(prefix)), folder_(std::move(folder)), name_(std::move(name)) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder_, ec)) {
        throw std::runtime_error("Directory '" + folder_.string() + "' does not exist");
    }
}

bool StaticFolder::covers(std::string_view path) const {
    if (!path.starts_with(prefix_)) return false;
    const std::string_view rest = path.substr(prefix_.size());
    // The slash test stops at a name boundary: with prefix "/static", "/static/a.css" is covered
    // and "/staticfoo" is not. A prefix must therefore be given without a trailing slash.
    return rest.empty() || rest.starts_with('/');
}

Response StaticFolder::serve(std::string_view method, std::string_view path,
                             const std::string& if_none_match,
                             const std::string& if_modified_since) const {
    if (method != "GET" && method != "HEAD") return method_not_allowed({"GET", "HEAD"});
    // Needs a path that covers accepted: substr throws when the path is shorter than the prefix.
    std::string_view relative = path.substr(prefix_.size());
    while (relative.starts_with('/')) relative.remove_prefix(1);
    if (relative.empty()) return not_found();
    platform::UniqueFd fd = platform::open_beneath(folder_, relative);
    if (!fd) return not_found();
    Response answer;
    try {
        answer = file_answer(std::move(fd), media_type_for(std::string(relative)));
    } catch (const HttpError&) {
        return not_found();
    }
    answer.set_header("X-Content-Type-Options", "nosniff");
    // The validators come from the finished answer, so the file is opened even for a 304.
    if (not_modified(*answer.open_file(), if_none_match, if_modified_since)) {
        Response unchanged = Response::empty(304);
        for (const auto& [name, value] : answer.headers()) {
            if (name == "ETag" || name == "Last-Modified") unchanged.set_header(name, value);
        }
        return unchanged;
    }
    return answer;
}

}  // namespace http
