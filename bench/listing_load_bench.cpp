// The file listings of brimlow-api under many connections and its resident
// memory under page loads and bursts of big listings, a whole-program run of
// the built brimlow-api, in one run side by side: with the allocator arenas
// as glibc makes them (one per worker, up to eight per core) and held to four
// (GLIBC_TUNABLES=glibc.malloc.arena_max=4 in the API's environment), and any
// other brimlow-api given with --compare= (say, a copy of an older build put
// beside the built one, so that it finds the same static folder). For each, a
// fresh data directory with a copy of one generated library (by default
// 10,000 files), the API started as the supervisor starts it; the resident
// memory (/proc/<pid>/statm) at "ready" and after 300 page loads (eight at a
// time, as api_memory_bench makes them); then each listing route for a few
// seconds on 64 keep-alive connections, one client thread each, and the
// resident memory after that; then --bursts bursts of 16 clients asking the
// whole listing (/api/files, 5,000 rows) for 10 s each, the resident memory
// after each burst and --idle=20 s after the last. The columns alternate
// --repeat times so that a busy machine spreads over all of them.
//
//   build/release/bench/listing_load_bench [--files=10000] [--seconds=10]
//       [--connections=64] [--loads=300] [--repeat=2] [--server-cpus=0-3]
//       [--bursts=3] [--burst-clients=16] [--burst-seconds=10] [--idle=20]
//       [--api=<a brimlow-api to measure in place of the built one>]
//       [--compare=<a further column's brimlow-api>]...
//       [--tunables=<a further column's GLIBC_TUNABLES>]...
//
// --server-cpus starts the API under `taskset -c`; pin the benchmark itself
// (the load client) to other cores: taskset -c 4-7 build/release/bench/...
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/database.h"
#include "e2e/child_run.h"
#include "e2e/page_loads.h"
#include "generated_library.h"
#include "support/free_port.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Column {
    std::string name;
    std::optional<std::string> glibc_tunables;  // none: removed from the environment
    std::string api;                            // empty: the one of --api
};

struct Settings {
    int files = 10000;
    int seconds = 10;
    int connections = 64;
    int loads = 300;
    int repeat = 2;
    int bursts = 3;
    int burst_clients = 16;
    int burst_seconds = 10;
    int idle_seconds = 20;
    std::string server_cpus;
    std::string api;
    // The arenas as glibc makes them and held to four, then any --tunables=.
    std::vector<Column> columns = {{"arenas free", std::nullopt, ""},
                                   {"arena_max=4", "glibc.malloc.arena_max=4", ""}};
};

constexpr const char* kListingRoutes[] = {"/api/files?limit=100", "/api/files/page?limit=200"};
// The whole listing as the page's file list asks it: 5,000 rows, about 3.6 MB.
constexpr const char* kBurstRoute = "/api/files";

struct Figures {
    double ready_mib = 0;
    double after_loads_mib = 0;
    double after_listings_mib = 0;
    std::vector<double> rates;  // requests per second, by listing route
    std::vector<double> after_bursts_mib;
    std::vector<double> burst_rates;
    double after_idle_mib = 0;
    std::size_t failed = 0;
};

