// The journal of the moves of library files: "move_journal.json" beside the
// database, one entry per file on its way to another folder of the library.
// The API writes the entry before the file moves and removes it once the row
// has followed; an entry that a kill leaves is settled by the API's start-up.
// Until then the scanner and the watcher keep the row at the entry's source,
// so that a file under way never loses its row and the user's data on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>

#include "core/intent_journal.h"

namespace core::file_move_journal {

// One file's move: its row, where it is, where it goes, the library folder
// the row gets there and the temporary beside the target that a copy across
// file systems writes (empty in entries written before it was recorded).
struct JournalledMove {
    std::int64_t id = 0;
    std::string source;
    std::string target;
    std::string library;
    std::string temporary = {};
};

// The journal beside the database file db_file.
IntentJournal journal_beside(const std::filesystem::path& db_file);

// {"op": "move", "id", "source", "target", "library", "temporary"}, the last
// only when there is one.
nlohmann::ordered_json entry_for(const JournalledMove& move);

// The move an entry names; nothing for an entry of another kind, one
// without an id and two absolute paths, or one with a path field that is no
// text (malformed). A temporary that is no absolute path counts as none.
std::optional<JournalledMove> move_in(const nlohmann::ordered_json& entry);

// The sources of the journalled moves beside db_file; none for a database in
// memory or a journal that cannot be read.
std::set<std::string> journalled_sources(const std::filesystem::path& db_file);

}  // namespace core::file_move_journal
