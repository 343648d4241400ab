#include "routes/files/move_reconcile.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "core/config.h"
#include "core/database.h"
#include "core/file_move_journal.h"
#include "core/ipc/child_log.h"
#include "platform/file_ops.h"
#include "routes/trash/fault_points.h"
#include "routes/trash/record_places.h"
#include "scanner/hashing.h"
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

// Whether the file holds the content the row was indexed with; never for a
// row without a content hash or a file that cannot be read.
bool holds_content_of_row(const fs::path& file, const std::string& row_hash) {
    if (row_hash.empty() || row_hash == "corrupt") return false;
    try {
        return scanner::hashing::file_hash(file) == row_hash;
    } catch (const std::exception&) {
        return false;
    }
}

struct MovingRow {
    std::string filepath;
    std::string file_hash;
};

std::optional<MovingRow> moving_row(Connection& conn, std::int64_t id) {
    const auto rows = conn.execute("SELECT filepath, file_hash FROM stl_files WHERE id = ?",
                                   {static_cast<long long>(id)});
    if (rows.empty()) return std::nullopt;
    return MovingRow{rows[0][0].text_or_empty(), rows[0][1].text_or_empty()};
}

// The settlement of the journalled moves on one connection: each entry's
// files first, reading the rows outside any transaction (the contents are
// hashed meanwhile), then the rows that follow their files in one
// transaction, so that neither a commit nor a journal write is paid per entry.
class MoveSettlement {
  public:
    MoveSettlement(Connection& conn, const trash::LibraryPlaces& places)
        : conn_(conn), places_(places) {}

    void settle(const core::IntentJournal::Json& entry) {
        const std::string key = core::IntentJournal::text_of(entry, "entry");
        const auto move = core::file_move_journal::move_in(entry);
        if (!move) {
            log_settled("fehlerhafter Eintrag verworfen: " + key);
            settled_.insert(key);
            return;
        }
        try {
            if (settle_files(*move))
                following_.emplace_back(key, *move);
            else
                settled_.insert(key);
        } catch (const std::exception& error) {
            core::ipc::log(core::ipc::LogLevel::error, "routes.files",
                           "Verschiebungs-Abgleich von " + move->source +
                               " fehlgeschlagen, bleibt im Journal: " + error.what());
        }
    }

    // Moves the rows that follow their files; returns the keys of every
    // settled entry. A failure of the database leaves those rows' entries.
    std::set<std::string> finish() {
        try {
            move_rows();
            for (const auto& [key, move] : following_) settled_.insert(key);
        } catch (const std::exception& error) {
            core::ipc::log(core::ipc::LogLevel::error, "routes.files",
                           std::string("Verschiebungs-Abgleich der Zeilen fehlgeschlagen, "
                                       "bleibt im Journal: ") +
                               error.what());
        }
        return settled_;
    }

  private:
    // Settles what is on the disk; true when the row is to follow its file.
    bool settle_files(const JournalledMove& move) {
        // An edited or damaged journal names no file outside the libraries:
        // such an entry neither gives a row to nor deletes a file of the system.
        if (!places_.admits(move.source) || !places_.admits(move.target)) {
            log_settled("Eintrag außerhalb der Bibliotheken übergangen: " + move.source + " -> " +
                        move.target);
            return false;
        }
        remove_partial_copy(move);
        const bool at_source = platform::is_present(move.source);
        const bool at_target = platform::is_present(move.target);
        if (at_source && at_target) take_back_copy(move);
        if (at_target && !at_source) return row_may_follow(move);
        if (!at_source && !at_target)
            log_settled("Datei weder an " + move.source + " noch an " + move.target);
        return false;
    }

    // The row follows the file that reached its target when that file is
    // the one the row was indexed for: a stale entry must not hand the row
    // of a vanished file to another file that came to lie there. A row that
    // is neither at the source nor at the target is not this move's (the
    // database was replaced since) and stays as it is; one already at the
    // target is a move settled before.
    bool row_may_follow(const JournalledMove& move) {
        const auto row = moving_row(conn_, move.id);
        if (!row || row->filepath != move.source) {
            if (!row || row->filepath != move.target)
                log_settled("Zeile " + std::to_string(move.id) + " gehört nicht zu " + move.target);
            return false;
        }
        if (!holds_content_of_row(move.target, row->file_hash)) {
            log_settled("am Ziel liegt eine andere Datei, beide bleiben: " + move.source + ", " +
                        move.target);
            return false;
        }
        return true;
    }