Settings parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (std::sscanf(argv[i], "--files=%d", &s.files) == 1) continue;
        if (std::sscanf(argv[i], "--seconds=%d", &s.seconds) == 1) continue;
        if (std::sscanf(argv[i], "--connections=%d", &s.connections) == 1) continue;
        if (std::sscanf(argv[i], "--loads=%d", &s.loads) == 1) continue;
        if (std::sscanf(argv[i], "--repeat=%d", &s.repeat) == 1) continue;
        if (std::sscanf(argv[i], "--bursts=%d", &s.bursts) == 1) continue;
        if (std::sscanf(argv[i], "--burst-clients=%d", &s.burst_clients) == 1) continue;
        if (std::sscanf(argv[i], "--burst-seconds=%d", &s.burst_seconds) == 1) continue;
        if (std::sscanf(argv[i], "--idle=%d", &s.idle_seconds) == 1) continue;
        if (arg.starts_with("--server-cpus=")) {
            s.server_cpus = arg.substr(arg.find('=') + 1);
            continue;
        }
        if (arg.starts_with("--tunables=")) {
            const std::string value = arg.substr(arg.find('=') + 1);
            s.columns.push_back({value.substr(value.rfind('.') + 1), value, ""});
            continue;
        }
        if (arg.starts_with("--compare=")) {
            const std::string api = arg.substr(arg.find('=') + 1);
            s.columns.push_back({fs::path(api).filename().string(), std::nullopt, api});
            continue;
        }
        if (arg.starts_with("--api=")) {
            s.api = arg.substr(arg.find('=') + 1);
            continue;
        }
        std::fprintf(stderr, "unknown argument %s\n", argv[i]);
        std::exit(2);
    }
    if (s.api.empty()) s.api = (e2e::app_dir() / "brimlow-api").string();
    return s;
}

double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// The database of a data directory with the generated library, made once.
fs::path make_library(const fs::path& folder, int files) {
    const fs::path data = folder / "library";
    ::setenv("BRIMLOW_DATA_DIR", data.c_str(), 1);
    fs::create_directories(folder / "app");
    core::config::init_paths(folder / "app");
    core::database::init_db();
    core::sqlite::Connection conn = core::database::get_db();
    bench_library::generate(conn, files);
    conn.execute("PRAGMA wal_checkpoint(TRUNCATE)");
    return data / "db";
}

