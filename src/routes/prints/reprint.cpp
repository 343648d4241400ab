/*
 * Fetches G-code out of a 3MF archive, writes it to a new file and starts a slicer on it. One
 * route begins at a logged print and takes the G-code version and the slicer's name from its row;
 * the other begins at a model file and a position in its archive's print records. Both meet in
 * embedded_gcode and hand_to_slicer, so they differ only in how they arrive at the archive, the
 * version and the slicer. The checks run from the database to the file to the archive member, and
 * nothing is written until the G-code has been read.
 */
#include "routes/prints/reprint.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "core/database.h"
#include "core/threemf_embed.h"
#include "http/request.h"
#include "http/response.h"
#include "platform/file_ops.h"
#include "routes/library_file.h"
#include "routes/prints/print_pairing.h"
#include "routes/prints/print_rows.h"
#include "routes/prints/reprint_files.h"
#include "routes/slicers/slicer_launch.h"

namespace routes::prints {

namespace {

using Json = nlohmann::ordered_json;

// The index a request sent, when it is not null; a negative one names no
// entry at all.
std::optional<std::int64_t> sent_index(const Json& value) {
    // Null means that no choice was sent and is kept apart from 0, which names the first entry.
    // Refusing negative values here lets callers cast the index to an unsigned type for their
    // range checks.
    if (value.is_null()) return std::nullopt;
    const auto index = value.get<std::int64_t>();
    if (index < 0) throw http::HttpError(404, std::string("Not Found"));
    return index;
}

// An entry that is no object, or has no "name", yields an empty string, so callers need not check
// its shape. The value stays JSON because the configuration may hold something other than text
// there; such a value equals no recorded name.
Json entry_name(const Json& entry) {
    if (!entry.is_object()) return "";
    return entry.value("name", Json(""));
}

// The slicer at the index asked for; else, when a name is given, the first
// of that name; else the first one.
Json choose_slicer(const Json& slicers, std::optional<std::int64_t> index,
                   const std::optional<std::string>& recorded_name) {
    if (slicers.empty()) throw http::HttpError(400, std::string("Kein Slicer konfiguriert"));
    // An index past the end is no error but falls through to the name and then to the first
    // slicer: with two slicers, index 1 takes the second, while index 5 is treated as if none had
    // been sent.
    if (index && static_cast<std::size_t>(*index) < slicers.size()) return slicers[*index];
    if (recorded_name) {
        for (const Json& entry : slicers) {
            if (entry_name(entry) == *recorded_name) return entry;
        }
    }
    return slicers[0];
}

// Writes the G-code for the slicer and starts it; the answer of both routes.
http::Response hand_to_slicer(const std::string& gcode, std::optional<std::int64_t> slicer_index,
                              const std::optional<std::string>& recorded_name) {
    // The clean-up comes before the write and goes by age, so files recently handed to a slicer
    // stay in place.
    remove_old_reprint_files();
    const std::string file = write_reprint_file(gcode).string();
    const Json slicer = choose_slicer(slicers::configured_slicers(), slicer_index, recorded_name);
    slicers::start_slicer(slicer, slicers::existing_slicer_path(slicer), file);
    Json answer = Json::object();
    answer["reprinted"] = file;
    answer["slicer"] = entry_name(slicer);
    return http::Response::json(answer);
}

std::string embedded_gcode(const std::string& filepath, std::int64_t version) {
    const auto gcode = core::threemf_embed::extract_gcode(filepath, archive_version(version));
    // An empty member is treated like a missing one, so a slicer is not started on an empty file.
    if (!gcode || gcode->empty()) {
        throw http::HttpError(404, std::string("Kein GCode in der 3MF eingebettet"));
    }
    return *gcode;
}

}  // namespace

http::Response api_reprint(http::Request& req) {
    const std::int64_t print_id = req.path_int("print_id");
    const auto slicer_index = sent_index(req.body()["slicer_index"]);
    const auto rows = core::database::db_session([&](core::database::Connection& conn) {
        return conn.execute(
            "SELECT p.slicer, p.embedded_in_3mf, p.gcode_version, f.filepath FROM print_log p "
            "JOIN stl_files f ON p.file_id = f.id WHERE p.id = ?",
            {print_id});
    });
    if (rows.empty()) throw http::HttpError(404, std::string("Druckauftrag nicht gefunden"));
    const auto& row = rows[0];
    // The flag is checked before the file, so a print without embedded G-code gets its own message
    // even when the model is gone as well.
    if (!is_truthy(row["embedded_in_3mf"])) {
        throw http::HttpError(404, std::string("Kein eingebetteter GCode vorhanden"));
    }
    const std::string filepath = row["filepath"].as_text();
    if (!platform::is_present(filepath))
        throw http::HttpError(404, std::string("3MF-Datei nicht gefunden"));
    const std::string gcode = embedded_gcode(filepath, number_or_zero(row["gcode_version"]));
    const auto& slicer = row["slicer"];
    // A row without a slicer name passes an empty string, not an absent one, so the search by name
    // still runs; when no entry's name is empty, the first slicer is taken.
    const std::string recorded =
        slicer.type() == core::sqlite::Value::Type::Text ? slicer.as_text() : "";
    return hand_to_slicer(gcode, slicer_index, recorded);
}

http::Response api_file_reprint(http::Request& req) {
    const std::int64_t file_id = req.path_int("file_id");
    const auto slicer_index = sent_index(req.body()["slicer_index"]);
    const auto version_index = *sent_index(req.body()["version_index"]);
    const core::sqlite::Row row = routes::library_file_or_404(file_id, "filepath, file_type");
    if (!is_3mf_type(row["file_type"])) {
        throw http::HttpError(400, std::string("Nur 3MF-Dateien haben eingebetteten GCode"));
    }
    const std::string filepath = row["filepath"].as_text();
    if (!platform::is_present(filepath))
        throw http::HttpError(404, std::string("3MF-Datei nicht gefunden"));
    // Version 0 stands when the archive yields no print data or the position lies past the last
    // record; whether there is G-code for it is then decided by embedded_gcode.
    std::int64_t version = 0;
    if (const auto data = core::threemf_embed::read_print_data(filepath)) {
        // The position counts in the order that newest_first gives, not in the order stored in the
        // archive, so the list must be arranged before it is indexed.
        const Json records = newest_first(*data);
        if (static_cast<std::size_t>(version_index) < records.size()) {
            version = record_version(records[version_index]);
        }
    }
    // No print row is involved here, so there is no recorded name: the slicer sent with the
    // request is used, or else the first one.
    return hand_to_slicer(embedded_gcode(filepath, version), slicer_index, std::nullopt);
}

}  // namespace routes::prints
