/*
 * Answers a poll for index changes with two lists and the time to ask from next. The requested
 * time becomes two texts because indexed_at is compared as local time with microseconds and
 * changed_at as UTC whole seconds; two parsers turn such texts back into numbers. Each list comes
 * with an optional upper bound, set when the limit cut it. The handler reads the clock before the
 * queries, then lowers that time to the smallest bound, so successive polls can overlap and a
 * client has to accept the same row twice.
 */
#include "routes/scanner_routes/scan_updates.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "core/database.h"
#include "http/request.h"
#include "http/response.h"
#include "util/clock.h"
#include "util/time_text.h"

namespace routes::scanner_routes {

namespace {

using Json = nlohmann::ordered_json;
using core::database::Connection;
using core::sqlite::Row;
using core::sqlite::Value;

// A bare date is enough: in text comparison it sorts before any longer text that begins with it,
// so one constant serves both column formats.
constexpr const char* kEpochText = "1970-01-01";
// 0001-01-01 and 10000-01-01 UTC: the calendar of the stored texts.
constexpr double kEarliest = -62135596800.0;
constexpr double kLatest = 253402300800.0;

constexpr const char* kFileColumns =
    "SELECT id, filename, directory, library_folder, filesize, file_hash, file_type, "
    "triangle_count, object_count, thumbnail_path, file_modified_at, favorite, rating, seen, "
    "geometry_parsed, indexed_at FROM stl_files ";

// NaN gets past the callers' early return, since NaN <= 0 is false, and has to be stopped here,
// before the conversions to integers that cannot hold it or an infinite value. The upper end is
// exclusive because year 10000 would need a fifth digit and break the order of the texts.
void check_range(double since_ts) {
    if (!std::isfinite(since_ts) || since_ts < kEarliest || since_ts >= kLatest) {
        throw std::out_of_range("since_ts outside the calendar");
    }
}

bool is_empty_text(const Value& value) {
    return value.is_null() || (value.type() == Value::Type::Text && value.as_text().empty());
}

// NULL and text are not zero here, not even the text "0"; callers that treat NULL specially test
// for it themselves.
bool is_zero(const Value& value) {
    return value.type() == Value::Type::Integer
               ? value.as_int() == 0
               : value.type() == Value::Type::Real && value.as_real() == 0.0;
}

// NULL counts as set: rows from before the column existed.
bool flag_or_true(const Value& value) { return value.is_null() || !is_zero(value); }

// Builds one entry of "files". Most columns pass through as stored; the others get a default so
// that the client need not handle NULL: an object_count of NULL or 0 becomes 1, a missing
// file_type becomes "stl".
Json file_object(const Row& row) {
    Json file = Json::object();
    file["id"] = row["id"].as_int();
    file["filename"] = row["filename"].to_json();
    file["directory"] = row["directory"].to_json();
    file["library_folder"] = row["library_folder"].to_json();
    file["filesize"] = row["filesize"].to_json();
    file["file_hash"] = is_empty_text(row["file_hash"]) ? Json("") : row["file_hash"].to_json();
    file["file_type"] = is_empty_text(row["file_type"]) ? Json("stl") : row["file_type"].to_json();
    file["triangle_count"] = row["triangle_count"].to_json();
    const Value& objects = row["object_count"];
    file["object_count"] = objects.is_null() || is_zero(objects) ? Json(1) : objects.to_json();
    const Value& thumbnail = row["thumbnail_path"];
    file["thumbnail"] =
        is_empty_text(thumbnail) ? Json(nullptr) : Json("/api/thumbnails/" + thumbnail.as_text());
    file["modified"] = row["file_modified_at"].to_json();
    // NULL means false here, the opposite of seen and geometry_parsed below.
    file["favorite"] = !row["favorite"].is_null() && !is_zero(row["favorite"]);
    file["rating"] = row["rating"].is_null() ? Json(0) : row["rating"].to_json();
    file["seen"] = flag_or_true(row["seen"]);
    file["geometry_parsed"] = flag_or_true(row["geometry_parsed"]);
    return file;
}

struct Listed {
    Json items = Json::array();
    std::optional<double> complete_before;  // set when the list was cut
};

// Rows at or after since by (indexed_at, id); when more than the limit
// wait, the rows of the last answered time are all taken, so the list is
// whole up to just after that time.
Listed indexed_files(Connection& conn, const std::string& since) {
    const std::string visible = "WHERE indexed_at >= ? AND hidden = 0 ";
    // One row more than the limit is requested: a 501st row proves that something is left over,
    // without a separate count.
    auto rows =
        conn.execute(std::string(kFileColumns) + visible + "ORDER BY indexed_at, id LIMIT " +
                         std::to_string(kUpdateLimit + 1),
                     {since});
    Listed listed;
    if (rows.size() > kUpdateLimit) {
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kUpdateLimit), rows.end());
        // Copies: inserting the ties below may move the rows.
        const Value last_time = rows.back()["indexed_at"];
        const Value last_id = rows.back()["id"];
        // The order within one time is by id, so the ties left out are exactly those with a higher
        // id. If rows 499 to 502 share a time, the cut keeps 499 and 500, and this query brings
        // back 501 and 502. The list can therefore grow beyond the limit.
        const auto ties = conn.execute(std::string(kFileColumns) +
                                           "WHERE indexed_at = ? AND hidden = 0 AND id > ? "
                                           "ORDER BY id",
                                       {last_time, last_id});
        rows.insert(rows.end(), ties.begin(), ties.end());
        const auto micros = last_time.type() == Value::Type::Text
                                ? local_text_micros(last_time.as_text())
                                : std::nullopt;
        // One microsecond past the last answered time, so the inclusive >= of the next poll starts
        // behind these rows: a last time ending in .250000 gives a bound ending in .250001.
        if (micros) listed.complete_before = static_cast<double>(*micros + 1) / 1e6;
    }
    for (const Row& row : rows) listed.items.push_back(file_object(row));
    return listed;
}

