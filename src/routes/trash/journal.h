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

#include "core/intent_journal.h"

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

// The journal "_journal.json" of the trash folder `folder`.
core::IntentJournal folder_journal(const std::filesystem::path& folder, std::string logger);

// {"op": "trash", "records": records}: files about to enter the folder.
Json trash_entry(const Json& records);

// {"op": "restore", "record", "destination", "size", "mtime_ns"}: the
// record's file about to leave the folder for destination.
Json restore_entry(const Json& record, const std::filesystem::path& destination,
                   const FileIdentity& identity);

// The "record" of every restore entry of the journal: records whose files
// are on their way back to their places.
Json records_under_restore(const core::IntentJournal& journal);

}  // namespace routes::trash
