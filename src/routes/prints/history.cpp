#include "routes/prints/history.h"

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/threemf_embed.h"
#include "http/request.h"
#include "http/response.h"
#include "platform/file_ops.h"
#include "routes/prints/print_pairing.h"
#include "routes/prints/print_rows.h"

namespace routes::prints {

namespace {

using core::sqlite::Row;
using Json = nlohmann::ordered_json;

// A file's rows, newest first; rows printed at the same time newest id first,
// the same order in the history and in the metadata view.
constexpr std::string_view kFileRowsOrder = " ORDER BY printed_at DESC, id DESC";

struct FileRow {
    std::string filepath;
    core::sqlite::Value file_type;
};

std::optional<FileRow> file_row(core::database::Connection& conn, std::int64_t file_id) {
    const auto rows =
        conn.execute("SELECT filepath, file_type FROM stl_files WHERE id = ?", {file_id});
    if (rows.empty()) return std::nullopt;
    return FileRow{rows[0]["filepath"].as_text(), rows[0]["file_type"]};
}

// The archive's records newest first, when the file is a 3MF model that is
// there and holds some; empty otherwise.
Json embedded_records(const std::optional<FileRow>& file) {
    if (!file || !is_3mf_type(file->file_type) || !platform::is_present(file->filepath))
        return Json::array();
    const auto data = core::threemf_embed::read_print_data(file->filepath);
    if (!data) return Json::array();
    return newest_first(*data);
}

// Plate addresses for the prints of one answer: an address wherever the
// plate route finds a picture for the print, its version's or the newest
// one; "" only where the archive has none to give (G-code without
// thumbnails brings none), so no page asks for a missing one. Each archive is
// read once.
class PlateAddresses {
  public:
    std::string operator()(const std::string& filepath, std::int64_t version, std::string url) {
        auto archive = archives_.find(filepath);
        if (archive == archives_.end()) {
            archive =
                archives_.emplace(filepath, core::threemf_embed::PlatePictures(filepath)).first;
        }
        return archive->second.has(archive_version(version)) ? std::move(url) : std::string();
    }

  private:
    std::map<std::string, core::threemf_embed::PlatePictures> archives_;
};

// The plate address of one print row as the plate route answers it: a
// picture only for a row of embedded G-code whose archive holds one.
std::string plate_of_row(const Row& row, const std::string& filepath) {
    if (!is_truthy(row["embedded_in_3mf"])) return {};
    PlateAddresses plate_if_any;
    return plate_if_any(filepath, number_or_zero(row["gcode_version"]),
                        print_plate_url(row["id"].as_int()));
}

Json row_item(const Row& row, const std::string& filepath, PlateAddresses& plate_if_any) {
    Json item = row.to_json();
    if (is_truthy(row["embedded_in_3mf"]))
        item["plate_thumbnail"] = plate_if_any(filepath, number_or_zero(row["gcode_version"]),
                                               print_plate_url(row["id"].as_int()));
    return item;
}

Json row_history(const std::vector<Row>& rows, const std::string& filepath) {
    PlateAddresses plate_if_any;
    Json items = Json::array();
    for (const Row& row : rows) items.push_back(row_item(row, filepath, plate_if_any));
    return items;
}

std::string print_time(const Json& item) {
    const auto printed_at = item.find("printed_at");
    return printed_at != item.end() && printed_at->is_string() ? printed_at->get<std::string>()
                                                               : std::string();
}

// Both lists newest first, merged by printed_at. Each list keeps its own
// order: the page addresses a record without a row by its place among the
// records. At the same time the record comes first.
Json merged_by_print_time(Json records, Json rows) {
    Json items = Json::array();
    std::size_t r = 0;
    std::size_t w = 0;
    while (r < records.size() || w < rows.size()) {
        const bool record_next =
            w == rows.size() ||
            (r < records.size() && print_time(records[r]) >= print_time(rows[w]));
        items.push_back(std::move(record_next ? records[r++] : rows[w++]));
    }
    return items;
}

// The columns the user writes on a print's row when logging or editing it.
// The archive's record holds what the G-code says; an upload writes it
// without these, so the row's values stand for the print.
constexpr const char* kUserColumns[] = {"printer", "status", "material", "duration_min", "notes"};

void take_user_columns(Json& item, const Row& row) {
    for (const char* column : kUserColumns) {
        const core::sqlite::Value& value = row[column];
        if (value.type() != core::sqlite::Value::Type::Null) item[column] = value.to_json();
    }
}

// The archive's records, each with its row where one pairs with it, and the
// rows that no record pairs with: a print logged by hand has no record but is
// a print of the model all the same. A record that a later upload of the
// same print replaced is left out: it stays in the print data as an earlier
// version.
Json embedded_history(const Json& records, const std::vector<Row>& rows, std::int64_t file_id,
                      const std::string& filepath) {
    const std::vector<PrintRowKey> keys = row_keys(rows);
    const auto pairs = pair_records(records, keys);
    std::vector<bool> paired(rows.size(), false);
    PlateAddresses plate_if_any;
    Json items = Json::array();
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!pairs[i] && replaced_by_later_upload(records[i], keys)) continue;
        Json item = records[i];
        item["file_id"] = file_id;
        item["embedded_in_3mf"] = 1;
        add_gcode_layer_height(item);
        const std::int64_t version = record_version(records[i]);
        // A record without a row has no id: its plate is addressed by the
        // record's place among the records of this answer.
        std::string plate = file_plate_url(file_id, i);
        if (pairs[i]) {
            paired[*pairs[i]] = true;
            const std::int64_t id = rows[*pairs[i]]["id"].as_int();
            item["id"] = id;
            take_user_columns(item, rows[*pairs[i]]);
            plate = print_plate_url(id);
        }
        item["plate_thumbnail"] = plate_if_any(filepath, version, std::move(plate));
        items.push_back(std::move(item));
    }
    Json unpaired = Json::array();
    for (std::size_t j = 0; j < rows.size(); ++j) {
        if (!paired[j]) unpaired.push_back(row_item(rows[j], filepath, plate_if_any));
    }
    return merged_by_print_time(std::move(items), std::move(unpaired));
}

}  // namespace

