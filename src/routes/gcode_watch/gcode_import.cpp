/*
 * Takes one sliced G-code file into a 3MF model's print history. Both routes build a GcodeImport
 * and end in import_gcode, which checks the source, locks its path, loads the model's row and
 * hands over to embed_and_record. There the model's archive is written first, since the print_log
 * row needs the version number the embedding returns. Steps that give up the source or its traces
 * (pending print, trash, notification) follow once archive and row exist. An http::HttpError keeps
 * its status on the way out, and other standard exceptions become a 500.
 */
#include "routes/gcode_watch/gcode_import.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "core/config.h"
#include "core/database.h"
#include "core/ipc_bridge/gcode_notifications.h"
#include "core/tee.h"
#include "core/threemf_embed.h"
#include "http/request.h"
#include "http/response.h"
#include "platform/file_ops.h"
#include "routes/gcode_watch/known_gcode.h"
#include "routes/gcode_watch/matching.h"
#include "routes/gcode_watch/source_trash.h"
#include "routes/prints/gcode_parsers.h"
#include "routes/prints/print_entry.h"
#include "routes/prints/print_rows.h"
#include "util/json_text.h"
#include "util/time_text.h"
#include "util/unicode_class.h"

namespace routes::gcode_watch {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using core::database::Connection;
using core::sqlite::Value;

// What the import needs of the target's stl_files row. filename stays a database Value, so it
// reaches the answer through to_json without being forced to text.
struct Model {
    std::int64_t id = 0;
    std::string filepath;
    Value filename;
};

// One answer for an empty path, a vanished file and a file that is_known_gcode refuses, so the
// reply does not tell these cases apart.
[[noreturn]] void gcode_not_found() {
    throw http::HttpError(404, std::string("GCode-Datei nicht gefunden"));
}

// Loads the target by id and refuses it before anything is read or written: 404 without a row, 400
// when the row's type is not a 3MF one, as only such an archive can take the embedded data.
Model model_row(std::int64_t file_id) {
    const auto rows = core::database::db_session([&](Connection& conn) {
        return conn.execute("SELECT id, filepath, file_type, filename FROM stl_files WHERE id = ?",
                            {file_id});
    });
    if (rows.empty()) throw http::HttpError(404, std::string("Bibliotheksdatei nicht gefunden"));
    if (!routes::prints::is_3mf_type(rows[0]["file_type"])) {
        throw http::HttpError(400, std::string("Nur 3MF-Modelle können GCode-Daten einbetten. "
                                               "Konvertiere im Slicer zu 3MF."));
    }
    return {rows[0]["id"].as_int(), rows[0]["filepath"].as_text(), rows[0]["filename"]};
}

// Decides which parser and reader embed_and_record uses. "Part.GCODE" is plain text, while
// "part.gcode.3mf" and names with other endings are read as archives.
bool is_plain_gcode(const fs::path& path) {
    const std::string name = util::ascii_lower(path.filename().string());
    return name.ends_with(".gcode") && !name.ends_with(".gcode.3mf");
}

// Reads the whole file in binary mode, so the measured size equals the bytes read. The size is
// checked against the limit before the buffer is allocated. An empty file gives an empty string
// and no error.
std::string read_plain_gcode(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Datei nicht lesbar: " + path.string());
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::uint64_t>(in.tellg());
    if (size > core::threemf_embed::kMaxGcodeMember) {
        throw std::length_error("GCode größer als " +
                                std::to_string(core::threemf_embed::kMaxGcodeMember) + " Bytes");
    }
    std::string content(size, '\0');
    in.seekg(0);
    in.read(content.data(), static_cast<std::streamsize>(size));
    // A short read sets the stream's fail state. A file that shrank after it was measured is
    // therefore refused instead of being returned with NUL bytes at its end.
    if (!in) throw std::runtime_error("Datei nicht lesbar: " + path.string());
    return content;
}

// The print row: the first nine columns, the settings columns, metadata_json.
void insert_print_row(std::int64_t model_id, const Json& meta, const Json& entry,
                      int gcode_version) {
    // columns and params grow side by side: a name added here needs its value at the same position
    // in params, or later values land in the wrong columns.
    std::string columns =
        "file_id, printer, slicer, status, material, layer_height, printed_at, embedded_in_3mf, "
        "gcode_version";
    core::sqlite::Params params = {
        model_id,
        routes::prints::settings_value(meta, {"printer_model", true}),
        routes::prints::settings_value(meta, {"slicer", true}),
        "printed",
        routes::prints::settings_value(meta, {"filament_type", true}),
        routes::prints::settings_value(meta, {"layer_height_gcode", false}),
        entry["printed_at"].get<std::string>(),
        1,
        gcode_version};
    // The column names are joined into the SQL text and come from the kSettingsColumns table, not
    // from the request; the values are bound as parameters.
    for (const auto& column : routes::prints::kSettingsColumns) {
        columns += ", " + std::string(column.name);
        // support_enabled is taken from the entry, where embed_and_record has already reduced it
        // to a boolean, so the row and the embedded record agree. It is stored as 1 or 0.
        params.push_back(column.name == "support_enabled"
                             ? Value(entry["support_enabled"].get<bool>() ? 1 : 0)
                             : routes::prints::settings_value(meta, column));
    }
    columns += ", metadata_json";
    params.push_back(util::json_dumps(meta));
    // One mark per parameter: the first stands here, the loop adds the rest, so three parameters
    // give "?, ?, ?".
    std::string marks = "?";
    for (std::size_t i = 1; i < params.size(); ++i) marks += ", ?";
    core::database::db_session([&](Connection& conn) {
        conn.execute("INSERT INTO print_log (" + columns + ") VALUES (" + marks + ")", params);
        conn.commit();
    });
}

// Both ids must match, so a pending print that belongs to another file stays. Finding none only
// logs a warning, because the G-code is already embedded and recorded by then.
void close_pending_print(std::int64_t pending_id, std::int64_t file_id) {
    const auto deleted = core::database::db_session([&](Connection& conn) {
        conn.execute("DELETE FROM pending_prints WHERE id = ? AND file_id = ?",
                     {pending_id, file_id});
        const auto changes = conn.changes();
        conn.commit();
        return changes;
    });
    if (deleted == 0) {
        core::tee::write_stderr_line(
            "[gcode-import] WARN: pending_prints id=" + std::to_string(pending_id) +
            " file_id=" + std::to_string(file_id) + " not found, skipped delete");
    }
}

// The deletion and its entry in the change log share one commit, so neither is stored without the
// other.
void forget_source_row(std::int64_t row_id) {
    core::database::db_session([&](Connection& conn) {
        conn.execute("DELETE FROM stl_files WHERE id = ?", {row_id});
        // The interface's incremental updates learn of the row's end.
        core::database::log_file_changes(conn, std::vector<std::int64_t>{row_id}, "deleted");
        conn.commit();
    });
}

// A failure here leaves the import a success.
void consolidate_source(const std::string& gcode_path, std::int64_t model_id) {
    try {
        // Looked up before the move. The source may have no row of its own; then the callback
        // below has nothing to delete, and the file is still trashed.
        const auto row_id = _find_gcode_db_id(gcode_path);
        trash_consolidated_source(
            {gcode_path, row_id, model_id, _get_library_folder_for_path(gcode_path)}, [&] {
                if (row_id) forget_source_row(*row_id);
            });
    } catch (const std::exception& error) {
        core::tee::write_stderr_line(
            std::string("  \u26A0 Consolidation-Trash fehlgeschlagen (Import selbst war "
                        "erfolgreich): ") +
            error.what());
    }
}

// The error_code overload keeps a path that cannot be examined from throwing; it counts as absent.
bool source_is_there(const std::string& gcode_path) {
    std::error_code ec;
    return fs::exists(gcode_path, ec);
}

// Runs with the path lock held by import_gcode. It reads everything from the source before
// changing the model, and lets the source go last.
Json embed_and_record(const GcodeImport& request, const Model& model) {
    const fs::path gcode_path = request.gcode_path;
    const bool plain = is_plain_gcode(gcode_path);
    routes::prints::GcodeParse parsed = plain ? routes::prints::_parse_plain_gcode(gcode_path)
                                              : routes::prints::_parse_gcode_3mf(gcode_path);
    // When read_gcode_member finds no member, empty text goes on to embed_into_model.
    const std::string content = plain ? read_plain_gcode(gcode_path)
                                      : routes::prints::read_gcode_member(gcode_path).value_or("");
    Json entry = routes::prints::print_entry(parsed.meta, util::local_iso_now_seconds());
    // A missing setting is passed as null. The result must be a real boolean, since
    // insert_print_row reads it with get<bool>, which throws on other JSON types.
    entry["support_enabled"] =
        core::config::is_truthy(parsed.meta.value("support_enabled", Json()));
    const core::threemf_embed::EmbedResult embedded =
        routes::prints::embed_into_model(model.filepath, content, parsed.picture, entry);
    // Stops before the insert, so no print_log row names a version that the archive did not take.
    if (!embedded.ok) {
        throw http::HttpError(500, std::string("GCode konnte nicht eingebettet werden"));
    }
    insert_print_row(model.id, parsed.meta, entry, embedded.gcode_version);
    // An id of 0 counts as no pending print, just like an absent one.
    if (request.pending_id && *request.pending_id != 0) {
        close_pending_print(*request.pending_id, request.file_id);
    }
    // Comes after the archive and the row are written, so a failure up to here leaves the source
    // in place.
    if (request.delete_source) consolidate_source(request.gcode_path, model.id);
    // Done whether or not the source was deleted, since a file that has been imported needs no
    // further prompt.
    core::ipc_bridge::remove_gcode_notification_by_path(request.gcode_path);
    Json answer = Json::object();
    answer["success"] = true;
    answer["file_id"] = model.id;
    answer["gcode_version"] = embedded.gcode_version;
    // Constant, because model_row lets only 3MF targets through and nothing is converted on this
    // path.
    answer["converted_stl"] = false;
    answer["file_name"] = model.filename.to_json();
    return answer;
}

}  // namespace

