// Thumbnails for a folder of STL files: one trirender --batch run for all of
// them against one single-file trirender run per file. Prints files per
// second for both and the ratio. Files: 500 generated tori of 20,000
// triangles each (override with BENCH_FILES).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scanner/renderer/batch_run.h"
#include "scanner/renderer/program_discovery.h"
#include "scanner/renderer/single_runs.h"

namespace {

namespace fs = std::filesystem;
using scanner::renderer::BatchItem;

// Steps around the ring and around the tube. Each of the 100 * 100 quads is split into two
// triangles.
constexpr int kRings = 100;  // 2 * 100 * 100 = 20,000 triangles
constexpr int kSides = 100;

// Text that is not a number gives 0: the corpus is then empty, both rates stay 0 and main leaves
// out its summary line.
int file_count() {
    const char* text = std::getenv("BENCH_FILES");
    return text ? std::atoi(text) : 500;
}

// Appends the four bytes in the machine's own order, which is the order STL wants on a
// little-endian machine.
void put_float(std::string& out, float v) {
    char bytes[4];
    std::memcpy(bytes, &v, 4);
    out.append(bytes, 4);
}

// A binary STL torus; the seed changes its proportions so no two files match.
std::string torus_stl(int seed) {
    // big runs from 20 to 36 and small from 4.0 to 6.8, so the tube never reaches the centre of
    // the ring. Seed 7 gives 27 and 5.4.
    const double big = 20.0 + seed % 17;
    const double small = 4.0 + (seed % 5) * 0.7;
    // Index 100 is a full turn and lands on index 0 again up to rounding, so r + 1 and s + 1 close
    // the surface without a modulo.
    auto point = [&](int ring, int side) {
        const double u = 2 * M_PI * ring / kRings;
        const double v = 2 * M_PI * side / kSides;
        return std::array<float, 3>{float((big + small * std::cos(v)) * std::cos(u)),
                                    float((big + small * std::cos(v)) * std::sin(u)),
                                    float(small * std::sin(v))};
    };
    const std::uint32_t count = 2 * kRings * kSides;
    // The 80-byte header, the 4-byte count and 50 bytes per triangle make 1,000,084 bytes a file.
    std::string out(80, ' ');
    out.append(reinterpret_cast<const char*>(&count), 4);
    auto triangle = [&](std::array<float, 3> a, std::array<float, 3> b, std::array<float, 3> c) {
        // The normal is left at zero. With three corners of 12 bytes and the two attribute bytes
        // the record comes to 50 bytes.
        for (int i = 0; i < 3; ++i) put_float(out, 0.0f);
        for (const auto& p : {a, b, c})
            for (float x : p) put_float(out, x);
        out.append(2, '\0');
    };
    for (int r = 0; r < kRings; ++r) {
        for (int s = 0; s < kSides; ++s) {
            const auto p00 = point(r, s), p10 = point(r + 1, s);
            const auto p01 = point(r, s + 1), p11 = point(r + 1, s + 1);
            // Both halves share the diagonal p00 to p11 and run the same way round, so that their
            // faces point outward.
            triangle(p00, p10, p11);
            triangle(p00, p11, p01);
        }
    }
    return out;
}

struct Corpus {
    fs::path folder;
    std::vector<BatchItem> items;

    Corpus() {
        std::string pattern = (fs::temp_directory_path() / "render_batch_bench_XXXXXX").string();
        // mkdtemp fills in the X's inside the buffer it is given, hence the writable string.
        folder = ::mkdtemp(pattern.data());
        for (int i = 0; i < file_count(); ++i) {
            const fs::path input = folder / ("model_" + std::to_string(i) + ".stl");
            // The temporary stream closes at the end of this statement, so each file is complete
            // before a renderer opens it.
            std::ofstream(input, std::ios::binary) << torus_stl(i);
            items.push_back({input, folder / "thumbs" / ("model_" + std::to_string(i) + ".png")});
        }
        scanner::renderer::reset_discovery(std::vector<fs::path>{BRIMLOW_APP_DIR});
    }
    ~Corpus() { fs::remove_all(folder); }
};

// Built on the first call and removed at program exit, so a run whose filter selects no benchmark
// writes no files.
Corpus& corpus() {
    static Corpus files;
    return files;
}

// Files rendered and seconds spent, over every pass of one kind.
struct Tally {
    double files = 0;
    double seconds = 0;
    double rate() const { return seconds > 0 ? files / seconds : 0; }
};
Tally batch_tally;
Tally single_tally;

// Times passes over the whole corpus; render_all answers how many
// thumbnails it made.
template <class RenderAll>
void time_passes(benchmark::State& state, Tally& tally, RenderAll render_all) {
    // Fetched before the loop, so that generating the files stays out of the first pass's time.
    const Corpus& files = corpus();
    const auto count = double(files.items.size());
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int made = render_all(files.items);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A pass with a missing thumbnail ends the benchmark before it reaches the tally, so
        // failed work cannot raise the rate.
        if (made != int(count)) {
            state.SkipWithError("not every thumbnail was rendered");
            return;
        }
        tally.files += count;
        tally.seconds += seconds;
        state.counters["files_per_s"] = count / seconds;
    }
}

void BM_BatchRun(benchmark::State& state) {
    time_passes(state, batch_tally, [](const std::vector<BatchItem>& items) {
        int made = 0;
        for (const auto& [path, result] : scanner::renderer::_native_batch_render_stl(items)) {
            made += result.thumb_ok;
        }
        return made;
    });
}

void BM_SingleFileRuns(benchmark::State& state) {
    time_passes(state, single_tally, [](const std::vector<BatchItem>& items) {
        int made = 0;
        for (const BatchItem& item : items) {
            made += scanner::renderer::_native_parse_and_render(item.input, item.output).thumb_ok;
        }
        return made;
    });
}

// One pass per repetition, the two kinds interleaved so that a change of the
// machine's load meets both alike.
BENCHMARK(BM_BatchRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
// Real time counts here because the rendering runs in child processes, whose CPU time the
// benchmark thread does not see.
BENCHMARK(BM_SingleFileRuns)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    // Placed ahead of the user's own flags, so that the same flag given on the command line is
    // parsed later and wins.
    args.insert(args.begin() + 1, interleave.data());
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Needs a finished pass of both kinds; a filter that picks just one prints no ratio.
    if (batch_tally.rate() > 0 && single_tally.rate() > 0) {
        std::printf(
            "%d files of %d triangles: batch run %.1f files/s, single-file runs %.1f "
            "files/s, ratio %.2fx\n",
            int(corpus().items.size()), 2 * kRings * kSides, batch_tally.rate(),
            single_tally.rate(), batch_tally.rate() / single_tally.rate());
    }
    return 0;
}
