#include "routes/duplicates/groups.h"

#include <nlohmann/json.hpp>

#include "core/database.h"

namespace routes::duplicates {

namespace {

using Json = nlohmann::ordered_json;
using core::sqlite::Row;
using core::sqlite::Value;

bool is_empty_text(const Value& value) {
    return value.is_null() || (value.type() == Value::Type::Text && value.as_text().empty());
}

Json file_entry(const Row& row) {
    Json entry = Json::object();
    for (const char* column :
         {"id", "filepath", "filename", "directory", "library_folder", "filesize", "file_hash"}) {
        entry[column] = row[column].to_json();
    }
    entry["file_type"] = is_empty_text(row["file_type"]) ? Json("stl") : row["file_type"].to_json();
    entry["triangle_count"] = row["triangle_count"].to_json();
    entry["thumbnail"] = is_empty_text(row["thumbnail_path"])
                             ? Json(nullptr)
                             : Json("/api/thumbnails/" + row["thumbnail_path"].as_text());
    entry["modified"] = row["file_modified_at"].to_json();
    entry["favorite"] = !row["favorite"].is_null() && row["favorite"].as_int() != 0;
    entry["rating"] = row["rating"].to_json();
    return entry;
}

std::string oldest_modified(const Json& files) {
    std::string oldest;
    bool first = true;
    for (const Json& file : files) {
        const std::string modified =
            file["modified"].is_string() ? file["modified"].get<std::string>() : "";
        if (first || modified < oldest) oldest = modified;
        first = false;
    }
    return oldest;
}

Json group_of(core::database::Connection& conn, const Row& grouping) {
    Json files = Json::array();
    for (const Row& row : conn.execute(
             "SELECT id, filepath, filename, directory, library_folder, filesize, file_hash, "
             "file_type, triangle_count, thumbnail_path, file_modified_at, favorite, rating "
             "FROM stl_files WHERE file_hash = ? AND hidden = 0 ORDER BY filename",
             {grouping["file_hash"]})) {
        files.push_back(file_entry(row));
    }
    Json group = Json::object();
    group["hash"] = grouping["file_hash"].to_json();
    group["count"] = grouping["cnt"].as_int();
    group["filesize"] = files.empty() ? Json(0) : files[0]["filesize"];
    group["oldest_modified"] = oldest_modified(files);
    group["files"] = std::move(files);
    return group;
}

}  // namespace

Json api_duplicates() {
    Json groups = Json::array();
    core::database::db_session([&](core::database::Connection& conn) {
        conn.execute("BEGIN");  // one snapshot for the counts and the members
        for (const Row& grouping : conn.execute(
                 "SELECT file_hash, COUNT(*) AS cnt FROM stl_files "
                 "WHERE file_hash IS NOT NULL AND file_hash != '' AND file_hash != 'corrupt' "
                 "AND hidden = 0 GROUP BY file_hash HAVING cnt > 1 ORDER BY cnt DESC, file_hash")) {
            groups.push_back(group_of(conn, grouping));
        }
        conn.rollback();
    });
    std::int64_t total = 0;
    for (const Json& group : groups) total += group["count"].get<std::int64_t>() - 1;
    const std::size_t group_count = groups.size();
    Json answer = Json::object();
    answer["groups"] = std::move(groups);
    answer["group_count"] = group_count;
    answer["total_duplicates"] = total;
    return answer;
}

}  // namespace routes::duplicates
