/*
 * Walks a library folder for model files, writes a placeholder row for each file it accepts and
 * orders the resulting list. discover_files hands a visitor to FolderWalk, which does its whole
 * walk while it is constructed; the visitor applies the skip rules, collects paths in one list per
 * name ending and writes rows in batches on the caller's connection. Progress and unreachable
 * paths go into the scan state, and a cancel mark ends the walk early. is_discovery_candidate
 * applies the name and folder rules to a single path without a walk. order_candidates works later
 * on the finished list and reads sizes and times afresh.
 */
#include "scanner/orchestrator/discovery.h"

#include <limits.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include "scanner/config.h"
#include "scanner/file_types.h"
#include "scanner/logging.h"
#include "scanner/orchestrator/file_status.h"
#include "scanner/orchestrator/scan_lines.h"
#include "scanner/orchestrator/scan_state.h"
#include "util/path_name.h"
#include "util/time_text.h"
#include "util/unicode_case.h"
#include "util/unicode_class.h"

namespace scanner::orchestrator {

namespace fs = std::filesystem;

namespace {

using core::sqlite::Value;

// With 45 new files the visitor commits after the 20th and the 40th, and the commit after the walk
// writes the last 5.
constexpr int kPlaceholderCommitEvery = 20;

// The 26 question marks are filled by position from insert_placeholder, so a column added here
// needs its value at the same place there; seen is the literal 0 at the end. OR IGNORE keeps a row
// that already holds the same unique key as it is.
constexpr const char* kPlaceholderSql =
    "INSERT OR IGNORE INTO stl_files (filepath, filename, directory, library_folder, filesize, "
    "file_hash, is_binary, file_type, triangle_count, vertex_count, object_count, bbox_x, bbox_y, "
    "bbox_z, center_x, center_y, center_z, tmf_title, tmf_author, tmf_description, tmf_objects, "
    "tmf_profiles, thumbnail_path, file_created_at, file_modified_at, indexed_at, seen) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)";

// Index of the search pattern the name matches, or nothing.
std::optional<std::size_t> pattern_of(const std::string& file_name) {
    const std::string lower = util::ascii_lower(file_name);
    // The first ending that fits wins, and its index also picks the file's list in by_pattern.
    for (std::size_t i = 0; i < kModelEndings.size(); ++i) {
        if (lower.ends_with(kModelEndings[i])) return i;
    }
    return std::nullopt;
}

// Applies to folders only: a file named "_part.stl" is still taken, as the file rules refuse just
// a leading dot.
bool is_hidden_folder_name(const std::string& name) {
    return !name.empty() && (name.front() == '.' || name.front() == '_');
}

// The system takes no path of PATH_MAX bytes or more: such a file cannot be
// read, and a folder cannot be listed.
bool too_long_for_the_system(const fs::path& path) { return path.native().size() >= PATH_MAX; }

// A file or folder the scan cannot reach counts as an error of the scan.
void report_unreachable(const fs::path& path) {
    with_scan_state([](ScanState& state) { ++state.errors; });
    // PATH_MAX counts the terminating null byte, so the longest usable path is one byte shorter,
    // which is the limit printed here.
    logging::_print("  │ ⚠ Discovery error: " + path.filename().string() + ": path longer than " +
                    std::to_string(PATH_MAX - 1) + " bytes (" +
                    std::to_string(path.native().size()) + ")");
}

// One walk over the folder tree in the order a recursive glob lists it:
// the files of a folder, then each sub-folder in listing order, depth first.
class FolderWalk {
  public:
    // The walk runs inside the constructor, so visit must be ready to be called at once, and the
    // two getters are final as soon as the object exists.
    FolderWalk(const fs::path& root, std::function<bool(const fs::directory_entry&, bool)> visit)
        : visit_(std::move(visit)) {
        std::error_code error;
        fs::directory_iterator it(root, error);
        // A root that cannot be opened leaves root_listed_ false with no file visited and no stop
        // reported.
        if (error) return;
        root_listed_ = walk(it, false);
    }
    bool root_listed() const { return root_listed_; }
    bool stopped() const { return stopped_; }

