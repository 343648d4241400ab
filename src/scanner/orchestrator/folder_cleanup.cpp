/*
 * Removes a library folder's rows from the database and then the images that belong to them. The
 * rows go first, in one transaction; the images follow after the commit and are judged against the
 * rows that remain, so an image another folder still shows is kept. Ownership is tested by the
 * exact thumbnail name or by the stem in front of a numbered name. One entry point opens its own
 * connection and also sweeps old unowned PNG files; the other works through the caller's
 * connection on the files it is given.
 */
#include "scanner/orchestrator/folder_cleanup.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "core/database.h"
#include "core/library_devices.h"
#include "scanner/logging.h"
#include "scanner/thumbnail.h"

namespace scanner::orchestrator {

namespace fs = std::filesystem;

namespace {

using core::sqlite::Connection;
using core::sqlite::Params;
using core::sqlite::Value;

// Ids bound per statement, well under SQLite's limit of bound values.
constexpr std::size_t kIdChunk = 500;
// Names are built up to these two counts without looking at the disk. An image with a higher
// number is left to sweep_orphans, which accepts any number.
constexpr int kObjectImages = 50;
constexpr int kPictureImages = 20;

// What the rows that stay in the library own in the thumbnail folder.
struct OwnedImages {
    std::set<std::string> names;
    // One stem stands for all numbered images of a row, so the 70 possible names need not be
    // stored for each.
    std::set<std::string> stems;
};

// where is appended to the SQL as it stands, so it must start with a space and hold fixed text
// only; values go through params. An empty where reads the whole table.
std::vector<IndexedFile> read_files(Connection& conn, const std::string& where,
                                    const Params& params) {
    std::vector<IndexedFile> files;
    for (const auto& row : conn.execute(
             "SELECT id, thumbnail_path, file_hash, filename FROM stl_files" + where, params)) {
        files.push_back({row["id"].as_int(), row["thumbnail_path"].text_or_empty(),
                         row["file_hash"].text_or_empty(), row["filename"].text_or_empty()});
    }
    return files;
}

// The start of the names of a file's object and picture images.
std::optional<std::string> image_stem(const IndexedFile& file) {
    // The stored thumbnail name wins over the derived one, so the images are looked up beside the
    // thumbnail the row names. Without either source there is no stem.
    if (!file.thumbnail_path.empty()) return thumbnail::file_stem(file.thumbnail_path);
    if (!file.file_hash.empty() && !file.filename.empty()) {
        return thumbnail::thumbnail_base(file.filename, file.file_hash);
    }
    return std::nullopt;
}

// The main thumbnail, 50 object renders and 20 pictures of a file.
std::vector<std::string> image_names(const IndexedFile& file) {
    // A row with a thumbnail gives 1 + 50 + 20 = 71 names, one with only hash and file name gives
    // 70, and one with neither gives none.
    std::vector<std::string> names;
    if (!file.thumbnail_path.empty()) names.push_back(file.thumbnail_path);
    if (auto stem = image_stem(file)) {
        for (int i = 0; i < kObjectImages; ++i)
            names.push_back(thumbnail::object_render_name(*stem, i));
        for (int i = 0; i < kPictureImages; ++i) {
            names.push_back(thumbnail::picture_name(*stem, i, ".png"));
        }
    }
    return names;
}

// name is stem + "_obj" or "_pic" + digits + ".png" with a stem the owners have.
bool is_owned_render(const std::string& name, const OwnedImages& owned) {
    // Works from the end of the name: "cube_obj12.png" loses ".png", then the two digits, then
    // "_obj", and "cube" is looked up among the stems. "cube_obj.png" has no digits and is
    // refused.
    if (!name.ends_with(".png")) return false;
    std::string_view rest(name.data(), name.size() - 4);
    std::size_t digits = 0;
    while (digits < rest.size() &&
           std::isdigit(static_cast<unsigned char>(rest[rest.size() - 1 - digits]))) {
        ++digits;
    }
    if (digits == 0) return false;
    rest.remove_suffix(digits);
    if (!rest.ends_with("_obj") && !rest.ends_with("_pic")) return false;
    // Both accepted endings are four characters long; a new one of another length would need its
    // own cut.
    rest.remove_suffix(4);
    return owned.stems.contains(std::string(rest));
}

bool is_owned(const std::string& name, const OwnedImages& owned) {
    return owned.names.contains(name) || is_owned_render(name, owned);
}

// Splits the ids so that 1200 of them become three statements with 500, 500 and 200 values; an
// empty list runs none. The table name is put into the SQL directly and must be a fixed name. The
// transaction is the caller's.
void delete_in_chunks(Connection& conn, const char* table, const std::vector<std::int64_t>& ids) {
    for (std::size_t start = 0; start < ids.size(); start += kIdChunk) {
        const std::size_t end = std::min(ids.size(), start + kIdChunk);
        std::string placeholders;
        Params params;
        for (std::size_t i = start; i < end; ++i) {
            placeholders += i == start ? "?" : ",?";
            params.emplace_back(static_cast<long long>(ids[i]));
        }
        conn.execute(
            std::string("DELETE FROM ") + table + " WHERE file_id IN (" + placeholders + ")",
            params);
    }
}

// The folder's rows, links, own row and pins, as one transaction.
void delete_folder_rows(Connection& conn, const std::string& folder_path,
                        const std::vector<IndexedFile>& files) {
    std::vector<std::int64_t> ids;
    for (const IndexedFile& file : files) ids.push_back(file.id);
    if (!ids.empty()) {
        core::database::log_file_changes(conn, ids, "deleted");
        for (const char* table : {"file_tags", "file_categories", "print_log"}) {
            delete_in_chunks(conn, table, ids);
        }
    }
    conn.execute("DELETE FROM stl_files WHERE library_folder = ?", {Value(folder_path)});
    conn.execute("DELETE FROM library_folders WHERE dirpath = ?", {Value(folder_path)});
    core::library_devices::forget(conn, folder_path);
    // The prefix ends in exactly one slash: "/lib/a" and "/lib/a/" both give "/lib/a/", which
    // takes the pin "/lib/a/b" but not "/lib/ab". Comparing with substr instead of LIKE keeps "%"
    // and "_" in folder names literal.
    std::string below = folder_path;
    while (!below.empty() && (below.back() == '/' || below.back() == '\\')) below.pop_back();
    below += '/';
    Params pin_params;
    pin_params.emplace_back(folder_path);
    pin_params.emplace_back(below);
    pin_params.emplace_back(below);
    conn.execute("DELETE FROM folder_pins WHERE path = ? OR substr(path, 1, length(?)) = ?",
                 pin_params);
}

OwnedImages owned_images(Connection& conn, const std::string& where = "",
                         const Params& params = {}) {
    OwnedImages owned;
    for (const IndexedFile& file : read_files(conn, where, params)) {
        if (!file.thumbnail_path.empty()) owned.names.insert(file.thumbnail_path);
        if (auto stem = image_stem(file)) owned.stems.insert(*stem);
    }
    return owned;
}

void delete_images_of(const std::vector<IndexedFile>& files, const fs::path& thumb_dir,
                      const OwnedImages& still_owned) {
    for (const IndexedFile& file : files) {
        for (const std::string& name : image_names(file)) {
            if (is_owned(name, still_owned)) continue;
            // Many of the built names may have no file behind them, and one that cannot be deleted
            // must not stop the others, so the error is dropped.
            std::error_code ignored;
            fs::remove(thumb_dir / name, ignored);
        }
    }
}

// Deletes the PNG files of the thumbnail folder that no row owns and that
// are older than kOrphanMinAge. Returns how many went.
int sweep_orphans(const fs::path& thumb_dir, const OwnedImages& owned) {
    if (!fs::exists(thumb_dir)) return 0;
    const auto cutoff = fs::file_time_type::clock::now() - kOrphanMinAge;
    int deleted = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(thumb_dir)) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".png") || is_owned(name, owned)) continue;
        std::error_code error;
        // The order of the tests matters: a failed last_write_time returns the smallest possible
        // time, which would pass as old enough, so error is looked at after it.
        if (!entry.is_regular_file(error) || entry.last_write_time(error) >= cutoff || error) {
            continue;
        }
        // remove returns false for a file that is already gone, so only deletions made here are
        // counted.
        if (fs::remove(entry.path(), error)) ++deleted;
    }
    return deleted;
}

