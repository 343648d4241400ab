// brimlow-api as a whole process: alone, driven over its standard streams
// the way brimlow-core drives it, and under the real brimlow-core. Real
// renderers, a real data directory, HTTP over a real socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/sqlite.h"
#include "e2e/child_run.h"
#include "e2e/library_data.h"
#include "e2e/page_loads.h"
#include "platform/unique_fd.h"
#include "support/free_port.h"
#include "support/place_program.h"
#include "support/start_option_cases.h"
#include "support/temp_folder.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using test_support::free_port;
using test_support::place_program;

// An IPv4 address of this machine that is not loopback, if it has one.
std::optional<std::string> outside_address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        const auto* in = reinterpret_cast<sockaddr_in*>(entry->ifa_addr);
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        found = text;
    }
    ::freeifaddrs(list);
    return found;
}

// The raw answer to one request written as it is (no client-side clean-up).
std::string raw_exchange(int port, const std::string& request) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    ::send(fd.get(), request.data(), request.size(), 0);
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
    return answer;
}

std::string token_of(const fs::path& data) {
    std::ifstream in(data / "db" / "config.json");
    return Json::parse(in).value("access_token", "");
}

class ApiProcess : public testing::Test {
  protected:
    fs::path data() const { return temp_.path() / "data"; }
    ChildOptions api_options(std::vector<std::string> args,
                             std::optional<std::string> ipc_child = "1") const {
        args.insert(args.begin(), (app_dir() / "brimlow-api").string());
        return {.argv = args,
                .env = {{"BRIMLOW_DATA_DIR", data().string()}, {"BRIMLOW_IPC_CHILD", ipc_child}}};
    }
    test_support::TempFolder temp_;
};

TEST_F(ApiProcess, HelpAndUnreadableOptionsAnswerBeforeAnythingStarts) {
    for (const auto& c : test_support::start_option_cases()) {
        ChildRun run(api_options(c.args));
        const std::optional<int> status = run.wait_exit();
        std::string out;
        for (const std::string& line : run.output_lines()) out += line + "\n";
        test_support::expect_start_option_answer("brimlow-api", c, status, out, run.error_text());
    }
    EXPECT_FALSE(fs::exists(data()));
}

TEST_F(ApiProcess, RefusesToRunOutsideTheSupervisor) {
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("true")}) {
        ChildRun run(api_options({}, value));
        EXPECT_EQ(run.wait_exit(), 1);
        EXPECT_TRUE(run.output_lines().empty());
        EXPECT_EQ(run.error_text(),
                  "FEHLER: brimlow-api muss als IPC-Child gestartet werden (via brimlow-core).\n"
                  "Starte stattdessen: brimlow-core\n");
    }
    EXPECT_FALSE(fs::exists(data()));
}

TEST_F(ApiProcess, RejectsAMalformedCommandLine) {
    ChildRun run(api_options({"--port", "acht"}));
    EXPECT_EQ(run.wait_exit(), 2);
    EXPECT_NE(run.error_text().find("invalid int value: 'acht'"), std::string::npos);
}

