// The health module's heavier routes on a 100,000-row library whose
// thumbnail folder was emptied: the thumbnail folder clean-up (every row's
// reference is missing) and the median of /api/stats/charts,
// /api/welcome-data and /api/toolbox/thumbnail-check.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/config.h"
#include "core/database.h"
#include "http/router.h"
#include "http/test_client.h"
#include "routes/health.h"

namespace {

namespace fs = std::filesystem;

// BM_ThumbDiskCleanup spells this number out in the answer it expects, so a change here needs the
// same change there.
constexpr int kRows = 100000;

// A data directory of its own with the generated library, made once.
class Library {
  public:
    // The order matters: the data directory and paths are set before init_db, and fill() needs the
    // stl_files table to exist.
    Library() {
        // mkdtemp writes the folder's final name over the six X characters, so this must be a
        // writable array and not a string literal.
        char pattern[] = "/tmp/brimlow-health-bench-XXXXXX";
        root_ = ::mkdtemp(pattern);
        ::setenv("BRIMLOW_DATA_DIR", (root_ / "data").c_str(), 1);
        fs::create_directories(root_ / "app");
        core::config::init_paths(root_ / "app");
        core::database::init_db();
        fill();
        routes::health::add_routes(router_);
    }
    ~Library() { fs::remove_all(root_); }

    http::TestClient client() const { return http::TestClient(router_); }

    // Every row names its thumbnail again.
    static void restore_references() {
        // The clean-up clears the column, so this has to run before each pass. The names are built
        // from the row's id, and no such file is created here, so every reference stays missing.
        core::database::db_session([](core::database::Connection& conn) {
            conn.execute("UPDATE stl_files SET thumbnail_path = 't' || id || '_h.png'");
            conn.commit();
        });
    }

  private:
    static void fill() {
        core::database::db_session([](core::database::Connection& conn) {
            const char* types[] = {"stl", "3mf", "obj", "gcode"};
            for (int i = 0; i < kRows; ++i) {
                const std::string n = std::to_string(i);
                // Values cycle with i, so a run always has the same data. For i = 90001: folder
                // /lib/d1, type 3mf, size 1000 + 2892 = 3892, indexed 2026-02-11, rating 1, seen,
                // not a favorite. Its hash h1 is also that of row 1: the last 10,000 rows repeat
                // the hashes of the first 10,000.
                conn.execute(
                    "INSERT INTO stl_files (filepath, filename, directory, library_folder, "
                    "file_type, filesize, file_hash, thumbnail_path, indexed_at, rating, seen, "
                    "file_created_at, favorite) VALUES (?, ?, ?, '/lib', ?, ?, ?, ?, ?, ?, ?, ?, "
                    "?)",
                    {"/lib/d" + std::to_string(i % 500) + "/f" + n + ".stl", "f" + n + ".stl",
                     "/lib/d" + std::to_string(i % 500), types[i % 4], 1000 + i % 7919,
                     "h" + std::to_string(i % 90000), "t" + n + "_h.png",
                     "2026-" + std::string(i % 12 < 9 ? "0" : "") + std::to_string(i % 12 + 1) +
                         "-1" + std::to_string(i % 10) + "T10:00:00",
                     i % 6, i % 50 == 0 ? 0 : 1, "2026-01-01T00:00:" + std::to_string(i % 60),
                     i % 30 == 0 ? 1 : 0});
            }
            conn.commit();
        });
    }

    fs::path root_;
    http::Router router_;
};

Library& library() {
    // Built at the first call and removed at program exit, so all benchmarks here share one
    // library and see each other's changes.
    static Library made;
    return made;
}

void BM_ThumbDiskCleanup(benchmark::State& state) {
    // Fetched ahead of the loop so that generating the library is not timed.
    const http::TestClient client = library().client();
    for (auto _ : state) {
        state.PauseTiming();
        Library::restore_references();
        state.ResumeTiming();
        const auto answer = client.post("/api/toolbox/thumb-disk-cleanup", "");
        // The exact text proves that the pass did the whole work; without the restore there would
        // be no references left to clear.
        if (answer.body != R"({"deleted_from_disk":0,"cleared_from_db":100000})") {
            state.SkipWithError(answer.body.c_str());
        }
    }
}
// The count is fixed because each pass also costs an untimed update of all rows.
BENCHMARK(BM_ThumbDiskCleanup)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Get(benchmark::State& state, const char* path) {
    const http::TestClient client = library().client();
    for (auto _ : state) {
        const auto answer = client.get(path);
        if (answer.status != 200) state.SkipWithError(answer.body.c_str());
    }
}
// Each repetition times a single request, so the reported median is the middle one of 21 requests.
BENCHMARK_CAPTURE(BM_Get, stats_charts, "/api/stats/charts")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(21)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_Get, welcome_data, "/api/welcome-data")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(21)
    ->ReportAggregatesOnly(true);
// In a full run this comes after the clean-up benchmark and meets the rows as its last pass left
// them; picked alone by a filter, it meets them as fill() wrote them.
BENCHMARK_CAPTURE(BM_Get, thumbnail_check, "/api/toolbox/thumbnail-check")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(21)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
