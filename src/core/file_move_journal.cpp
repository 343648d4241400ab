/*
 * Turns the move of a library file into a journal entry and back, stored in a JSON file in the
 * database's folder. entry_for writes the fields that move_in later reads and checks, so the two
 * must agree on names and types. journalled_sources passes the entries through move_in and
 * collects the sources, skipping what move_in rejects.
 */
#include "core/file_move_journal.h"

#include <nlohmann/json.hpp>

namespace core::file_move_journal {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Gives an empty string for a missing, relative or NUL-holding path, which move_in treats as
// absent.
std::string absolute_text_of(const Json& entry, const char* key) {
    std::string text = IntentJournal::text_of(entry, key);
    return fs::path(text).is_absolute() && text.find('\0') == std::string::npos ? text
                                                                                : std::string();
}

// Whether each path field that is there is text.
bool path_fields_are_text(const Json& entry) {
    for (const char* field : {"source", "target", "library", "temporary"}) {
        const auto it = entry.find(field);
        if (it != entry.end() && !it->is_string()) return false;
    }
    return true;
}

}  // namespace

IntentJournal journal_beside(const fs::path& db_file) {
    return IntentJournal(db_file.parent_path() / "move_journal.json", "routes.files");
}

Json entry_for(const JournalledMove& move) {
    Json entry = Json::object();
    entry["op"] = "move";
    entry["id"] = move.id;
    entry["source"] = move.source;
    entry["target"] = move.target;
    entry["library"] = move.library;
    if (!move.temporary.empty()) entry["temporary"] = move.temporary;
    return entry;
}

std::optional<JournalledMove> move_in(const Json& entry) {
    // The type check is needed because text_of reads a number as empty: a malformed temporary
    // would then pass as none.
    if (IntentJournal::text_of(entry, "op") != "move" || !path_fields_are_text(entry))
        return std::nullopt;
    const auto id = entry.find("id");
    if (id == entry.end() || !id->is_number_integer()) return std::nullopt;
    JournalledMove move{id->get<std::int64_t>(), absolute_text_of(entry, "source"),
                        absolute_text_of(entry, "target"), absolute_text_of(entry, "library"),
                        absolute_text_of(entry, "temporary")};
    if (move.source.empty() || move.target.empty()) return std::nullopt;
    return move;
}

std::set<std::string> journalled_sources(const fs::path& db_file) {
    std::set<std::string> sources;
    // Without this, an empty path would lead to move_journal.json in the working directory.
    if (db_file.empty()) return sources;
    for (const Json& entry : journal_beside(db_file).entries()) {
        if (const auto move = move_in(entry)) sources.insert(move->source);
    }
    return sources;
}

}  // namespace core::file_move_journal
