// The routes that the side bar, the welcome screens, the dashboard and the
// tag and category lists ask on every visit, on a generated library of
// 100,000 rows: about 1,000 folders in two library folders, a realistic mix
// of types, ratings, favourites, new and hidden files, tags, categories,
// colour labels, viewed files, indexing days and prints. The database is
// made as a first start and a scan leave it (init_db, the rows, the end of a
// scan's statistics); each route is asked over loopback HTTP by one
// keep-alive client, warm, the routes in turn, --runs rounds; prints each
// route's median, 90th percentile, answer size and a hash of the answer (the
// same generated library gives the same rows: two builds that answer alike
// print the same hashes), and the charts once more, each asked after a
// commit. Goal at 100,000 rows: every route's median within 100 ms, the
// charts' within 60 ms.
//
//   taskset -c 2-7 build/release/bench/screen_routes_bench [--rows=100000] [--runs=30]
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_data_dir.h"
#include "core/database.h"
#include "generated_library.h"
#include "http/access.h"
#include "http/application.h"
#include "http/http_server.h"
#include "http/router.h"
#include "route_runs.h"
#include "routes/folders.h"
#include "routes/health.h"
#include "routes/tags.h"

namespace {

using Clock = std::chrono::steady_clock;
using core::sqlite::Connection;

using Settings = bench::RowsAndRuns;

constexpr const char* kRoutes[] = {
    "/api/sidebar-data", "/api/stats/charts", "/api/welcome-data", "/api/command-center",
    "/api/folders/tree", "/api/tags",         "/api/categories",
};

// What the generated rows lack for these screens: a second library folder
// and the registered folders, indexing spread over days by folder, creation
// and viewing times, colour labels, and prints with their details.
void spread_screen_data(Connection& conn) {
    conn.execute("BEGIN");
    conn.execute(
        "UPDATE stl_files SET library_folder = '/mnt/nas/Druck', "
        "directory = replace(directory, '/home/nutzer/Modelle', '/mnt/nas/Druck'), "
        "filepath = replace(filepath, '/home/nutzer/Modelle', '/mnt/nas/Druck') "
        "WHERE id % 3 = 0");
    conn.execute(
        "INSERT INTO library_folders (dirpath, name, added_at, position) VALUES "
        "('/home/nutzer/Modelle', 'Modelle', '2024-01-01', 0), "
        "('/mnt/nas/Druck', 'Druck', '2024-01-02', 1), "
        "('/media/usb/Leer', 'Leer', '2024-01-03', 2)");
    conn.execute(
        "UPDATE stl_files SET "
        "indexed_at = datetime('2024-01-01', '+' || ((id % 1000) % 90) || ' days', "
        "'+' || (id % 86400) || ' seconds'), "
        "file_created_at = datetime('2023-01-01', '+' || ((id * 7919) % 700) || ' days'), "
        "last_viewed_at = CASE WHEN id % 40 = 0 "
        "THEN datetime('2024-06-01', '+' || (id % 5000) || ' minutes') END, "
        "color_label = CASE id % 23 WHEN 0 THEN 'red' WHEN 1 THEN 'blue' WHEN 2 THEN 'green' "
        "ELSE '' END");
    conn.execute(
        "UPDATE print_log SET "
        "printed_at = datetime('2023-06-01', '+' || ((id * 37) % 500) || ' days', "
        "'+' || (id % 1440) || ' minutes'), "
        "status = CASE id % 9 WHEN 0 THEN 'failed' WHEN 1 THEN 'cancelled' ELSE 'printed' END, "
        "material = CASE id % 4 WHEN 0 THEN 'PLA' WHEN 1 THEN 'PETG' WHEN 2 THEN 'ABS' ELSE '' "
        "END, "
        "filament_type = CASE WHEN embedded_in_3mf = 1 THEN "
        "CASE id % 3 WHEN 0 THEN 'PLA' WHEN 1 THEN 'PETG' ELSE 'TPU' END ELSE '' END, "
        "printer_model = CASE id % 3 WHEN 0 THEN 'X1' WHEN 1 THEN 'P1S' ELSE 'MK4' END, "
        "nozzle_diameter = CASE id % 5 WHEN 0 THEN 0.6 ELSE 0.4 END, "
        "estimated_time_min = id % 600");
    // A second print of some files, as a model printed again.
    conn.execute(
        "INSERT INTO print_log (file_id, printed_at, embedded_in_3mf, printer_model, "
        "nozzle_diameter, filament_type, material, status) "
        "SELECT file_id, datetime(printed_at, '+3 days'), embedded_in_3mf, printer_model, "
        "nozzle_diameter, filament_type, material, status FROM print_log WHERE id % 4 = 0");
    conn.commit();
    core::database::refresh_planner_statistics(conn);
}

struct Figures {
    double p50 = 0, p90 = 0;
    std::size_t bytes = 0;
};

// Each round asks every route once, so that a busy machine spreads over all.
void measure(const Settings& settings, int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    client.set_read_timeout(std::chrono::seconds(60));
    constexpr std::size_t kCount = std::size(kRoutes);
    std::vector<std::vector<double>> times(kCount);
    std::vector<std::size_t> bytes(kCount);
    std::vector<std::size_t> hashes(kCount);
    for (int round = -1; round < settings.runs; ++round) {  // round -1 warms
        for (std::size_t r = 0; r < kCount; ++r) {
            const auto start = Clock::now();
            const auto answer = client.Get(kRoutes[r]);
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (!answer || answer->status != 200) {
                std::fprintf(stderr, "%s failed\n", kRoutes[r]);
                std::exit(1);
            }
            bytes[r] = answer->body.size();
            hashes[r] = std::hash<std::string>()(answer->body);
            if (round >= 0) times[r].push_back(ms);
        }
    }
    // The charts are kept while the database stays as it was: asked again
    // after a commit, they are read anew.
    std::vector<double> after_change;
    Connection writer = core::database::get_db();
    for (int round = 0; round < settings.runs; ++round) {
        // A commit that changes nothing keeps the data version: this one changes a row.
        writer.execute("UPDATE library_folders SET added_at = ? WHERE position = 0",
                       {"2024-01-01 00:00:" + std::to_string(10 + round % 50)});
        writer.commit();
        const auto start = Clock::now();
        const auto answer = client.Get("/api/stats/charts");
        after_change.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!answer || answer->status != 200) std::exit(1);
    }
    std::printf("%-22s %10s %10s %10s  %s\n", "route", "p50", "p90", "bytes", "answer hash");
    for (std::size_t r = 0; r < kCount; ++r) {
        std::printf("%-22s %8.1fms %8.1fms %10zu  %016zx\n", kRoutes[r],
                    bench::percentile(times[r], 0.5), bench::percentile(times[r], 0.9), bytes[r],
                    hashes[r]);
    }
    std::printf("%-22s %8.1fms %8.1fms  (after a commit)\n", "/api/stats/charts",
                bench::percentile(after_change, 0.5), bench::percentile(after_change, 0.9));
}

}  // namespace

int main(int argc, char** argv) {
    const Settings settings = bench::parse_rows_and_runs(argc, argv, {.rows = 100000, .runs = 30});
    const bench_data::DataDir folder("brimlow-screens-bench");
    core::database::init_db();
    {
        Connection conn = core::database::get_db();
        bench_library::generate(conn, settings.rows);
        spread_screen_data(conn);
    }

    http::Application app("Brimlow", "bench");
    app.set_access_policy(http::AccessPolicy(http::configured_access_token));
    app.set_client_recorder([](const std::string&) {});
    http::Router router;
    routes::folders::add_routes(router);
    routes::health::add_routes(router);
    routes::tags::add_routes(router);
    app.include(router);
    http::HttpServer server(app, {.host = "127.0.0.1", .port = 0, .workers = 8});
    std::string error;
    if (!server.bind(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::thread serving([&] { server.run(); });
    std::printf("%d rows, %d runs per route\n", settings.rows, settings.runs);
    measure(settings, server.port());
    server.stop();
    serving.join();
    return 0;
}
