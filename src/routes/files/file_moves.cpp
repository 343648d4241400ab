#include "routes/files/file_moves.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/database.h"
#include "core/file_move_journal.h"
#include "core/tee.h"
#include "core/watcher_path_lock.h"
#include "http/response.h"
#include "platform/file_ops.h"
#include "platform/paths.h"
#include "routes/trash/fault_points.h"
#include "scanner/orchestrator/file_rows.h"

namespace routes::files {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using core::sqlite::Row;

struct FileStat {
    int error = 0;  // errno of a failed lstat/stat, else 0
    struct stat info {};
};

FileStat stat_of(const fs::path& path, bool follow = true) {
    FileStat result;
    const int rc =
        follow ? ::stat(path.c_str(), &result.info) : ::lstat(path.c_str(), &result.info);
    if (rc != 0) result.error = errno;
    return result;
}

bool is_absent(int error) { return error == ENOENT || error == ENOTDIR; }

bool is_there(const fs::path& path) { return stat_of(path).error == 0; }

// Same device and inode; false when either cannot be examined.
bool same_file(const fs::path& a, const fs::path& b) {
    const FileStat x = stat_of(a), y = stat_of(b);
    return x.error == 0 && y.error == 0 && x.info.st_dev == y.info.st_dev &&
           x.info.st_ino == y.info.st_ino;
}

bool is_permission_error(int error) { return error == EACCES || error == EPERM; }

std::string move_failure_reason(int error) {
    if (is_permission_error(error)) return "source_locked";
    if (error == ENOSPC) return "disk_full";
    if (error == ENETUNREACH || error == EHOSTUNREACH) return "target_unreachable";
    return "target_not_writable";
}

// The destination folder as the scanner stores folders: absolute, without
// "." and ".." parts and without a trailing separator.
fs::path normalized_folder(const std::string& text) {
    fs::path folder = fs::absolute(text).lexically_normal();
    if (folder.has_filename() || folder == folder.root_path()) return folder;
    return folder.parent_path();
}

// One writer of the move journal at a time in this process.
std::mutex g_move_journal_mutex;

core::IntentJournal move_journal() {
    return core::file_move_journal::journal_beside(core::config::DB_PATH());
}

// The intent reaches the disk before the file moves; nothing when it cannot.
std::optional<std::string> journal_intent(const core::file_move_journal::JournalledMove& move) {
    try {
        const std::lock_guard lock(g_move_journal_mutex);
        return move_journal().add(core::file_move_journal::entry_for(move));
    } catch (const std::exception& error) {
        core::tee::write_stderr_line(
            std::string("ERROR:routes.files:Verschiebungs-Journal nicht geschrieben: ") +
            error.what());
        return std::nullopt;
    }
}

// The move has settled: the file and its row agree again.
void settle_intent(const std::string& key) {
    const std::lock_guard lock(g_move_journal_mutex);
    move_journal().remove_or_log(key);
}

// Why a move did not happen, for the log: the reason the answer gives and
// the error behind it.
void log_refused_move(const fs::path& src, const fs::path& target_file, const std::string& reason,
                      const std::string& error) {
    core::tee::write_stderr_line("WARNING:routes.files:Verschiebung abgelehnt (" + reason +
                                 "): src=" + src.string() + " target=" + target_file.string() +
                                 " err=" + error);
}

using FileRows = std::map<std::int64_t, Row>;

FileRows read_rows(const std::vector<std::int64_t>& ids) {
    return core::database::db_session([&](core::database::Connection& conn) {
        FileRows rows;
        for (std::int64_t id : ids) {
            auto found = conn.execute(
                "SELECT id, filepath, filename, directory, library_folder FROM stl_files WHERE "
                "id = ?",
                {static_cast<long long>(id)});
            if (!found.empty()) rows.insert_or_assign(id, std::move(found[0]));
        }
        return rows;
    });
}

// The source path of a row whose file is there, else nothing.
std::optional<fs::path> present_source(const FileRows& rows, std::int64_t id) {
    const auto it = rows.find(id);
    if (it == rows.end()) return std::nullopt;
    const auto& filepath = it->second["filepath"];
    if (filepath.type() != core::sqlite::Value::Type::Text) return std::nullopt;
    fs::path src = filepath.as_text();
    if (src.empty() || !is_there(src)) return std::nullopt;
    return src;
}

Json error_entry(std::int64_t id, const std::string& reason) {
    return Json{{"file_id", id}, {"reason", reason}};
}

struct Outcome {
    Json conflicts = Json::array(), moveable = Json::array(), errors = Json::array();
};

std::optional<Json> conflict_check(const FileRows& rows, const std::vector<std::int64_t>& ids,
                                   const fs::path& target) {
    Outcome out;
    for (std::int64_t id : ids) {
        const auto src = present_source(rows, id);
        if (!src) {
            out.errors.push_back(error_entry(id, "source_missing"));
            continue;
        }
        const fs::path target_file = target / src->filename();
        if (!is_there(target_file) || same_file(target_file, *src)) {
            out.moveable.push_back(id);
            continue;
        }
        const FileStat incoming = stat_of(*src);
        const FileStat existing = incoming.error ? incoming : stat_of(target_file);
        if (existing.error) {
            out.errors.push_back(error_entry(
                id, is_permission_error(existing.error) ? "source_locked" : "source_missing"));
            continue;
        }
        Json conflict = Json::object();
        conflict["file_id"] = id;
        conflict["filename"] = src->filename().string();
        conflict["existing_size"] = static_cast<std::int64_t>(existing.info.st_size);
        conflict["existing_mtime"] = static_cast<std::int64_t>(existing.info.st_mtim.tv_sec);
        conflict["incoming_size"] = static_cast<std::int64_t>(incoming.info.st_size);
        conflict["incoming_mtime"] = static_cast<std::int64_t>(incoming.info.st_mtim.tv_sec);
        out.conflicts.push_back(std::move(conflict));
    }
    if (out.conflicts.empty() && out.errors.empty()) return std::nullopt;
    Json report = Json::object();
    report["status"] = out.conflicts.empty() ? "error" : "conflicts";
    report["conflicts"] = std::move(out.conflicts);
    report["moveable"] = std::move(out.moveable);
    report["errors"] = std::move(out.errors);
    return report;
}

// Whether a row at the target is one that a scan made for the moved file: its
// placeholder (an empty hash) or its processed row (the moved row's hash).
bool is_scan_row_of(core::database::Connection& conn, const core::sqlite::Value& target_hash,
                    std::int64_t moved_id) {
    if (target_hash.type() != core::sqlite::Value::Type::Text) return false;
    if (target_hash.as_text().empty()) return true;
    const auto moved = conn.execute("SELECT file_hash FROM stl_files WHERE id = ?",
                                    {static_cast<long long>(moved_id)});
    return !moved.empty() && moved[0][0] == target_hash;
}

// A scan that came upon the moved file at its target before the row followed
// has put a row of its own there. Such a row holds nothing of the user's and
// gives way; any other row at the target stays, and the move fails on it.
// The thumbnail name of the removed row, if any.
std::optional<std::string> clear_scan_row_at_target(core::database::Connection& conn,
                                                    std::int64_t id, const std::string& target) {
    const auto rows = conn.execute(
        "SELECT id, file_hash, thumbnail_path FROM stl_files WHERE filepath = ?", {target});
    if (rows.empty() || rows[0]["id"].as_int() == id) return std::nullopt;
    const std::int64_t other = rows[0]["id"].as_int();
    if (!is_scan_row_of(conn, rows[0]["file_hash"], id) ||
        scanner::orchestrator::row_has_user_data(conn, other) ||
        !scanner::orchestrator::delete_file_row(conn, other, target)) {
        return std::nullopt;
    }
    core::tee::write_stderr_line("INFO:routes.files:Scan-Zeile " + std::to_string(other) +
                                 " am Ziel weicht der Verschiebung: " + target);
    return rows[0]["thumbnail_path"].text_or_empty();
}

// The row follows the file; throws when it cannot change exactly this row.
// The write lock is taken first, so that no scan puts a row at the target
// between the look there and the update.
void update_row(std::int64_t id, const fs::path& target_file, const std::string& library) {
    core::database::db_session([&](core::database::Connection& conn) {
        conn.execute("BEGIN IMMEDIATE");
        const auto cleared = clear_scan_row_at_target(conn, id, target_file.string());
        conn.execute(
            "UPDATE stl_files SET filepath=?, filename=?, directory=?, library_folder=? WHERE id=?",
            {target_file.string(), target_file.filename().string(),
             target_file.parent_path().string(), library, static_cast<long long>(id)});
        if (conn.changes() != 1)
            throw std::runtime_error("row " + std::to_string(id) + " not found");
        core::database::log_file_changes(conn, std::vector<std::int64_t>{id}, "moved");
        conn.commit();
        if (cleared && !cleared->empty()) {
            scanner::orchestrator::remove_unshared_thumbnail(
                conn, core::config::THUMB_DIR().string(), *cleared);
        }
    });
}

struct MovePass {
    const fs::path& target;
    const std::string& library;
    const std::string& strategy;
    Json moved = Json::array(), skipped = Json::array(), renamed = Json::array(),
         errors = Json::array();