// Ids by the first removal at or after since; when more than the limit
// wait, every id first removed in the last answered second is taken too.
Listed removed_ids(Connection& conn, const std::string& since) {
    // Grouping gives one row per id however often it was logged. The minimum covers just the
    // entries at or after since, so an id logged again later can turn up in a later poll too.
    const std::string grouped =
        "SELECT file_id, MIN(changed_at) AS first_at FROM file_change_log "
        "WHERE action IN ('deleted', 'hidden') AND changed_at >= ? GROUP BY file_id ";
    auto rows = conn.execute(
        grouped + "ORDER BY first_at, file_id LIMIT " + std::to_string(kUpdateLimit + 1), {since});
    Listed listed;
    if (rows.size() > kUpdateLimit) {
        const Value last = rows[kUpdateLimit - 1]["first_at"];
        // The grouped query runs again without a limit, up to the time of the 500th row. HAVING is
        // needed because the condition is on the group's minimum, which WHERE cannot see.
        rows = conn.execute(grouped + "HAVING MIN(changed_at) <= ?", {since, last});
        const auto seconds =
            last.type() == Value::Type::Text ? utc_text_seconds(last.as_text()) : std::nullopt;
        // The log texts have whole seconds, so the next poll starts a full second later: a last
        // removal at 12:00:05 gives 12:00:06.
        if (seconds) listed.complete_before = static_cast<double>(*seconds + 1);
    }
    std::vector<std::int64_t> ids;
    for (const Row& row : rows) ids.push_back(row["file_id"].as_int());
    // The queries deliver by time or in no stated order; sorting makes the answer ascend by id in
    // both cases.
    std::sort(ids.begin(), ids.end());
    for (std::int64_t id : ids) listed.items.push_back(id);
    return listed;
}