http::Response api_get_prints(http::Request& req) {
    const std::int64_t file_id = req.path_int("file_id");
    std::optional<FileRow> file;
    std::vector<Row> rows;
    core::database::db_session([&](core::database::Connection& conn) {
        file = file_row(conn, file_id);
        rows = conn.execute(
            "SELECT * FROM print_log WHERE file_id = ?" + std::string(kFileRowsOrder), {file_id});
    });
    const Json records = embedded_records(file);
    const std::string filepath = file ? file->filepath : std::string();
    if (records.empty()) return http::Response::json(row_history(rows, filepath));
    return http::Response::json(embedded_history(records, rows, file_id, filepath));
}

http::Response api_file_print_data(http::Request& req) {
    const std::int64_t file_id = req.path_int("file_id");
    const auto file = core::database::db_session(
        [&](core::database::Connection& conn) { return file_row(conn, file_id); });
    if (!file) throw http::HttpError(404, std::string("Datei nicht gefunden"));
    const Json records = embedded_records(file);
    Json items = Json::array();
    for (std::size_t i = 0; i < records.size(); ++i) {
        Json item = records[i];
        item["plate_thumbnail"] = file_plate_url(file_id, i);
        item["embedded_in_3mf"] = 1;
        item["has_gcode"] = true;
        item["file_id"] = file_id;
        item["_index"] = i;
        add_gcode_layer_height(item);
        items.push_back(std::move(item));
    }
    const bool has_gcode = !items.empty();
    return http::Response::json({{"prints", std::move(items)}, {"has_gcode", has_gcode}});
}

http::Response api_prints_archived(http::Request&) {
    const auto rows = core::database::db_session([](core::database::Connection& conn) {
        return conn.execute(
            "SELECT p.*, sf.filename, sf.thumbnail_path, sf.filepath FROM print_log p "
            "JOIN stl_files sf ON p.file_id = sf.id WHERE p.embedded_in_3mf = 1 "
            "ORDER BY p.printed_at DESC, p.id DESC");
    });
    PlateAddresses plate_if_any;
    Json items = Json::array();
    for (const Row& row : rows) {
        Json item = row.to_json();
        item["plate_thumbnail"] =
            plate_if_any(row["filepath"].as_text(), number_or_zero(row["gcode_version"]),
                         print_plate_url(row["id"].as_int()));
        items.push_back(std::move(item));
    }
    return http::Response::json(items);
}

http::Response api_gcode_meta(http::Request& req) {
    const std::int64_t print_id = req.path_int("print_id");
    const auto print = core::database::db_session([&](core::database::Connection& conn) {
        return conn.execute(
            "SELECT p.id, p.file_id, f.filepath FROM print_log p "
            "JOIN stl_files f ON p.file_id = f.id WHERE p.id = ?",
            {print_id});
    });
    if (print.empty()) throw http::HttpError(404, std::string("Druckauftrag nicht gefunden"));
    const std::string filepath = print[0]["filepath"].as_text();
    const std::int64_t file_id = print[0]["file_id"].as_int();
    if (!platform::is_present(filepath))
        throw http::HttpError(404, std::string("Datei nicht mehr vorhanden"));
    const auto data = core::threemf_embed::read_print_data(filepath);
    const Json records = data ? newest_first(*data) : Json::array();
    if (records.empty()) throw http::HttpError(404, std::string("Keine Druckdaten in der Datei"));

    const auto rows = core::database::db_session([&](core::database::Connection& conn) {
        return conn.execute(
            "SELECT id, embedded_in_3mf, gcode_version, printed_at FROM print_log "
            "WHERE file_id = ?" +
                std::string(kFileRowsOrder),
            {file_id});
    });
    std::optional<std::size_t> position;
    for (std::size_t j = 0; j < rows.size() && !position; ++j) {
        if (rows[j]["id"].as_int() == print_id) position = j;
    }
    Json item = records[record_for_row(records, row_keys(rows), position)];
    item["id"] = print[0]["id"].as_int();
    item["file_id"] = file_id;
    item["embedded_in_3mf"] = 1;
    item["has_gcode"] = true;
    item["plate_thumbnail"] = position ? plate_of_row(rows[*position], filepath) : std::string();
    add_gcode_layer_height(item);
    return http::Response::json(item);
}

}  // namespace routes::prints
