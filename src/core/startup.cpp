/*
 * Brings the configuration's folder list and the library_folders table back into agreement, sweeps
 * up files that ended processes left behind, and starts the slow checks on detached threads.
 * run_api_startup takes the regular steps in a fixed order; remove_abandoned_temporaries and
 * restore_library_folder_rows stand outside it and are called on their own. Configuration changes
 * go through config::update_config and database work through database::db_session, where each
 * writer commits for itself. Routines such as repair_config and check_thumbnails turn an exception
 * into a German status line, so one failed step does not keep the next from running.
 */
#include "core/startup.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/database.h"
#include "core/tee.h"
#include "platform/file_ops.h"
#include "platform/paths.h"
#include "util/time_text.h"

namespace fs = std::filesystem;

namespace core::startup {

namespace {

using config::is_truthy;
using config::Json;
using core::tee::write_stderr_line;
using database::Connection;

// The member's value, or null when absent (a dict's get()).
Json member(const Json& object, const char* key) {
    // find() also gives end() for a value that is no object, so a null configuration reads as one
    // without members instead of throwing.
    auto it = object.find(key);
    return it == object.end() ? Json() : *it;
}

// Turns a table row into the form the configuration uses: the integer in enabled becomes a
// boolean, and a NULL or empty added_at becomes "", so the entry holds no null there.
Json library_folder_entry(const sqlite::Row& row) {
    Json added_at = row["added_at"].to_json();
    return Json{{"path", row["dirpath"].to_json()},
                {"name", row["name"].to_json()},
                {"enabled", is_truthy(row["enabled"].to_json())},
                {"added_at", is_truthy(added_at) ? added_at : Json("")}};
}

// Needed before parent_path(): the parent of "/srv/data/" is "/srv/data", while that of
// "/srv/data" is "/srv". The size test keeps a lone "/" from becoming empty.
std::string without_trailing_slashes(std::string text) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Inserts the row unless the folder is registered; returns whether it did.
bool insert_imported_folder_row(const std::string& folder) {
    return database::db_session([&](Connection& conn) {
        if (!conn.execute("SELECT id FROM library_folders WHERE dirpath = ?", {folder}).empty()) {
            return false;
        }
        // The new folder goes to the end of the order: with positions 1, 2 and 5 it gets 6, and in
        // an empty table COALESCE turns the NULL maximum into 0, which gives 1.
        conn.execute(
            "INSERT INTO library_folders (dirpath, name, enabled, added_at, position) "
            "VALUES (?, ?, 1, datetime('now'), "
            "(SELECT COALESCE(MAX(position), 0) + 1 FROM library_folders))",
            {folder, "Importiert"});
        // The INSERT opened a deferred transaction, and closing a connection never commits, so
        // without this call the row would be lost.
        conn.commit();
        return true;
    });
}

// Appends the configuration entry unless an entry has that "path".
bool add_imported_folder_entry(Json& cfg, const std::string& folder) {
    // Works on a copy of the list. When an entry is malformed or the path is already there, cfg is
    // left as it was; only the assignment at the end changes it.
    Json folders = cfg.contains("library_folders") ? cfg["library_folders"] : Json::array();
    if (!folders.is_array()) throw std::runtime_error("library_folders is not a list");
    for (const Json& entry : folders) {
        if (!entry.is_object()) throw std::runtime_error("library_folders entry is not an object");
        if (member(entry, "path") == folder) return false;
    }
    folders.push_back(Json{{"path", folder},
                           {"name", "Importiert"},
                           {"enabled", true},
                           {"added_at", util::local_iso_now_seconds()}});
    cfg["library_folders"] = std::move(folders);
    return true;
}

// Body of the thumbnail thread. It catches its own exceptions because a daemon thread's body must
// not throw. check_thumbnails handles its failures itself, so what arrives here comes from the
// pruning, and then the check is skipped for this start.
void prune_change_log_and_check() {
    try {
        database::db_session([](Connection& conn) {
            database::prune_file_change_log(conn);
            conn.commit();
        });
        write_stderr_line("  Thumbnail-Check l\u00e4uft im Hintergrund...");
        check_thumbnails();
    } catch (const std::exception& e) {
        write_stderr_line(std::string("  Hintergrund-Startup-Check Fehler: ") + e.what());
    }
}

// Gives "A, B" for two entries and "" for an empty list. An entry without a string "name" throws,
// which the caller reports as a status line.
std::string joined_names(const Json& slicers) {
    std::string names;
    for (const Json& slicer : slicers) {
        if (!names.empty()) names += ", ";
        names += slicer.at("name").get<std::string>();
    }
    return names;
}

void detect_and_store_slicers(const std::function<Json()>& detect_all_slicers) {
    try {
        // The first of two checks: with a list already configured, the slow detection is not run
        // at all.
        if (is_truthy(member(config::load_config(), "slicers"))) return;
        Json detected = detect_all_slicers();
        if (!detected.is_array()) throw std::runtime_error("slicer detection gave no list");
        // An empty result is reported as 0 but not stored, so the configuration stays without
        // slicers and the next start detects again.
        if (!detected.empty()) {
            // Only while no slicer list is configured: one the user saved
            // during the detection stays.
            config::update_config([&](Json& cfg) {
                // Tests the cfg handed in by update_config, not the one loaded before the
                // detection, which may be out of date by now.
                if (is_truthy(member(cfg, "slicers"))) return false;
                cfg["slicers"] = detected;
                return true;
            });
        }
        write_stderr_line("  Slicer: " + std::to_string(detected.size()) +
                          " erkannt: " + joined_names(detected));
    } catch (const std::exception& e) {
        write_stderr_line(std::string("  Slicer-Erkennung fehlgeschlagen: ") + e.what());
    }
}

}  // namespace

// With BRIMLOW_DATA_DIR set to "/srv/data/" the slash is cut first, the parent is "/srv", and the
// result is "/srv/Importiert". An empty variable counts as unset.
fs::path imported_folder() {
    const char* data_env = std::getenv("BRIMLOW_DATA_DIR");
    fs::path base = data_env != nullptr && *data_env != '\0'
                        ? fs::path(without_trailing_slashes(data_env))
                        : config::APP_DIR();
    return base.parent_path() / "Importiert";
}

// The order matters. repair_config acts only while the configuration has no folders, so it must
// come before the registration: with folders A and B in the table and an empty list, registering
// "Importiert" first would make the list non-empty, and A and B would not be restored. The
// pre-scan test comes after the repair because the repair may set "setup_complete".
StartupThreads run_api_startup(const StartupServices& services) {
    StartupThreads threads;
    repair_config();
    register_imported_folder_if_present();
    threads.thumbnail_check = start_thumbnail_check_background();
    init_debug_flag();
    threads.slicer_detect = detect_slicers_background(services.detect_all_slicers);
    start_drive_prescan_if_needed(services.start_drive_prescan);
    return threads;
}

void repair_config() {
    if (is_truthy(member(config::load_config(), "library_folders"))) return;
    try {
        auto rows = database::db_session([](Connection& conn) {
            return conn.execute(
                "SELECT dirpath, name, enabled, added_at FROM library_folders ORDER BY position");
        });
        // With no rows there is nothing to restore, and "setup_complete" must stay untouched so
        // that a first start is still seen as one.
        if (rows.empty()) return;
        Json folders = Json::array();
        for (const auto& row : rows) folders.push_back(library_folder_entry(row));
        // Folders in the table show that the setup was done once, so the flag is restored with the
        // list; start_drive_prescan_if_needed then skips the pre-scan.
        config::update_config([&](Json& cfg) {
            cfg["library_folders"] = folders;
            cfg["setup_complete"] = true;
            return true;
        });
        write_stderr_line("  Config repariert: " + std::to_string(rows.size()) +
                          " Library-Ordner aus DB wiederhergestellt");
    } catch (const std::exception& e) {
        write_stderr_line(std::string("  Config-Reparatur fehlgeschlagen: ") + e.what());
    }
}

// Accepts entries that are objects with a "path" as well as plain path strings. Exceptions are not
// caught here and reach the caller, and since the only commit follows the loop, a failure midway
// leaves none of the rows.
void restore_library_folder_rows() {
    const Json folders = member(config::load_config(), "library_folders");
    if (!folders.is_array()) return;
    database::db_session([&](Connection& conn) {
        long long position = 0;
        for (const Json& entry : folders) {
            const Json path = entry.is_object() ? member(entry, "path") : entry;
            // Skipped entries use up no position: for "/a", 5, "/b" the rows get positions 1 and
            // 2.
            if (!path.is_string() || path.get<std::string>().empty()) continue;
            const std::string dirpath = path.get<std::string>();
            const Json name = entry.is_object() ? member(entry, "name") : Json();
            const Json added_at = entry.is_object() ? member(entry, "added_at") : Json();
            const Json enabled = entry.is_object() ? member(entry, "enabled") : Json();
            // Fields that are missing or of the wrong type get defaults: the name is the last path
            // component ("/srv/models" gives "models"), a missing enabled means 1, and a missing
            // time is now. OR IGNORE lets the loop go on when a row would break a uniqueness rule
            // of the table.
            conn.execute(
                "INSERT OR IGNORE INTO library_folders (dirpath, name, enabled, added_at, "
                "position) VALUES (?, ?, ?, ?, ?)",
                {dirpath,
                 name.is_string() ? name.get<std::string>() : fs::path(dirpath).filename().string(),
                 enabled.is_null() || is_truthy(enabled) ? 1 : 0,
                 added_at.is_string() ? added_at.get<std::string>() : util::local_iso_now_seconds(),
                 ++position});
        }
        conn.commit();
    });
}

namespace {

// mkostemp's name for an import being written: ".import-" and six characters.
bool is_import_temporary(const std::string& name) {
    constexpr std::string_view kPrefix = ".import-";
    // The prefix has 8 characters, so a match is exactly 14 long, as in ".import-a1B2c3". The
    // lambda takes unsigned char because isalnum is undefined for negative values.
    return name.size() == kPrefix.size() + 6 && name.starts_with(kPrefix) &&
           std::all_of(name.begin() + kPrefix.size(), name.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

// "<picture>.analyze-<pid>-<serial>.tmp", the analysis routes' picture in the making.
bool is_analysis_temporary(const std::string& name) {
    // rfind takes the last mark, so a picture whose own name contains ".analyze-" is still read
    // correctly. The mark is 9 characters and ".tmp" 4: in "cube.png.analyze-812-3.tmp" the part
    // tested is "812-3". The two cannot overlap, so the range is never reversed.
    const auto mark = name.rfind(".analyze-");
    return mark != std::string::npos && name.ends_with(".tmp") &&
           std::all_of(name.begin() + mark + 9, name.end() - 4,
                       [](unsigned char c) { return std::isdigit(c) != 0 || c == '-'; });
}

// Tells whether stl_files holds this path, compared as text. A failed query answers true, which
// makes the caller keep the file.
bool has_file_row(const fs::path& file) {
    try {
        return database::db_session([&](Connection& conn) {
            return !conn.execute("SELECT 1 FROM stl_files WHERE filepath = ?", {file.string()})
                        .empty();
        });
    } catch (const std::exception& e) {
        write_stderr_line(std::string("  Import-Prüfung fehlgeschlagen: ") + e.what());
        return true;  // never remove a file on a guess
    }
}

// A file of the import's own folder that has other names (hard links).
struct LinkedTemporary {
    // An inode number is unique only within its file system, so it takes both fields to recognise
    // two names of one file.
    dev_t device;
    ino_t inode;
    bool operator==(const LinkedTemporary&) const = default;
};

std::vector<LinkedTemporary> linked_temporaries(const fs::path& work_folder) {
    std::vector<LinkedTemporary> linked;
    std::error_code ec;
    for (fs::directory_iterator it(work_folder, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat own {};
        // lstat looks at the entry itself, not at a link's target. A link count below 2 means that
        // no placed file shares the data; such a temporary needs no search and is left to the
        // later sweep by name.
        if (!is_import_temporary(it->path().filename().string()) ||
            ::lstat(it->path().c_str(), &own) != 0 || !S_ISREG(own.st_mode) || own.st_nlink < 2) {
            continue;
        }
        linked.push_back({own.st_dev, own.st_ino});
    }
    return linked;
}

// An import temporary still linked to a placed file is what an import cut
// short between the file's placing and the removal of its temporary left:
// the placed file goes unless a row holds it (its row is the import's last
// step). The placed file lies somewhere below the import folder (a sender
// names a subfolder); links are not followed.
void remove_unindexed_placements(const fs::path& import_folder, const fs::path& work_folder) {
    const std::vector<LinkedTemporary> linked = linked_temporaries(work_folder);
    // Without a linked temporary no import was cut short after placing, and the walk through the
    // whole import folder is spared.
    if (linked.empty()) return;
    std::error_code ec;
    for (fs::recursive_directory_iterator
             it(import_folder, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        // The temporaries in the work folder have the same device and inode as the placed files
        // and no row, so going in here would take them for placements. They are removed afterwards
        // by remove_files_named.
        if (path == work_folder) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat other {};
        // The tests run from cheap to costly: the database is asked only about a regular file that
        // shares its inode with a collected temporary.
        if (::lstat(path.c_str(), &other) != 0 || !S_ISREG(other.st_mode) ||
            std::find(linked.begin(), linked.end(), LinkedTemporary{other.st_dev, other.st_ino}) ==
                linked.end() ||
            has_file_row(path)) {
            continue;
        }
        std::error_code remove_ec;
        if (!fs::remove(path, remove_ec)) continue;
        write_stderr_line("  Unvollständiger Import entfernt: " + path.string());
    }
}

// Removes the regular files (no links) directly in folder that the test
// picks; returns how many went.
int remove_files_named(const fs::path& folder, const std::function<bool(const fs::path&)>& picks) {
    // Looks only at direct entries and does not descend. is_symlink is tested first because
    // is_regular_file follows links. Errors on one entry go to entry_ec, so they do not end the
    // loop as an error in ec does.
    int removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (it->is_symlink(entry_ec) || !it->is_regular_file(entry_ec) || !picks(it->path())) {
            continue;
        }
        if (fs::remove(it->path(), entry_ec)) ++removed;
    }
    return removed;
}

// The import's temporaries: only in its own folder, when it passes the
// import's checks (a folder of this user's, no link).
int remove_import_temporaries() {
    const fs::path import_folder = imported_folder();
    const fs::path work_folder = import_folder / kImportWorkFolderName;
    std::error_code ec;
    // What the import would not write into is not its own: left as it is.
    if (!fs::exists(fs::symlink_status(work_folder, ec)) || import_work_folder_fault(import_folder))
        return 0;
    // Must run before the temporaries are removed: their link to a placed file is the only sign of
    // an import that was cut short.
    remove_unindexed_placements(import_folder, work_folder);
    return remove_files_named(work_folder, [](const fs::path& path) {
        return is_import_temporary(path.filename().string());
    });
}

}  // namespace

std::optional<std::string> import_work_folder_fault(const fs::path& import_folder) {
    const fs::path folder = import_folder / kImportWorkFolderName;
    std::optional<platform::PrivateFolderRefusal> refusal;
    try {
        refusal = platform::private_folder_refusal(folder);
    } catch (const fs::filesystem_error& error) {
        // A missing folder is no fault; any other error of the status query is reported as an
        // unreadable folder.
        if (error.code() == std::errc::no_such_file_or_directory) return std::nullopt;
        return "Import-Arbeitsordner nicht lesbar (" + error.code().message() +
               "): " + folder.string();
    }
    if (!refusal) return std::nullopt;
    switch (*refusal) {
        case platform::PrivateFolderRefusal::link:
            return "Import-Arbeitsordner ist ein Link, kein Ordner: " + folder.string();
        case platform::PrivateFolderRefusal::not_a_folder:
            return "Import-Arbeitsordner ist kein Ordner: " + folder.string();
        // Leaves the switch for the return at the end, which also gives the function a result
        // after the last case.
        case platform::PrivateFolderRefusal::other_owner:
            break;
    }
    return "Import-Arbeitsordner gehört einem anderen Benutzer: " + folder.string();
}

// The total counts the files and private folders removed by name or owner process. Placed files
// removed for an unfinished import are not in it; each of those has its own status line.
void remove_abandoned_temporaries() {
    int removed = remove_import_temporaries();
    removed += remove_files_named(config::THUMB_DIR(), [](const fs::path& path) {
        return is_analysis_temporary(path.filename().string());
    });
    removed += remove_files_named(config::DATA_DIR(), [](const fs::path& path) {
        return path.filename() == "update.zip.tmp";
    });
    removed += platform::remove_abandoned_private_temp_dirs();
    if (removed > 0) {
        write_stderr_line("  Verwaiste temporäre Dateien entfernt: " + std::to_string(removed));
    }
}

void register_imported_folder_if_present() {
    fs::path folder_path = imported_folder();
    std::error_code ec;
    // The error_code overload gives false for a missing or unreadable folder instead of throwing,
    // so both end here without a message.
    if (!fs::is_directory(folder_path, ec)) return;
    std::string folder = folder_path.string();
    try {
        // The table decides: when it already has the folder, the configuration is not touched. The
        // row is committed before the configuration is changed.
        if (!insert_imported_folder_row(folder)) return;
        config::update_config([&](Json& cfg) { return add_imported_folder_entry(cfg, folder); });
        write_stderr_line("  Importiert-Ordner auto-registriert: " + folder);
    } catch (const std::exception& e) {
        write_stderr_line(std::string("  Importiert-Ordner-Registrierung fehlgeschlagen: ") +
                          e.what());
    }
}

std::shared_future<void> start_thumbnail_check_background() {
    return start_daemon_thread("thumb-integrity-check", prune_change_log_and_check);
}

void check_thumbnails() {
    try {
        std::size_t rows_read = 0;
        std::vector<MissingThumbnail> missing = find_missing_thumbnails(rows_read);
        if (missing.empty()) {
            write_stderr_line("  Thumbnail-Check: alle " + std::to_string(rows_read) +
                              " Thumbnails OK");
            return;
        }
        // Only the names are cleared; rows and model files stay, and a later scan makes the
        // pictures again.
        clear_thumbnail_names(missing);
        write_stderr_line("  Thumbnail-Check: " + std::to_string(missing.size()) +
                          " fehlende Thumbnails erkannt \u2014 werden beim Scan regeneriert");
    } catch (const std::exception& e) {
        write_stderr_line(std::string("  Thumbnail-Check fehlgeschlagen: ") + e.what());
    }
}

std::vector<MissingThumbnail> find_missing_thumbnails(std::size_t& rows_read) {
    // Rows with an empty name are left out because THUMB_DIR joined with "" is the folder itself,
    // which would count as present. Leaving out NULL also matters, as as_text() below throws for
    // it.
    auto rows = database::db_session([](Connection& conn) {
        return conn.execute(
            "SELECT id, thumbnail_path FROM stl_files "
            "WHERE thumbnail_path IS NOT NULL AND thumbnail_path != ''");
    });
    rows_read = rows.size();
    std::vector<MissingThumbnail> missing;
    for (const auto& row : rows) {
        const std::string& name = row[1].as_text();
        std::error_code ec;
        // A path that cannot be tested counts as present: never clear a name
        // on a guess.
        if (!fs::exists(config::THUMB_DIR() / name, ec) && !ec) missing.push_back({row[0], name});
    }
    return missing;
}

void clear_thumbnail_names(const std::vector<MissingThumbnail>& missing) {
    std::vector<sqlite::Params> params;
    params.reserve(missing.size());
    // The order follows the placeholders: id first, then the name. If row 7 was tested with
    // "a.png" and a scan has since stored "b.png", the WHERE matches nothing and the new name
    // stays.
    for (const auto& m : missing) params.push_back({m.id, m.name});
    database::db_session([&](Connection& conn) {
        conn.executemany(
            "UPDATE stl_files SET thumbnail_path = NULL WHERE id = ? AND thumbnail_path = ?",
            params);
        // One commit for the whole batch: if a row throws, this line is not reached and no name is
        // cleared.
        conn.commit();
    });
}

void init_debug_flag() {
    config::set_debug_enabled(is_truthy(member(config::load_config(), "debug_enabled")));
}

std::shared_future<void> detect_slicers_background(
    const std::function<Json()>& detect_all_slicers) {
    // The function is captured by copy, since the thread may still run after the caller's
    // StartupServices is gone.
    return start_daemon_thread(
        "slicer-detect", [detect_all_slicers] { detect_and_store_slicers(detect_all_slicers); });
}

void start_drive_prescan_if_needed(const std::function<void()>& start_drive_prescan) {
    // Reads the configuration afresh, so a "setup_complete" set by repair_config in the same start
    // counts. The callback runs on the calling thread and has to return at once.
    if (!is_truthy(member(config::load_config(), "setup_complete"))) start_drive_prescan();
}

std::shared_future<void> start_daemon_thread(const std::string& name, std::function<void()> body) {
    // The promise is shared with the thread, so it outlives this call. A future made from a
    // promise does not wait for the thread when destroyed, unlike one from std::async, so callers
    // may drop it.
    auto done = std::make_shared<std::promise<void>>();
    std::shared_future<void> finished = done->get_future().share();
    // Linux refuses a longer name outright instead of cutting it, so it is cut here:
    // "thumb-integrity-check" becomes "thumb-integrity".
    std::thread([thread_name = name.substr(0, 15), body = std::move(body), done] {
        pthread_setname_np(pthread_self(), thread_name.c_str());
        try {
            body();
            done->set_value();
        } catch (...) {
            // An exception that left the thread function would end the process through
            // std::terminate; stored here, it is rethrown to whoever calls get() on the future.
            done->set_exception(std::current_exception());
        }
    }).detach();
    return finished;
}

}  // namespace core::startup