// True for "", "/" and "//": no character other than a slash is found.
bool is_whole_library(const std::string& folder_path) {
    return folder_path.find_first_not_of("/\\") == std::string::npos;
}

}  // namespace

void remove_unwritten_images(Connection& conn, const std::string& folder_path,
                             const std::string& thumb_dir, const std::vector<IndexedFile>& files) {
    try {
        // IS NOT also matches rows whose library_folder is NULL, which "!=" would leave out, and
        // their images would then be deleted. Rows of folder_path itself do not protect an image
        // here.
        const OwnedImages others =
            owned_images(conn, " WHERE library_folder IS NOT ?", {Value(folder_path)});
        delete_images_of(files, thumb_dir, others);
    } catch (const std::exception& error) {
        logging::_print("  ⚠ Cleanup error for " + folder_path + ": " + error.what());
    }
}

void _cleanup_folder(const std::string& folder_path, const std::string& db_path,
                     const std::string& thumb_dir) {
    try {
        // Thrown before the database is opened and caught below, so a refusal is logged like any
        // other failure.
        if (is_whole_library(folder_path)) {
            throw std::invalid_argument("refusing to clean up an empty folder or the root");
        }
        Connection conn = Connection::open(db_path, std::chrono::seconds(30));
        conn.execute("PRAGMA journal_mode=WAL");
        conn.execute("PRAGMA busy_timeout=15000");

        // The rows are read under the write lock: a clean-up of the same
        // folder running at the same time (the cancel's and the scan
        // worker's) then finds only what the other left, and neither
        // reports or logs a row twice.
        conn.execute("BEGIN IMMEDIATE");
        const std::vector<IndexedFile> files =
            read_files(conn, " WHERE library_folder = ?", {Value(folder_path)});
        delete_folder_rows(conn, folder_path, files);
        // Committed before any image is deleted: if the process stops in between, files without
        // rows remain, which a later sweep can take, and not rows whose images are gone.
        conn.commit();

        // Read after the commit, so the removed rows no longer count as owners. The connection is
        // closed before the slower work on the disk.
        const OwnedImages owned = owned_images(conn);
        conn.close();
        delete_images_of(files, thumb_dir, owned);
        const int orphans = sweep_orphans(thumb_dir, owned);

        std::string line =
            "  🧹 Cleaned up " + std::to_string(files.size()) + " entries for: " + folder_path;
        if (orphans != 0) line += " (+" + std::to_string(orphans) + " orphan thumbnails)";
        logging::_print(line);
    } catch (const std::exception& error) {
        logging::_print("  ⚠ Cleanup error for " + folder_path + ": " + error.what());
    }
}

}  // namespace scanner::orchestrator
