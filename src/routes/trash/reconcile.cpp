#include "routes/trash/reconcile.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/database.h"
#include "core/intent_journal.h"
#include "core/ipc/child_log.h"
#include "platform/file_ops.h"
#include "routes/trash/content_hash.h"
#include "routes/trash/destinations.h"
#include "routes/trash/journal.h"
#include "routes/trash/record_places.h"
#include "routes/trash/restore.h"
#include "routes/trash/store.h"

namespace routes::trash {

namespace fs = std::filesystem;
using core::sqlite::Connection;

namespace {

// The files of the folder's own bookkeeping, never trashed files.
bool is_bookkeeping(const fs::path& relative) {
    const std::string name = relative.filename().string();
    if (relative.has_parent_path()) return false;
    return name == "_manifest.json" || name == "_manifest.json.tmp" ||
           name == "_manifest.json.bak" || name == "_journal.json" ||
           name.starts_with("_manifest.json.corrupt-");
}

// A temporary sibling of a write or a copy across file systems that a kill
// cut short: ".<name>.<random>.tmp".
bool is_left_temporary(const fs::path& path) {
    const std::string name = path.filename().string();
    return name.size() > 5 && name.front() == '.' && name.ends_with(".tmp");
}

// "a_3.stl" was "a.stl" before a taken name got its counter.
std::string without_counter(const std::string& name) {
    const fs::path path(name);
    const std::string stem = path.stem().string();
    const auto cut = stem.find_last_of('_');
    if (cut == std::string::npos || cut + 1 == stem.size()) return name;
    for (std::size_t i = cut + 1; i < stem.size(); ++i)
        if (stem[i] < '0' || stem[i] > '9') return name;
    return stem.substr(0, cut) + path.extension().string();
}

// The size and time a restore entry recorded (0 where one is missing, as
// entries of old had none); nothing when either is no integer.
std::optional<FileIdentity> recorded_identity(const Json& entry) {
    FileIdentity identity;
    for (auto [field, value] :
         {std::pair{"size", &identity.size}, std::pair{"mtime_ns", &identity.mtime_ns}}) {
        const auto it = entry.find(field);
        if (it == entry.end()) continue;
        if (!it->is_number_integer()) return std::nullopt;
        *value = it->get<std::int64_t>();
    }
    return identity;
}

class FolderReconcile {
  public:
    explicit FolderReconcile(const TrashFolder& folder)
        : folder_(folder),
          journal_(folder_journal(folder.manifest.folder(), folder.manifest.logger())),
          places_(LibraryPlaces::registered_and_gcode_folders()),
          records_(folder.manifest.load_all()),
          // Records taken from the last good copy are written back at once.
          changed_(!folder.manifest.intact()) {}

    // An entry that is not settled stays for the next start.
    void run() {
        std::set<std::string> settled;
        for (const Json& entry : journal_.entries())
            if (settle_entry(entry)) settled.insert(core::IntentJournal::text_of(entry, "entry"));
        adopt_files_without_record();
        write();
        journal_.remove(settled);
    }

  private:
    const fs::path& root() const { return folder_.manifest.folder(); }

    void log(const std::string& message) const {
        core::ipc::log(core::ipc::LogLevel::warning, folder_.manifest.logger(),
                       "Papierkorb-Abgleich: " + message);
    }

    bool has_record_at(const std::string& trash_path) const {
        for (const Json& record : records_)
            if (record_text(record, "trash_path") == trash_path) return true;
        return false;
    }
    const Json* recorded(const Json& wanted) const {
        for (const Json& record : records_)
            if (same_record(record, wanted)) return &record;
        return nullptr;
    }

    // Both paths a move record names: the trash side inside the folder, the
    // other inside a library.
    bool names_a_move(const Json& record) const {
        return record.is_object() && resolves_inside(record_text(record, "trash_path"), root()) &&
               places_.admits_original(record, folder_.manifest.logger());
    }

    void add_record(const Json& record) {
        records_.push_back(record);
        changed_ = true;
        log("Eintrag ergänzt: " + record_text(record, "trash_path"));
    }

