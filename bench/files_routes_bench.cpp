// The file listings and the health answer on a generated library of 100,000
// rows (about 1,000 folders, a realistic mix of types, tags, categories and
// prints), in one run, on the database as a scan leaves it: the rows are
// inserted, then exactly what the end of a scan runs on the database
// (core::database::refresh_stale_planner_statistics) and nothing else, no
// ANALYZE of the benchmark's own. Each request over loopback HTTP against the
// same statements run directly on a warm connection, first on a copy as it
// was before the listings got their own index and the planner its
// statistics ("before": the older indexes, never analysed), then on the
// database itself ("after"). Then the count of a name search through our
// plan against the plain statement on a copy without our added index (goal:
// at most half, with identical counts over a table of filter combinations).
// Then the same library arriving while the server runs, as during the first
// scan of a library: the server's session connections opened on the empty
// database, the rows and the statistics written on another connection (the
// scanner's process), measured before and after the scan's end reaches the
// API as "scan_complete" over its channel.
// Prints p50 and p99. Goals at 100,000 rows: the page of 200 at offset 0 and
// a filtered or searched page p50 <= 20 ms, offset 50,000 <= 80 ms, health
// <= 20 ms, over HTTP.
//
//   taskset -c 2-7 build/release/bench/files_routes_bench [--rows=100000] [--runs=200]
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/database.h"
#include "core/ipc_bridge/relayed_state.h"
#include "generated_library.h"
#include "http/access.h"
#include "http/application.h"
#include "http/http_server.h"
#include "http/router.h"
#include "routes/files.h"
#include "routes/files/query_filters.h"
#include "routes/health.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using core::sqlite::Connection;
using core::sqlite::Params;

struct Settings {
    int rows = 100000;
    int runs = 200;
};

struct Percentiles {
    double p50 = 0, p99 = 0;
};