    void move_one(std::int64_t id, const FileRows& rows) {
        const auto src = present_source(rows, id);
        if (!src) return errors.push_back(error_entry(id, "source_missing"));
        if (same_file(src->parent_path(), target)) {
            return errors.push_back(error_entry(id, "already_in_target"));
        }
        fs::path target_file = target / src->filename();
        const FileStat there = stat_of(target_file, false);
        if (there.error && !is_absent(there.error)) {
            return errors.push_back(error_entry(id, "target_not_writable"));
        }
        std::optional<std::string> renamed_from;
        if (there.error == 0) {
            if (strategy == "skip") {
                return skipped.push_back(Json{{"file_id", id}, {"reason", "conflict_skipped"}});
            }
            renamed_from = src->filename().string();
            try {
                target_file = _next_free_name(target_file);
            } catch (const std::exception&) {
                return errors.push_back(error_entry(id, "target_not_writable"));
            }
        }
        const core::ipc_bridge::WatcherPathLock lock({src->string(), target_file.string()});
        // A kill from here on is settled at the next start from the journal:
        // the row follows a file that reached its target, else stays, and
        // the copy a move across file systems was writing goes.
        const fs::path temporary = platform::temporary_sibling_for(target_file);
        const auto key =
            journal_intent({id, src->string(), target_file.string(), library, temporary.string()});
        if (!key) return errors.push_back(error_entry(id, "db_update_failed"));
        trash::fault_point("move.journalled");
        try {
            platform::move_no_replace(*src, target_file, temporary);
        } catch (const fs::filesystem_error& e) {
            settle_intent(*key);
            const std::string reason = move_failure_reason(e.code().value());
            log_refused_move(*src, target_file, reason, e.what());
            return errors.push_back(error_entry(id, reason));
        }
        trash::fault_point("move.renamed");
        try {
            update_row(id, target_file, library);
        } catch (const std::exception& db_error) {
            const std::string reason = move_back(*src, target_file, db_error.what());
            log_refused_move(*src, target_file, reason, db_error.what());
            // A file that could not go back keeps its entry: the next start
            // lets the row follow it.
            if (reason != "inconsistent_state") settle_intent(*key);
            return errors.push_back(error_entry(id, reason));
        }
        trash::fault_point("move.row_updated");
        settle_intent(*key);
        if (renamed_from) {
            renamed.push_back(Json{
                {"file_id", id}, {"from", *renamed_from}, {"to", target_file.filename().string()}});
        }
        moved.push_back(
            Json{{"file_id", id}, {"from", src->string()}, {"to", target_file.string()}});
    }