    void drop_record(const Json& dropped) {
        Json kept = Json::array();
        for (Json& record : records_)
            if (!same_record(record, dropped)) kept.push_back(std::move(record));
        records_ = std::move(kept);
        changed_ = true;
    }

    // Whether the entry is settled; only a restore whose file could not be
    // taken back into the trash (a failure of the disk) is not.
    bool settle_entry(const Json& entry) {
        const std::string op = record_text(entry, "op");
        if (op == "trash" && entry.contains("records") && entry["records"].is_array()) {
            for (const Json& record : entry["records"]) settle_trash_move(record);
        } else if (op == "restore" && entry.contains("record") && folder_.restores_rows) {
            return settle_restore(entry);
        }
        return true;
    }

    // A file that reached the trash keeps its record, and its rows go; a
    // file still in its place stays there with its rows.
    void settle_trash_move(const Json& record) {
        if (!names_a_move(record)) return;
        const std::string trash_path = record_text(record, "trash_path");
        const std::string original = record_text(record, "original_path");
        if (!is_taken(trash_path)) return;
        if (is_taken(original)) {
            remove_copy_of(record, trash_path, original);
            return;
        }
        if (!has_record_at(trash_path)) add_record(record);
        vacated_.push_back(original);
    }

    // A copy across file systems cut short leaves both files; the copy goes
    // when it is whole.
    void remove_copy_of(const Json& record, const fs::path& copy, const fs::path& kept) {
        if (!is_copy_of(record, copy, kept)) {
            log("zwei verschiedene Dateien, beide bleiben: " + copy.string() + ", " +
                kept.string());
            return;
        }
        fs::remove(copy);
        log("halbe Verschiebung zurückgenommen: " + copy.string());
    }

    // Every restore the journal names ends here. In a library it is
    // finished (the row with the saved user data, the record gone) only
    // where the file at its destination is provably the trashed one;
    // another file there is taken back: it goes back into the trash, and the
    // record is listed again with its user data. The manifest's record is
    // the one acted on, and only where the entry names it and sends its file
    // to the record's place or a free name beside it: a hand-edited journal
    // moves nothing elsewhere and makes no other file a library file. Where
    // no file can be taken back, the record stays in the manifest, unlisted,
    // as any record whose file is away. Returns false when a move failed;
    // the entry then stays for the next start.
    bool settle_restore(const Json& entry) {
        const Json& record = entry["record"];
        const fs::path destination = record_text(entry, "destination");
        const auto moved = recorded_identity(entry);
        if (!moved)
            log("Eintrag mit fehlerhafter Größe oder Zeit, nur der Inhalt zählt: " +
                destination.string());
        const Json* listed = recorded(record);
        if (listed == nullptr) {
            // The restore was finished and only its entry stayed: the
            // snapshot must not overwrite what the user changed since.
            // (Whether the row exists tells nothing: a kill between the
            // re-index and the snapshot leaves a row without the user data.)
            log("Wiederherstellung war schon abgeschlossen: " + destination.string());
            return true;
        }
        if (!agrees_with(*listed, destination)) {
            log("Eintrag passt nicht zum Manifest, geschlossen, nichts verändert: " +
                destination.string());
            return true;
        }
        const Json manifest_record = *listed;  // drop_record invalidates listed
        const std::string trash_path = record_text(manifest_record, "trash_path");
        if (is_taken(trash_path)) {
            if (moved && file_identity(destination) == *moved)
                remove_copy_of(manifest_record, destination, trash_path);
            else if (!is_regular_file_at(destination))
                vacated_.push_back(destination.string());  // a row the restore made goes
            return true;
        }
        if (!is_regular_file_at(destination)) {
            log("Wiederherstellung beendet, Datei weder am Ziel noch im Papierkorb, Eintrag "
                "bleibt verborgen: " +
                destination.string());
            return true;
        }
        const bool trashed_file = is_the_trashed_file(manifest_record, destination, moved);
        if (!restorable_place(manifest_record, destination)) {
            // Outside the libraries nothing is moved or indexed on the word of
            // a journal; there the restore ends as one without a kill does
            // where no row can be written: the file stays, the record goes.
            if (trashed_file) {
                drop_record(manifest_record);
                log("Wiederherstellung abgeschlossen, Ziel außerhalb der Bibliotheken, "
                    "gespeicherte Daten ohne Zeile nicht angewendet: " +
                    destination.string());
            } else {
                log("Wiederherstellung beendet, Datei am Ziel geändert und außerhalb der "
                    "Bibliotheken, bleibt dort, Eintrag bleibt verborgen: " +
                    destination.string());
            }
            return true;
        }
        if (trashed_file) {
            finish_restore(manifest_record, destination);
            return true;
        }
        return take_back(manifest_record, destination);
    }

