/*
 * Builds the journal entries for moves into and out of a trash folder and picks out the records
 * being restored. The entry builders return plain JSON and write nothing; a restore entry carries
 * the values of file_identity for a later comparison with the file at the destination.
 */
#include "routes/trash/journal.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

namespace routes::trash {

namespace fs = std::filesystem;

std::optional<FileIdentity> file_identity(const fs::path& path) {
    struct stat st {};
    // stat follows links, so a link to a regular file yields its target's identity.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // Seconds and nanoseconds become one number: 3 s and 5 ns give 3000000005.
    return FileIdentity{
        static_cast<std::int64_t>(st.st_size),
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

core::IntentJournal folder_journal(const fs::path& folder, std::string logger) {
    return core::IntentJournal(folder / "_journal.json", std::move(logger));
}

Json trash_entry(const Json& records) {
    Json entry = Json::object();
    entry["op"] = "trash";
    entry["records"] = records;
    return entry;
}

Json restore_entry(const Json& record, const fs::path& destination, const FileIdentity& identity) {
    Json entry = Json::object();
    entry["op"] = "restore";
    entry["record"] = record;
    entry["destination"] = destination.string();
    entry["size"] = identity.size;
    entry["mtime_ns"] = identity.mtime_ns;
    return entry;
}

Json records_under_restore(const core::IntentJournal& journal) {
    Json records = Json::array();
    for (const Json& entry : journal.entries()) {
        if (core::IntentJournal::text_of(entry, "op") == "restore" && entry.contains("record"))
            records.push_back(entry["record"]);
    }
    return records;
}

}  // namespace routes::trash
