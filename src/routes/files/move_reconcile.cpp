#include "routes/files/move_reconcile.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/config.h"
#include "core/database.h"
#include "core/file_move_journal.h"
#include "core/ipc/child_log.h"
#include "platform/file_ops.h"
#include "routes/trash/fault_points.h"
#include "routes/trash/record_places.h"
#include "scanner/orchestrator/file_rows.h"

namespace routes::files {

namespace {

namespace fs = std::filesystem;
using core::file_move_journal::JournalledMove;
using core::sqlite::Connection;

void log_settled(const std::string& message) {
    core::ipc::log(core::ipc::LogLevel::warning, "routes.files",
                   "Verschiebungs-Abgleich: " + message);
}

// Whether both are regular files of the same bytes.
bool same_bytes(const fs::path& a, const fs::path& b) {
    std::error_code ec_a, ec_b;
    if (!fs::is_regular_file(a, ec_a) || !fs::is_regular_file(b, ec_b)) return false;
    if (fs::file_size(a, ec_a) != fs::file_size(b, ec_b) || ec_a || ec_b) return false;
    std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
    std::string block_a(1 << 16, '\0'), block_b(1 << 16, '\0');
    while (in_a && in_b) {
        in_a.read(block_a.data(), static_cast<std::streamsize>(block_a.size()));
        in_b.read(block_b.data(), static_cast<std::streamsize>(block_b.size()));
        if (in_a.gcount() != in_b.gcount() ||
            block_a.compare(0, static_cast<std::size_t>(in_a.gcount()), block_b, 0,
                            static_cast<std::size_t>(in_b.gcount())) != 0)
            return false;
    }
    return in_a.eof() && in_b.eof();
}

// The row follows the file that reached its target. A row that a scan made
// for the file at the target meanwhile gives way to the one with the user's
// data; a row that is neither at the source nor at the target is not this
// move's (the database was replaced since) and stays as it is.
void let_row_follow(const JournalledMove& move) {
    core::database::db_session([&](Connection& conn) {
        conn.execute("BEGIN");
        const auto rows = conn.execute("SELECT filepath FROM stl_files WHERE id = ?",
                                       {static_cast<long long>(move.id)});
        if (rows.empty() || rows[0][0].text_or_empty() != move.source) {
            if (rows.empty() || rows[0][0].text_or_empty() != move.target)
                log_settled("Zeile " + std::to_string(move.id) + " gehört nicht zu " + move.target);
            return;
        }
        for (const auto& other :
             conn.execute("SELECT id FROM stl_files WHERE filepath = ?", {move.target})) {
            scanner::orchestrator::delete_file_row(conn, other[0].as_int(), move.target);
        }
        const fs::path target(move.target);
        conn.execute(
            "UPDATE stl_files SET filepath=?, filename=?, directory=?, library_folder=? WHERE id=?",
            {move.target, target.filename().string(), target.parent_path().string(), move.library,
             static_cast<long long>(move.id)});
        core::database::log_file_changes(conn, std::vector<std::int64_t>{move.id}, "moved");
        conn.commit();
        log_settled("Verschiebung abgeschlossen: " + move.target);
    });
}

// A move across file systems cut short leaves the whole copy and the source;
// the copy goes, the source keeps its row. Two different files both stay.
void take_back_copy(const JournalledMove& move) {
    if (!same_bytes(move.source, move.target)) {
        log_settled("zwei verschiedene Dateien, beide bleiben: " + move.source + ", " +
                    move.target);
        return;
    }
    fs::remove(move.target);
    log_settled("halbe Verschiebung zurückgenommen: " + move.target);
}

void settle_move(const JournalledMove& move, const trash::LibraryPlaces& places) {
    // An edited or damaged journal names no file outside the libraries: such
    // an entry neither gives a row to nor deletes a file of the system.
    if (!places.admits(move.source) || !places.admits(move.target)) {
        log_settled("Eintrag außerhalb der Bibliotheken übergangen: " + move.source + " -> " +
                    move.target);
        return;
    }
    const bool at_source = platform::is_present(move.source);
    const bool at_target = platform::is_present(move.target);
    if (at_source && at_target) return take_back_copy(move);
    if (at_target) return let_row_follow(move);
    if (!at_source) log_settled("Datei weder an " + move.source + " noch an " + move.target);
}

}  // namespace

void reconcile_file_moves() {
    const core::IntentJournal journal =
        core::file_move_journal::journal_beside(core::config::DB_PATH());
    try {
        const core::IntentJournal::Json entries = journal.entries();
        if (entries.empty()) return;
        const trash::LibraryPlaces places = trash::LibraryPlaces::registered();
        for (const auto& entry : entries) {
            if (const auto move = core::file_move_journal::move_in(entry))
                settle_move(*move, places);
            trash::fault_point("move.reconcile.settled");
            journal.remove(entry.is_object() ? entry.value("entry", "") : std::string());
        }
    } catch (const std::exception& error) {
        core::ipc::log(core::ipc::LogLevel::error, "routes.files",
                       std::string("Verschiebungs-Abgleich fehlgeschlagen: ") + error.what());
    }
}

}  // namespace routes::files
