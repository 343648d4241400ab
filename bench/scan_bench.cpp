// A whole folder scan with the real file processor and renderers, on a
// generated library (by default 5,000 files: 80 % STL of 5,000 to 50,000
// triangles, OBJ, 3MF with and without a picture, sliced G-code 3MF):
//   - the bare work: every file hashed and the STL files rendered in batches
//     of 50, on as many threads as the scan's pool;
//   - the first scan of the library into a fresh database;
//   - a rescan of the unchanged library.
// Reports files and MB per second of the first scan and of the bare work,
// the first scan's share of the bare rate, and the rescan's seconds.
//
//   scan_bench [--files=N] [benchmark flags]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/database.h"
#include "files_flag_main.h"
#include "scanner/file_processor/file_processor_fixtures.h"
#include "scanner/hashing.h"
#include "scanner/logging.h"
#include "scanner/orchestrator/orchestrator.h"
#include "scanner/orchestrator/scan_services.h"
#include "scanner/renderer/batch_run.h"
#include "scanner/renderer/program_discovery.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace file_processor_fixtures;
namespace orch = scanner::orchestrator;

int g_file_count = 5000;
constexpr std::size_t kStlBatch = 50;

int pool_threads() {
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs task(i) for i in [0, count) on `threads` threads.
void parallel_for(std::size_t count, int threads, const std::function<void(std::size_t)>& task) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (std::size_t i = next++; i < count; i = next++) task(i);
        });
    }
    for (auto& thread : pool) thread.join();
}

void write_3mf(const fs::path& path, int seed, bool with_picture) {
    std::string model =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model unit=\"millimeter\" "
        "xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\"><resources>"
        "<object id=\"1\" type=\"model\"><mesh><vertices>";
    for (int i = 0; i < 300; ++i) {
        model += "<vertex x=\"" + std::to_string(i + seed) + "\" y=\"" + std::to_string(i % 17) +
                 "\" z=\"" + std::to_string(i % 5) + "\"/>";
    }
    model += "</vertices><triangles>";
    for (int i = 0; i + 2 < 300; ++i) {
        model += "<triangle v1=\"" + std::to_string(i) + "\" v2=\"" + std::to_string(i + 1) +
                 "\" v3=\"" + std::to_string(i + 2) + "\"/>";
    }
    model +=
        "</triangles></mesh></object></resources><build><item objectid=\"1\"/></build></model>";
    std::vector<zip_fixture::Member> members = {{"3D/3dmodel.model", model}};
    if (with_picture) members.push_back({"Metadata/thumbnail.png", png_picture(128, 128, seed)});
    zip_fixture::write_zip(path, members);
}

void write_sliced_3mf(const fs::path& path, int seed) {
    std::string gcode = "; generated for the benchmark\n";
    for (int i = 0; i < 5000; ++i) gcode += "G1 X" + std::to_string((i + seed) % 200) + " E0.02\n";
    zip_fixture::write_zip(path, {{"Metadata/plate_1.gcode", gcode},
                                  {"Metadata/plate_1.png", png_picture(128, 128, seed)}});
}

struct Library {
    std::vector<std::string> files;
    std::vector<std::string> stl;
    std::uintmax_t bytes = 0;
};

// 80 % STL, 8 % OBJ, 7 % 3MF (half with a picture), 5 % sliced G-code 3MF,
// spread over sub-folders of 100 files.
Library make_library(const fs::path& folder, int count) {
    Library library;
    std::vector<int> triangles(static_cast<std::size_t>(count));
    std::mt19937 random(7);
    std::uniform_int_distribution<int> stl_size(5'000, 50'000);
    for (int& t : triangles) t = stl_size(random);
    for (int i = 0; i < count; ++i) {
        const fs::path sub = folder / ("set_" + std::to_string(i / 100));
        const int kind = i % 100;
        const char* ext = kind < 80   ? ".stl"
                          : kind < 88 ? ".obj"
                          : kind < 95 ? ".3mf"
                                      : ".gcode.3mf";
        library.files.push_back((sub / ("part_" + std::to_string(i) + ext)).string());
        if (kind < 80) library.stl.push_back(library.files.back());
    }
    parallel_for(library.files.size(), pool_threads(), [&](std::size_t i) {
        const fs::path path = library.files[i];
        fs::create_directories(path.parent_path());
        const int kind = static_cast<int>(i % 100);
        const double radius = 10.0 + static_cast<double>(i) * 0.001;
        if (kind < 80) {
            write_file(path, sphere_stl(triangles[i], radius));
        } else if (kind < 88) {
            write_file(path, obj_of_stl(sphere_stl(5'000 + (kind % 4) * 5'000, radius)));
        } else if (kind < 95) {
            write_3mf(path, static_cast<int>(i), kind % 2 == 0);
        } else {
            write_sliced_3mf(path, static_cast<int>(i));
        }
    });
    for (const std::string& file : library.files) library.bytes += fs::file_size(file);
    return library;
}