  private:
    // Lists one folder; false when the listing broke off with an error.
    bool walk(fs::directory_iterator it, bool below_hidden) {
        // Sub-folders are put aside until the listing ends, so that all files of a folder are
        // visited before anything below it. The flag says whether the folder or one above it is
        // hidden.
        std::vector<std::pair<fs::path, bool>> sub_folders;
        std::error_code error;
        for (; it != fs::directory_iterator(); it.increment(error)) {
            if (error) break;
            const fs::directory_entry& entry = *it;
            std::error_code type_error;
            // is_directory follows links, hence the second test. A link to a folder goes on to the
            // visitor, which drops it because it is no regular file; a link to a regular file can
            // be accepted.
            if (entry.is_directory(type_error) && !entry.is_symlink(type_error)) {
                const bool hidden = is_hidden_folder_name(entry.path().filename().string());
                sub_folders.emplace_back(entry.path(), below_hidden || hidden);
                continue;
            }
            if (!visit_(entry, below_hidden)) {
                stopped_ = true;
                return true;
            }
        }
        // A failed increment turns the iterator into the end iterator, so the loop can end just as
        // it does after a full listing; only the error code tells the two apart. The sub-folders
        // gathered so far are then not entered.
        if (error) return false;
        for (const auto& [path, hidden] : sub_folders) {
            if (too_long_for_the_system(path)) {
                report_unreachable(path);
                continue;
            }
            std::error_code open_error;
            fs::directory_iterator sub(path, open_error);
            if (open_error) continue;  // a folder that cannot be listed is passed over
            // The result is dropped: a listing that breaks off in a sub-folder does not change
            // root_listed_, which speaks for the root alone.
            walk(std::move(sub), hidden);
            // Each level returns here in turn, so a stop deep in the tree ends the whole walk.
            if (stopped_) return true;
        }
        return true;
    }

    std::function<bool(const fs::directory_entry&, bool)> visit_;
    bool root_listed_ = false;
    bool stopped_ = false;
};

// Registers one accepted file with its placeholder row.
void insert_placeholder(core::sqlite::Connection& conn, const std::string& path,
                        const std::string& folder_path) {
    // Throws when the file has vanished since it was listed; the visitor in discover_files catches
    // that and logs it.
    const FileStatus status = read_file_status(path);
    const fs::path file(path);
    conn.execute(kPlaceholderSql, {
                                      Value(path),
                                      Value(file.filename().string()),
                                      Value(file.parent_path().string()),
                                      Value(folder_path),
                                      Value(static_cast<long long>(status.size)),
                                      Value(""),
                                      Value(1),
                                      Value(placeholder_file_type(file.filename().string())),
                                      Value(0),
                                      Value(0),
                                      Value(1),
                                      Value(0.0),
                                      Value(0.0),
                                      Value(0.0),
                                      Value(0.0),
                                      Value(0.0),
                                      Value(0.0),
                                      Value(""),
                                      Value(""),
                                      Value(""),
                                      Value("[]"),
                                      Value("[]"),
                                      Value(),
                                      Value(file_time_text(status.created)),
                                      Value(file_time_text(status.modified)),
                                      Value(util::local_iso_now()),
                                  });
}

// Sorts candidates by a parallel list of keys, which must hold one key for each candidate at the
// same index. Positions are sorted first and the strings moved once afterwards, so keys and paths
// cannot get out of step.
template <class Key>
void stable_sort_by(std::vector<std::string>& candidates, const std::vector<Key>& keys,
                    bool descending) {
    std::vector<std::size_t> order(candidates.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        // Descending swaps the operands instead of reversing the result, which keeps equal keys in
        // discovery order: sizes 5, 9, 5 give the positions 1, 0, 2, not 1, 2, 0.
        return descending ? keys[b] < keys[a] : keys[a] < keys[b];
    });
    std::vector<std::string> sorted;
    sorted.reserve(candidates.size());
    for (std::size_t i : order) sorted.push_back(std::move(candidates[i]));
    candidates = std::move(sorted);
}

}  // namespace

bool is_discovery_candidate(const std::string& folder_path, const std::string& path) {
    const fs::path relative = fs::path(path).lexically_relative(folder_path);
    // The comparison is on the path text alone. Below "/lib", "/lib/a/b.stl" becomes "a/b.stl",
    // while "/other/b.stl" becomes "../other/b.stl" and is refused.
    if (relative.empty() || *relative.begin() == "..") return false;
    const std::string name = relative.filename().string();
    // The pattern test comes first because an empty name matches no ending, so front() is not
    // reached for it.
    if (!pattern_of(name) || name.front() == '.' || config::is_path_excluded(path)) return false;
    if (!config::_ignore_hidden_dirs()) return true;
    // Only folders below folder_path are tested, so a library that itself lies under a dot folder
    // is still scanned. "a/_old/b.stl" is refused because of "_old".
    for (const fs::path& folder : relative.parent_path()) {
        if (is_hidden_folder_name(folder.string())) return false;
    }
    return true;
}

