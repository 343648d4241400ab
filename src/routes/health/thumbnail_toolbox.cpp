/*
 * Reports for each file type how many rows have a thumbnail, wait for processing, were processed
 * without one or are corrupt, and resets rows so that they are processed again. The state of a row
 * follows from thumbnail_path and file_hash, where an empty or NULL hash stands for not yet
 * processed. The repair commits its reset before it asks for a scan through the IPC bridge, so the
 * scan can already see the reset rows.
 */
#include "routes/health/thumbnail_toolbox.h"

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/database.h"
#include "core/ipc_bridge/requests.h"
#include "http/response.h"
#include "routes/health/thumb_disk.h"

namespace routes::health {

namespace {

using core::database::Connection;
using Json = nlohmann::ordered_json;

// A row whose hash is NULL does not match, because a comparison with NULL is not true in SQL. A
// row whose hash is already empty does match and is counted as well.
constexpr const char* kNoThumbnailProcessed =
    "(thumbnail_path IS NULL OR thumbnail_path = '') AND file_hash != 'corrupt'";

Json type_entry(const core::sqlite::Row& row) {
    Json entry = Json::object();
    entry["type"] = row["file_type"].to_json();
    entry["total"] = row["total"].to_json();
    for (const char* key : {"has_thumb", "placeholder", "processed_no_thumb", "corrupt"}) {
        entry[key] = row[key].int_or_zero();
    }
    return entry;
}

}  // namespace

http::Response api_toolbox_thumbnail_check(http::Request&) {
    const auto [rows, in_db] = core::database::db_session([](Connection& conn) {
        // The four sums may add up to more than the total: a corrupt row that still has a
        // thumbnail is counted under has_thumb and under corrupt.
        auto per_type = conn.execute(
            "SELECT file_type, COUNT(*) as total, "
            "SUM(CASE WHEN thumbnail_path IS NOT NULL AND thumbnail_path != '' THEN 1 ELSE 0 END) "
            "as has_thumb, "
            "SUM(CASE WHEN (thumbnail_path IS NULL OR thumbnail_path = '') AND (file_hash = '' OR "
            "file_hash IS NULL) THEN 1 ELSE 0 END) as placeholder, "
            "SUM(CASE WHEN (thumbnail_path IS NULL OR thumbnail_path = '') AND file_hash IS NOT "
            "NULL AND file_hash != '' AND file_hash != 'corrupt' THEN 1 ELSE 0 END) "
            "as processed_no_thumb, "
            "SUM(CASE WHEN file_hash = 'corrupt' THEN 1 ELSE 0 END) as corrupt "
            "FROM stl_files GROUP BY file_type");
        const auto counted = conn.execute(
            "SELECT COUNT(*) as cnt FROM stl_files WHERE thumbnail_path IS NOT NULL AND "
            "thumbnail_path != ''");
        return std::make_pair(std::move(per_type), counted.empty() ? 0 : counted[0][0].as_int());
    });
    std::int64_t on_disk = 0;
    for_each_thumbnail_image([&](const std::string&) { ++on_disk; });

    Json types = Json::array();
    std::int64_t total_missing = 0;
    for (const auto& row : rows) {
        Json entry = type_entry(row);
        // Corrupt rows are in neither summand, which agrees with the repair: it leaves them alone.
        total_missing += entry["placeholder"].get<std::int64_t>() +
                         entry["processed_no_thumb"].get<std::int64_t>();
        types.push_back(std::move(entry));
    }
    Json answer = Json::object();
    answer["types"] = types;
    answer["total_missing"] = total_missing;
    answer["thumb_on_disk"] = on_disk;
    answer["thumb_in_db"] = in_db;
    return http::Response::json(answer);
}

http::Response api_toolbox_thumbnail_fix(http::Request&) {
    const std::int64_t fixed = core::database::db_session([](Connection& conn) {
        const std::int64_t count =
            conn.execute(std::string("SELECT COUNT(*) FROM stl_files WHERE ") +
                         kNoThumbnailProcessed)
                .at(0)[0]
                .as_int();
        // Count and update use the same condition in one session; with nothing to reset, no write
        // takes place.
        if (count > 0) {
            conn.execute(std::string("UPDATE stl_files SET file_hash = '' WHERE ") +
                         kNoThumbnailProcessed);
            conn.commit();
        }
        return count;
    });
    const Json config = core::config::load_config();
    const Json folders = config.value("library_folders", Json::array());
    // The scan is requested even when no row was reset. Without a non-empty list of folders the
    // call is skipped and rescan_started is false.
    const bool requested =
        folders.is_array() && !folders.empty() && core::ipc_bridge::start_scan_all(folders);
    Json answer = Json::object();
    answer["fixed"] = fixed;
    answer["rescan_started"] = requested;
    return http::Response::json(answer);
}

}  // namespace routes::health