// Reads exactly `count` digits at pos.
std::optional<int> digits_at(std::string_view text, std::size_t pos, std::size_t count) {
    if (pos + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// "YYYY-MM-DD?HH:MM:SS" with the given separator between date and time.
std::optional<std::tm> calendar_fields(std::string_view text, char separator) {
    // The length is tested first, which keeps the fixed positions after it within the text. Longer
    // texts pass; the callers decide what may follow the seconds.
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != separator ||
        text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    const auto year = digits_at(text, 0, 4), month = digits_at(text, 5, 2),
               day = digits_at(text, 8, 2), hour = digits_at(text, 11, 2),
               minute = digits_at(text, 14, 2), second = digits_at(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    std::tm fields{};
    // std::tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
    fields.tm_year = *year - 1900;
    fields.tm_mon = *month - 1;
    fields.tm_mday = *day;
    fields.tm_hour = *hour;
    fields.tm_min = *minute;
    fields.tm_sec = *second;
    // A negative value lets mktime find out whether daylight saving time applied at that local
    // time.
    fields.tm_isdst = -1;
    return fields;
}

}  // namespace

std::string indexed_since_text(double since_ts) {
    if (since_ts <= 0) return kEpochText;
    check_range(since_ts);
    // Rounding, not truncating, recovers the exact microsecond of a time answered earlier, whose
    // double may lie slightly below it.
    const auto micros = static_cast<std::int64_t>(std::llround(since_ts * 1e6));
    return util::local_iso_time(
        std::chrono::system_clock::time_point(std::chrono::microseconds(micros)));
}

std::string changed_since_text(double since_ts) {
    if (since_ts <= 0) return kEpochText;
    check_range(since_ts);
    // Rounded down because the log has no fractions: for 12.7 the text names second 12, so a
    // removal logged in that second is still found, if need be twice.
    const auto whole = static_cast<std::time_t>(std::floor(since_ts));
    std::tm utc{};
    ::gmtime_r(&whole, &utc);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

std::optional<std::int64_t> local_text_micros(std::string_view text) {
    auto fields = calendar_fields(text, 'T');
    if (!fields) return std::nullopt;
    std::int64_t micros = 0;
    // 26 characters are the 19 up to the seconds, a point and exactly six digits, so the fraction
    // can be taken as microseconds without scaling.
    if (text.size() == 26 && text[19] == '.') {
        const auto fraction = digits_at(text, 20, 6);
        if (!fraction) return std::nullopt;
        micros = *fraction;
    } else if (text.size() != 19) {
        return std::nullopt;
    }
    const std::time_t seconds = ::mktime(&*fields);
    if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<std::int64_t>(seconds) * 1000000 + micros;
}

std::optional<std::int64_t> utc_text_seconds(std::string_view text) {
    auto fields = calendar_fields(text, ' ');
    if (!fields || text.size() != 19) return std::nullopt;
    // timegm reads the fields as UTC; mktime would shift the result by the local offset.
    return static_cast<std::int64_t>(::timegm(&*fields));
}

http::Response api_scan_updates(http::Request& req) {
    const double since_ts = req.query_number("since_ts");
    // Both texts are made before the database is used, so a time out of range throws without
    // starting a session.
    const std::string indexed_since = indexed_since_text(since_ts);
    const std::string changed_since = changed_since_text(since_ts);
    // Taken first: whatever is written while the lists are read comes again.
    double server_ts = util::epoch_seconds();
    auto [files, removed] = core::database::db_session([&](Connection& conn) {
        return std::pair(indexed_files(conn, indexed_since), removed_ids(conn, changed_since));
    });
    // Both lists share one answered time, so the earlier bound wins. With the files cut at
    // 100.000001, the removals complete and the clock at 200, the answer is 100.000001, and
    // removals after that are sent again.
    for (const auto& bound : {files.complete_before, removed.complete_before}) {
        if (bound) server_ts = std::min(server_ts, *bound);
    }
    Json answer = Json::object();
    answer["files"] = std::move(files.items);
    answer["removed_ids"] = std::move(removed.items);
    answer["server_ts"] = server_ts;
    return http::Response::json(answer);
}

}  // namespace routes::scanner_routes
