// The export bundle: one model file, the metadata of its library row (figures,
// 3MF texts, user fields, tags, categories) and its thumbnail as one JSON
// object {"file_base64", "metadata"} that another installation's import route
// takes. The three senders differ only in a few members (BundleSender).
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/sqlite.h"

namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::transfer {

using Json = nlohmann::ordered_json;

enum class BundleSender {
    bundle_route,   // GET .../export-bundle: target_dir "", filesize as stored
    single_export,  // export of one file: the request's target_dir, filesize as read
    folder_export,  // export of a folder: subfolder, no target_dir, thumbnail only when found
};

struct BundleOptions {
    BundleSender sender = BundleSender::bundle_route;
    std::string target_dir;  // single_export
    std::string subfolder;   // folder_export
};

// The file's row with "tag_names" and "cat_names", hidden or not; nothing
// when no row has the id.
std::optional<core::sqlite::Row> select_bundle_row(std::int64_t file_id);

// The visible rows directly in the folder or indexed under it as a library
// folder (the path compared exactly as given), with their names.
std::vector<core::sqlite::Row> select_folder_rows(const std::string& folder_path);

// The whole content of a regular file. Throws std::filesystem::filesystem_error.
std::string read_whole_file(const std::filesystem::path& path);

// The comma-joined names cut at every ",", empty pieces dropped, not trimmed.
std::vector<std::string> split_names(const core::sqlite::Value& joined);

// The bundle of the row with the model file's bytes; reads the thumbnail
// where there is one (a thumbnail that cannot be read is left out). Throws
// std::filesystem::filesystem_error when the model file cannot be read.
Json build_bundle(const core::sqlite::Row& row, const std::string& file_bytes,
                  const BundleOptions& options);

// GET /api/files/{file_id}/export-bundle
http::Response api_export_bundle(http::Request& req);

}  // namespace routes::transfer