    // A move across file systems cut short leaves the whole copy and the
    // source; the copy goes, the source keeps its row. Two different files
    // both stay, and so does a copy that a row names: a file of the user's.
    void take_back_copy(const JournalledMove& move) {
        if (!same_bytes(move.source, move.target)) {
            log_settled("zwei verschiedene Dateien, beide bleiben: " + move.source + ", " +
                        move.target);
            return;
        }
        if (conn_.scalar_int("SELECT COUNT(*) FROM stl_files WHERE filepath = ?", {move.target}) !=
            0) {
            log_settled("Kopie am Ziel hat eine eigene Zeile, beide bleiben: " + move.source +
                        ", " + move.target);
            return;
        }
        fs::remove(move.target);
        log_settled("halbe Verschiebung zurückgenommen: " + move.target);
    }

    // The copy across file systems that a kill cut short, half-written or
    // whole under its second name; never the target or the source.
    static void remove_partial_copy(const JournalledMove& move) {
        if (move.temporary.empty() || move.temporary == move.source) return;
        if (platform::remove_left_temporary(move.temporary, move.target))
            log_settled("Rest einer Kopie entfernt: " + move.temporary);
    }

    // A row that a scan made for the file at the target meanwhile gives way
    // to the one with the user's data.
    void move_rows() {
        if (following_.empty()) return;
        // The write lock first: reading and then writing in a deferred
        // transaction fails at once when a scan has written meanwhile.
        conn_.execute("BEGIN IMMEDIATE");
        std::vector<std::int64_t> moved;
        for (const auto& [key, move] : following_) {
            const auto row = moving_row(conn_, move.id);
            if (!row || row->filepath != move.source) continue;  // an entry given twice
            for (const auto& other :
                 conn_.execute("SELECT id FROM stl_files WHERE filepath = ? AND id != ?",
                               {move.target, static_cast<long long>(move.id)})) {
                scanner::orchestrator::delete_file_row(conn_, other[0].as_int(), move.target);
            }
            const fs::path target(move.target);
            conn_.execute(
                "UPDATE stl_files SET filepath=?, filename=?, directory=?, library_folder=? "
                "WHERE id=?",
                {move.target, target.filename().string(), target.parent_path().string(),
                 move.library, static_cast<long long>(move.id)});
            moved.push_back(move.id);
        }
        core::database::log_file_changes(conn_, moved, "moved");
        conn_.commit();
        for (const auto& [key, move] : following_)
            log_settled("Verschiebung abgeschlossen: " + move.target);
    }

    Connection& conn_;
    const trash::LibraryPlaces& places_;
    std::set<std::string> settled_;
    std::vector<std::pair<std::string, JournalledMove>> following_;
};

}  // namespace

void reconcile_file_moves() {
    const core::IntentJournal journal =
        core::file_move_journal::journal_beside(core::config::DB_PATH());
    try {
        const core::IntentJournal::Json entries = journal.entries();
        if (entries.empty()) return;
        const trash::LibraryPlaces places = trash::LibraryPlaces::registered();
        const std::set<std::string> settled = core::database::db_session([&](Connection& conn) {
            MoveSettlement settlement(conn, places);
            for (const auto& entry : entries) settlement.settle(entry);
            return settlement.finish();
        });
        // One write at the end: a kill before it leaves every entry, and
        // settling an entry again finds it done.
        trash::fault_point("move.reconcile.settled");
        journal.remove(settled);
    } catch (const std::exception& error) {
        core::ipc::log(core::ipc::LogLevel::error, "routes.files",
                       std::string("Verschiebungs-Abgleich fehlgeschlagen: ") + error.what());
    }
}

}  // namespace routes::files