TEST_F(ApiProcess, ServesTheApplicationUntilItsChannelEnds) {
    const int port = free_port();
    ChildRun run(api_options({"--port", std::to_string(port), "--no-browser"}));
    ASSERT_TRUE(run.wait_for_event("set_gcode_folders")) << run.error_text();
    const std::vector<Json> events = run.events();
    EXPECT_EQ(events[0]["evt"], "ready");
    EXPECT_EQ(events[0]["pid"], run.pid());
    EXPECT_EQ(events[0]["port"], port);

    httplib::Client client("127.0.0.1", port);
    const auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("Brimlow"), std::string::npos);
    const auto file = client.Get("/static/index.html");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 200);
    const auto missing = client.Get("/api/nothing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->body, R"({"detail":"Not Found"})");
    const auto foreign = client.Get("/api/nothing", {{"Origin", "http://evil.example"}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    const std::string escape =
        raw_exchange(port,
                     "GET /static/%2e%2e/%2e%2e/data/db/config.json HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "Connection: close\r\n\r\n");
    EXPECT_TRUE(escape.starts_with("HTTP/1.1 404")) << escape;
    EXPECT_EQ(escape.find("access_token"), std::string::npos);

    const std::string token = token_of(data());
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(fs::status(data() / "db" / "config.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    if (const auto address = outside_address()) {
        httplib::Client outside(*address, port);
        const auto refused = outside.Get("/api/nothing");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 403);
        EXPECT_EQ(refused->body, R"({"detail":"Zugriff verweigert"})");
        const auto allowed = outside.Get("/api/nothing", {{"X-Brimlow-Token", token}});
        ASSERT_TRUE(allowed);
        EXPECT_EQ(allowed->status, 404);
    }

    run.close_input();
    EXPECT_EQ(run.wait_exit(), 0);
}

TEST_F(ApiProcess, EndsOnShutdownAndOnSigterm) {
    const int port = free_port();
    {
        ChildRun run(api_options({"--port", std::to_string(port)}));
        ASSERT_TRUE(run.wait_for_event("ready")) << run.error_text();
        run.send(Json{{"cmd", "shutdown"}});
        EXPECT_EQ(run.wait_exit(), 0);
    }
    ChildRun run(api_options({"--port", std::to_string(port)}));
    ASSERT_TRUE(run.wait_for_event("ready")) << run.error_text();
    ::kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.wait_exit(), -SIGTERM);
}

TEST_F(ApiProcess, APortInUseEndsWithStatusOneAfterReady) {
    platform::UniqueFd taken(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::listen(taken.get(), 1);
    socklen_t length = sizeof addr;
    ::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&addr), &length);

    ChildRun run(api_options({"--port", std::to_string(ntohs(addr.sin_port))}));
    EXPECT_EQ(run.wait_exit(), 1);
    EXPECT_EQ(run.events_named("ready").size(), 1u);
    EXPECT_NE(run.error_text().find("could not bind"), std::string::npos);
}

// Another program holds the database's write lock: the API waits for it at
// its start (and would give up only after its busy wait). A stop meanwhile
// ends it at once, by the stop and not by the wait running out.
TEST_F(ApiProcess, AStopEndsAStartThatWaitsOnALockedDatabase) {
    const fs::path database = data() / "db" / "stl_index.db";
    const auto other_program = hold_database_locked(data());
    struct Case {
        const char* stop;
        std::function<void(ChildRun&)> send;
        int status;
    };
    const Case cases[] = {
        {"shutdown",
         [](ChildRun& run) {
             run.send(Json{{"cmd", "shutdown"}});
         },
         0},
        {"end of the channel", [](ChildRun& run) { run.close_input(); }, 0},
        // A long start: more of the scanner's reports than the API holds.
        {"shutdown behind 3,000 reports",
         [](ChildRun& run) {
             for (int i = 0; i < 1500; ++i) {
                 run.send(Json{{"evt", "progress"}, {"processed", i}});
                 run.send(Json{{"evt", "log"}, {"channel", "scanner"}, {"msg", "line"}});
             }
             run.send(Json{{"cmd", "shutdown"}});
         },
         0},
        {"SIGTERM", [](ChildRun& run) { ::kill(run.pid(), SIGTERM); }, -SIGTERM},
    };
    for (const Case& c : cases) {
        ChildRun run(api_options({"--port", std::to_string(free_port())}));
        ASSERT_TRUE(wait_until_holds_open(run.pid(), database)) << c.stop << "\n"
                                                                << run.error_text();
        c.send(run);
        EXPECT_EQ(run.wait_exit(), c.status) << c.stop << "\n" << run.error_text();
        EXPECT_EQ(run.error_text().find("Init failed"), std::string::npos) << c.stop << "\n"
                                                                           << run.error_text();
        EXPECT_TRUE(run.events_named("ready").empty()) << c.stop;
    }
}

// The bytes of a sound SQLite file of about 300 KB.
std::string sound_database(const fs::path& folder) {
    const fs::path file = folder / "sound.db";
    {
        auto conn = core::sqlite::Connection::open(file, std::chrono::seconds(1));
        conn.execute("CREATE TABLE t (x TEXT)");
        for (int i = 0; i < 3000; ++i)
            conn.execute("INSERT INTO t VALUES (?)", {std::string(90, 'a' + i % 26)});
        conn.commit();
    }
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string file_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ApiProcess, ADamagedDatabaseIsMovedAsideAndTheIndexRebuilt) {
    std::string random(65536, '\0');
    for (std::size_t i = 0; i < random.size(); ++i)
        random[i] = static_cast<char>((i * 7919 + 13) % 251);
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"random bytes", random},
        {"the first 50 KB of a sound file", sound_database(temp_.path()).substr(0, 51200)}};
    const fs::path library = temp_.path() / "library";
    fs::create_directories(library);
    // A configured slicer list: the start-up's detection, which would look
    // at what this machine has installed, leaves the configuration alone.
    const Json slicers = Json::array({{{"name", "PrusaSlicer"},
                                       {"icon", "\U0001F7E0"},
                                       {"path", (temp_.path() / "prusa-slicer").string()},
                                       {"args", "{file}"}}});
    const std::string config_text = Json{
        {"access_token", "0123456789abcdef0123456789abcdef"},
        {"setup_complete", true},
        {"library_folders", {{{"path", library.string()}, {"name", "Modelle"}}}},
        {"slicers", slicers}}.dump();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data());
        const fs::path db = data() / "db" / "stl_index.db";
        fs::create_directories(db.parent_path());
        std::ofstream(db, std::ios::binary) << c.bytes;
        std::ofstream(db.string() + "-wal", std::ios::binary) << "the last writes";
        std::ofstream(db.string() + "-shm", std::ios::binary) << "index";
        std::ofstream(data() / "db" / "config.json", std::ios::binary) << config_text;

        const int port = free_port();
        ChildRun run(api_options({"--port", std::to_string(port)}));
        // A start-up that fails says so with an "error" event.
        ASSERT_TRUE(run.wait_for([](const std::vector<Json>& events) {
            return std::any_of(events.begin(), events.end(), [](const Json& event) {
                return event.value("evt", "") == "ready" || event.value("evt", "") == "error";
            });
        }));
        ASSERT_EQ(run.events_named("ready").size(), 1u) << run.error_text();
        httplib::Client client("127.0.0.1", port);
        // "ready" follows the bind: the first request is answered.
        const auto health = client.Get("/api/health");
        ASSERT_TRUE(health) << run.error_text();
        ASSERT_EQ(health->status, 200) << health->body;
        const Json rebuilt = Json::parse(health->body)["database_rebuilt"];
        ASSERT_TRUE(rebuilt.is_object()) << health->body;
        const fs::path moved = rebuilt["moved_to"].get<std::string>();
        EXPECT_EQ(moved.parent_path(), db.parent_path());
        EXPECT_EQ(file_text(moved), c.bytes);
        EXPECT_EQ(file_text(moved.string() + "-wal"), "the last writes");
        EXPECT_TRUE(fs::exists(moved.string() + "-shm"));
        EXPECT_FALSE(rebuilt["reason"].get<std::string>().empty());
        EXPECT_NE(run.error_text().find(moved.string()), std::string::npos);
        EXPECT_EQ(file_text(data() / "db" / "config.json"), config_text);
        // The library folders are known again and a scan of them is asked for.
        EXPECT_EQ(Json::parse(health->body)["library_folders"], 1);
        ASSERT_TRUE(run.wait_for_event("scan_request"));
        EXPECT_EQ(run.events_named("scan_request")[0]["folders"][0], library.string());
        const auto files = client.Get("/api/scan/updates");
        ASSERT_TRUE(files);
        EXPECT_EQ(files->status, 200);  // the new database serves
        run.close_input();
        EXPECT_EQ(run.wait_exit(), 0);
    }
}