Percentiles measure(int runs, const std::function<void()>& once) {
    once();  // warm
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        once();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

struct Scenario {
    const char* name;
    std::string route;  // path and query
    routes::files::FileFilters filters;
    std::string sort = "name";
    long long offset = 0, limit = 200;
    bool position = false;
    bool full = false;    // the full list: every detail column, tags and categories
    bool health = false;  // the health answer's counts
};

// The statements the route runs, on the caller's connection.
void run_statements(Connection& conn, const Scenario& s) {
    if (s.health) {
        conn.scalar_int("SELECT COUNT(*) as c FROM stl_files");
        conn.scalar_int("SELECT COUNT(*) as c FROM library_folders");
        conn.scalar_int(std::string("SELECT (SELECT COUNT(*) FROM stl_files) - (SELECT COUNT(*) "
                                    "FROM stl_files WHERE ") +
                        core::database::kWithoutThumbnail + ")");
        return;
    }
    const auto parts = routes::files::_build_file_query_parts(s.filters);
    const auto sort = routes::files::_get_sort_sql(s.sort, "asc");
    const std::string tail =
        "FROM stl_files f " + routes::files::join_text(parts) + " " + parts.where_sql;
    const std::string count = parts.joins.empty() ? "COUNT(*)" : "COUNT(DISTINCT f.id)";
    if (s.position) {
        Params p = parts.params;
        p.emplace_back(50000);
        const auto row =
            conn.execute("SELECT " + sort.column + " as sv, f.id " + tail + " AND f.id = ?", p);
        if (row.empty()) return;
        Params q = parts.params;
        q.insert(q.end(), {nullptr, row[0]["sv"], row[0]["sv"], 50000});
        q.erase(q.begin() + static_cast<long>(parts.params.size()));
        conn.execute("SELECT " + count + " as cnt " + tail + " AND (" + sort.column +
                         " IS NULL OR " + sort.column + " < ? OR (" + sort.column +
                         " = ? AND f.id < ?))",
                     q);
        return;
    }
    conn.execute("SELECT " + count + " as cnt " + tail, parts.params);
    Params p = parts.params;
    p.emplace_back(s.limit);
    p.emplace_back(s.offset);
    const std::string columns =
        s.full ? "f.id, f.filepath, f.filename, f.directory, f.library_folder, f.filesize, "
                 "f.is_binary, f.file_type, f.file_hash, f.triangle_count, f.vertex_count, "
                 "f.object_count, f.bbox_x, f.bbox_y, f.bbox_z, f.thumbnail_path, "
                 "f.file_modified_at, f.favorite, f.rating, f.notes, f.tmf_title, f.tmf_author, "
                 "f.tmf_objects, f.tmf_profiles, f.seen, f.geometry_parsed, f.mesh_errors"
               : "f.id, f.filepath, f.filename, f.directory, f.library_folder, f.filesize, "
                 "f.file_hash, f.file_type, f.triangle_count, f.object_count, f.thumbnail_path, "
                 "f.file_modified_at, f.favorite, f.rating, f.seen, f.geometry_parsed, "
                 "f.mesh_errors";
    const std::string select = parts.joins.empty() ? "SELECT " : "SELECT DISTINCT ";
    const auto rows = conn.execute(select + columns + " " + tail + " ORDER BY " + sort.column +
                                       " ASC, f.id ASC LIMIT ? OFFSET ?",
                                   p);
    std::vector<std::int64_t> ids;
    for (const auto& r : rows) ids.push_back(r[0].as_int());
    routes::files::_load_print_counts(conn, ids);
    if (!s.full) return;
    routes::files::rows_for_id_chunks(conn,
                                      "SELECT ft.file_id, t.id, t.name, t.color FROM file_tags ft "
                                      "JOIN tags t ON ft.tag_id=t.id WHERE ft.file_id IN ",
                                      ids);
    routes::files::rows_for_id_chunks(conn,
                                      "SELECT fc.file_id, c.id, c.name, c.icon FROM "
                                      "file_categories fc JOIN categories c ON "
                                      "fc.category_id=c.id WHERE fc.file_id IN ",
                                      ids);
}

void compare_routes(const Settings& settings, int port, Connection& conn, const char* label) {
    const std::vector<Scenario> scenarios = {
        {"page 200 by name, offset 0", "/api/files/page?sort=name", {}},
        {"page 200 by name, offset 50000",
         "/api/files/page?sort=name&offset=50000",
         {},
         "name",
         50000},
        {"page 200, directory filter",
         "/api/files/page?directory=/home/nutzer/Modelle/Ordner_7",
         {.directory = "/home/nutzer/Modelle/Ordner_7"}},
        {"page 200, search text", "/api/files/page?search=ahnra", {.search = "ahnra"}},
        {"page 200, filetype 3mf", "/api/files/page?filetype=3mf", {.filetype = "3mf"}},
        {"list of 5000", "/api/files?limit=5000", {}, "name", 0, 5000, false, true},
        {"position by name", "/api/files/position?file_id=50000", {}, "name", 0, 0, true},
        {"health", "/api/health", {}, "name", 0, 0, false, false, true},
    };
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    std::printf("%s\n%-34s %12s %12s %12s %12s %7s\n", label, "listing", "route p50", "route p99",
                "stmts p50", "stmts p99", "ratio");
    for (const Scenario& s : scenarios) {
        const Percentiles route = measure(settings.runs, [&] {
            const auto answer = client.Get(s.route);
            if (!answer || answer->status != 200) {
                std::fprintf(stderr, "%s failed\n", s.route.c_str());
                std::exit(1);
            }
        });
        const Percentiles raw = measure(settings.runs, [&] { run_statements(conn, s); });
        std::printf("%-34s %10.2fms %10.2fms %10.2fms %10.2fms %6.2fx\n", s.name, route.p50,
                    route.p99, raw.p50, raw.p99, route.p50 / raw.p50);
    }
}

// The plain statement: the count as written, a LIKE over every visible row.
long long plain_search_count(Connection& conn, const std::string& search) {
    return conn
        .execute(
            "SELECT COUNT(DISTINCT f.id) as cnt FROM stl_files f  WHERE f.filename LIKE ? "
            "AND f.hidden = 0 AND f.file_type != 'gcode'",
            {"%" + search + "%"})
        .at(0)[0]
        .as_int();
}

long long our_search_count(Connection& conn, const routes::files::FileFilters& filters) {
    const auto parts = routes::files::_build_file_query_parts(filters);
    const std::string count = parts.joins.empty() ? "COUNT(*)" : "COUNT(DISTINCT f.id)";
    return conn
        .execute("SELECT " + count + " as cnt FROM stl_files f " + routes::files::join_text(parts) +
                     " " + parts.where_sql,
                 parts.params)
        .at(0)[0]
        .as_int();
}

void compare_search_counts(const Settings& settings, const fs::path& db, const fs::path& plain_db) {
    Connection ours = Connection::open(db, std::chrono::milliseconds(15000));
    Connection plain = Connection::open(plain_db, std::chrono::milliseconds(15000));
    int mismatches = 0;
    for (const char* search :
         {"ahnra", "Benchy_1", "ä", "_4", "x%y", "ZAHN", "e_1", "Ständer_49"}) {
        if (plain_search_count(plain, search) != our_search_count(ours, {.search = search})) {
            std::printf("  count differs for search %s\n", search);
            ++mismatches;
        }
    }
    const Percentiles plain_time =
        measure(settings.runs / 4, [&] { plain_search_count(plain, "ahnra"); });
    const Percentiles our_time =
        measure(settings.runs / 4, [&] { our_search_count(ours, {.search = "ahnra"}); });
    std::printf(
        "search count \"ahnra\": plain p50 %.2fms p99 %.2fms, ours p50 %.2fms p99 %.2fms "
        "(%.2fx), %d of 8 filter combinations differ\n",
        plain_time.p50, plain_time.p99, our_time.p50, our_time.p99, our_time.p50 / plain_time.p50,
        mismatches);
}

// Requests of `clients` keep-alive clients at once, so that the server opens
// as many session connections as a page's parallel requests make it open.
void request_in_parallel(int port, int clients) {
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([port] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            for (int i = 0; i < 10; ++i) {
                client.Get("/api/files/page?sort=name");
                client.Get("/api/health");
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
}

void measure_arriving_rows(const Settings& settings, int port, const fs::path& app,
                           const fs::path& data_dir) {
    ::setenv("BRIMLOW_DATA_DIR", data_dir.c_str(), 1);
    core::config::init_paths(app);
    core::database::reset_persistent_settings();
    core::database::init_db();
    request_in_parallel(port, 8);
    {
        Connection scanner = core::database::get_db();
        bench_library::generate(scanner, settings.rows);
    }
    Connection warm = core::database::get_db();
    compare_routes(settings, port, warm,
                   "live, before \"scan_complete\": the server ran while the rows arrived");
    core::ipc_bridge::handle_supervisor_event({{"evt", "scan_complete"}});
    compare_routes(settings, port, warm, "live, after \"scan_complete\"");
}

Settings parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        if (std::sscanf(argv[i], "--rows=%d", &s.rows) == 1) continue;
        if (std::sscanf(argv[i], "--runs=%d", &s.runs) == 1) continue;
        std::fprintf(stderr, "unknown argument %s\n", argv[i]);
        std::exit(2);
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const Settings settings = parse(argc, argv);
    char folder_template[] = "/tmp/brimlow-files-bench-XXXXXX";
    const fs::path folder = ::mkdtemp(folder_template);
    ::setenv("BRIMLOW_DATA_DIR", (folder / "data").c_str(), 1);
    fs::create_directories(folder / "app");
    core::config::init_paths(folder / "app");
    core::database::init_db();
    {
        Connection conn = core::database::get_db();
        bench_library::generate(conn, settings.rows);
    }
    // The copy without the indexes this module adds.
    const fs::path db = core::config::DB_PATH();
    const fs::path plain_db = folder / "plain.db";
    {
        Connection conn = core::database::get_db();
        conn.execute("VACUUM INTO ?", {plain_db.string()});
    }
    {
        Connection plain = Connection::open(plain_db, std::chrono::milliseconds(15000));
        plain.execute("DROP INDEX IF EXISTS idx_files_listing");
        plain.execute("ANALYZE");
    }
    // The copy as it was before: without the listings' own indexes and never analysed.
    const fs::path before_dir = folder / "before";
    fs::create_directories(before_dir / "db");
    {
        // A copy of the file itself: the pages lie as the inserts left them,
        // as in the database measured after (VACUUM INTO would order them).
        Connection conn = core::database::get_db();
        conn.execute("PRAGMA wal_checkpoint(TRUNCATE)");
        fs::copy_file(db, before_dir / "db" / db.filename());
    }
    {
        Connection before =
            Connection::open(before_dir / "db" / db.filename(), std::chrono::milliseconds(15000));
        before.execute("DROP INDEX idx_files_listed_by_name");
        before.execute("DROP INDEX idx_files_without_thumbnail");
        before.execute("DROP TABLE IF EXISTS sqlite_stat1");
    }

    http::Application app("Brimlow", "bench");
    app.set_access_policy(http::AccessPolicy(http::configured_access_token));
    app.set_client_recorder([](const std::string&) {});
    http::Router router;
    routes::files::add_routes(router);
    routes::health::add_routes(router);
    app.include(router);
    http::HttpServer server(app, {.host = "127.0.0.1", .port = 0, .workers = 64});
    std::string error;
    if (!server.bind(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::thread serving([&] { server.run(); });
    std::printf("%d rows, %d runs per figure\n", settings.rows, settings.runs);
    // The routes read the database of the data directory in BRIMLOW_DATA_DIR.
    const auto measure_on = [&](const fs::path& data_dir, const char* label) {
        ::setenv("BRIMLOW_DATA_DIR", data_dir.c_str(), 1);
        core::config::init_paths(folder / "app");
        core::database::reset_persistent_settings();
        Connection warm = core::database::get_db();
        compare_routes(settings, server.port(), warm, label);
    };
    measure_on(before_dir, "before: the older indexes, no statistics");
    measure_on(folder / "data", "after: as a scan leaves the database");
    compare_search_counts(settings, db, plain_db);
    measure_arriving_rows(settings, server.port(), folder / "app", folder / "live");
    server.stop();
    serving.join();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
