// What the on-demand analyses of the file routes share: the row they work
// on, the thumbnail names of a file, renders into a private name that only a
// good result puts in place, the row write with its three tries, and times.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "core/sqlite.h"

namespace routes::files {

struct AnalysisRow {
    std::int64_t id = 0;
    std::string filepath;
    std::optional<std::string> file_hash;
    bool geometry_parsed = false;
    std::string file_type;       // "stl" when the row holds none
    std::string thumbnail_path;  // "" when the row holds none
};

// The common start of the file's thumbnail names: safe stem, "_", hash. A
// row without a usable hash (NULL, "", "corrupt") has its file hashed now.
std::string analysis_thumbnail_base(const AnalysisRow& row);

// HTTP 404 "Datei nicht mehr vorhanden" when nothing is at the row's path.
void require_model_file(const AnalysisRow& row);

// A render target next to the thumbnail that replaces it only by place();
// whatever is left unplaced is deleted with the object.
class PendingPicture {
  public:
    explicit PendingPicture(std::filesystem::path final_path);
    ~PendingPicture();
    PendingPicture(const PendingPicture&) = delete;
    PendingPicture& operator=(const PendingPicture&) = delete;

    const std::filesystem::path& path() const { return temp_; }
    // Renames the picture over the final path; false when that fails.
    bool place();

  private:
    std::filesystem::path final_, temp_;
};

// Runs the statement in a session of its own and commits; up to three tries,
// one second apart, when the database reports an operational error.
void write_row_with_retries(const std::string& sql, const core::sqlite::Params& params);

// Whole milliseconds between two clock readings, the fraction cut off.
long long whole_ms(std::chrono::steady_clock::time_point from,
                   std::chrono::steady_clock::time_point to);

// "/api/thumbnails/<name>", or null for an empty name.
nlohmann::ordered_json thumbnail_url_of(const std::string& name);

// The HTTP 500 of a forced analysis whose render failed.
[[noreturn]] void fail_forced_render(const std::string& what);

// Sets how long write_row_with_retries pauses between tries (tests).
void set_retry_pause(std::chrono::milliseconds pause);

}  // namespace routes::files