    // Only regular files are taken for the restored file, no links.
    static bool is_regular_file_at(const fs::path& path) {
        std::error_code ec;
        return fs::symlink_status(path, ec).type() == fs::file_type::regular;
    }

    // The content hash decides where the record has one; else the size and
    // time, to the nanosecond, that the entry recorded before the move.
    static bool is_the_trashed_file(const Json& record, const fs::path& path,
                                    const std::optional<FileIdentity>& moved) {
        if (const auto same_content = has_recorded_content(record, path)) return *same_content;
        return moved && file_identity(path) == *moved;
    }

    bool agrees_with(const Json& record, const fs::path& destination) const {
        const fs::path original = record_text(record, "original_path");
        return resolves_inside(record_text(record, "trash_path"), root()) &&
               original.is_absolute() && original == original.lexically_normal() &&
               is_free_name_of(destination, original, "_restored_");
    }

    // Below a library folder of now or below the record's own one, which
    // may have been removed since the file was trashed; links followed.
    bool restorable_place(const Json& record, const fs::path& destination) const {
        if (places_.admits(destination.string())) return true;
        const std::string library = record_text(record, "library_folder");
        if (library.empty() || !fs::path(library).is_absolute()) return false;
        std::error_code ec;
        const fs::path resolved = fs::weakly_canonical(library, ec);
        return !ec && resolved.has_relative_path() &&
               resolves_inside(destination.string(), resolved);
    }

    void finish_restore(const Json& record, const fs::path& destination) {
        write_restored_row(record, destination);
        drop_record(record);
        log("Wiederherstellung abgeschlossen: " + destination.string());
    }

    // The file goes back to the record's place in the trash, never over
    // another file; the record, still in the manifest, is listed again, and
    // the rows at the destination go with the next write.
    // Written only to the log.
    static constexpr const char* kChangedSinceTheKillLog =
        "Datei am Ziel seit dem Abbruch geändert";

    bool take_back(const Json& record, const fs::path& destination) {
        const std::string why = kChangedSinceTheKillLog;
        const fs::path trash_path = record_text(record, "trash_path");
        try {
            fs::create_directories(trash_path.parent_path());
            platform::move_no_replace(destination, trash_path);
        } catch (const std::exception& error) {
            log("Wiederherstellung nicht zurückgenommen (" + why +
                "), bleibt offen: " + destination.string() + ": " + error.what());
            return false;
        }
        vacated_.push_back(destination.string());
        log("Wiederherstellung zurückgenommen (" + why +
            "), wieder im Papierkorb: " + destination.string() + " -> " + trash_path.string());
        return true;
    }

    void adopt_files_without_record() {
        std::error_code ec;
        if (!fs::is_directory(root(), ec)) return;
        std::vector<fs::path> files;
        for (fs::recursive_directory_iterator it(root(), ec), end; !ec && it != end;
             it.increment(ec)) {
            std::error_code type_ec;
            if (it->is_regular_file(type_ec) && !it->is_symlink(type_ec))
                files.push_back(it->path());
        }
        for (const fs::path& file : files) adopt(file);
    }

