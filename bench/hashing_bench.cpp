// file_hash over a large file against `openssl dgst -sha256` on the same
// file, both with the file warm in the page cache. Compare the two bytes/s
// figures. BRIMLOW_HASH_BENCH_MIB sets the file size (default 1024 MiB),
// BRIMLOW_BENCH_DIR the folder for it (default the system's temporary folder).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "scanner/hashing.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::size_t bench_bytes() {
    const char* mib = std::getenv("BRIMLOW_HASH_BENCH_MIB");
    return (mib ? std::stoul(mib) : 1024) * 1024 * 1024;
}

// The measured file: made once, read once to have it in the page cache, and
// removed when the program ends.
class BenchFile {
  public:
    BenchFile() {
        const char* dir = std::getenv("BRIMLOW_BENCH_DIR");
        path_ = fs::path(dir ? dir : fs::temp_directory_path().string()) /
                ("brimlow_hash_bench_" + std::to_string(::getpid()) + ".bin");
        std::vector<char> block(1 << 20);
        std::uint32_t state = 1;
        for (auto& byte : block) {
            state = state * 1664525u + 1013904223u;
            byte = static_cast<char>(state >> 24);
        }
        std::ofstream out(path_, std::ios::binary);
        for (std::size_t written = 0; written < bench_bytes(); written += block.size()) {
            block[0] = static_cast<char>(written >> 20);  // no two blocks alike
            out.write(block.data(), std::streamsize(block.size()));
        }
        if (!out.flush()) throw std::runtime_error("cannot write " + path_.string());
        scanner::hashing::file_hash(path_);
    }
    ~BenchFile() { fs::remove(path_); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

const fs::path& bench_file() {
    static const BenchFile file;
    return file.path();
}

void run_openssl_dgst(const fs::path& file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = "openssl", command = "dgst", digest = "-sha256", name = file.string();
    char* argv[] = {program.data(), command.data(), digest.data(), name.data(), nullptr};
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, "openssl", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (started != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        throw std::runtime_error("openssl dgst -sha256 failed");
    }
}

void BM_file_hash(benchmark::State& state) {
    const fs::path& file = bench_file();
    for (auto _ : state) benchmark::DoNotOptimize(scanner::hashing::file_hash(file));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bench_bytes()));
}

void BM_openssl_dgst_sha256(benchmark::State& state) {
    const fs::path& file = bench_file();
    for (auto _ : state) run_openssl_dgst(file);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bench_bytes()));
}

BENCHMARK(BM_file_hash)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_openssl_dgst_sha256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
