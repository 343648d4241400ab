/*
 * Sends bundles to a peer and reports what arrived. Both routes check the request, parse the
 * peer's address, load rows and files through the bundle functions, then hand the serialised
 * bundle to post_bundle, which tries the peer's entries until one confirms the import. A single
 * export stops at its first failure to read or deliver; a folder export, once it has rows, notes
 * such failures per file and goes on. Its files share one PeerSender, and a row is hidden only
 * after its own transfer.
 */
#include "routes/transfer/export.h"

#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/config.h"
#include "core/database.h"
#include "http/request.h"
#include "http/response.h"
#include "routes/transfer/bundle.h"
#include "routes/transfer/peers.h"
#include "util/json_text.h"
#include "util/path_name.h"

namespace routes::transfer {

namespace {

using core::sqlite::Row;
using Json = nlohmann::ordered_json;

constexpr const char* kExportLog = "  [LAN-Export] ";
// Set on each attempt, not on the whole export: two entries that both time out can take 2 × 30 =
// 60 seconds together.
constexpr long kSingleTimeoutSeconds = 30;
constexpr long kFolderTimeoutSeconds = 60;

struct Accepted {
    std::size_t entry = 0;
    Json reply;
};

// The peer's import answer when it imported the file.
Json imported_reply(const net::OutgoingReply& reply) {
    Json answer = util::json_loads(reply.body);
    if (answer.is_discarded()) throw net::OutgoingError("Antwort ist kein JSON");
    // A missing member reads as null, and only the boolean true passes, neither 1 nor "true". The
    // object test comes first because value() throws on other types.
    if (!answer.is_object() || answer.value("imported", Json()) != true)
        throw net::OutgoingError("Zielserver hat die Datei nicht importiert");
    return answer;
}

// Tries the entries in order; the text naming the peer as unreachable when
// none imported it.
std::variant<Accepted, std::string> post_bundle(PeerSender& sender, const std::string& body,
                                                long timeout_seconds) {
    // Kept from entry 0 only; later failures do not replace it in the message.
    std::string first_error;
    for (std::size_t entry = 0; entry < sender.urls().size(); ++entry) {
        try {
            // Built anew for each entry because it is moved into send; body stays whole for the
            // next try.
            net::OutgoingRequest request;
            request.method = "POST";
            request.url = "/api/import-file-raw";
            request.headers = {{"Content-Type", "application/json"}};
            request.body = body;
            request.timeout_seconds = timeout_seconds;
            request.max_answer_bytes = std::size_t{1} << 20;
            // An answer without a confirmed import throws in here too, so it leads to the next
            // entry like a failed connection.
            return Accepted{entry, imported_reply(sender.send(entry, std::move(request)))};
        } catch (const net::OutgoingError& error) {
            if (entry == 0) first_error = error.what();
        }
    }
    return unreachable_peer(sender, first_error);
}

std::string text_of(const Json& body, const char* key) {
    const auto it = body.find(key);
    // A wrong type counts as absent, so the callers' checks for empty text answer 400 for a
    // required member.
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string row_text(const Row& row, const char* column) {
    const auto& value = row[column];
    // Unlike text_or in the bundle code, a number gives empty text here.
    return value.type() == core::sqlite::Value::Type::Text ? value.as_text() : std::string();
}

void hide_exported(std::int64_t file_id) {
    try {
        // The flag and its change log entry are committed together.
        core::database::db_session([&](core::database::Connection& conn) {
            conn.execute("UPDATE stl_files SET hidden = 1 WHERE id = ?", {file_id});
            core::database::log_file_changes(conn, std::vector<std::int64_t>{file_id}, "hidden");
            conn.commit();
        });
    } catch (const std::exception&) {
        // The file went over; it only stays visible.
    }
}

}  // namespace

http::Response api_export_to_remote(http::Request& req) {
    const Json& body = req.body();
    const Json file_id = body.value("file_id", Json());
    const std::string target_url = text_of(body, "target_url");
    // The integer test must hold before get<std::int64_t>() below; 12.5 or "7" is refused.
    if (!core::config::is_truthy(file_id) || !file_id.is_number_integer() || target_url.empty())
        throw http::HttpError(400, std::string("file_id und target_url erforderlich"));
    PeerAddress peer = parse_peer_address(target_url);

    const std::optional<Row> row = select_bundle_row(file_id.get<std::int64_t>());
    if (!row) throw http::HttpError(404, std::string("Datei nicht gefunden"));
    const std::string filepath = row_text(*row, "filepath");
    if (filepath.empty() || !std::filesystem::exists(filepath))
        throw http::HttpError(404, std::string("Datei nicht mehr vorhanden"));
    const BundleOptions options{BundleSender::single_export, text_of(body, "target_dir"), ""};
    // Serialised once; every entry tried is offered the same text.
    const std::string sent =
        util::json_dumps(build_bundle(*row, read_whole_file(filepath), options));

    PeerSender sender(std::move(peer));
    auto result = post_bundle(sender, sent, kSingleTimeoutSeconds);
    if (auto* failure = std::get_if<std::string>(&result))
        throw http::HttpError(502, "Zielserver nicht erreichbar: " + *failure);
    auto& accepted = std::get<Accepted>(result);
    const std::string& target = sender.urls()[accepted.entry];
    const std::string filename = row_text(*row, "filename");
    std::cerr << kExportLog << filename << " → " << target << std::endl;
    Json answer = Json::object();
    answer["exported"] = true;
    answer["filename"] = filename;
    answer["target"] = target;
    answer["result"] = std::move(accepted.reply);
    return http::Response::json(answer);
}

http::Response api_export_folder_to_remote(http::Request& req) {
    const Json& body = req.body();
    const std::string folder_path = text_of(body, "folder_path");
    const std::string target_url = text_of(body, "target_url");
    if (folder_path.empty() || target_url.empty())
        throw http::HttpError(400, std::string("folder_path und target_url erforderlich"));
    PeerAddress peer = parse_peer_address(target_url);
    const bool trash_after = core::config::is_truthy(body.value("trash_after", Json(false)));
    const std::string folder_name = std::string(util::folder_name(folder_path));

    const std::vector<Row> rows = select_folder_rows(folder_path);
    if (rows.empty()) throw http::HttpError(404, "Keine Dateien im Ordner: " + folder_path);
    PeerSender sender(std::move(peer));
    // One set of options serves all rows; only the row and its bytes change.
    const BundleOptions options{BundleSender::folder_export, "", folder_name};
    int exported = 0;
    Json errors = Json::array();
    for (const Row& row : rows) {
        const std::string filename = row_text(row, "filename");
        const std::string filepath = row_text(row, "filepath");
        // A missing file is noted and skipped; the rest of the folder still goes.
        if (filepath.empty() || !std::filesystem::exists(filepath)) {
            errors.push_back(Json{{"filename", filename}, {"error", "Datei nicht vorhanden"}});
            continue;
        }
        std::string sent;
        try {
            sent = util::json_dumps(build_bundle(row, read_whole_file(filepath), options));
        } catch (const std::exception& error) {
            errors.push_back(Json{{"filename", filename}, {"error", error.what()}});
            continue;
        }
        // The text naming the cause is dropped here; the list gets a fixed message.
        if (std::holds_alternative<Accepted>(post_bundle(sender, sent, kFolderTimeoutSeconds))) {
            ++exported;
            // Runs only after the peer confirmed; if hiding fails, the file still counts as
            // exported.
            if (trash_after) hide_exported(row["id"].as_int());
        } else {
            errors.push_back(Json{{"filename", filename}, {"error", "Transfer fehlgeschlagen"}});
        }
    }
    std::cerr << kExportLog << "Ordner '" << folder_name << "': " << exported << "/" << rows.size()
              << " exportiert" << std::endl;
    Json answer = Json::object();
    // Each row ends either in the count or in the error list: 5 rows with one file missing and one
    // refused give exported 3, total 5 and two errors.
    answer["exported"] = exported;
    answer["total"] = rows.size();
    answer["errors"] = std::move(errors);
    answer["folder_name"] = folder_name;
    return http::Response::json(answer);
}

}  // namespace routes::transfer
