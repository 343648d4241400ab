// The manifest of a trash folder: "_manifest.json", one JSON array of records
// in the order the files came in. It is written whole, indented, through
// "_manifest.json.tmp" and a rename, after the same text went to its last
// good copy "_manifest.json.bak". It is read leniently: missing reads as
// empty, a manifest that is broken (or no list) as its last good copy, and a
// record without a "trash_path" is left out; a broken manifest is kept
// aside, never overwritten. A record whose file is not in the folder is
// not shown, but it stays: its file may be on its way back to its place (a
// restore under way or cut short by a kill), and only the operation that
// settles it drops it. So every save starts from load_all.
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>

namespace routes::trash {

using Json = nlohmann::ordered_json;

class ManifestFile {
  public:
    // logger: the name the module's log lines carry.
    ManifestFile(std::filesystem::path folder, std::string logger);

    const std::filesystem::path& folder() const { return folder_; }
    const std::string& logger() const { return logger_; }
    std::filesystem::path path() const { return folder_ / "_manifest.json"; }
    std::filesystem::path temp_path() const { return folder_ / "_manifest.json.tmp"; }
    std::filesystem::path copy_path() const { return folder_ / "_manifest.json.bak"; }

    // The records whose "trash_path" exists, in manifest order: what is
    // shown and found. Empty when there is no manifest, or it and its copy
    // cannot be read or hold no list; records without a "trash_path" text
    // are left out (logged). Writes nothing.
    Json load() const;
    // Every record, also those whose files are not there: what a save
    // starts from.
    Json load_all() const;
    // False when a manifest exists but cannot be read or holds no list.
    bool intact() const;
    // Whether the records can be read: from the manifest or, when it is
    // broken, from its last good copy.
    bool readable() const;

    // Writes records as the whole manifest: the folder is made, the text
    // written to the last good copy, then to the temporary file, which is
    // renamed onto the manifest. A manifest
    // that exists but cannot be read or parsed is first renamed to
    // "_manifest.json.corrupt-<time>" and logged. Throws; the previous
    // manifest is then complete.
    void save(const Json& records) const;

  private:
    Json records_of(const Json& list, const std::filesystem::path& file) const;
    void keep_broken_manifest_aside() const;

    std::filesystem::path folder_;
    std::string logger_;
};

// Whether both records name the same file: the same "uid" and "trash_path"
// (a uid may have been given twice).
bool same_record(const Json& a, const Json& b);

// The records whose "trash_path" exists, in their order.
Json present_records(const Json& records);

// The "trash_path" of every record: names a new file must not take, though
// the file of a record may be away.
std::set<std::filesystem::path> recorded_trash_paths(const Json& records);

// The manifest text: indent 2, ": " after keys, raw UTF-8, no final newline.
std::string manifest_text(const Json& records);

// Removes, deepest first, every folder below root that is empty when it is
// visited; folders that cannot be read or removed stay, silently.
void remove_empty_subfolders(const std::filesystem::path& root);

}  // namespace routes::trash
