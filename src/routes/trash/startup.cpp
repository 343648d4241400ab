/*
 * Describes each trash folder as a manifest plus a function that builds a record from a row and a
 * trash path, then hands the descriptions to reconcile_folder one after the other. The user trash
 * is handled under the manifest lock, the duplicate trash after that lock is released.
 */
#include "routes/trash/startup.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "routes/duplicates/dup_trash.h"
#include "routes/trash/reconcile.h"
#include "routes/trash/store.h"

namespace routes::trash {

namespace {

TrashFolder user_trash() {
    return {trash_manifest(),
            [](core::sqlite::Connection& conn, const TrashRow& row,
               const std::filesystem::path& trash_path) {
                // The size comes from the file as it lies in the trash; when its identity cannot
                // be read, the record says 0.
                const auto size = file_identity(trash_path);
                return trash_record_for_row(conn, row, trash_path, size ? size->size : 0,
                                            trash_path);
            },
            true};
}

TrashFolder duplicate_trash() {
    return {ManifestFile(duplicates::DUP_TRASH_DIR(), "routes.duplicates"),
            [](core::sqlite::Connection&, const TrashRow& row,
               const std::filesystem::path& trash_path) {
                return duplicates::dup_trash_record(row, trash_path);
            },
            false};
}

// Catching per folder means that a failure in the first does not keep the second from being
// reconciled.
void reconcile_or_log(const TrashFolder& folder) {
    try {
        reconcile_folder(folder);
    } catch (const std::exception& error) {
        log_trash_error("Papierkorb-Abgleich für " + folder.manifest.folder().string() +
                        " fehlgeschlagen: " + error.what());
    }
}

}  // namespace

void reconcile_trash_folders() {
    {
        std::lock_guard lock(_trash_manifest_lock());
        reconcile_or_log(user_trash());
    }
    reconcile_or_log(duplicate_trash());
}

}  // namespace routes::trash
