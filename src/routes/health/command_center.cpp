/*
 * Builds the answer for the command center: totals over files, folders and prints, plus a short
 * list of recent activity. Prints and scan batches are appended to one JSON array, each entry with
 * icon, text, time and type, and _sort_activity then merges them by time. All queries run in a
 * single database session.
 */
#include "routes/health/command_center.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/database.h"
#include "http/response.h"
#include "util/path_name.h"

namespace routes::health {

namespace {

using core::database::Connection;
using core::sqlite::Value;
using Json = nlohmann::ordered_json;

constexpr std::size_t kActivityLimit = 8;
constexpr const char* kSeparator = " \u00B7 ";

// Statuses other than the three named ones, an empty one included, get the printer symbol.
const char* status_icon(const Value& status) {
    const std::string text = status.lenient_text();
    if (text == "printed") return "\u2705";
    if (text == "failed") return "\u274C";
    if (text == "cancelled") return "\u23F9";
    return "\U0001F5A8";
}

// Joins the parts that are not empty, with filament_type preferred over material. A 95 minute PLA
// print of lid.3mf without a printer name reads "lid.3mf · PLA · 1h 35m".
std::string print_text(const core::sqlite::Row& row) {
    std::string material = row["filament_type"].lenient_text();
    if (material.empty()) material = row["material"].lenient_text();
    const Value& minutes = row["estimated_time_min"];
    const std::string duration = _duration_text(minutes.int_or_zero());
    std::string text = row["filename"].lenient_text();
    for (const std::string& part : {material, duration, row["printer_model"].lenient_text()}) {
        if (!part.empty()) text += kSeparator + part;
    }
    return text;
}

void add_print_entries(Connection& conn, Json& activity) {
    // The LEFT JOIN keeps prints whose file row no longer exists; their filename comes back as
    // NULL.
    for (const auto& row : conn.execute(
             "SELECT p.printed_at as ts, p.status, p.material, p.filament_type, "
             "p.estimated_time_min, p.printer_model, sf.filename FROM print_log p "
             "LEFT JOIN stl_files sf ON p.file_id = sf.id ORDER BY p.printed_at DESC LIMIT 4")) {
        activity.push_back(Json{{"icon", status_icon(row["status"])},
                                {"text", print_text(row)},
                                {"time", row["ts"].to_json()},
                                {"type", "print"}});
    }
}

// One directory's rows of one day, the batch's time that of its first row
// by id. Where no row holds "now", the days are grouped by the indexed
// expression, whose index gives each directory's rows by day and then id;
// else the table's rows are read by id, as that index would not give them.
std::string scan_batches_sql(Connection& conn) {
    const bool holds_now = core::database::indexed_at_holds_now(conn);
    const std::string day =
        holds_now ? std::string("indexed_at") : std::string(core::database::kIndexedAtWithoutNow);
    // indexed_at stands outside any aggregate, so SQLite takes it from one row of the group, and
    // which row depends on the order of reading. NOT INDEXED forces the table's own order, so
    // removing it can change the reported time.
    return std::string("SELECT indexed_at as ts, directory, COUNT(*) as cnt FROM stl_files ") +
           (holds_now ? "NOT INDEXED " : "") +
           "WHERE indexed_at IS NOT NULL GROUP BY directory, date(" + day +
           ") ORDER BY indexed_at DESC LIMIT 3";
}

void add_scan_entries(Connection& conn, Json& activity) {
    for (const auto& row : conn.execute(scan_batches_sql(conn))) {
        // Only the folder's last component is shown: 12 rows in /srv/models/dragons give "12
        // Dateien in /dragons".
        const std::string text =
            std::to_string(row["cnt"].as_int()) + " Dateien in /" +
            std::string(util::last_path_component(row["directory"].lenient_text()));
        activity.push_back(Json{{"icon", "\U0001F4C2"},
                                {"text", text},
                                {"time", row["ts"].to_json()},
                                {"type", "scan"}});
    }
}

}  // namespace

// Zero gives an empty text, which print_text leaves out, so an unknown duration does not show as
// "0h 0m". 60 gives "1h 0m".
std::string _duration_text(std::int64_t minutes) {
    if (minutes == 0) return "";
    return std::to_string(minutes / 60) + "h " + std::to_string(minutes % 60) + "m";
}

// Sorts by the time's text, newest first, which needs all times in one sortable format. An entry
// whose time is missing or no string counts as empty and goes last. The sort is stable, so at
// equal times a print stays ahead of a scan, having been added first.
void _sort_activity(Json& activity, std::size_t limit) {
    const auto time_of = [](const Json& entry) {
        const auto found = entry.find("time");
        return found != entry.end() && found->is_string() ? found->get<std::string>()
                                                          : std::string();
    };
    std::vector<Json> entries(activity.begin(), activity.end());
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const Json& a, const Json& b) { return time_of(a) > time_of(b); });
    if (entries.size() > limit) entries.resize(limit);
    activity = Json(entries);
}

http::Response api_command_center(http::Request&) {
    return core::database::db_session([](Connection& conn) {
        // SUM over an empty table is NULL, hence the COALESCE to 0. An aggregate without GROUP BY
        // returns exactly one row, so at(0) holds even then.
        const auto library = conn.execute(
                                     "SELECT COUNT(*) as cnt, COALESCE(SUM(filesize),0) as sz, "
                                     "COALESCE(SUM(CASE WHEN file_type='3mf' THEN 1 ELSE 0 END),0) "
                                     "as tmf_count FROM stl_files")
                                 .at(0);
        const std::int64_t folders = conn.scalar_int("SELECT COUNT(*) FROM library_folders");
        const auto prints = conn.execute(
                                    "SELECT COUNT(*) as total_prints, COALESCE(SUM(CASE WHEN "
                                    "embedded_in_3mf = 1 THEN 1 ELSE 0 END),0) as gcode_count "
                                    "FROM print_log")
                                .at(0);
        // A file printed three times counts once, and rows with a NULL file_id are not counted.
        const std::int64_t printed_files =
            conn.scalar_int("SELECT COUNT(DISTINCT file_id) FROM print_log");
        Json activity = Json::array();
        add_print_entries(conn, activity);
        add_scan_entries(conn, activity);
        // The queries deliver at most 4 prints and 3 scans, seven entries, so the limit of 8
        // starts to cut only if their LIMITs are raised.
        _sort_activity(activity, kActivityLimit);

        Json answer = Json::object();
        answer["total_files"] = library["cnt"].as_int();
        answer["total_size"] = library["sz"].to_json();
        answer["tmf_count"] = library["tmf_count"].as_int();
        answer["total_prints"] = prints["total_prints"].as_int();
        answer["folder_count"] = folders;
        answer["gcode_count"] = prints["gcode_count"].as_int();
        answer["printed_files"] = printed_files;
        answer["activity"] = activity;
        return http::Response::json(answer);
    });
}

}  // namespace routes::health
