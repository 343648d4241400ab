// The routes behind the page's slower screens on a generated library of
// 100,000 rows, asked as the browser asks them: the next page of the grid, a
// filtered and a sorted page, the folder tree, the trash with 1,000 records,
// the duplicates screen (200 groups of 450 files), similar models and the
// dashboard's charts. Each route is asked over HTTP by one keep-alive client,
// warm, the routes in turn, --runs rounds, once without compression
// ("Accept-Encoding: identity") and once with the browser's "gzip, deflate,
// br"; from loopback, and from this machine's first address that is not
// loopback (as a device on the LAN would ask) when it has one. Prints each
// route's median, 90th percentile, the answer's bytes on the wire, its
// Content-Encoding and a hash of the decoded answer (two builds that answer
// alike print the same hashes). Goals at 100,000 rows: the pages within
// 100 ms, the trash, the duplicates and similar models within 300 ms, with
// compression never much slower than without.
//
//   taskset -c 2-7 build/release/bench/page_routes_bench [--rows=100000] [--runs=20]
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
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
#include "routes/duplicates.h"
#include "routes/files.h"
#include "routes/folders.h"
#include "routes/health.h"
#include "routes/trash.h"
#include "routes/trash/store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using core::sqlite::Connection;

using Settings = bench::RowsAndRuns;

constexpr const char* kRoutes[] = {
    "/api/files/page?offset=200&limit=200",
    "/api/files/page?offset=0&limit=200&filetype=3mf",
    "/api/files/page?offset=0&limit=200&sort=size&order=desc",
    "/api/folders/tree",
    "/api/trash",
    "/api/duplicates",
    "/api/files/12345/similar?limit=8",
    "/api/stats/charts",
};

// 200 groups of files with one content: 150 pairs and 50 triples, 450 files
// spread over the library; and a voxel mask on every row.
void add_duplicates_and_grids(Connection& conn) {
    conn.execute("BEGIN");
    int member = 0;
    for (int group = 0; group < 200; ++group) {
        const int size = group < 150 ? 2 : 3;
        for (int k = 0; k < size; ++k, ++member) {
            conn.execute("UPDATE stl_files SET file_hash = ? WHERE id = ?",
                         {"dup" + std::to_string(group), 1 + member * 211});
        }
    }
    conn.execute(
        "UPDATE stl_files SET voxel_grid = "
        "((id * 2654435761) % 2147483648) * 4294967296 + ((id * 40503) % 4294967296)");
    conn.commit();
}

// 1,000 trash records, each with its small file in the trash folder.
void fill_trash() {
    nlohmann::ordered_json records = nlohmann::ordered_json::array();
    for (int i = 0; i < 1000; ++i) {
        const std::string name = "model_" + std::to_string(i) + ".stl";
        const fs::path trash_path =
            routes::trash::TRASH_DIR() / ("Projekt " + std::to_string(i % 40)) / name;
        fs::create_directories(trash_path.parent_path());
        std::ofstream(trash_path) << "solid model\nendsolid model\n";
        auto record = routes::trash::make_trash_record(
            {i + 1, "/home/nutzer/Modelle/Projekt " + std::to_string(i % 40) + "/" + name,
             trash_path, name, "/home/nutzer/Modelle/Projekt " + std::to_string(i % 40),
             "/home/nutzer/Modelle"},
            27);
        record["metadata_snapshot"] = {{"tags", nlohmann::ordered_json::array()},
                                       {"categories", nlohmann::ordered_json::array()},
                                       {"rating", i % 6},
                                       {"favorite", i % 7 == 0},
                                       {"notes", ""},
                                       {"color_label", ""}};
        records.push_back(std::move(record));
    }
    routes::trash::_save_trash_manifest_atomic(records);
}

// The first IPv4 address of this machine that is not loopback, or "".
std::string lan_address() {
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return "";
    std::string found;
    for (const ifaddrs* a = all; a && found.empty(); a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        if (!http::is_loopback_address(text)) found = text;
    }
    ::freeifaddrs(all);
    return found;
}