// Requests of one path on `connections` keep-alive connections, one thread
// each, for `seconds`: answers with status 200 per second.
double request_rate(int port, const std::string& path, int connections, int seconds,
                    std::size_t& failed) {
    std::atomic<long> answered{0};
    std::atomic<long> refused{0};
    std::atomic<bool> go{false};
    const auto client_loop = [&](Clock::time_point end) {
        httplib::Client client("127.0.0.1", port);
        client.set_keep_alive(true);
        while (!go.load()) std::this_thread::yield();
        while (Clock::now() < end) {
            const auto answer = client.Get(path);
            (answer && answer->status == 200 ? answered : refused).fetch_add(1);
        }
    };
    const auto start = Clock::now() + std::chrono::milliseconds(200);
    const auto end = start + std::chrono::seconds(seconds);
    std::vector<std::thread> clients;
    for (int i = 0; i < connections; ++i) clients.emplace_back(client_loop, end);
    std::this_thread::sleep_until(start);
    go = true;
    for (std::thread& client : clients) client.join();
    failed += static_cast<std::size_t>(refused.load());
    return static_cast<double>(answered.load()) /
           std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::string> api_argv(const Settings& settings, const Column& column, int port) {
    std::vector<std::string> argv;
    if (!settings.server_cpus.empty()) argv = {"/usr/bin/taskset", "-c", settings.server_cpus};
    const std::string& api = column.api.empty() ? settings.api : column.api;
    argv.insert(argv.end(), {api, "--port", std::to_string(port), "--no-browser"});
    return argv;
}

Figures measure(const Settings& settings, const Column& column, const fs::path& library_db) {
    test_support::TempFolder folder;
    const fs::path data = folder.path() / "data";
    fs::create_directories(data);
    fs::copy(library_db, data / "db", fs::copy_options::recursive);
    const int port = test_support::free_port();
    e2e::ChildRun api({.argv = api_argv(settings, column, port),
                       .env = {{"BRIMLOW_DATA_DIR", data.string()},
                               {"BRIMLOW_IPC_CHILD", "1"},
                               // The start-up's slicer search walks an empty home.
                               {"HOME", folder.path().string()},
                               {"GLIBC_TUNABLES", column.glibc_tunables}}});
    Figures figures;
    if (!api.wait_for_event("ready")) {
        std::fprintf(stderr, "brimlow-api did not start:\n%s", api.error_text().c_str());
        std::exit(1);
    }
    figures.ready_mib = mib(e2e::resident_bytes(api.pid()));
    figures.failed += e2e::load_pages(port, e2e::page_load_paths(1), settings.loads, 8).failed;
    figures.after_loads_mib = mib(e2e::resident_bytes(api.pid()));
    for (const char* route : kListingRoutes) {
        figures.rates.push_back(
            request_rate(port, route, settings.connections, settings.seconds, figures.failed));
    }
    figures.after_listings_mib = mib(e2e::resident_bytes(api.pid()));
    for (int burst = 0; burst < settings.bursts; ++burst) {
        figures.burst_rates.push_back(request_rate(port, kBurstRoute, settings.burst_clients,
                                                   settings.burst_seconds, figures.failed));
        figures.after_bursts_mib.push_back(mib(e2e::resident_bytes(api.pid())));
    }
    std::this_thread::sleep_for(std::chrono::seconds(settings.idle_seconds));
    figures.after_idle_mib = mib(e2e::resident_bytes(api.pid()));
    api.close_input();
    api.wait_exit();
    return figures;
}

void print_row(const char* label, const std::vector<Figures>& runs, double Figures::*member) {
    std::printf("%-34s", label);
    for (const Figures& f : runs) std::printf(" %14.1f", f.*member);
    std::printf("\n");
}

void print_table(const Settings& settings, const std::vector<Figures>& runs) {
    std::printf("%-34s", "");
    for (std::size_t i = 0; i < runs.size(); ++i) {
        std::printf(" %14s", settings.columns[i % settings.columns.size()].name.c_str());
    }
    std::printf("\n");
    for (std::size_t r = 0; r < std::size(kListingRoutes); ++r) {
        std::printf("%-34s", (std::string(kListingRoutes[r]) + " req/s").c_str());
        for (const Figures& f : runs) std::printf(" %14.0f", f.rates[r]);
        std::printf("\n");
    }
    print_row("resident MiB at ready", runs, &Figures::ready_mib);
    const std::string loads = "  after " + std::to_string(settings.loads) + " page loads";
    print_row(loads.c_str(), runs, &Figures::after_loads_mib);
    print_row("  after the listings", runs, &Figures::after_listings_mib);
    for (int burst = 0; burst < settings.bursts; ++burst) {
        std::printf("%-34s", ("  after burst " + std::to_string(burst + 1)).c_str());
        for (const Figures& f : runs) std::printf(" %14.1f", f.after_bursts_mib[burst]);
        std::printf("\n");
    }
    const std::string idle = "  " + std::to_string(settings.idle_seconds) + " s after the last";
    print_row(idle.c_str(), runs, &Figures::after_idle_mib);
    for (int burst = 0; burst < settings.bursts; ++burst) {
        std::printf("%-34s",
                    ("burst " + std::to_string(burst + 1) + " " + kBurstRoute + " req/s").c_str());
        for (const Figures& f : runs) std::printf(" %14.1f", f.burst_rates[burst]);
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Settings settings = parse(argc, argv);
    test_support::TempFolder folder;
    const fs::path library_db = make_library(folder.path(), settings.files);
    std::printf(
        "%s, %d files, %d connections, %d s per route; %d bursts of %d clients, %d s each\n",
        settings.api.c_str(), settings.files, settings.connections, settings.seconds,
        settings.bursts, settings.burst_clients, settings.burst_seconds);
    std::vector<Figures> runs;
    std::size_t failed = 0;
    for (int round = 0; round < settings.repeat; ++round) {
        for (const Column& column : settings.columns) {
            runs.push_back(measure(settings, column, library_db));
            failed += runs.back().failed;
        }
    }
    print_table(settings, runs);
    std::printf("%zu requests not answered 200\n", failed);
    return failed == 0 ? 0 : 1;
}