    void adopt(const fs::path& file) {
        const fs::path relative = file.lexically_relative(root());
        if (is_bookkeeping(relative) || has_record_at(file.string())) return;
        if (is_left_temporary(file)) {
            std::error_code ignored;
            fs::remove(file, ignored);
            return;
        }
        const auto row = vacated_row_for(relative);
        if (!row) {
            move_back_home(file, relative);
            return;
        }
        add_record(core::database::db_session(
            [&](Connection& conn) { return folder_.record_for_row(conn, *row, file); }));
        vacated_.push_back(row->filepath);
    }

    // Without a row the file goes back when exactly one library folder has
    // a free place for it (its folder there still exists); else it stays.
    void move_back_home(const fs::path& file, const fs::path& relative) {
        const fs::path original_relative =
            relative.parent_path() / without_counter(relative.filename().string());
        std::set<fs::path> places;
        for (const std::string& library : library_folders()) {
            for (const fs::path& below : {relative, original_relative}) {
                const fs::path place = fs::path(library) / below;
                std::error_code ec;
                if (fs::is_directory(place.parent_path(), ec) && !is_taken(place) &&
                    places_.admits(place.string()))
                    places.insert(place);
            }
        }
        if (places.size() != 1) {
            log("Datei ohne Eintrag und ohne Zeile bleibt liegen: " + file.string());
            return;
        }
        platform::move_no_replace(file, *places.begin());
        log("Datei ohne Eintrag zurückgelegt: " + places.begin()->string());
    }

    static std::vector<std::string> library_folders() {
        return core::database::db_session([](Connection& conn) {
            std::vector<std::string> folders;
            for (const auto& row : conn.execute(
                     "SELECT dirpath FROM library_folders UNION "
                     "SELECT DISTINCT library_folder FROM stl_files WHERE library_folder <> ''"))
                folders.push_back(row[0].as_text());
            return folders;
        });
    }

    // The row of a file that is gone from its place and would have come to
    // this relative path of the trash.
    std::optional<TrashRow> vacated_row_for(const fs::path& relative) {
        const std::string name = relative.filename().string();
        const fs::path original_relative = relative.parent_path() / without_counter(name);
        return core::database::db_session([&](Connection& conn) -> std::optional<TrashRow> {
            const auto candidates =
                conn.execute("SELECT filepath FROM stl_files WHERE filename IN (?, ?)",
                             {name, without_counter(name)});
            for (const auto& candidate : candidates) {
                const auto row = read_trash_row_at(conn, candidate[0].as_text());
                if (!row || is_taken(row->filepath) || claimed_.count(row->id)) continue;
                const fs::path wanted =
                    relative_destination(row->filepath, row->library_folder, row->filename);
                if (wanted != relative && wanted != original_relative) continue;
                claimed_.insert(row->id);
                return row;
            }
            return std::nullopt;
        });
    }

    // The manifest first, then the rows: never a moment without both.
    void write() {
        if (changed_) folder_.manifest.save(records_);
        if (vacated_.empty()) return;
        core::database::db_session([&](Connection& conn) {
            conn.execute("BEGIN");
            std::vector<std::int64_t> ids;
            for (const std::string& path : vacated_) {
                const auto row = read_trash_row_at(conn, path);
                if (row && !is_taken(path)) ids.push_back(row->id);
            }
            if (!ids.empty()) delete_file_rows(conn, ids);
            conn.commit();
        });
    }

    const TrashFolder& folder_;
    core::IntentJournal journal_;
    LibraryPlaces places_;
    Json records_;
    bool changed_;
    std::vector<std::string> vacated_;
    std::set<std::int64_t> claimed_;
};

}  // namespace

void reconcile_folder(const TrashFolder& folder) {
    if (!folder.manifest.readable()) {
        core::ipc::log(core::ipc::LogLevel::error, folder.manifest.logger(),
                       "Papierkorb-Abgleich übergangen, Manifest unlesbar: " +
                           folder.manifest.path().string());
        return;
    }
    FolderReconcile(folder).run();
}

}  // namespace routes::trash