std::string placeholder_file_type(const std::string& file_name) {
    return std::string(file_type_by_ending(file_name).value_or("stl"));
}

Discovery discover_files(core::sqlite::Connection& conn, const std::string& folder_path) {
    Discovery found;
    // One list per ending, each in walk order; joining them one after another gives the order by
    // extension.
    std::array<std::vector<std::string>, kModelEndings.size()> by_pattern;
    std::size_t accepted = 0;
    int uncommitted = 0;

    // Returning false stops the whole walk, so a file that is merely skipped must return true.
    auto visit = [&](const fs::directory_entry& entry, bool below_hidden) {
        const std::string name = entry.path().filename().string();
        const std::optional<std::size_t> pattern = pattern_of(name);
        if (!pattern) return true;
        if (is_scan_cancelled(folder_path)) return false;
        if (too_long_for_the_system(entry.path())) {
            report_unreachable(entry.path());
            return true;
        }
        std::error_code error;
        if (!entry.is_regular_file(error) || name.front() == '.') return true;
        const std::string path = entry.path().string();
        if (config::is_path_excluded(path)) return true;
        if (below_hidden && config::_ignore_hidden_dirs()) return true;

        // Recorded before the insert, so a failure there cannot drop the file from the candidates.
        by_pattern[*pattern].push_back(path);
        ++accepted;
        with_scan_state([&](ScanState& state) {
            state.total_files = static_cast<std::int64_t>(accepted);
            state.current_file = name;
        });
        try {
            insert_placeholder(conn, path, folder_path);
            ++found.placeholder_count;
            // Only statements that ran are counted, so a failed insert does not bring the next
            // commit nearer.
            if (++uncommitted >= kPlaceholderCommitEvery) {
                conn.commit();
                uncommitted = 0;
            }
        } catch (const std::exception& failure) {
            logging::_print("  │ ⚠ Discovery error: " + name + ": " + failure.what());
        }
        return true;
    };

    FolderWalk walk(fs::path(folder_path), visit);
    if (walk.stopped()) {
        found.cancelled = true;
        // The lists are not joined, so a cancelled discovery returns no candidates, though
        // placeholder_count keeps its value.
        return found;
    }
    // Outside the visitor's try block, so a failure of this last commit reaches the caller.
    if (uncommitted > 0) conn.commit();
    found.folder_listed = walk.root_listed();
    for (auto& paths : by_pattern) {
        found.candidates.insert(found.candidates.end(), std::make_move_iterator(paths.begin()),
                                std::make_move_iterator(paths.end()));
    }
    return found;
}

std::string order_candidates(std::vector<std::string>& candidates, const std::string& default_sort,
                             const std::string& default_sort_order) {
    if (candidates.empty()) return "";
    // Only the exact text "desc" counts; "DESC" sorts ascending.
    const bool descending = default_sort_order == "desc";
    try {
        if (default_sort == "date" || default_sort == "size") {
            // Pairs compare by the first part, then the second: whole seconds decide and
            // nanoseconds break ties. For sizes the second part is a constant 0. All keys are read
            // before anything moves, so an exception leaves the candidates untouched.
            std::vector<std::pair<std::int64_t, long>> keys;
            for (const std::string& path : candidates) {
                FileStatus status = read_file_status(path);
                keys.emplace_back(default_sort == "size"
                                      ? std::pair<std::int64_t, long>{status.size, 0}
                                      : std::pair<std::int64_t, long>{status.modified.tv_sec,
                                                                      status.modified.tv_nsec});
            }
            stable_sort_by(candidates, keys, descending);
            if (default_sort == "size") {
                return std::string("  │ Sorted by size (") + (descending ? "largest" : "smallest") +
                       " first)";
            }
            return std::string("  │ Sorted by date (") + (descending ? "newest" : "oldest") +
                   " first)";
        }
        std::vector<std::string> keys;
        for (const std::string& path : candidates) {
            // Names compare byte by byte after lower-casing, so "Part10.stl" comes before
            // "part2.stl", as "1" is below "2".
            keys.push_back(util::to_lower_utf8(util::last_path_component(path)));
        }
        stable_sort_by(candidates, keys, descending);
        return std::string("  │ Sorted by name (") + (descending ? "Z→A" : "A→Z") + ")";
    } catch (const std::exception&) {
        return "";
    }
}

}  // namespace scanner::orchestrator
