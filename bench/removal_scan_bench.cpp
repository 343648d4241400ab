// A rescan that finds half of a library gone: by default 40,000 indexed
// files, each with its own thumbnail, in folders of 100, and every second
// file deleted before the rescan. Measures the time from the rescan request
// to the end of the scan (the progress no longer "running"), which includes
// the removal of the 20,000 rows and of their thumbnails, and the time until
// the rows were gone: the difference is what the scan did after the removal. The rows are written
// as a scan leaves unchanged files, so that the rescan reads no content and
// the removal is all it does.
//   removal_scan_bench [--files=N]
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "bench_data_dir.h"
#include "core/config.h"
#include "core/database.h"
#include "files_flag_main.h"
#include "scanner/logging.h"
#include "scanner/orchestrator/file_status.h"
#include "scanner/orchestrator/orchestrator.h"

namespace {

namespace fs = std::filesystem;
namespace orch = scanner::orchestrator;
using core::sqlite::Value;

int g_file_count = 40'000;

fs::path library_file(const fs::path& library, int i) {
    return library / ("set_" + std::to_string(i / 100)) / ("part_" + std::to_string(i) + ".stl");
}

void write_file(const fs::path& path, std::size_t size) {
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// The files, their thumbnails and the rows a scan would have written for them.
void make_indexed_library(const fs::path& library, int count) {
    const fs::path thumbs = core::config::THUMB_DIR();
    fs::create_directories(thumbs);
    core::database::Connection conn = core::database::get_db();
    conn.execute("BEGIN");
    for (int i = 0; i < count; ++i) {
        const fs::path file = library_file(library, i);
        if (i % 100 == 0) fs::create_directories(file.parent_path());
        write_file(file, 200);
        const std::string hash = "h" + std::to_string(i);
        write_file(thumbs / (hash + ".png"), 64);
        const auto status = orch::read_file_status(file.string());
        conn.execute(
            "INSERT INTO stl_files (filepath, filename, directory, library_folder, filesize, "
            "file_hash, thumbnail_path, file_modified_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            {Value(file.string()), Value(file.filename().string()),
             Value(file.parent_path().string()), Value(library.string()),
             Value(static_cast<long long>(status.size)), Value(hash), Value(hash + ".png"),
             Value(orch::file_time_text(status.modified))});
    }
    conn.commit();
    core::database::refresh_stale_planner_statistics(conn);
}

struct RescanTimes {
    double rows_gone = 0;  // until the last removed row was gone
    double scan_end = 0;   // until the progress no longer showed a running scan
};

// Polls the row count beside the progress (every 20 ms, on a connection of
// its own) to tell the removal from what the scan does after it.
RescanTimes time_rescan(const std::string& folder, std::int64_t rows_left) {
    core::database::Connection conn = core::database::get_db();
    const auto start = std::chrono::steady_clock::now();
    const auto since_start = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    orch::start_scan(folder, core::config::DB_PATH().string(), core::config::THUMB_DIR().string());
    RescanTimes times;
    while (orch::get_scan_progress()["running"].get<bool>()) {
        if (times.rows_gone == 0 &&
            conn.scalar_int("SELECT COUNT(*) FROM stl_files") <= rows_left) {
            times.rows_gone = since_start();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    times.scan_end = since_start();
    if (times.rows_gone == 0) times.rows_gone = times.scan_end;
    return times;
}

void BM_RescanRemovingHalfTheLibrary(benchmark::State& state) {
    scanner::logging::set_print_function([](const scanner::logging::PrintCall&) {});
    for (auto _ : state) {
        bench_data::DataDir dir("removal-scan-bench");
        core::database::init_db();
        const fs::path library = dir.library();
        make_indexed_library(library, g_file_count);
        for (int i = 0; i < g_file_count; i += 2) fs::remove(library_file(library, i));

        const int kept = g_file_count / 2;
        const RescanTimes times = time_rescan(library.string(), kept);
        core::database::Connection conn = core::database::get_db();
        state.counters["files"] = g_file_count;
        state.counters["removed"] =
            g_file_count - static_cast<double>(conn.scalar_int("SELECT COUNT(*) FROM stl_files"));
        state.counters["rows_gone_s"] = times.rows_gone;
        state.counters["rescan_s"] = times.scan_end;
        state.counters["after_rows_s"] = times.scan_end - times.rows_gone;
        state.SetIterationTime(times.scan_end);
        orch::reset_orchestrator_for_testing();
    }
    scanner::logging::set_print_function(nullptr);
}

}  // namespace

BENCHMARK(BM_RescanRemovingHalfTheLibrary)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

int main(int argc, char** argv) { return bench::run_with_files_flag(argc, argv, g_file_count); }
