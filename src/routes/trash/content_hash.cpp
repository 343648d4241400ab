/*
 * Finds the content hash for a trash record and compares files against it. content_hash_for_record
 * prefers the hash stored with the row, which spares reading the whole file, and falls back to
 * hashing the file; the two tests hash what is on the disk once their cheaper checks have passed.
 * File-system errors from reading the status or the content become an empty result, so an
 * unreadable file gives null or false rather than an exception.
 */
#include "routes/trash/content_hash.h"

#include <nlohmann/json.hpp>

#include "core/database.h"
#include "routes/trash/journal.h"
#include "scanner/hashing.h"
#include "scanner/orchestrator/change_detection.h"
#include "scanner/orchestrator/file_status.h"

namespace routes::trash {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using scanner::orchestrator::FileStatus;

namespace {

std::optional<FileStatus> status_of(const fs::path& path) {
    try {
        return scanner::orchestrator::read_file_status(path.string());
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
}

std::optional<std::string> stored_hash_of_row(core::sqlite::Connection& conn, std::int64_t file_id,
                                              const FileStatus& status) {
    const auto rows = conn.execute(
        "SELECT file_hash, filesize, file_modified_at FROM stl_files WHERE id = ?", {file_id});
    if (rows.empty()) return std::nullopt;
    auto hash = scanner::orchestrator::current_stored_hash(rows[0], status);
    if (hash == "corrupt") return std::nullopt;  // a mark, no hash
    return hash;
}

std::optional<std::string> hash_read_from(const fs::path& path) {
    try {
        return scanner::hashing::file_hash(path);
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
}

}  // namespace

Json content_hash_for_record(core::sqlite::Connection& conn, std::optional<std::int64_t> file_id,
                             const fs::path& path) {
    const auto status = status_of(path);
    // A file without a status gives null before the row is asked, so a stored hash is not recorded
    // for a file that cannot be found.
    if (!status) return nullptr;
    std::optional<std::string> hash;
    if (file_id) hash = stored_hash_of_row(conn, *file_id, *status);
    if (!hash) hash = hash_read_from(path);
    return hash ? Json(*hash) : Json(nullptr);
}

Json content_hash_in_own_session(std::optional<std::int64_t> file_id, const fs::path& path) {
    try {
        return core::database::db_session([&](core::sqlite::Connection& conn) {
            return content_hash_for_record(conn, file_id, path);
        });
    } catch (const core::sqlite::Error&) {
        const auto hash = hash_read_from(path);  // the row could not be read
        return hash ? Json(*hash) : Json(nullptr);
    }
}

std::optional<bool> has_recorded_content(const Json& record, const fs::path& path) {
    const auto recorded = record.find("file_hash");
    if (recorded == record.end() || !recorded->is_string()) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    // An empty result never equals a string, so a file that cannot be read compares as false.
    return hash_read_from(path) == recorded->get<std::string>();
}

bool is_copy_of(const Json& record, const fs::path& copy, const fs::path& kept) {
    const auto identity = file_identity(copy);
    // The cheap comparison comes first: both whole files are hashed only when their identities
    // agree. Two absent identities would compare equal, hence the separate test.
    if (!identity || identity != file_identity(kept)) return false;
    const auto hash = hash_read_from(copy);
    if (!hash || hash != hash_read_from(kept)) return false;
    const auto recorded = record.find("file_hash");
    return recorded == record.end() || !recorded->is_string() ||
           recorded->get<std::string>() == *hash;
}

}  // namespace routes::trash
