// The intent journal of a trash folder: "_journal.json" beside the manifest,
// a JSON array of the moves under way. An operation writes its entry, with
// the records it is about to add, durably before it moves a file and removes
// it when the manifest (and the rows) agree with the disk again; an entry
// left by a kill is finished at start-up (reconcile.h). The manifest keeps
// its own format: the journal only ever holds moves not yet settled.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace routes::trash {

using Json = nlohmann::ordered_json;

// What tells a moved file from another one at the same place: its size and
// modification time (a rename keeps both, a copy across file systems too).
struct FileIdentity {
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the regular file at path, or nothing.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

class MoveJournal {
  public:
    // logger: the name the folder's log lines carry. The caller holds the
    // folder's lock around every call.
    MoveJournal(std::filesystem::path folder, std::string logger);

    std::filesystem::path path() const { return folder_ / "_journal.json"; }

    // Gives the entry a new key ("entry", first) and writes the journal with
    // it, flushed to the disk, making the folder. Returns the key; throws.
    std::string add(Json entry) const;

    // Every entry; none when there is no journal or it cannot be read (logged).
    Json entries() const;

    // Writes the journal without the entry (no file when none is left); throws.
    void remove(const std::string& key) const;
    // The same, never throwing: a failure is logged and the entry is settled
    // again at the next start.
    void remove_or_log(const std::string& key) const noexcept;

  private:
    void write(const Json& entries) const;

    std::filesystem::path folder_;
    std::string logger_;
};

// {"op": "trash", "records": records}: files about to enter the folder.
Json trash_entry(const Json& records);

// {"op": "restore", "record", "destination", "size", "mtime_ns"}: the
// record's file about to leave the folder for destination.
Json restore_entry(const Json& record, const std::filesystem::path& destination,
                   const FileIdentity& identity);

}  // namespace routes::trash
