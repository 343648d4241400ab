/*
 * Decides from a file's status and its database row whether the file needs processing.
 * detect_change reads the status once and then tests for a cloud placeholder, for a too small STL
 * file and for an unchanged row; the first test that applies settles the verdict. The placeholder
 * test must stay ahead of the size test, or a file that is not local could be marked corrupt for
 * its size. stored_row only reads; the updates are made in detect_change.
 */
#include "scanner/orchestrator/change_detection.h"

#include <filesystem>

#include "scanner/logging.h"
#include "scanner/orchestrator/file_status.h"
#include "scanner/orchestrator/scan_lines.h"
#include "util/path_name.h"
#include "util/unicode_class.h"

namespace scanner::orchestrator {

namespace {

using core::sqlite::Value;

// The stored row still describes the file and its thumbnail is in place.
enum class RowState { changed, unchanged_corrupt, unchanged };

// The defaults mean "process the file", so each empty return in stored_row leads to processing.
struct StoredRow {
    RowState state = RowState::changed;
    bool filed_elsewhere = false;  // library_folder names another folder
};

StoredRow stored_row(const ChangeDetectionContext& context, const std::string& path,
                     const FileStatus& status) {
    auto rows = context.conn.execute(
        "SELECT file_hash, thumbnail_path, filesize, file_modified_at, library_folder "
        "FROM stl_files WHERE filepath = ?",
        {Value(path)});
    if (rows.empty()) return {};
    const auto& row = rows.front();
    const auto stored_hash = current_stored_hash(row, status);
    if (!stored_hash) return {};
    const std::string& hash = *stored_hash;
    // A corrupt row is accepted without a thumbnail; otherwise a broken file would be processed
    // again at every scan although nothing about it changed.
    if (hash == "corrupt") return {RowState::unchanged_corrupt, false};

    const std::string thumb = row["thumbnail_path"].text_or_empty();
    std::error_code ignored;
    // The thumbnail's name must contain the stored hash, so a picture of other content does not
    // count. An error while looking for the file counts as a missing thumbnail.
    if (thumb.empty() || thumb.find(hash) == std::string::npos ||
        !std::filesystem::exists(std::filesystem::path(context.thumb_dir) / thumb, ignored)) {
        return {};
    }
    const Value& folder = row["library_folder"];
    // A null folder is not reported as another folder; the update's "!=" would not match a null
    // either.
    return {RowState::unchanged,
            !folder.is_null() && folder.text_or_empty() != context.folder_path};
}

}  // namespace

std::optional<std::string> current_stored_hash(const core::sqlite::Row& row,
                                               const FileStatus& status) {
    std::string hash = row["file_hash"].text_or_empty();
    if (hash.empty()) return std::nullopt;
    // The null and text tests come first so that as_int is asked only for a value of another type.
    // A row without a usable size counts as changed.
    if (row["filesize"].is_null() || row["filesize"].type() == Value::Type::Text ||
        row["filesize"].as_int() != status.size) {
        return std::nullopt;
    }
    // Times are compared as text, so the column must be written in the form file_time_text gives;
    // another format would make every file look changed.
    if (row["file_modified_at"].text_or_empty() != file_time_text(status.modified))
        return std::nullopt;
    return hash;
}

// Whatever is not excluded here counts as STL, even a name without an ending, so this does not
// replace a test for model files.
bool is_stl_name(const std::string& file_name) {
    const std::string lower = util::ascii_lower(file_name);
    const std::string extension = std::filesystem::path(lower).extension().string();
    if (extension == ".gcode" || lower.ends_with(".gcode.3mf")) return false;
    return extension != ".3mf" && extension != ".obj" && extension != ".step" &&
           extension != ".stp" && extension != ".f3d";
}

Verdict detect_change(const ChangeDetectionContext& context, const std::string& path,
                      FileStatus* status_read) {
    const FileStatus status = read_file_status(path);
    if (status_read != nullptr) *status_read = status;
    const std::string name(util::last_path_component(path));
    const bool stl = is_stl_name(name);

    if (_is_cloud_placeholder(path, context.file_attributes)) {
        logging::_print("  ☁ " + name + ": Cloud-Datei (nicht lokal), übersprungen");
        return Verdict::left_out;
    }
    // A binary STL file needs 80 + 4 + 50 = 134 bytes for one triangle: 133 is refused, 134 goes
    // on to the row test.
    if (stl && status.size < kMinStlSize) {
        logging::_print("  ⚠ " + name + ": zu klein (" + std::to_string(status.size) +
                        " bytes), übersprungen");
        // A file without a row stays without one, since an UPDATE adds none.
        context.conn.execute(
            "UPDATE stl_files SET file_hash='corrupt', triangle_count=0 WHERE filepath=?",
            {Value(path)});
        return Verdict::left_out;
    }
    const StoredRow row = stored_row(context, path, status);
    if (row.state == RowState::unchanged_corrupt) return Verdict::left_out;
    if (row.state == RowState::unchanged) {
        // Only a row filed under another library folder is written, so that an
        // unchanged rescan opens no write transaction.
        if (row.filed_elsewhere) {
            context.conn.execute(
                "UPDATE stl_files SET library_folder=? WHERE filepath=? AND library_folder!=?",
                {Value(context.folder_path), Value(path), Value(context.folder_path)});
        }
        return Verdict::left_out;
    }
    return stl ? Verdict::process_in_stl_batch : Verdict::process_alone;
}

}  // namespace scanner::orchestrator