struct Client {
    std::string label, host, accept_encoding;
};

// Each round asks every route once, so that a busy machine spreads over all.
void measure(const Settings& settings, int port, const Client& c, const std::string& token) {
    httplib::Client client(c.host, port);
    client.set_keep_alive(true);
    client.set_read_timeout(std::chrono::seconds(60));
    const httplib::Headers headers = {{"Accept-Encoding", c.accept_encoding},
                                      {std::string(http::kTokenHeader), token}};
    constexpr std::size_t kCount = std::size(kRoutes);
    std::vector<std::vector<double>> times(kCount);
    std::vector<std::size_t> wire(kCount), hashes(kCount);
    std::vector<std::string> encodings(kCount);
    for (int round = -1; round < settings.runs; ++round) {  // round -1 warms
        for (std::size_t r = 0; r < kCount; ++r) {
            std::size_t received = 0;
            const auto start = Clock::now();
            const auto answer =
                client.Get(kRoutes[r], headers, [&](std::uint64_t current, std::uint64_t) {
                    received = static_cast<std::size_t>(current);
                    return true;
                });
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (!answer || answer->status != 200) {
                std::fprintf(stderr, "%s failed (%d)\n", kRoutes[r], answer ? answer->status : 0);
                std::exit(1);
            }
            wire[r] = answer->has_header("Content-Length")
                          ? std::stoul(answer->get_header_value("Content-Length"))
                          : received;
            encodings[r] = answer->get_header_value("Content-Encoding");
            hashes[r] = std::hash<std::string>()(answer->body);
            if (round >= 0) times[r].push_back(ms);
        }
    }
    std::printf("\n%s, Accept-Encoding: %s\n", c.label.c_str(), c.accept_encoding.c_str());
    std::printf("%-58s %9s %9s %9s %5s  %s\n", "route", "p50", "p90", "bytes", "enc",
                "answer hash");
    for (std::size_t r = 0; r < kCount; ++r) {
        std::printf("%-58s %7.1fms %7.1fms %9zu %5s  %016zx\n", kRoutes[r],
                    bench::percentile(times[r], 0.5), bench::percentile(times[r], 0.9), wire[r],
                    encodings[r].empty() ? "-" : encodings[r].c_str(), hashes[r]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Settings settings = bench::parse_rows_and_runs(argc, argv, {.rows = 100000, .runs = 20});
    const bench_data::DataDir folder("brimlow-page-bench");
    core::database::init_db();
    {
        Connection conn = core::database::get_db();
        bench_library::generate(conn, settings.rows);
        add_duplicates_and_grids(conn);
        core::database::refresh_planner_statistics(conn);
    }
    fill_trash();
    const std::string token = http::ensure_access_token();

    http::Application app("Brimlow", "bench");
    app.set_access_policy(http::AccessPolicy(http::configured_access_token));
    app.set_client_recorder([](const std::string&) {});
    http::Router router;
    routes::files::add_routes(router);
    routes::folders::add_routes(router);
    routes::trash::add_routes(router);
    routes::duplicates::add_routes(router);
    routes::health::add_routes(router);
    app.include(router);
    http::HttpServer server(app, {.host = "0.0.0.0", .port = 0, .workers = 8});
    std::string error;
    if (!server.bind(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::thread serving([&] { server.run(); });
    std::printf("%d rows, %d runs per route\n", settings.rows, settings.runs);
    std::vector<Client> clients = {{"loopback", "127.0.0.1", "identity"},
                                   {"loopback", "127.0.0.1", "gzip, deflate, br"}};
    if (const std::string lan = lan_address(); !lan.empty()) {
        clients.push_back({"LAN address " + lan, lan, "identity"});
        clients.push_back({"LAN address " + lan, lan, "gzip, deflate, br"});
    }
    for (const Client& c : clients) measure(settings, server.port(), c, token);
    server.stop();
    serving.join();
    return 0;
}
