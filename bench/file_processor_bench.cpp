// The file processor on a mixed folder, run the way a folder scan runs it:
// STL files in batches of 50, every other file alone, on a pool of one
// thread per core. Reports files per second, how the workers' busy time
// splits into hashing, rendering (thumbnail work) and the rest, and how busy
// the pool was.
//
//   file_processor_bench [--files=N] [benchmark flags]     (N defaults to 1000)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "files_flag_main.h"
#include "scanner/file_processor/file_processor.h"
#include "scanner/file_processor/file_processor_fixtures.h"
#include "scanner/renderer/program_discovery.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace scanner::file_processor;
using namespace file_processor_fixtures;

// The default holds unless main() gets "--files=N". It is written once, before the benchmarks
// start, and only read after that, so it needs no lock.
int g_file_count = 1000;
constexpr std::size_t kStlBatchSize = 50;

// ---- the folder ----

// A 3MF model of one sphere, with or without an embedded thumbnail.
void write_3mf(const fs::path& path, int triangles, double radius, bool with_image, int seed) {
    // Corners are not shared between triangles: each one becomes its own vertex, in the order
    // visited. Triangle t therefore owns the vertices 3t, 3t+1 and 3t+2, for example 6, 7 and 8
    // for t = 2. A change that merges equal corners has to replace this numbering too.
    std::string vertices;
    std::string faces;
    const std::string stl = sphere_stl(triangles, radius);
    for_each_stl_corner(stl, [&](std::uint32_t t, int v, float x, float y, float z) {
        char line[128];
        std::snprintf(line, sizeof line, "<vertex x=\"%.4f\" y=\"%.4f\" z=\"%.4f\"/>", x, y, z);
        vertices += line;
        // The face is written once per triangle, at its last corner, when its three vertices are
        // in the list.
        if (v == 2) {
            faces += "<triangle v1=\"" + std::to_string(3 * t) + "\" v2=\"" +
                     std::to_string(3 * t + 1) + "\" v3=\"" + std::to_string(3 * t + 2) + "\"/>";
        }
    });
    const std::string model =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model unit=\"millimeter\" "
        "xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\"><resources>"
        "<object id=\"1\" type=\"model\"><mesh><vertices>" +
        vertices + "</vertices><triangles>" + faces +
        "</triangles></mesh></object></resources><build><item objectid=\"1\"/></build></model>";
    std::vector<zip_fixture::Member> members = {{"3D/3dmodel.model", model}};
    if (with_image) members.push_back({"Metadata/thumbnail.png", png_picture(256, 256, seed)});
    zip_fixture::write_zip(path, members);
}

// Two embedded thumbnails of different sizes, then 20,000 moves whose X runs from 0 to 199 over
// and over, so that the file has a body of some length behind its pictures.
std::string gcode_text(int seed) {
    std::string text = "; generated for the benchmark\n;\n";
    text += thumbnail_block("32x32", png_picture(32, 32, seed));
    text += thumbnail_block("300x300", png_picture(300, 300, seed + 1));
    for (int i = 0; i < 20000; ++i) text += "G1 X" + std::to_string(i % 200) + " Y10 E0.02\n";
    return text;
}

// The paths are kept apart by how they are scheduled: `stl` is cut into batches, each entry of
// `others` becomes a work item of its own.
struct Library {
    std::vector<std::string> stl;
    std::vector<std::string> others;
};

// 60 % STL, 15 % OBJ, 15 % 3MF (half with an embedded image), 10 % G-code.
Library make_library(const fs::path& folder, int file_count) {
    // The fixed seed repeats the same STL sizes on every run. Drawing the logarithm evenly favours
    // small meshes: half of them stay below about 44,700 triangles, the geometric mean of 10,000
    // and 200,000, where an even draw would put the middle at 105,000.
    std::mt19937 random(42);
    std::uniform_real_distribution<double> log_triangles(std::log(10000.0), std::log(200000.0));
    Library library;
    for (int i = 0; i < file_count; ++i) {
        // The radius grows with the index, from 10.00 for file 0 to 19.99 for file 999, so that
        // files with the same triangle count still differ in content.
        const double radius = 10.0 + i * 0.01;
        // The mix repeats every 20 files, in the order STL, OBJ, 3MF, G-code. It is exact only for
        // multiples of 20; with --files=10 the folder holds nothing but STL files.
        const int kind = i % 20;
        const std::string stem = (folder / ("part_" + std::to_string(i))).string();
        if (kind < 12) {
            const int triangles = static_cast<int>(std::exp(log_triangles(random)));
            write_file(stem + ".stl", sphere_stl(triangles, radius));
            library.stl.push_back(stem + ".stl");
        } else if (kind < 15) {
            // Kinds 12 to 14 leave i % 5 at 2, 3 or 4, which gives 26,000, 34,000 or 42,000
            // triangles.
            write_file(stem + ".obj", obj_of_stl(sphere_stl(10000 + (i % 5) * 8000, radius)));
            library.others.push_back(stem + ".obj");
        } else if (kind < 18) {
            write_3mf(stem + ".3mf", 10000 + (i % 4) * 10000, radius, kind % 2 == 0, i);
            library.others.push_back(stem + ".3mf");
        } else {
            write_file(stem + ".gcode", gcode_text(i));
            library.others.push_back(stem + ".gcode");
        }
    }
    return library;
}