// Hashing every file and rendering the STL files in batches of 50, on the
// scan's number of threads. Returns seconds.
double bare_work(const Library& library, const fs::path& thumbs) {
    const int threads = pool_threads();
    const auto start = std::chrono::steady_clock::now();
    parallel_for(library.files.size(), threads,
                 [&](std::size_t i) { scanner::hashing::file_hash(library.files[i]); });
    const std::size_t batches = (library.stl.size() + kStlBatch - 1) / kStlBatch;
    parallel_for(batches, threads, [&](std::size_t b) {
        std::vector<scanner::renderer::BatchItem> items;
        for (std::size_t i = b * kStlBatch; i < std::min(library.stl.size(), (b + 1) * kStlBatch);
             ++i) {
            items.push_back(
                {library.stl[i], (thumbs / ("bare_" + std::to_string(i) + ".png")).string()});
        }
        scanner::renderer::_native_batch_render_stl(items);
    });
    return seconds_since(start);
}

double timed_scan(const std::string& folder) {
    const auto start = std::chrono::steady_clock::now();
    orch::start_scan(folder, core::config::DB_PATH().string(), core::config::THUMB_DIR().string());
    while (orch::get_scan_progress()["running"].get<bool>()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return seconds_since(start);
}

void BM_ScanGeneratedLibrary(benchmark::State& state) {
    test_support::TempFolder root;
    ::setenv("BRIMLOW_DATA_DIR", (root / "data").c_str(), 1);
    fs::create_directories(root / "app");
    core::config::init_paths(root / "app");
    core::database::init_db();
    std::ofstream(core::config::DB_DIR() / "config.json")
        << "{\"scan_workers\": " << pool_threads() << "}";
    scanner::renderer::reset_discovery(std::vector<fs::path>{BRIMLOW_APP_DIR});
    std::atomic<long> lines{0};
    scanner::logging::set_print_function([&](const scanner::logging::PrintCall&) { ++lines; });

    const fs::path folder = root / "library";
    const Library library = make_library(folder, g_file_count);
    const fs::path bare_thumbs = root / "bare_thumbs";
    fs::create_directories(bare_thumbs);
    bare_work(library, bare_thumbs);  // warms the page cache for both runs

    for (auto _ : state) {
        const double bare = bare_work(library, bare_thumbs);
        const double first = timed_scan(folder.string());
        const double rescan = timed_scan(folder.string());
        const double files = static_cast<double>(library.files.size());
        const double megabytes = static_cast<double>(library.bytes) / 1'048'576.0;
        state.counters["files"] = files;
        state.counters["MB"] = megabytes;
        state.counters["threads"] = pool_threads();
        state.counters["bare_files_per_s"] = files / bare;
        state.counters["bare_MB_per_s"] = megabytes / bare;
        state.counters["scan_files_per_s"] = files / first;
        state.counters["scan_MB_per_s"] = megabytes / first;
        state.counters["scan_of_bare_pct"] = 100.0 * bare / first;
        state.counters["rescan_s"] = rescan;
        state.counters["scan_errors"] = orch::get_scan_progress()["errors"].get<double>();
        state.SetIterationTime(first);
    }
    orch::reset_orchestrator_for_testing();
    scanner::logging::set_print_function(nullptr);
}

}  // namespace

BENCHMARK(BM_ScanGeneratedLibrary)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) { return bench::run_with_files_flag(argc, argv, g_file_count); }