TEST_F(ApiProcess, AnImportCutOffByAKillIsClearedAtTheNextStart) {
    const fs::path imports = temp_.path() / "Importiert";
    const fs::path work = imports / ".brimlow-import";
    fs::create_directories(work);
    std::ofstream(work / ".import-Ab12cD", std::ios::binary) << std::string(4096, 'x');
    std::ofstream(imports / "model.stl", std::ios::binary) << "solid model";
    // The user's own file of a temporary's name, outside the import's folder.
    std::ofstream(imports / ".import-abc123", std::ios::binary) << "the user's";
    const int port = free_port();
    ChildRun run(api_options({"--port", std::to_string(port)}));
    ASSERT_TRUE(run.wait_for_event("ready")) << run.error_text();
    EXPECT_FALSE(fs::exists(work / ".import-Ab12cD"));
    EXPECT_EQ(file_text(imports / "model.stl"), "solid model");
    EXPECT_EQ(file_text(imports / ".import-abc123"), "the user's");
    run.close_input();
    EXPECT_EQ(run.wait_exit(), 0);
}

// Page loads of the web page, eight at a time, cost the API no memory that
// stays: a language file read into a buffer of its cap on each request, kept
// by the allocator arena of each worker that served one, took the API from
// 17 MB to 280 MB in 300 page loads. What the first requests set up (the
// database connections, the workers' stacks, and the allocator arena each
// of the 64 workers keeps, about 120 KiB each) counts within the first bound;
// a second round of loads then adds nothing that stays.
TEST_F(ApiProcess, PageLoadsCostNoMemory) {
    const int port = free_port();
    ChildRun run(api_options({"--port", std::to_string(port), "--no-browser"}));
    ASSERT_TRUE(run.wait_for_event("ready")) << run.error_text();
    const std::vector<std::string> paths = page_load_paths(insert_file_row(data()));
    const std::size_t before = resident_bytes(run.pid());
    ASSERT_GT(before, 0u);

    EXPECT_EQ(load_pages(port, paths, 300, 8).failed, 0u) << run.error_text();
    const std::size_t after_first = resident_bytes(run.pid());
    EXPECT_EQ(load_pages(port, paths, 300, 8).failed, 0u) << run.error_text();
    const std::size_t after_second = resident_bytes(run.pid());
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    const auto figures = [&] {
        return "resident " + std::to_string(before / kMiB) + " MiB before the page loads, " +
               std::to_string(after_first / kMiB) + " MiB after 300, " +
               std::to_string(after_second / kMiB) + " MiB after 600";
    };
    EXPECT_LE(after_first, before + 16 * kMiB) << figures();
    EXPECT_LE(after_second, after_first + 2 * kMiB) << figures();
    run.close_input();
    EXPECT_EQ(run.wait_exit(), 0);
}

