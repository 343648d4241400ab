// The 3MF metadata parser on a model of 1.2 million triangles (its model
// XML about 100 MiB): the whole parse (metadata, pictures, settings and the
// stripped xml_chunks), and its two passes over the text alone. The counter
// peak_x_xml is the growth of the peak resident memory during one parse,
// divided by the size of the model XML. BRIMLOW_BENCH_DIR sets the folder for
// the generated archive (default the system's temporary folder).
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zip.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "scanner/threemf/tmf_parser.h"
#include "scanner/threemf/xml_metadata.h"
#include "scanner/threemf/xml_namespaces.h"

namespace {

namespace fs = std::filesystem;

// A sphere of rings x segments quads, as a slicer writes it.
std::string model_xml(int rings, int segments) {
    // The Title is compared in BM_parse_3mf_full, so both places must change together.
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<model unit=\"millimeter\" xml:lang=\"en-US\" "
        "xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\" "
        "xmlns:p=\"http://schemas.microsoft.com/3dmanufacturing/production/2015/06\" "
        "xmlns:slic3rpe=\"http://schemas.slic3r.org/3mf/2017/06\">\n"
        " <metadata name=\"Title\">Benchmark sphere</metadata>\n"
        " <metadata name=\"Designer\">Brimlow</metadata>\n"
        " <resources>\n  <object id=\"1\" p:UUID=\"00000001-61cb-4c03-9d28-80fed5dfa1dc\" "
        "type=\"model\">\n   <mesh>\n    <vertices>\n";
    // Has to hold the longest text written at once, the two triangle lines. With six-digit indices
    // these take 106 characters; snprintf would cut a longer text and leave broken XML.
    char line[160];
    // One row more than there are rings, because the last ring of triangles needs a lower edge.
    // 880 rings and 700 segments give 881 * 700 = 616,700 vertices; the rows at the two poles
    // repeat practically one point 700 times.
    for (int r = 0; r <= rings; ++r) {
        const double theta = M_PI * r / rings;
        for (int s = 0; s < segments; ++s) {
            const double phi = 2 * M_PI * s / segments;
            std::snprintf(line, sizeof line, "     <vertex x=\"%.10g\" y=\"%.10g\" z=\"%.10g\"/>\n",
                          50 * std::sin(theta) * std::cos(phi),
                          50 * std::sin(theta) * std::sin(phi), 50 * std::cos(theta));
            xml += line;
        }
    }
    xml += "    </vertices>\n    <triangles>\n";
    for (int r = 0; r < rings; ++r) {
        for (int s = 0; s < segments; ++s) {
            const int a = r * segments + s;
            // The modulo closes the ring. With 700 segments, r = 0 and s = 699 give a = 699, b =
            // 0, c = 1399 and d = 700, so the last quad joins the first column again.
            const int b = r * segments + (s + 1) % segments;
            const int c = a + segments;
            const int d = b + segments;
            // Splits the quad along the edge between b and c. The two triangles run through that
            // edge in opposite directions, which keeps their orientation the same. In total 2 *
            // 880 * 700 = 1,232,000 triangles.
            std::snprintf(line, sizeof line,
                          "     <triangle v1=\"%d\" v2=\"%d\" v3=\"%d\"/>\n"
                          "     <triangle v1=\"%d\" v2=\"%d\" v3=\"%d\"/>\n",
                          a, c, b, b, c, d);
            xml += line;
        }
    }
    xml +=
        "    </triangles>\n   </mesh>\n  </object>\n </resources>\n"
        " <build>\n  <item objectid=\"1\" p:printable=\"1\"/>\n </build>\n</model>\n";
    return xml;
}

// Owns the generated file: the constructor writes it or throws, the destructor removes it.
class BenchArchive {
  public:
    BenchArchive() {
        const char* dir = std::getenv("BRIMLOW_BENCH_DIR");
        // The process id in the name keeps two runs at the same time from writing to one file.
        path_ = fs::path(dir ? dir : fs::temp_directory_path().string()) /
                ("brimlow_tmf_bench_" + std::to_string(::getpid()) + ".3mf");
        const std::string xml = model_xml(880, 700);
        xml_size_ = xml.size();
        const std::string config = "layer_height = 0.2\nsparse_infill_density = 15%\n";
        int code = 0;
        zip_t* archive = zip_open(path_.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
        if (archive == nullptr) throw std::runtime_error("cannot create " + path_.string());
        // The final 0 of zip_source_buffer leaves the memory with the caller, and libzip does not
        // copy it. The data is read only in zip_close, so xml and config must stay alive and
        // unchanged until then.
        zip_file_add(archive, "3D/3dmodel.model",
                     zip_source_buffer(archive, xml.data(), xml.size(), 0), 0);
        zip_file_add(archive, "Metadata/Slic3r_PE.config",
                     zip_source_buffer(archive, config.data(), config.size(), 0), 0);
        // The packing and writing happen here, so a full disk, for example, shows up in this
        // result and not in the calls above.
        if (zip_close(archive) != 0) throw std::runtime_error("cannot write " + path_.string());
    }
    ~BenchArchive() { fs::remove(path_); }
    const fs::path& path() const { return path_; }
    std::size_t xml_size() const { return xml_size_; }

  private:
    fs::path path_;
    std::size_t xml_size_ = 0;
};

// Built on the first call and shared by later ones; the file goes when the static is destroyed at
// the end of the process. Call it before the timed loop, or generating the model is measured too.
const BenchArchive& bench_archive() {
    static const BenchArchive archive;
    return archive;
}

// Resident memory figures of this process in bytes ("VmRSS", "VmHWM").
std::size_t status_bytes(const std::string& key) {
    // Goes through the file word by word until the key with its colon; the next word is the figure
    // in KiB. "VmHWM: 2048 kB" gives 2,097,152, a missing key gives 0.
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
        if (word == key + ":") {
            std::size_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
    }
    return 0;
}

// Writing 5 makes Linux set VmHWM back to the present resident size. Without it the peak from
// generating the model in this same process would hide that of the parse.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_parse_3mf_full(benchmark::State& state) {
    const BenchArchive& archive = bench_archive();
    double peak_ratio = 0;
    for (auto _ : state) {
        state.PauseTiming();
        reset_peak_memory();
        const std::size_t before = status_bytes("VmRSS");
        state.ResumeTiming();
        auto meta = scanner::threemf::_parse_3mf_metadata_only(archive.path());
        state.PauseTiming();
        // Growth over the level just before the parse: 300 MiB more for a model of 100 MiB gives
        // 3. Each iteration replaces the value, so the counter shows the last parse.
        peak_ratio = double(status_bytes("VmHWM") - before) / double(archive.xml_size());
        // Guards the figure: a parse that stops early or drops the model text would otherwise look
        // fast and small.
        const bool complete = meta.title == "Benchmark sphere" && meta.xml_chunks.size() == 1 &&
                              meta.profiles.size() == 2;
        // Frees the result while the clock stands still, so that its release is not timed and its
        // memory does not raise the next iteration's starting level.
        meta = {};
        if (!complete) {
            state.SkipWithError("the parse did not give the model's metadata and text");
            break;
        }
        state.ResumeTiming();
    }
    state.counters["xml_mib"] = double(archive.xml_size()) / (1 << 20);
    state.counters["peak_x_xml"] = peak_ratio;
    // Counts the unpacked model XML, not the smaller archive, so the rate is comparable with the
    // two passes below.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(archive.xml_size()));
}

void BM_strip_namespaces(benchmark::State& state) {
    const std::string xml = model_xml(880, 700);
    for (auto _ : state) benchmark::DoNotOptimize(scanner::threemf::strip_namespaces(xml));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(xml.size()));
}

void BM_read_metadata(benchmark::State& state) {
    // The pass gets text without namespaces, prepared once outside the loop, so the stripping is
    // not part of its time. The byte rate below also refers to this stripped text.
    const std::string xml = scanner::threemf::strip_namespaces(model_xml(880, 700));
    for (auto _ : state) {
        // A new object each time, so nothing read in one iteration is there in the next.
        scanner::threemf::ModelMetadata metadata;
        benchmark::DoNotOptimize(scanner::threemf::read_metadata(xml, metadata));
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(xml.size()));
}

BENCHMARK(BM_parse_3mf_full)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_strip_namespaces)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_read_metadata)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
