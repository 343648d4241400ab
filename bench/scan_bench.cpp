// A whole folder scan with the real file processor and renderers, on a
// generated library of the mix a large library has (by default 5,000 files in
// folders of 100: 85 % binary STL of 200 to 20,000 triangles, 8 % OBJ, 5 %
// 3MF without a picture, 2 % G-code), against the same work done bare on the
// same number of threads:
//   - the bare work: every file hashed, the STL files through trirender
//     --batch in batches of 50, one polyrender run per OBJ file and one
//     lumrender run per 3MF file, all on one pool of the scan's size, the
//     renderers started without a memory limit;
//   - the first scan of the library into a fresh database, with the memory
//     limit of the renderers on (the default), as users meet it;
//   - a rescan of the unchanged library;
//   - the first scan again with the memory limit off (renderers started by
//     posix_spawn), which the limited first scan should now match.
// Reports files and MB per second of the first scan and of the bare work, the
// first scan's share of the bare rate, the rescan's seconds, and the peak
// memory (resident) of this process and its renderers together during the
// first scan. The database is left as the scan leaves it. The pool has as
// many threads as this process may use cores, so pin it to the cores to use:
//
//   taskset -c 2-7 build/release/bench/scan_bench --files=10000

#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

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
#include "scanner/renderer/process_run.h"
#include "scanner/renderer/program_discovery.h"
#include "scanner/renderer/single_runs.h"
#include "scanner/renderer/tmf_run.h"
#include "scanner/threemf/tmf_parser.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace file_processor_fixtures;
namespace orch = scanner::orchestrator;

int g_file_count = 5000;
constexpr std::size_t kStlBatch = 50;
constexpr int kDefaultMemoryLimitMb =
    static_cast<int>(scanner::renderer::kDefaultRendererMemoryLimitMb);

