/*
 * Suggests partners between G-code files and 3MF models by comparing name stems, and finds the
 * library folder of a path. Both routes follow the same path: read_rows fetches the subject and
 * its candidates, stem_matches filters them, a stable sort ranks them, and the best few become
 * JSON. The model's stem is always the one searched for inside the G-code's, whichever side the
 * request starts from.
 */
#include "routes/gcode_watch/matching.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/database.h"
#include "core/ipc_bridge/gcode_matching.h"
#include "http/request.h"
#include "http/response.h"
#include "util/utf8.h"

namespace routes::gcode_watch {

namespace {

using Json = nlohmann::ordered_json;
using core::database::Connection;
using core::sqlite::Row;

constexpr std::size_t kModelSuggestions = 10;
constexpr std::size_t kGcodeSuggestions = 3;
// Counted in code points, not bytes. Stems of one or two characters would turn up inside many
// unrelated names.
constexpr std::size_t kShortestStem = 3;

// The order of the arguments matters: "benchy" lies in "benchyplate1", but not the other way
// round. A model stem such as "ab" is refused for its length even if it occurs.
bool stem_matches(const std::string& model_stem, const std::string& gcode_stem) {
    // UTF-8 finds whole code point runs only, so a byte search is a text search.
    return util::utf8_length(model_stem) >= kShortestStem &&
           gcode_stem.find(model_stem) != std::string::npos;
}

// Returns the subject at index 0 and the candidates from index 1 on, so callers start their loops
// at 1. A missing subject throws the 404 before the candidates are queried.
std::vector<Row> read_rows(const std::string& subject_sql, std::int64_t id,
                           const std::string& candidates_sql, const char* not_found) {
    return core::database::db_session([&](Connection& conn) {
        const auto subject = conn.execute(subject_sql, {id});
        if (subject.empty()) throw http::HttpError(404, std::string(not_found));
        std::vector<Row> rows{subject.front()};
        const auto candidates = conn.execute(candidates_sql);
        rows.insert(rows.end(), candidates.begin(), candidates.end());
        return rows;
    });
}

// Lower numbers rank first in the sort.
int type_priority(const Row& row) {
    return core::ipc_bridge::file_type_priority(row["file_type"].to_json());
}

// row points into the vector returned by read_rows, which must outlive the candidates and keep its
// size. The stem length is stored so that the sort need not derive the stem again for each
// comparison.
struct ModelCandidate {
    const Row* row;
    std::size_t stem_length;
};

// ordered_json keeps the order of insertion, so these assignments fix the order of the fields in
// the answer. gcode_entry has the same fields in another order.
Json model_entry(const Row& row) {
    Json entry = Json::object();
    entry["file_id"] = row["id"].as_int();
    entry["filename"] = row["filename"].to_json();
    entry["filesize"] = row["filesize"].to_json();
    entry["file_modified_at"] = row["file_modified_at"].to_json();
    entry["file_type"] = row["file_type"].to_json();
    entry["thumbnail_path"] = row["thumbnail_path"].to_json();
    return entry;
}

Json gcode_entry(const Row& row) {
    Json entry = Json::object();
    entry["file_id"] = row["id"].as_int();
    entry["filename"] = row["filename"].to_json();
    entry["filesize"] = row["filesize"].to_json();
    entry["thumbnail_path"] = row["thumbnail_path"].to_json();
    entry["file_modified_at"] = row["file_modified_at"].to_json();
    entry["file_type"] = row["file_type"].to_json();
    return entry;
}

}  // namespace

// Forwards to the bridge, so names are normalised here by the same rule as there.
std::string _normalize(std::string_view text) { return core::ipc_bridge::_normalize_stem(text); }

http::Response api_gcode_suggest_models(http::Request& req) {
    const auto rows =
        read_rows("SELECT filename, filepath FROM stl_files WHERE id = ? AND file_type = 'gcode'",
                  req.path_int("gcode_file_id"),
                  "SELECT id, filename, filesize, file_modified_at, file_type, thumbnail_path "
                  "FROM stl_files WHERE file_type = '3mf' AND hidden = 0 ORDER BY id",
                  "GCode-Datei nicht gefunden");
    const std::string gcode_stem =
        core::ipc_bridge::_gcode_stem(rows[0]["filename"].lenient_text());
    std::vector<ModelCandidate> candidates;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const std::string stem = core::ipc_bridge::_file_stem(rows[i]["filename"].lenient_text());
        if (stem_matches(stem, gcode_stem)) {
            candidates.push_back({&rows[i], util::utf8_length(stem)});
        }
    }
    // A longer stem is the more specific match: for the G-code stem "dragonheadv2", the model
    // "dragonhead" (10) comes before "dragon" (6). Candidates equal in length and type priority
    // keep the query's order by id.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const ModelCandidate& a, const ModelCandidate& b) {
                         if (a.stem_length != b.stem_length) return a.stem_length > b.stem_length;
                         return type_priority(*a.row) < type_priority(*b.row);
                     });
    Json answer = Json::array();
    for (std::size_t i = 0; i < candidates.size() && i < kModelSuggestions; ++i) {
        answer.push_back(model_entry(*candidates[i].row));
    }
    return http::Response::json(answer);
}

