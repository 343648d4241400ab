/*
 * Takes a slicer file uploaded for a logged print, reads settings and picture from it and embeds
 * the G-code in the print's 3MF model. The request is checked first, then the upload is written to
 * a temporary copy, because the parsers work on a path. From that copy the data goes through the
 * parser into the archive, and from there into the print's row, which needs the G-code version
 * that the embedding returned. A failed embedding that is reported rather than thrown still
 * updates the settings in the row. HTTP errors keep their status; other failures are logged and,
 * unless they concern storage, answered with 500.
 */
#include "routes/prints/upload.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>

#include "core/config.h"
#include "core/database.h"
#include "core/storage_failure.h"
#include "core/tee.h"
#include "core/threemf_embed.h"
#include "http/request.h"
#include "http/response.h"
#include "platform/file_ops.h"
#include "platform/paths.h"
#include "routes/prints/gcode_parsers.h"
#include "routes/prints/print_entry.h"
#include "routes/prints/print_rows.h"
#include "util/json_text.h"
#include "util/time_text.h"

namespace routes::prints {

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

struct PrintModel {
    std::string filepath;
    // Kept as the database value, since is_3mf_type judges it in that form.
    core::sqlite::Value file_type;
};

std::optional<PrintModel> print_model(std::int64_t print_id) {
    const auto rows = core::database::db_session([&](core::database::Connection& conn) {
        return conn.execute(
            "SELECT p.id, p.file_id, f.filepath, f.file_type, f.thumbnail_path "
            "FROM print_log p JOIN stl_files f ON p.file_id = f.id WHERE p.id = ?",
            {print_id});
    });
    if (rows.empty()) return std::nullopt;
    return PrintModel{rows[0]["filepath"].as_text(), rows[0]["file_type"]};
}

// The G-code to store: the plain upload itself, or the archive's G-code
// member, which the parser read as well.
std::string gcode_of_upload(bool plain, const std::string& content, const fs::path& copy) {
    if (plain) {
        // A plain upload is held to the size limit for G-code members before it is embedded. The
        // length_error is no HTTP error, so the route logs it and answers with 500.
        if (content.size() > core::threemf_embed::kMaxGcodeMember) {
            throw std::length_error("GCode größer als " +
                                    std::to_string(core::threemf_embed::kMaxGcodeMember) +
                                    " Bytes");
        }
        return content;
    }
    auto gcode = read_gcode_member(copy);
    if (!gcode) {
        throw http::HttpError(400, std::string("Die hochgeladene 3MF-Datei enthält keinen GCode"));
    }
    return std::move(*gcode);
}

// The row takes the settings; its embedding state only when this upload was
// embedded, so a failed embedding leaves an earlier one in place.
void update_row(std::int64_t print_id, const Json& meta,
                const core::threemf_embed::EmbedResult& embedded) {
    // Both columns are emptied by each upload that gets this far, whether or not the embedding
    // succeeded.
    std::string sql = "UPDATE print_log SET gcode_path = '', plate_thumbnail = ''";
    core::sqlite::Params params;
    if (embedded.ok) {
        sql += ", embedded_in_3mf = ?, gcode_version = ?";
        // This assignment replaces the whole list, so it has to come before the other values are
        // appended. Values are bound in the order of the question marks: embedding state,
        // settings, metadata, and the id last.
        params = {1, embedded.gcode_version};
    }
    for (const SettingsColumn& column : kSettingsColumns) {
        // Column names cannot be bound as parameters, so they come from the fixed table
        // kSettingsColumns; whatever stems from the upload is bound as a value.
        sql += ", " + std::string(column.name) + " = ?";
        params.push_back(settings_value(meta, column));
    }
    sql += ", metadata_json = ? WHERE id = ?";
    params.push_back(util::json_dumps(meta));
    params.emplace_back(print_id);
    core::database::db_session([&](core::database::Connection& conn) {
        conn.execute(sql, params);
        conn.commit();
    });
}

bool ends_with_any(std::string_view name, std::initializer_list<std::string_view> suffixes) {
    return std::any_of(suffixes.begin(), suffixes.end(),
                       [&](std::string_view suffix) { return name.ends_with(suffix); });
}

Json embed_upload(std::int64_t print_id, const PrintModel& model, const std::string& content,
                  bool plain, const fs::path& copy) {
    // Parsing, reading the G-code and embedding all come before update_row, so an exception in any
    // of them leaves the row as it was.
    GcodeParse parsed = plain ? _parse_plain_gcode(copy) : _parse_gcode_3mf(copy);
    const std::string gcode = gcode_of_upload(plain, content, copy);
    Json entry = print_entry(parsed.meta, util::local_iso_now_seconds());
    const core::threemf_embed::EmbedResult embedded =
        embed_into_model(model.filepath, gcode, parsed.picture, entry);
    update_row(print_id, parsed.meta, embedded);
    Json answer = Json::object();
    answer["print_id"] = print_id;
    answer["embedded"] = embedded.ok;
    answer["converted_stl"] = false;
    // The answer describes this upload alone: after a failed embedding it says 0 and false, even
    // if the row still points to an earlier embedded version.
    answer["gcode_version"] = embedded.ok ? embedded.gcode_version : 0;
    answer["plate_thumbnail"] = embedded.ok ? print_plate_url(print_id) : "";
    answer["has_gcode"] = embedded.ok;
    // The settings are moved out last, because the print entry and the row are both built from
    // them first.
    answer["metadata"] = std::move(parsed.meta);
    return answer;
}

}  // namespace

