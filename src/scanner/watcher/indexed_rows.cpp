/*
 * Loads a folder's index rows once and tests files on disk against that copy. The constructor
 * fills rows_ and by_path_ together; describes() goes from path to position to row, but reads the
 * file's status anew on each call. Rows written later stay unseen, so each new look at the index
 * needs a new object.
 */
#include "scanner/watcher/indexed_rows.h"

#include <chrono>
#include <exception>
#include <filesystem>

#include "scanner/config.h"
#include "scanner/orchestrator/change_detection.h"
#include "scanner/orchestrator/file_status.h"

namespace scanner::watcher {

namespace {

using core::sqlite::Value;

// The folder text without its trailing "/" characters, and one "/".
std::string folder_prefix(const std::string& folder) {
    std::string prefix = folder;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    return prefix + "/";
}

}  // namespace

IndexedRows::IndexedRows(const std::string& db_path, const std::string& folder) {
    auto conn = core::sqlite::Connection::open(db_path, std::chrono::seconds(10));
    // Comparing with substr takes "%" and "_" in folder names literally, and the closing "/" keeps
    // "/lib2/a.stl" out of "/lib".
    rows_ = conn.execute(
        "SELECT filepath, file_hash, filesize, file_modified_at FROM stl_files "
        "WHERE substr(filepath, 1, length(?1)) = ?1",
        {Value(folder_prefix(folder))});
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        // Holds positions in rows_, which therefore must not be reordered afterwards.
        by_path_.emplace(rows_[i]["filepath"].text_or_empty(), i);
    }
}

bool IndexedRows::describes(const std::string& path) const {
    auto found = by_path_.find(path);
    if (found == by_path_.end()) return false;
    try {
        const orchestrator::FileStatus status = orchestrator::read_file_status(path);
        return orchestrator::current_stored_hash(rows_[found->second], status).has_value();
    } catch (const std::filesystem::filesystem_error&) {
        // Other exception types still reach the caller.
        return false;
    }
}

std::vector<std::string> IndexedRows::paths() const {
    std::vector<std::string> paths;
    paths.reserve(by_path_.size());
    for (const auto& [path, index] : by_path_) paths.push_back(path);
    return paths;
}

void take_scan_options() {
    try {
        config::apply_scanner_config();
    } catch (const std::exception&) {
        // A broken exclusion list: the scanner keeps the list it had, and so
        // does this process.
    }
}

}  // namespace scanner::watcher