// The mirror of the route above: one model stem is tested against many G-code stems. A model stem
// under three characters therefore yields an empty list.
http::Response api_gcode_suggest_for_model(http::Request& req) {
    const auto rows =
        read_rows("SELECT filename FROM stl_files WHERE id = ? AND file_type = '3mf'",
                  req.path_int("file_id"),
                  "SELECT id, filename, filesize, thumbnail_path, file_modified_at, file_type "
                  "FROM stl_files WHERE file_type = 'gcode' AND hidden = 0 ORDER BY id",
                  "Modell nicht gefunden oder kein 3MF");
    const std::string model_stem = core::ipc_bridge::_file_stem(rows[0]["filename"].lenient_text());
    std::vector<const Row*> kept;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const std::string stem = core::ipc_bridge::_gcode_stem(rows[i]["filename"].lenient_text());
        if (stem_matches(model_stem, stem)) kept.push_back(&rows[i]);
    }
    // The times are compared as text, which gives the newest first as long as they share one
    // sortable format. Equal times stay in id order.
    std::stable_sort(kept.begin(), kept.end(), [](const Row* a, const Row* b) {
        return (*a)["file_modified_at"].lenient_text() > (*b)["file_modified_at"].lenient_text();
    });
    Json answer = Json::array();
    for (std::size_t i = 0; i < kept.size() && i < kGcodeSuggestions; ++i) {
        answer.push_back(gcode_entry(*kept[i]));
    }
    return http::Response::json(answer);
}

std::string _get_library_folder_for_path(const std::string& path) {
    const auto rows = core::database::db_session(
        [](Connection& conn) { return conn.execute("SELECT dirpath FROM library_folders"); });
    std::string best;
    for (const auto& row : rows) {
        const std::string folder = row["dirpath"].lenient_text();
        if (folder.empty()) continue;
        // Trailing slashes are dropped so that "/lib" and "/lib/" behave alike. The folder "/"
        // becomes empty and so holds every absolute path.
        std::string_view stripped = folder;
        while (stripped.ends_with('/')) stripped.remove_suffix(1);
        // The character after the prefix must be a slash: "/lib" holds "/lib/a.gcode", but not
        // "/library/a.gcode", where an "r" stands in that place.
        const bool contains =
            path == folder || (path.size() > stripped.size() && path.starts_with(stripped) &&
                               path[stripped.size()] == '/');
        // Nested folders can both hold the path; the longer stored text wins, and of equally long
        // ones the first read.
        if (contains && folder.size() > best.size()) best = folder;
    }
    return best;
}

}  // namespace routes::gcode_watch