// ---- the run ----

struct Totals {
    double busy = 0;  // seconds a worker spent inside work items
    double hash = 0;
    double render = 0;
    double parse = 0;
    int files = 0;
};

// The stage times come from the processor's own timing, not from a clock here. A result without a
// hash time adds zero seconds but still counts as a file.
void add(Totals& totals, const process_result& result) {
    totals.hash += result.timing.t_hash.value_or(0);
    totals.render += result.timing.t_thumb;
    totals.parse += result.timing.t_parse;
    ++totals.files;
}

void BM_ProcessMixedFolder(benchmark::State& state) {
    scanner::renderer::reset_discovery(std::vector<fs::path>{BRIMLOW_APP_DIR});
    // Keeps the processor's log lines off the terminal, where printing them would cost time inside
    // the measured run.
    scanner::logging::set_print_function([](const scanner::logging::PrintCall&) {});
    test_support::TempFolder folder;
    const fs::path thumbs = folder / "thumbs";
    fs::create_directory(thumbs);
    const Library library = make_library(folder.path(), g_file_count);

    // The list is built once and serves every iteration. For 1000 files it holds 412 items: 600
    // STL files in 12 batches, then 400 single files. The batches come first, so the small items
    // are left to even out the end of the run.
    std::vector<std::function<void(Totals&)>> work;
    for (std::size_t i = 0; i < library.stl.size(); i += kStlBatchSize) {
        const std::vector<std::string> batch(
            library.stl.begin() + static_cast<long>(i),
            library.stl.begin() +
                static_cast<long>(std::min(i + kStlBatchSize, library.stl.size())));
        // The batch is captured by value because it ends with this loop pass; `thumbs` outlives
        // every worker and can be a reference.
        work.push_back([batch, &thumbs](Totals& totals) {
            for (const auto& entry : _hash_and_process_stl_batch(batch, thumbs.string()))
                add(totals, entry.result);
        });
    }
    for (const auto& path : library.others) {
        work.push_back([path, &thumbs](Totals& totals) {
            add(totals, _hash_and_process_one_file(path, thumbs.string()).result);
        });
    }

    // hardware_concurrency() may return 0 when the number is unknown.
    const unsigned threads = std::max(1U, std::thread::hardware_concurrency());
    for (auto _ : state) {
        // Each iteration starts without the thumbnails of the one before. This happens before the
        // clock starts and is not measured.
        fs::remove_all(thumbs);
        fs::create_directory(thumbs);
        std::atomic<std::size_t> next{0};
        // One slot per worker, so adding up needs no lock.
        std::vector<Totals> totals(threads);
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                // The atomic increment hands each index to exactly one worker. Each worker stops
                // at its first index past the end, so 412 items and 8 threads leave the counter at
                // 420.
                for (std::size_t i = next++; i < work.size(); i = next++) {
                    const auto item_start = std::chrono::steady_clock::now();
                    work[i](totals[t]);
                    totals[t].busy +=
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - item_start)
                            .count();
                }
            });
        }
        // The slots may be read only after all joins. The wall time includes starting the threads
        // and waiting for the slowest one.
        for (auto& thread : pool) thread.join();
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        Totals sum;
        for (const auto& t : totals) {
            sum.busy += t.busy;
            sum.hash += t.hash;
            sum.render += t.render;
            sum.parse += t.parse;
            sum.files += t.files;
        }
        // Shares of the time the workers spent on files; idle time at the
        // pool's end shows only in the utilisation.
        state.counters["files_per_s"] = sum.files / wall;
        state.counters["threads"] = threads;
        // With 8 threads, 10 s of wall time and 72 s busy, this is 90 %.
        state.counters["utilisation_pct"] = 100.0 * sum.busy / (wall * threads);
        state.counters["hash_pct"] = 100.0 * sum.hash / sum.busy;
        state.counters["render_pct"] = 100.0 * sum.render / sum.busy;
        state.counters["parse_pct"] = 100.0 * sum.parse / sum.busy;
        // Parsing is not subtracted, so it lies within the rest: hash, render and rest add up to
        // 100, and parse_pct is no fourth share.
        state.counters["rest_pct"] = 100.0 * (sum.busy - sum.hash - sum.render) / sum.busy;
        state.SetIterationTime(wall);
    }
    scanner::logging::set_print_function(nullptr);
}

}  // namespace

// The fixed count keeps the library from calling the function again to find one, which would
// generate the folder anew. Manual time makes it report the wall time set above.
BENCHMARK(BM_ProcessMixedFolder)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) { return bench::run_with_files_flag(argc, argv, g_file_count); }
