// The thumbnail folder against the names the database records: a check that
// counts orphan files and missing references, and a clean-up that deletes
// the orphans and clears the references whose file is gone.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::health {

// Calls fn with the name of every entry at the top level of THUMB_DIR whose
// name ends in ".png", ".gif" or ".webp" (any letter case); nothing when the
// folder does not exist.
void for_each_thumbnail_image(const std::function<void(const std::string&)>& fn);

// True when the name is one of the recorded names, or an object render
// ("<stem>_obj<N>.png") or model picture ("<stem>_pic<N>.png|.gif|.webp")
// of one; stems are the recorded names without their last extension.
bool _is_referenced(std::string_view name, const std::unordered_set<std::string>& in_db,
                    const std::unordered_set<std::string>& stems);
// The name without its last extension (a leading dot starts no extension).
std::string _thumbnail_stem(std::string_view name);

// Deletes the named orphan of THUMB_DIR: only a bare name, not a folder, and
// not when it was modified within the last ten minutes before now.
bool _delete_orphan(const std::string& name, std::time_t now);
// Clears thumbnail_path of the rows naming each of names whose file is still
// not in THUMB_DIR, in one statement; returns how many names were cleared.
std::int64_t _clear_missing_references(const std::vector<std::string>& names);

// GET /api/toolbox/thumb-disk-check
http::Response api_toolbox_thumb_disk_check(http::Request& req);
// POST /api/toolbox/thumb-disk-cleanup: keeps files changed in the last ten
// minutes (a scan writes a thumbnail before its row commits) and clears only
// references whose file is still missing when the update runs.
http::Response api_toolbox_thumb_disk_cleanup(http::Request& req);

}  // namespace routes::health
