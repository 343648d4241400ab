/*
 * Supplies the steps that the analyses of the different file types have in common. A render goes
 * to a temporary picture beside the thumbnail and takes its place only if it holds data; the
 * results are then written with retries, for a database that is briefly unavailable.
 */
#include "routes/files/analysis_common.h"

#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/database.h"
#include "http/response.h"
#include "scanner/hashing.h"
#include "scanner/thumbnail.h"

namespace routes::files {

namespace {

namespace fs = std::filesystem;

// Atomic because set_retry_pause may change it while another thread is between two tries.
std::atomic<long long> g_retry_pause_ms{1000};

bool usable_hash(const std::optional<std::string>& hash) {
    return hash && !hash->empty() && *hash != "corrupt";
}

}  // namespace

std::string analysis_thumbnail_base(const AnalysisRow& row) {
    const std::string hash =
        usable_hash(row.file_hash) ? *row.file_hash : scanner::hashing::file_hash(row.filepath);
    return scanner::thumbnail::thumbnail_base(row.filepath, hash);
}

void require_model_file(const AnalysisRow& row) {
    std::error_code ec;
    // A null byte would end the path early in the system call, so a different, shorter path would
    // be tested.
    if (row.filepath.empty() || row.filepath.find('\0') != std::string::npos ||
        !fs::exists(row.filepath, ec)) {
        throw http::HttpError(404, std::string("Datei nicht mehr vorhanden"));
    }
}

PendingPicture::PendingPicture(fs::path final_path) : final_(std::move(final_path)) {
    static std::atomic<unsigned> serial{0};
    temp_ = final_;
    // The process id keeps two processes apart and the counter two renders in one process, so
    // parallel analyses of one file never write to the same temporary name.
    temp_ += ".analyze-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".tmp";
}

PendingPicture::~PendingPicture() {
    // After a successful place() nothing is left under this name and the removal does nothing. The
    // error code keeps the destructor from throwing.
    std::error_code ignored;
    fs::remove(temp_, ignored);
}

bool PendingPicture::place() {
    std::error_code ec;
    // A renderer may leave no file or an empty one; then the old thumbnail stays untouched.
    if (!fs::is_regular_file(temp_, ec) || fs::file_size(temp_, ec) == 0) return false;
    // Both names lie in one directory, so the rename swaps the picture in one step and a reader
    // sees the old or the new one, never half of it.
    fs::rename(temp_, final_, ec);
    return !ec;
}

void write_row_with_retries(const std::string& sql, const core::sqlite::Params& params) {
    for (int attempt = 1;; ++attempt) {
        try {
            core::database::db_session([&](core::database::Connection& conn) {
                conn.execute(sql, params);
                conn.commit();
            });
            return;
        } catch (const core::sqlite::OperationalError&) {
            // The third failure goes to the caller, so there are at most two pauses. Other
            // exceptions aren't caught and end the loop at the first try.
            if (attempt == 3) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(g_retry_pause_ms.load()));
        }
    }
}

long long whole_ms(std::chrono::steady_clock::time_point from,
                   std::chrono::steady_clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

nlohmann::ordered_json thumbnail_url_of(const std::string& name) {
    if (name.empty()) return nullptr;
    return "/api/thumbnails/" + name;
}

void fail_forced_render(const std::string& what) {
    throw http::HttpError(500, "Analyse fehlgeschlagen: " + what);
}

void set_retry_pause(std::chrono::milliseconds pause) { g_retry_pause_ms = pause.count(); }

}  // namespace routes::files
