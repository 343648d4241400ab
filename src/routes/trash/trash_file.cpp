/*
 * Trashes a single file by reading its row, checking the disk and passing the row to trash_rows as
 * a batch of one. The batch reports failures in its outcome instead of throwing, and this code
 * turns them back into exceptions.
 */
#include "routes/trash/trash_file.h"

#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/database.h"
#include "core/storage_failure.h"
#include "http/response.h"
#include "routes/trash/batch.h"

namespace routes::trash {

Json api_trash_file(std::int64_t file_id) {
    const auto row = core::database::db_session(
        [&](core::database::Connection& conn) { return read_trash_row(conn, file_id); });
    if (!row) throw http::HttpError(404, std::string("File not found"));
    std::error_code ec;
    // The error_code form does not throw, so a path that cannot be examined is also answered with
    // 404.
    if (!std::filesystem::exists(row->filepath, ec))
        throw http::HttpError(404, std::string("File not found on disk"));

    const TrashOutcome outcome = trash_rows({*row}, SizeSource::row);
    if (outcome.trashed.empty()) {
        const std::string reason = outcome.errors.empty() ? "unknown" : outcome.errors[0].reason;
        // The file can vanish between the check above and the move; the answer is then the same
        // 404.
        if (reason == "source_missing")
            throw http::HttpError(404, std::string("File not found on disk"));
        // A read-only or full drive is answered as such, not by the reason's code.
        if (!outcome.errors.empty() &&
            core::storage_failure::storage_failure_of(outcome.errors[0].failure)) {
            // Rethrowing the stored exception keeps its type, which the runtime_error below would
            // lose.
            std::rethrow_exception(outcome.errors[0].failure);
        }
        throw std::runtime_error("trashing file " + std::to_string(file_id) + " failed: " + reason);
    }
    Json answer = Json::object();
    answer["trashed"] = true;
    answer["filename"] = row->filename;
    return answer;
}

}  // namespace routes::trash
