// An intent journal: a JSON array of operations under way, written durably
// before an operation changes anything on the disk and cleared of its entry
// once the operation has settled. An entry that a kill leaves behind is
// settled by the start-up of its owner. The trash folders and the moves of
// library files each keep one.
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>

namespace core {

class IntentJournal {
  public:
    using Json = nlohmann::ordered_json;

    // logger: the name the journal's log lines carry. The caller serialises
    // the calls on one file.
    IntentJournal(std::filesystem::path file, std::string logger);

    const std::filesystem::path& path() const { return file_; }

    // Gives the entry a new key ("entry", first) and writes the journal with
    // it, flushed to the disk, making the folder. Returns the key; throws.
    std::string add(Json entry) const;

    // Every entry; none when there is no journal or it cannot be read (logged).
    // An entry that is no object or whose key is no text is logged and left
    // out, so the next write drops it.
    Json entries() const;

    // Writes the journal without the entry (no file when none is left); throws.
    void remove(const std::string& key) const;
    // The same for many entries at once: one durable write.
    void remove(const std::set<std::string>& keys) const;
    // The same, never throwing: a failure is logged and the entry is settled
    // again at the next start.
    void remove_or_log(const std::string& key) const noexcept;

    // The text of an entry's field; empty when it is missing or no text.
    static std::string text_of(const Json& entry, const char* field);

  private:
    void write(const Json& entries) const;

    std::filesystem::path file_;
    std::string logger_;
};

}  // namespace core
