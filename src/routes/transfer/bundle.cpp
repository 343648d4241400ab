/*
 * Turns a library row and its model file into the JSON object another installation can import. A
 * select fetches the row with its joined tag and category names, read_whole_file loads the model,
 * and build_bundle encodes the bytes and has bundle_metadata fill in the members, with a default
 * where a column is null. The route here runs that path for one file id; the export routes call
 * the same functions with their own BundleOptions. File and thumbnail are held in memory whole.
 */
#include "routes/transfer/bundle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/config.h"
#include "core/database.h"
#include "http/request.h"
#include "http/response.h"
#include "platform/file_ops.h"
#include "util/base64.h"

namespace routes::transfer {

namespace {

using core::sqlite::Row;
using core::sqlite::Value;

// The two joins multiply: a file with 2 tags and 3 categories yields 6 rows, and without DISTINCT
// each tag would appear three times. The text ends in a space because callers append their WHERE,
// and they must group by f.id or the aggregates fold all files into one row.
constexpr const char* kSelectWithNames =
    "SELECT f.*, GROUP_CONCAT(DISTINCT t.name) as tag_names, "
    "GROUP_CONCAT(DISTINCT c.name) as cat_names FROM stl_files f "
    "LEFT JOIN file_tags ft ON f.id = ft.file_id LEFT JOIN tags t ON ft.tag_id = t.id "
    "LEFT JOIN file_categories fc ON f.id = fc.file_id "
    "LEFT JOIN categories c ON fc.category_id = c.id ";

// Only null takes the fallback; a number is written as its JSON text, so 2024 gives "2024".
std::string text_or(const Value& value, std::string fallback) {
    if (value.is_null()) return fallback;
    if (value.type() == Value::Type::Text) return value.as_text();
    return value.to_json().dump();
}

// Text is not parsed: a stored "12" gives the fallback, as null does.
std::int64_t int_or(const Value& value, std::int64_t fallback) {
    if (value.is_null() || value.type() == Value::Type::Text) return fallback;
    return value.as_int();
}

Json number_or_zero(const Value& value, bool integer_when_zero) {
    if (value.is_null()) return 0;
    const Json number = value.to_json();
    if (integer_when_zero && number.is_number() && number.get<double>() == 0.0) return 0;
    return number;
}

Json name_array(const Value& joined) {
    Json list = Json::array();
    for (auto& name : split_names(joined)) list.push_back(std::move(name));
    return list;
}

std::filesystem::path thumbnail_file(const std::string& thumbnail_path) {
    const std::filesystem::path path(thumbnail_path);
    return path.is_absolute() ? path : core::config::THUMB_DIR() / path;
}

struct Thumbnail {
    std::string base64;
    std::string ext = ".png";
};

std::optional<Thumbnail> read_thumbnail(const Value& thumbnail_path) {
    if (thumbnail_path.is_null() || thumbnail_path.type() != Value::Type::Text ||
        thumbnail_path.as_text().empty())
        return std::nullopt;
    try {
        const std::filesystem::path file = thumbnail_file(thumbnail_path.as_text());
        Thumbnail thumbnail;
        thumbnail.base64 = util::b64encode(read_whole_file(file));
        const std::string ext = file.extension().string();
        if (!ext.empty()) thumbnail.ext = ext;
        return thumbnail;
    } catch (const std::exception&) {
        // A lost or unreadable picture must not stop the export of its model.
        return std::nullopt;
    }
}

std::int64_t sent_filesize(const Row& row, std::size_t bytes_read, BundleSender sender) {
    const std::int64_t stored = int_or(row["filesize"], 0);
    // A stored size of 0 counts as unknown: with 1200 bytes read the two exports send 1200, while
    // the bundle route sends 0.
    if (stored != 0 || sender == BundleSender::bundle_route) return stored;
    return static_cast<std::int64_t>(bytes_read);
}

Json bundle_metadata(const Row& row, std::size_t bytes_read, const BundleOptions& options) {
    const bool folder = options.sender == BundleSender::folder_export;
    Json meta = Json::object();
    meta["filename"] = text_or(row["filename"], "");
    const std::string type = text_or(row["file_type"], "");
    meta["file_type"] = type.empty() ? "stl" : type;
    meta["favorite"] = int_or(row["favorite"], 0) != 0;
    meta["rating"] = int_or(row["rating"], 0);
    meta["notes"] = text_or(row["notes"], "");
    meta["color_label"] = text_or(row["color_label"], "");
    meta["triangle_count"] = int_or(row["triangle_count"], 0);
    meta["vertex_count"] = int_or(row["vertex_count"], 0);
    const std::int64_t objects = int_or(row["object_count"], 0);
    meta["object_count"] = objects == 0 ? 1 : objects;
    for (const char* axis : {"bbox_x", "bbox_y", "bbox_z"})
        meta[axis] = number_or_zero(row[axis], folder);
    for (const char* key : {"tmf_title", "tmf_author", "tmf_description"})
        meta[key] = text_or(row[key], "");
    meta["tags"] = name_array(row["tag_names"]);
    meta["categories"] = name_array(row["cat_names"]);
    if (folder)
        meta["subfolder"] = options.subfolder;
    else
        meta["target_dir"] = options.target_dir;
    // Empty when unknown; the import then skips its comparison with the hash it computes.
    meta["file_hash"] = text_or(row["file_hash"], "");
    meta["is_binary"] = int_or(row["is_binary"], 1);
    meta["filesize"] = sent_filesize(row, bytes_read, options.sender);
    meta["geometry_parsed"] = int_or(row["geometry_parsed"], 1);
    meta["mesh_errors"] = text_or(row["mesh_errors"], "");
    meta["seen"] = 1;
    const std::optional<Thumbnail> thumbnail = read_thumbnail(row["thumbnail_path"]);
    // The folder export omits both members when there is no picture; the other senders then send
    // empty Base64 with ".png", which the import reads as no thumbnail.
    if (thumbnail || !folder) {
        const Thumbnail sent = thumbnail.value_or(Thumbnail{});
        meta["thumbnail_b64"] = sent.base64;
        meta["thumbnail_ext"] = sent.ext;
    }
    return meta;
}

}  // namespace

std::optional<Row> select_bundle_row(std::int64_t file_id) {
    return core::database::db_session([&](core::database::Connection& conn) -> std::optional<Row> {
        auto rows =
            conn.execute(std::string(kSelectWithNames) + "WHERE f.id = ? GROUP BY f.id", {file_id});
        if (rows.empty()) return std::nullopt;
        return std::move(rows.front());
    });
}

std::vector<Row> select_folder_rows(const std::string& folder_path) {
    return core::database::db_session([&](core::database::Connection& conn) {
        return conn.execute(std::string(kSelectWithNames) +
                                "WHERE f.hidden = 0 AND (f.directory = ? OR f.library_folder = ?) "
                                "GROUP BY f.id",
                            {folder_path, folder_path});
    });
}

std::string read_whole_file(const std::filesystem::path& path) {
    const platform::UniqueFd fd = platform::open_regular_file(path);
    std::string bytes;
    char buffer[65536];
    for (;;) {
        // A read may return less than the buffer holds, so only 0 ends the loop, and each piece is
        // appended with its own length.
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) return bytes;
        if (n < 0) {
            // A signal broke in before anything was read; try again.
            if (errno == EINTR) continue;
            throw std::filesystem::filesystem_error(
                "read", path, std::error_code(errno, std::generic_category()));
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

std::vector<std::string> split_names(const Value& joined) {
    std::vector<std::string> names;
    if (joined.type() != Value::Type::Text) return names;
    const std::string& text = joined.as_text();
    std::size_t start = 0;
    // For "a,,b" the cuts fall at 1, 2 and 4 (the end): "a" is kept, the empty piece dropped, "b"
    // kept, and start = 5 ends the loop.
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        if (comma > start) names.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return names;
}

Json build_bundle(const Row& row, const std::string& file_bytes, const BundleOptions& options) {
    Json bundle = Json::object();
    bundle["file_base64"] = util::b64encode(file_bytes);
    bundle["metadata"] = bundle_metadata(row, file_bytes.size(), options);
    return bundle;
}

http::Response api_export_bundle(http::Request& req) {
    const std::optional<Row> row = select_bundle_row(req.path_int("file_id"));
    if (!row) throw http::HttpError(404, std::string("Datei nicht gefunden"));
    const std::string filepath = text_or((*row)["filepath"], "");
    // The row can outlive its file, so the path is checked before reading.
    if (filepath.empty() || !std::filesystem::exists(filepath))
        throw http::HttpError(404, std::string("Datei nicht mehr vorhanden"));
    // The default options stand for the bundle route: size as stored and an empty target_dir.
    return http::Response::json(build_bundle(*row, read_whole_file(filepath), {}));
}

}  // namespace routes::transfer