// Compares the path as text, so another spelling of the same file finds nothing.
std::optional<std::int64_t> _find_gcode_db_id(const std::string& gcode_path) {
    const auto rows = core::database::db_session([&](Connection& conn) {
        return conn.execute("SELECT id FROM stl_files WHERE filepath = ? AND file_type = 'gcode'",
                            {gcode_path});
    });
    if (rows.empty()) return std::nullopt;
    return rows[0]["id"].as_int();
}

Json import_gcode(const GcodeImport& request) {
    // The system cuts a path at a NUL byte: such a text names another file.
    if (request.gcode_path.empty() || request.gcode_path.find('\0') != std::string::npos) {
        gcode_not_found();
    }
    // A source that is gone or is no G-code is refused before any lock is taken.
    if (!source_is_there(request.gcode_path) || !is_known_gcode(request.gcode_path)) {
        gcode_not_found();
    }
    // Imports of one source run one at a time, so that a second one (a double
    // click, or the inbox and a reverse link naming one file apart) meets a
    // source the first has moved away, as one after the other.
    const platform::PathLock one_import(request.gcode_path);
    // Asked again because the file may have gone while this call waited for the lock. With
    // delete_source off the source stays, and a second import of it runs in full and adds another
    // row.
    if (!source_is_there(request.gcode_path)) gcode_not_found();
    const Model model = model_row(request.file_id);
    try {
        return embed_and_record(request, model);
    } catch (const http::HttpError&) {
        // Refusals that already carry a status and text pass unchanged; the handler below would
        // wrap others in a 500.
        throw;
    } catch (const std::exception& error) {
        core::tee::write_stderr_line(std::string("  \u26A0 GCode-Import: ") + error.what());
        throw http::HttpError(500, "GCode-Import fehlgeschlagen: " + std::string(error.what()));
    }
}

