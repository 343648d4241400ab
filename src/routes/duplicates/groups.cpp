/*
 * Finds files with the same content hash and answers with one group per hash. A single sorted
 * statement delivers the members, and one pass over its rows opens a new group whenever the hash
 * changes, so the sort order is what keeps a group in one piece. The route then adds up how many
 * copies are surplus.
 */
#include "routes/duplicates/groups.h"

#include <nlohmann/json.hpp>

#include "core/database.h"

namespace routes::duplicates {

namespace {

using Json = nlohmann::ordered_json;
using core::sqlite::Row;
using core::sqlite::Value;

// NULL and "" are treated alike; a value of another type, such as a number, counts as filled.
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

// Compares the times as text, which follows time only while they share one sortable format. A file
// without a text time counts as "" and sorts before every other, so "2024-05-01" and NULL give "".
std::string oldest_modified(const Json& files) {
    std::string oldest;
    bool first = true;
    for (const Json& file : files) {
        const std::string modified =
            file["modified"].is_string() ? file["modified"].get<std::string>() : "";
        // The flag is needed because "" is also a real result: without it the empty start value
        // would win against every time.
        if (first || modified < oldest) oldest = modified;
        first = false;
    }
    return oldest;
}

Json new_group(const Row& member) {
    Json group = Json::object();
    group["hash"] = member["file_hash"].to_json();
    group["count"] = member["cnt"].as_int();
    group["filesize"] = member["filesize"].to_json();
    // Set now to fix the member's place in the ordered object; the value follows when the group's
    // files are complete.
    group["oldest_modified"] = "";
    group["files"] = Json::array();
    return group;
}

// The groups and their members in one statement: largest groups first, then
// by hash; members by name, equal names by id (the order in which the hash
// index gave them to the sort).
Json duplicate_groups(core::database::Connection& conn) {
    Json groups = Json::array();
    // The hidden = 0 test stands in both the grouping and the join, so cnt equals the number of
    // members listed. Dropping it from one of them would make "count" and "files" disagree.
    for (const Row& member : conn.execute(
             "WITH grouped AS MATERIALIZED (SELECT file_hash, COUNT(*) AS cnt FROM stl_files "
             "WHERE file_hash IS NOT NULL AND file_hash != '' AND file_hash != 'corrupt' "
             "AND hidden = 0 GROUP BY file_hash HAVING cnt > 1) "
             "SELECT g.cnt, f.id, f.filepath, f.filename, f.directory, f.library_folder, "
             "f.filesize, f.file_hash, f.file_type, f.triangle_count, f.thumbnail_path, "
             "f.file_modified_at, f.favorite, f.rating "
             "FROM grouped g JOIN stl_files f ON f.file_hash = g.file_hash AND f.hidden = 0 "
             "ORDER BY g.cnt DESC, g.file_hash, f.filename, f.id")) {
        // A different hash means the previous group has received its last file, so its oldest time
        // can be worked out now.
        if (groups.empty() || groups.back()["hash"] != member["file_hash"].to_json()) {
            if (!groups.empty()) {
                groups.back()["oldest_modified"] = oldest_modified(groups.back()["files"]);
            }
            groups.push_back(new_group(member));
        }
        groups.back()["files"].push_back(file_entry(member));
    }
    // No further row closes the last group, so it is closed here; without rows there is none.
    if (!groups.empty()) groups.back()["oldest_modified"] = oldest_modified(groups.back()["files"]);
    return groups;
}

}  // namespace

Json api_duplicates() {
    Json groups = core::database::db_session(
        [](core::database::Connection& conn) { return duplicate_groups(conn); });
    std::int64_t total = 0;
    // One file of each group is the one to keep: groups of 3 and 2 files give 2 + 1 = 3
    // duplicates.
    for (const Json& group : groups) total += group["count"].get<std::int64_t>() - 1;
    // Taken before the groups are moved into the answer, which leaves the local value without
    // them.
    const std::size_t group_count = groups.size();
    Json answer = Json::object();
    answer["groups"] = std::move(groups);
    answer["group_count"] = group_count;
    answer["total_duplicates"] = total;
    return answer;
}

}  // namespace routes::duplicates