    // Undoes a move whose row did not follow; the reason to report.
    static std::string move_back(const fs::path& src, const fs::path& target_file,
                                 const std::string& db_error) {
        try {
            platform::move_no_replace(target_file, src);
            return "db_update_failed";
        } catch (const std::exception& e) {
            core::tee::write_stderr_line(
                "ERROR:routes.files:Move-Kompensation fehlgeschlagen: src=" + src.string() +
                " target=" + target_file.string() + " db_err=" + db_error + " rev_err=" + e.what());
            return "inconsistent_state";
        }
    }

    Json report() {
        Json r = Json::object();
        r["status"] = errors.empty()                         ? "ok"
                      : (!moved.empty() || !skipped.empty()) ? "partial"
                                                             : "error";
        r["moved"] = std::move(moved);
        r["skipped"] = std::move(skipped);
        r["renamed"] = std::move(renamed);
        r["errors"] = std::move(errors);
        return r;
    }
};

}  // namespace

fs::path _next_free_name(const fs::path& target) {
    if (!fs::exists(fs::symlink_status(target))) return target;
    const std::string name = target.filename().string();
    const std::size_t dot = name.rfind('.');
    const bool has_extension = dot != std::string::npos && dot != 0 && dot + 1 != name.size();
    const std::string stem = has_extension ? name.substr(0, dot) : name;
    const std::string extension = has_extension ? name.substr(dot) : "";
    for (int n = 1; n < 10000; ++n) {
        fs::path candidate =
            target.parent_path() /
            platform::name_with_mark(stem, " (" + std::to_string(n) + ")", extension);
        if (!fs::exists(fs::symlink_status(candidate))) return candidate;
    }
    throw fs::filesystem_error(
        "Kein freier Name gefunden für " + target.string() + " nach 10.000 Versuchen", target,
        std::make_error_code(std::errc::file_exists));
}

Json api_move_files(const Json& request) {
    const std::string& target_text = request["target_path"].get_ref<const std::string&>();
    const std::string& strategy = request["conflict_strategy"].get_ref<const std::string&>();
    const std::vector<std::int64_t> ids = request["file_ids"].get<std::vector<std::int64_t>>();
    if (target_text.empty() || target_text.find('\0') != std::string::npos ||
        !fs::is_directory(stat_of(target_text).error ? fs::file_status()
                                                     : fs::status(target_text))) {
        throw http::HttpError(400, std::string("target_path does not exist or is not a directory"));
    }
    const fs::path target = normalized_folder(target_text);
    const std::string library =
        core::config::_resolve_library_folder(target.string(), core::config::get_library_roots());
    if (library.empty()) {
        throw http::HttpError(403, std::string("target_path outside registered library folders"));
    }
    const FileRows rows = read_rows(ids);
    if (strategy == "ask") {
        if (auto report = conflict_check(rows, ids, target)) return std::move(*report);
    }
    MovePass pass{target, library, strategy == "ask" ? std::string("skip") : strategy};
    for (std::int64_t id : ids) pass.move_one(id, rows);
    return pass.report();
}

}  // namespace routes::files