http::Response api_upload_gcode(http::Request& req) {
    const std::int64_t print_id = req.path_int("print_id");
    const http::UploadedFile& file = req.form_file("file");
    // The comparison respects case, so "part.gcode" is accepted and "part.GCODE" is refused.
    if (!ends_with_any(file.filename, {".gcode.3mf", ".3mf", ".gcode"})) {
        throw http::HttpError(400, std::string("Nur .gcode.3mf, .3mf oder .gcode Dateien erlaubt"));
    }
    // The print and its model's type are settled before the copy is written, so a refused request
    // leaves no work on disk.
    const auto model = print_model(print_id);
    if (!model) throw http::HttpError(404, std::string("Druckauftrag nicht gefunden"));
    if (!is_3mf_type(model->file_type)) {
        throw http::HttpError(400, std::string("Nur 3MF-Modelle können GCode-Daten einbetten. "
                                               "Konvertiere im Slicer zu 3MF."));
    }
    // The last suffix decides: "part.gcode" is plain, while "part.gcode.3mf" is an archive. The
    // copy's suffix, the parser and the source of the G-code follow from this.
    const bool plain = file.filename.ends_with(".gcode");
    // The upload's copy on disk, removed when the request ends however it ends.
    const platform::RemovedAtEnd copy(platform::write_unique_file(
        platform::private_temp_dir(), "upload-", plain ? ".gcode" : ".gcode.3mf", file.content));
    try {
        return http::Response::json(
            embed_upload(print_id, *model, file.content, plain, copy.path()));
    } catch (const http::HttpError&) {
        // Answers chosen further down, such as the 400 for an archive without G-code, pass through
        // with their own status and are not logged here.
        throw;
    } catch (const std::exception& error) {
        // The line is written before the storage check, so storage failures reach the log too,
        // although they are answered elsewhere.
        core::tee::write_stderr_line(std::string("  ⚠ upload-gcode Fehler: ") + error.what());
        // A full or read-only drive is answered in the words of the HTTP layer.
        if (core::storage_failure::storage_failure_of(std::current_exception())) throw;
        throw http::HttpError(500,
                              "GCode-Verarbeitung fehlgeschlagen: " + std::string(error.what()));
    }
}

}  // namespace routes::prints