// The fields are read with operator[] on a const object, which requires the keys to exist, so the
// body must have its full shape before it gets here.
http::Response api_gcode_import(http::Request& req) {
    const Json& body = req.body();
    GcodeImport request{body["gcode_path"].get<std::string>(), body["file_id"].get<std::int64_t>(),
                        std::nullopt, body["delete_source"].get<bool>()};
    // A null pending_id leaves the optional empty, and no pending print is closed.
    if (body["pending_id"].is_number_integer()) {
        request.pending_id = body["pending_id"].get<std::int64_t>();
    }
    return http::Response::json(import_gcode(request));
}

// Turns the id of an indexed G-code row into its path and runs the ordinary import. No pending id
// is passed, so this route never closes a pending print.
http::Response api_gcode_reverse_link(http::Request& req) {
    const Json& body = req.body();
    const auto rows = core::database::db_session([&](Connection& conn) {
        return conn.execute("SELECT filepath FROM stl_files WHERE id = ? AND file_type = 'gcode'",
                            {static_cast<long long>(body["gcode_file_id"].get<std::int64_t>())});
    });
    if (rows.empty()) gcode_not_found();
    return http::Response::json(
        import_gcode({rows[0]["filepath"].as_text(), body["target_file_id"].get<std::int64_t>(),
                      std::nullopt, body["delete_source"].get<bool>()}));
}

}  // namespace routes::gcode_watch