// File rows enough for whole listings of a few MB, in the database of the
// data directory.
void insert_file_rows(const fs::path& data_dir, int count) {
    auto conn =
        core::sqlite::Connection::open(data_dir / "db" / "stl_index.db", std::chrono::seconds(15));
    conn.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO stl_files (filepath, filename, directory, library_folder, filesize, "
        "file_type, file_hash, notes) SELECT '/bib/Ordner ' || (i % 50) || '/Teil ' || i || "
        "'.stl', 'Teil ' || i || '.stl', '/bib/Ordner ' || (i % 50), '/bib', 684 + i, 'stl', "
        "'hash' || i, 'Notiz ' || i FROM n",
        {static_cast<long long>(count)});
    conn.commit();
}

// A burst of whole listings (3,000 rows, about 2 MB each, sixteen at a time)
// leaves no memory behind: each worker's allocator arena kept the pages of
// its largest answer, and the idle API held a few hundred MB more than
// before the burst. What the first listings set up (the database
// connections and their page caches) counts within the bound.
TEST_F(ApiProcess, BigListingsLeaveNoMemoryBehind) {
    const int port = free_port();
    ChildRun run(api_options({"--port", std::to_string(port), "--no-browser"}));
    ASSERT_TRUE(run.wait_for_event("ready")) << run.error_text();
    insert_file_rows(data(), 3000);
    const std::size_t before = resident_bytes(run.pid());
    ASSERT_GT(before, 0u);

    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; ++i) {
        clients.emplace_back([&] {
            httplib::Client client("127.0.0.1", port);
            for (int round = 0; round < 4; ++round) {
                // Asked as a browser asks; this machine's browser gets it plain.
                const auto answer =
                    client.Get("/api/files", {{"Accept-Encoding", "gzip, deflate, br"}});
                if (!answer || answer->status != 200 || answer->body.size() < (1 << 20) ||
                    answer->has_header("Content-Encoding"))
                    ++failed;
            }
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(failed.load(), 0) << run.error_text();

    constexpr std::size_t kMiB = std::size_t{1} << 20;
    const std::size_t bound = before + 64 * kMiB;
    std::size_t after = resident_bytes(run.pid());
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         after > bound && std::chrono::steady_clock::now() < deadline;
         after = resident_bytes(run.pid())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LE(after, bound) << "resident " << before / kMiB << " MiB before the listings, "
                            << after / kMiB << " MiB after";
    run.close_input();
    EXPECT_EQ(run.wait_exit(), 0);
}

// An installation without its web files does not start: the reason is on
// standard error and in a fatal "error" event, and no empty folder hides it.
TEST_F(ApiProcess, AMissingStaticFolderEndsTheStart) {
    const fs::path app = temp_.path() / "app";
    fs::create_directories(app);
    place_program(app_dir() / "brimlow-api", app);
    ChildOptions options = api_options({"--port", std::to_string(free_port())});
    options.argv[0] = (app / "brimlow-api").string();
    ChildRun run(options);
    EXPECT_EQ(run.wait_exit(), 1);
    const std::string reason =
        "Directory '" + (fs::canonical(app) / "static").string() + "' does not exist";
    EXPECT_NE(run.error_text().find("FATAL: Import failed: " + reason + "\n"), std::string::npos)
        << run.error_text();
    const std::vector<Json> errors = run.events_named("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["msg"], "Import failed: " + reason);
    EXPECT_EQ(errors[0]["fatal"], true);
    EXPECT_TRUE(run.events_named("ready").empty());
    EXPECT_FALSE(fs::exists(app / "static"));
}

TEST(ApiUnderCore, StartsServesRefusesAndStopsCleanly) {
    test_support::TempFolder temp;
    const fs::path app = temp / "app";
    const fs::path data = temp / "data";
    fs::create_directories(app / "static");
    for (const char* program : {"brimlow-core", "brimlow-api", "brimlow-scanner", "trirender",
                                "polyrender", "lumrender"}) {
        place_program(app_dir() / program, app);
    }
    fs::create_symlink(BRIMLOW_FAKE_CHILD, app / "brimlow-watcher");
    std::ofstream(app / "static" / "index.html") << "<h1>Brimlow</h1>";
    std::ofstream(app / "static" / "app.js") << "let a;";

    const int port = free_port();
    ChildRun core(
        {.argv = {(app / "brimlow-core").string(), "--port", std::to_string(port)},
         .env = {{"BRIMLOW_DATA_DIR", data.string()}, {"BRIMLOW_IPC_CHILD", std::nullopt}}});
    httplib::Client client("127.0.0.1", port);
    std::optional<httplib::Result> page;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        auto result = client.Get("/");
        if (result) {
            page.emplace(std::move(result));
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(page) << core.error_text();
    EXPECT_EQ((*page)->status, 200);
    EXPECT_EQ((*page)->body, "<h1>Brimlow</h1>");
    const auto script = client.Get("/static/app.js");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->body, "let a;");
    EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    const auto refused = client.Get("/api/nothing", {{"Host", "evil.example"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);

    ::kill(core.pid(), SIGTERM);
    ASSERT_EQ(core.wait_exit(), 0) << core.error_text();
    // Every log lives in the data folder that BRIMLOW_DATA_DIR names, with
    // the database, and none beside the programs.
    const std::string core_log = file_text(data / "core.log");
    EXPECT_NE(core_log.find("[api] stopped gracefully"), std::string::npos) << core_log;
    for (const char* log : {"api.log", "scanner.log"}) {
        EXPECT_TRUE(fs::is_regular_file(data / log)) << log;
    }
    EXPECT_TRUE(fs::is_regular_file(data / "db" / "stl_index.db"));
    EXPECT_FALSE(fs::exists(app / "data"));
}

}  // namespace
}  // namespace e2e
