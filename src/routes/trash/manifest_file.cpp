/*
 * Loads and saves the record list of a trash folder and clears away empty subfolders. A read
 * passes through read_json, which tells missing, unreadable and parsed apart, then read_manifest,
 * which also demands a list, then records_of, which filters the records. save writes exactly the
 * list it is given, so saving the result of load would lose the records whose files are away. No
 * lock is taken here: a caller that loads, changes and saves must keep others out meanwhile.
 */
#include "routes/trash/manifest_file.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <vector>

#include "core/ipc/child_log.h"
#include "platform/file_ops.h"
#include "routes/trash/record_places.h"
#include "util/json_text.h"
#include "util/time_text.h"

namespace routes::trash {

namespace fs = std::filesystem;

namespace {

// The difference matters: missing means an empty trash, while unreadable sends load_all to the
// copy and makes save put the file aside.
enum class ReadState { missing, unreadable, parsed };

struct ReadResult {
    ReadState state = ReadState::missing;
    Json value;
};

// A dangling link where the manifest should be is a manifest that cannot be read.
bool is_taken_link(const fs::path& file) {
    std::error_code ec;
    return fs::symlink_status(file, ec).type() == fs::file_type::symlink;
}

ReadResult read_json(const fs::path& file) {
    std::error_code ec;
    const fs::file_type type = fs::status(file, ec).type();
    // status follows links and reports a dangling one as not found, hence the second look at the
    // link itself.
    if (type == fs::file_type::not_found && !is_taken_link(file)) return {};
    // Opening a folder as a stream can succeed on Linux, so it is ruled out by type.
    if (type == fs::file_type::directory) return {ReadState::unreadable, nullptr};
    std::ifstream in(file, std::ios::binary);
    if (!in) return {ReadState::unreadable, nullptr};
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return {ReadState::unreadable, nullptr};
    Json value = util::json_loads(text);
    if (value.is_discarded()) return {ReadState::unreadable, nullptr};
    return {ReadState::parsed, std::move(value)};
}

// A manifest file read: its list when it holds one, an empty object or
// text holding none; any other content is as unreadable as broken text.
ReadResult read_manifest(const fs::path& file) {
    ReadResult read = read_json(file);
    if (read.state != ReadState::parsed) return read;
    const Json& content = read.value;
    const bool empty_text = content.is_string() && content.get_ref<const std::string&>().empty();
    if ((content.is_object() && content.empty()) || empty_text)
        return {ReadState::parsed, Json::array()};
    if (!content.is_array()) return {ReadState::unreadable, nullptr};
    return read;
}

// present_records and recorded_trash_paths read "trash_path" as text without checking, so they
// rely on this filter having run.
bool has_trash_path(const Json& record) {
    if (!record.is_object()) return false;
    const auto it = record.find("trash_path");
    return it != record.end() && it->is_string();
}

}  // namespace

// The records of a list; one that names no trash file is left out and logged.
Json ManifestFile::records_of(const Json& list, const fs::path& file) const {
    Json records = Json::array();
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (has_trash_path(list[i])) {
            records.push_back(list[i]);
            continue;
        }
        core::ipc::log(
            core::ipc::LogLevel::warning, logger_,
            "Eintrag " + std::to_string(i + 1) + " ohne trash_path übergangen: " + file.string());
    }
    return records;
}

ManifestFile::ManifestFile(fs::path folder, std::string logger)
    : folder_(std::move(folder)), logger_(std::move(logger)) {}

Json ManifestFile::load_all() const {
    const ReadResult read = read_manifest(path());
    if (read.state == ReadState::parsed) return records_of(read.value, path());
    // A missing manifest reads as empty even when a copy exists; the copy stands in only for an
    // unreadable one.
    if (read.state == ReadState::missing) return Json::array();
    const ReadResult copy = read_manifest(copy_path());
    if (copy.state != ReadState::parsed) return Json::array();
    core::ipc::log(
        core::ipc::LogLevel::warning, logger_,
        "Manifest unlesbar, Einträge aus der letzten guten Kopie: " + copy_path().string());
    return records_of(copy.value, copy_path());
}

// A missing manifest counts as intact.
bool ManifestFile::intact() const { return read_manifest(path()).state != ReadState::unreadable; }

bool ManifestFile::readable() const {
    return intact() || read_manifest(copy_path()).state == ReadState::parsed;
}

Json ManifestFile::load() const { return present_records(load_all()); }

bool same_record(const Json& a, const Json& b) {
    return record_text(a, "uid") == record_text(b, "uid") &&
           record_text(a, "trash_path") == record_text(b, "trash_path");
}

Json present_records(const Json& records) {
    Json kept = Json::array();
    for (const Json& record : records) {
        if (platform::is_present(record["trash_path"].get<std::string>())) kept.push_back(record);
    }
    return kept;
}

std::set<fs::path> recorded_trash_paths(const Json& records) {
    std::set<fs::path> paths;
    for (const Json& record : records) paths.insert(record["trash_path"].get<std::string>());
    return paths;
}

void ManifestFile::keep_broken_manifest_aside() const {
    // Missing and parsed manifests stay where they are; only an unreadable one is moved, before
    // save renames the new text onto its place.
    if (read_manifest(path()).state != ReadState::unreadable) return;
    const fs::path aside = folder_ / ("_manifest.json.corrupt-" + util::local_iso_now());
    platform::move_no_replace(path(), aside);
    core::ipc::log(core::ipc::LogLevel::warning, logger_,
                   "Unlesbares Manifest beiseitegelegt: " + aside.string());
}

void ManifestFile::save(const Json& records) const {
    fs::create_directories(folder_);
    // The text is built before any file is moved or written, so a failure to serialise leaves the
    // manifest and its copy untouched.
    const std::string text = manifest_text(records);
    keep_broken_manifest_aside();
    // The copy comes first, so its text is whole before the manifest is replaced. A stop between
    // the two can leave the copy one save ahead of the manifest.
    platform::write_file_atomic(copy_path(), text);
    platform::write_file_atomic(temp_path(), text);
    platform::rename_durably(temp_path(), path());
}

std::string manifest_text(const Json& records) {
    return util::json_dumps_indent(records, 2, false);
}

void remove_empty_subfolders(const fs::path& root) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return;
    // Folders are collected first and removed afterwards, so the tree does not change under the
    // iterator. The root is not among them and stays.
    std::vector<fs::path> folders;
    for (fs::recursive_directory_iterator
             it(root, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        // Links to folders are left out, and the iterator does not descend into them either.
        if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) folders.push_back(it->path());
    }
    // Pre-order listing reversed: every folder comes after all folders below it.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        std::error_code remove_ec;
        // With only "a/b" below the root, "b" goes first, which leaves "a" empty for its own turn.
        // remove deletes no folder with content, so a file that arrives after the check keeps its
        // folder.
        if (fs::is_empty(*it, remove_ec) && !remove_ec) fs::remove(*it, remove_ec);
    }
}

}  // namespace routes::trash
