/*
 * Brings one file's row up to date by running the scanner's own steps in sequence: hash, status,
 * processing, upsert, then a lookup of the id by path. The inner function lets failures escape as
 * exceptions; the outer one turns them into a line on standard error and an empty result, so a
 * caller need only test for an id.
 */
#include "routes/trash/reindex.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/database.h"
#include "core/tee.h"
#include "scanner/file_processor/file_processor.h"
#include "scanner/hashing.h"
#include "scanner/orchestrator/file_status.h"
#include "scanner/orchestrator/row_upsert.h"

namespace routes::trash {

namespace {

std::optional<std::int64_t> reindex(const std::string& dest_path, const std::string& lib_folder) {
    namespace fp = scanner::file_processor;
    const std::string path = std::filesystem::path(dest_path).string();
    const std::string hash = scanner::hashing::file_hash(path);
    const auto status = scanner::orchestrator::read_file_status(path);
    fp::process_result result =
        fp::_process_one_file(path, hash, core::config::THUMB_DIR().string());
    // An error result is still written as a row instead of ending the work, so such a file gets an
    // id too.
    if (fp::_is_error_result(result)) result.meta["geometry_parsed"] = 0;
    const auto values = scanner::orchestrator::_stl_file_values(
        path, hash, result.meta, result.thumb_name, status, lib_folder);
    // The session opens only after the file has been read and processed, so that slow work holds
    // no database connection.
    return core::database::db_session(
        [&](core::database::Connection& conn) -> std::optional<std::int64_t> {
            // The scan's columns without its mesh-quality figures.
            static const std::string sql = scanner::orchestrator::_stl_file_upsert_sql({});
            conn.execute(sql, values);
            // Committed before the id is read: the row stays even if the lookup below fails and
            // the caller gets no id.
            conn.commit();
            const auto rows = conn.execute("SELECT id FROM stl_files WHERE filepath = ?", {path});
            if (rows.empty()) return std::nullopt;
            return rows[0][0].as_int();
        });
}

}  // namespace

std::optional<std::int64_t> _reindex_single_file(const std::string& dest_path,
                                                 const std::string& lib_folder) {
    try {
        const auto id = reindex(dest_path, lib_folder);
        core::tee::write_stderr_line(
            "  ✓ Restore-Reindex: " + std::filesystem::path(dest_path).filename().string() +
            " (id=" + (id ? std::to_string(*id) : "None") + ")");
        return id;
    } catch (const std::exception& error) {
        core::tee::write_stderr_line(std::string("  ⚠ Reindex nach Restore fehlgeschlagen: ") +
                                     error.what());
        return std::nullopt;
    }
}

}  // namespace routes::trash
