// The start-up routines of the API process, run once after init_db and before
// "ready": they bring the configuration and the database back into agreement
// and start the slow start-up work (thumbnail check, slicer detection, drive
// pre-scan) on background threads.
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/sqlite.h"

namespace core::startup {

// What the start-up needs of the route layer, handed in by the API program
// (the route layer builds on this one, so it cannot be called directly).
struct StartupServices {
    // The slicer routes' cached detection: a list of slicer entries.
    std::function<nlohmann::ordered_json()> detect_all_slicers;
    // The browse routes' background walk of the drives; returns at once.
    std::function<void()> start_drive_prescan;
};

// The background threads the start-up leaves running; nobody needs to wait.
struct StartupThreads {
    std::shared_future<void> thumbnail_check;
    std::shared_future<void> slicer_detect;
};

// The six routines in their order: repair_config,
// register_imported_folder_if_present, start_thumbnail_check_background,
// init_debug_flag, detect_slicers_background, start_drive_prescan_if_needed.
StartupThreads run_api_startup(const StartupServices& services);

// The folder "Importiert" beside the data directory: in the parent of
// BRIMLOW_DATA_DIR when that is set and not empty, else in the parent of APP_DIR.
std::filesystem::path imported_folder();

// The import's own folder inside the import folder (mode 0700): a received
// file is written there first, then linked into place. The start-up sweep
// removes what a kill left there and never a file of the user's elsewhere.
inline constexpr const char* kImportWorkFolderName = ".brimlow-import";

// What keeps the import's own folder below import_folder from serving (a
// link, a file or another user's folder in its place; its status unreadable),
// as a German text that names the folder; nothing when it is missing or fit.
// The import refuses to write there, and the start-up sweep leaves it alone.
std::optional<std::string> import_work_folder_fault(const std::filesystem::path& import_folder);

// Restores an empty "library_folders" list from the library_folders table.
void repair_config();

// After a damaged database was replaced by a new one: a library folder row
// for every entry of the configuration's "library_folders", in list order,
// so that the folders keep their order and the scan fills them again.
void restore_library_folder_rows();

// The temporaries that requests of an API process killed mid-request left
// behind: ".import-XXXXXX" files in the import's own folder, "update.zip.tmp"
// in the data directory, "<thumbnail>.analyze-<pid>-<n>.tmp" in THUMB_DIR,
// and the private temporary folders (uploads) of processes that have ended.
// An import temporary still linked to a placed file below the import folder
// marks an import cut short before its row was written: that file goes too
// unless a row holds it.
// For the API before it serves, when no request of its own runs; the other
// files of those folders, the scanner's among them, are left alone.
void remove_abandoned_temporaries();

// Registers the folder "Importiert" beside the data directory as a library
// folder (table row and configuration entry) when it exists.
void register_imported_folder_if_present();

// Prunes the file change log and runs check_thumbnails on the background
// thread "thumb-integrity-check". The future becomes ready when the thread
// has finished; the API start-up does not wait for it.
std::shared_future<void> start_thumbnail_check_background();

// Clears the thumbnail name of every row whose thumbnail file is gone, with
// a status line; failures become the line "  Thumbnail-Check fehlgeschlagen: ".
void check_thumbnails();

// The two steps of the check. A thumbnail that is gone: the row and the name
// that was tested.
struct MissingThumbnail {
    sqlite::Value id;
    std::string name;
};
// Every row with a thumbnail name whose file does not exist; rows_read is set
// to the number of rows with a name.
std::vector<MissingThumbnail> find_missing_thumbnails(std::size_t& rows_read);
// Clears each name in one transaction, only where the row still holds it (a
// scan may have written a new thumbnail meanwhile).
void clear_thumbnail_names(const std::vector<MissingThumbnail>& missing);

// Sets the debug flag from the configuration's "debug_enabled".
void init_debug_flag();

// Detects the installed slicers on the background thread "slicer-detect"
// while the configuration holds none, and stores them when it still holds
// none afterwards.
std::shared_future<void> detect_slicers_background(
    const std::function<nlohmann::ordered_json()>& detect_all_slicers);

// Starts the drive pre-scan while the first-start setup is not complete.
void start_drive_prescan_if_needed(const std::function<void()>& start_drive_prescan);

// Starts a detached thread with the given name (cut to the 15 characters
// Linux keeps) that runs body; the future is ready when body has returned.
// body must not throw.
std::shared_future<void> start_daemon_thread(const std::string& name, std::function<void()> body);

}  // namespace core::startup