// The cores this process may run on (taskset), at most 8 like the scan's pool.
int pool_threads() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (::sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
    return std::clamp(CPU_COUNT(&cores), 1, 8);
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

void write_3mf(const fs::path& path, int seed) {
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
    zip_fixture::write_zip(path, {{"3D/3dmodel.model", model}});
}

std::string gcode_text(int seed) {
    std::string gcode = "; generated for the benchmark\n";
    for (int i = 0; i < 5000; ++i) gcode += "G1 X" + std::to_string((i + seed) % 200) + " E0.02\n";
    return gcode;
}

enum class Kind { stl, obj, tmf, gcode };

// 85 % STL, 8 % OBJ, 5 % 3MF, 2 % G-code in every hundred files.
Kind kind_of(std::size_t i) {
    const std::size_t n = i % 100;
    return n < 85 ? Kind::stl : n < 93 ? Kind::obj : n < 98 ? Kind::tmf : Kind::gcode;
}

struct Library {
    std::vector<std::string> files;
    std::vector<std::string> stl, obj, tmf;
    std::uintmax_t bytes = 0;
};

// Sub-folders of 100 files.
Library make_library(const fs::path& folder, int count) {
    Library library;
    std::vector<int> triangles(static_cast<std::size_t>(count));
    std::mt19937 random(7);
    std::uniform_int_distribution<int> stl_size(200, 20'000);
    for (int& t : triangles) t = stl_size(random);
    static const char* const kExtensions[] = {".stl", ".obj", ".3mf", ".gcode"};
    for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
        const fs::path sub = folder / ("set_" + std::to_string(i / 100));
        const Kind kind = kind_of(i);
        library.files.push_back(
            (sub / ("part_" + std::to_string(i) + kExtensions[static_cast<int>(kind)])).string());
        if (kind == Kind::stl) library.stl.push_back(library.files.back());
        if (kind == Kind::obj) library.obj.push_back(library.files.back());
        if (kind == Kind::tmf) library.tmf.push_back(library.files.back());
    }
    parallel_for(library.files.size(), pool_threads(), [&](std::size_t i) {
        const fs::path path = library.files[i];
        fs::create_directories(path.parent_path());
        const double radius = 10.0 + static_cast<double>(i) * 0.001;
        switch (kind_of(i)) {
            case Kind::stl:
                write_file(path, sphere_stl(triangles[i], radius));
                break;
            case Kind::obj:
                write_file(path,
                           obj_of_stl(sphere_stl(200 + static_cast<int>(i % 4) * 5'000, radius)));
                break;
            case Kind::tmf:
                write_3mf(path, static_cast<int>(i));
                break;
            case Kind::gcode:
                write_file(path, gcode_text(static_cast<int>(i)));
                break;
        }
    });
    for (const std::string& file : library.files) library.bytes += fs::file_size(file);
    return library;
}

void write_config(int memory_limit_mb) {
    std::ofstream(core::config::DB_DIR() / "config.json")
        << "{\"scan_workers\": " << pool_threads()
        << ", \"renderer_memory_limit_mb\": " << memory_limit_mb << "}";
}

// What the scan does per file without the scan: every file hashed, the STL
// files rendered in batches of 50, each OBJ and 3MF file rendered, all on one
// pool of the scan's number of threads. Returns seconds.
double bare_work(const Library& library, const fs::path& thumbs) {
    write_config(0);  // the programs run bare, started by posix_spawn
    const std::size_t batches = (library.stl.size() + kStlBatch - 1) / kStlBatch;
    const std::size_t files = library.files.size();
    const std::size_t objs = library.obj.size();
    const std::size_t tasks = files + batches + objs + library.tmf.size();
    const auto start = std::chrono::steady_clock::now();
    parallel_for(tasks, pool_threads(), [&](std::size_t task) {
        const auto picture = [&](const std::string& name) {
            return thumbs / ("bare_" + name + ".png");
        };
        if (task < batches) {
            std::vector<scanner::renderer::BatchItem> items;
            for (std::size_t i = task * kStlBatch;
                 i < std::min(library.stl.size(), (task + 1) * kStlBatch); ++i) {
                items.push_back({library.stl[i], picture(std::to_string(i)).string()});
            }
            scanner::renderer::_native_batch_render_stl(items);
        } else if ((task -= batches) < objs) {
            scanner::renderer::_native_parse_and_render_obj(library.obj[task],
                                                            picture("obj" + std::to_string(task)));
        } else if ((task -= objs) < library.tmf.size()) {
            const auto parsed = scanner::threemf::_parse_3mf_metadata_only(library.tmf[task]);
            const fs::path out = picture("tmf" + std::to_string(task));
            scanner::renderer::_native_render_3mf(
                parsed.xml_chunks, out, 256, 500000,
                thumbs / ("bare_tmf" + std::to_string(task) + "_"));
        } else {
            scanner::hashing::file_hash(library.files[task - library.tmf.size()]);
        }
    });
    const double seconds = seconds_since(start);
    write_config(kDefaultMemoryLimitMb);
    return seconds;
}

// The resident memory of this process and of its children together, sampled
// every 20 ms while it runs; the peak in MiB.
class PeakMemory {
  public:
    PeakMemory() : sampler_([this] { sample_until_stopped(); }) {}
    ~PeakMemory() { stop(); }
    PeakMemory(const PeakMemory&) = delete;
    PeakMemory& operator=(const PeakMemory&) = delete;

    double stop() {
        if (sampler_.joinable()) {
            running_ = false;
            sampler_.join();
        }
        return static_cast<double>(peak_pages_) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
               1'048'576.0;
    }

  private:
    static long resident_pages(const std::string& pid) {
        std::ifstream statm("/proc/" + pid + "/statm");
        long size = 0, resident = 0;
        statm >> size >> resident;
        return resident;
    }

    static long total_pages() {
        const std::string self = std::to_string(::getpid());
        long pages = resident_pages(self);
        std::error_code error;
        for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
            std::ifstream children(task.path() / "children");
            for (std::string child; children >> child;) pages += resident_pages(child);
        }
        return pages;
    }

    void sample_until_stopped() {
        while (running_) {
            peak_pages_ = std::max(peak_pages_, total_pages());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::atomic<bool> running_{true};
    long peak_pages_ = 0;
    std::thread sampler_;
};

double timed_scan(const std::string& folder) {
    const auto start = std::chrono::steady_clock::now();
    orch::start_scan(folder, core::config::DB_PATH().string(), core::config::THUMB_DIR().string());
    while (orch::get_scan_progress()["running"].get<bool>()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return seconds_since(start);
}

// The main database file's bytes per file row, the write-ahead log folded in.
double database_bytes_per_file() {
    core::database::Connection conn = core::database::get_db();
    conn.execute("PRAGMA wal_checkpoint(TRUNCATE)");
    const double rows = static_cast<double>(conn.scalar_int("SELECT COUNT(*) FROM stl_files"));
    return static_cast<double>(fs::file_size(core::config::DB_PATH())) / std::max(rows, 1.0);
}

// The file rows and pictures gone, for another first scan.
void forget_the_library() {
    core::database::Connection conn = core::database::get_db();
    conn.execute("DELETE FROM stl_files");
    conn.commit();
    fs::remove_all(core::config::THUMB_DIR());
    fs::create_directories(core::config::THUMB_DIR());
}

void BM_ScanGeneratedLibrary(benchmark::State& state) {
    test_support::TempFolder root;
    ::setenv("BRIMLOW_DATA_DIR", (root / "data").c_str(), 1);
    fs::create_directories(root / "app");
    core::config::init_paths(root / "app");
    core::database::init_db();
    write_config(kDefaultMemoryLimitMb);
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
        PeakMemory memory;
        const double first = timed_scan(folder.string());
        const double peak_mib = memory.stop();
        const double rescan = timed_scan(folder.string());
        const double bytes_per_file = database_bytes_per_file();
        // The same first scan with the renderers' memory limit off: started
        // by posix_spawn, as the limited start must now match.
        forget_the_library();
        write_config(0);
        const double unlimited = timed_scan(folder.string());
        write_config(kDefaultMemoryLimitMb);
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
        state.counters["peak_MiB"] = peak_mib;
        state.counters["db_bytes_per_file"] = bytes_per_file;
        state.counters["unlimited_scan_files_per_s"] = files / unlimited;
        state.counters["scan_errors"] = orch::get_scan_progress()["errors"].get<double>();
        state.SetIterationTime(first);
    }
    orch::reset_orchestrator_for_testing();
    scanner::logging::set_print_function(nullptr);
}

}  // namespace

BENCHMARK(BM_ScanGeneratedLibrary)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) { return bench::run_with_files_flag(argc, argv, g_file_count); }
