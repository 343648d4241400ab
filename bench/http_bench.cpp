// The HTTP server under wrk on loopback, 64 connections, in one run:
//   (a) a bare cpp-httplib server answering a fixed small JSON text;
//   (b) our server (router, access check, cross-origin layer, JSON envelope)
//       answering a route that reads one small row from SQLite (and, as b0,
//       the same stack answering a fixed JSON value: the cost of the layer);
//   (c) (b) again while a slow client sends one byte per second and 200
//       event streams stay open.
// Prints requests per second and p99 latency of each, and the ratios b/a
// (goal: at least 0.5) and c/b (goal: at least 0.8).
//   http_bench [--seconds=10] [--connections=64] [--wrk-threads=2] [--streams=200]
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/database.h"
#include "http/access.h"
#include "http/application.h"
#include "http/events.h"
#include "http/http_server.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using http::Json;

struct Settings {
    int seconds = 10;
    int connections = 64;
    int wrk_threads = 2;
    int streams = 200;
};

// p99 stays the text wrk prints, unit included, because it is only shown. A rate of 0 means that
// no figure was found in the output.
struct WrkResult {
    double requests_per_second = 0;
    std::string p99;
    long long errors = 0;
};

// cpp-httplib as built listens with a backlog of 5; both servers get the
// same wider backlog so that wrk's opening burst is not a measure of it.
class BareServer : public httplib::Server {
  public:
    // Calling listen again on a listening socket replaces its backlog. The socket must already be
    // bound, so this comes after bind_to_any_port; it is a protected member of the library's
    // class, hence the subclass.
    void widen_backlog() { ::listen(svr_sock_.load(), SOMAXCONN); }
};

// Blocks until wrk ends, then picks the figures out of its printed report.
WrkResult run_wrk(const Settings& settings, int port, const std::string& path) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    platform::ProcessOptions wrk;
    wrk.argv = {"wrk",
                "-t" + std::to_string(settings.wrk_threads),
                "-c" + std::to_string(settings.connections),
                "-d" + std::to_string(settings.seconds) + "s",
                "--latency",
                url};
    // A minute beyond the measuring time: a 10 s run may take 70 s before it counts as hung.
    wrk.timeout = std::chrono::seconds(settings.seconds + 60);
    const auto result = platform::run_process(wrk);
    WrkResult parsed;
    // The label is 13 characters long and atof skips the blanks after it, so "Requests/sec:
    // 51234.56" gives 51234.56.
    std::size_t at = result.out.find("Requests/sec:");
    if (at != std::string::npos)
        parsed.requests_per_second = std::atof(result.out.c_str() + at + 13);
    // From the latency table: a line "     99%    2.31ms" gives "2.31ms", cut at the line's end.
    at = result.out.find(" 99%");
    if (at != std::string::npos) {
        const std::size_t start = result.out.find_first_not_of(' ', at + 4);
        parsed.p99 = result.out.substr(start, result.out.find('\n', start) - start);
    }
    // wrk prints this line only when there were such answers, so its absence leaves errors at 0.
    // The offset 26 is the 25 characters of the label and one blank.
    at = result.out.find("Non-2xx or 3xx responses:");
    if (at != std::string::npos) parsed.errors = std::atoll(result.out.c_str() + at + 26);
    // Without a rate the run is worthless, so wrk's own output is shown to tell why.
    if (parsed.requests_per_second == 0)
        std::fprintf(stderr, "wrk: %s\n%s\n", result.out.c_str(), result.err.c_str());
    return parsed;
}

// The caller owns the connected socket; if connect fails, an empty UniqueFd is returned instead.
platform::UniqueFd connect_to(int port) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
}

// 200 open event streams whose output is read and dropped, and one client
// that sends its request one byte per second.
class Load {
  public:
    Load(int port, int streams) {
        const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        for (int i = 0; i < streams; ++i) {
            platform::UniqueFd fd = connect_to(port);
            ::send(fd.get(), request.data(), request.size(), 0);
            streams_.push_back(std::move(fd));
        }
        // The threads start only after streams_ is complete; it does not change afterwards, so
        // drain() reads it without a lock.
        reader_ = std::thread([this] { drain(); });
        slow_ = std::thread([this, port] { dribble(port); });
    }
    ~Load() {
        // Both loops check this flag about every 100 ms. The joins must finish before the members
        // go, since the threads use the sockets and the flag.
        stop_ = true;
        reader_.join();
        slow_.join();
    }

  private:
    void drain() {
        std::vector<pollfd> fds;
        for (const auto& fd : streams_) fds.push_back({fd.get(), POLLIN, 0});
        char buffer[8192];
        while (!stop_) {
            // The 100 ms limit lets the loop notice stop_ even when no stream has sent anything.
            if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
            for (pollfd& p : fds) {
                // The bytes are dropped, but they must be read: a full receive buffer would in
                // time block the server's writes.
                if (p.revents & POLLIN) (void)::recv(p.fd, buffer, sizeof buffer, 0);
            }
        }
    }
    void dribble(int port) {
        // 51 bytes, so at one per second the request takes some 51 s. In a default run of 10 s it
        // is still incomplete when the load ends.
        const std::string request = "GET /api/files/1/name HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        platform::UniqueFd fd = connect_to(port);
        std::size_t sent = 0;
        while (!stop_) {
            // Without MSG_NOSIGNAL, a send after the server has closed the connection would raise
            // SIGPIPE and end the whole benchmark.
            if (sent < request.size()) ::send(fd.get(), request.data() + sent++, 1, MSG_NOSIGNAL);
            // The second is slept in ten parts so that the destructor does not wait for all of it.
            for (int i = 0; i < 10 && !stop_; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    std::vector<platform::UniqueFd> streams_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::thread slow_;
};

http::Router bench_router() {
    http::Router router;
    // The same two fields as the bare server's answer, so that (a) and (b0) differ in the server
    // around the answer and not in the content.
    router.get("/api/ping", [](http::Request&) {
        return http::Response::json(Json{{"ok", true}, {"filename", "Zahnrad.stl"}});
    });
    router
        .get("/api/files/{file_id}/name",
             [](http::Request& req) {
                 const std::int64_t id = req.path_int("file_id");
                 // A session is opened for every request, so its cost is part of the figure for
                 // (b).
                 return core::database::db_session([&](core::sqlite::Connection& conn) {
                     const auto rows = conn.execute(
                         "SELECT filename, filesize FROM stl_files WHERE id = ?", {id});
                     // Run (b) asks for id 1, the row of prepare_database. Were it missing, the
                     // 404 answers would show up in the non-2xx column.
                     if (rows.empty())
                         throw http::HttpError(404, std::string("Datei nicht gefunden"));
                     Json answer = Json::object();
                     answer["id"] = id;
                     answer["filename"] = rows[0]["filename"].as_text();
                     answer["filesize"] = rows[0]["filesize"].as_int();
                     return http::Response::json(answer);
                 });
             })
        .path_param("file_id", http::integer());
    router.get("/api/events", [](http::Request&) {
        return http::Response::events([](http::StreamWriter& out) {
            if (!out.write(http::event_comment(std::string(2048, ' ')))) return;
            int polls = 0;
            while (out.wait(std::chrono::milliseconds(300))) {
                // 50 waits of 300 ms put about 15 s between pings, so with the default settings
                // the streams stay silent after their first comment.
                if (++polls >= 50) {
                    polls = 0;
                    if (!out.write(http::event_comment("ping"))) return;
                }
            }
        });
    });
    return router;
}

// Must run before the servers start: the file route reads the one row inserted here.
void prepare_database(const fs::path& folder) {
    ::setenv("BRIMLOW_DATA_DIR", (folder / "data").c_str(), 1);
    fs::create_directories(folder / "app");
    core::config::init_paths(folder / "app");
    core::database::init_db();
    core::database::db_session([](core::sqlite::Connection& conn) {
        conn.execute(
            "INSERT INTO stl_files (filepath, filename, directory, filesize) VALUES (?, ?, ?, ?)",
            {"/lib/Zahnrad.stl", "Zahnrad.stl", "/lib", 12345});
        conn.commit();
    });
}

Settings parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        // sscanf returns 1 only if a number follows the equals sign, so "--seconds=abc" falls
        // through to the error below and exits with 2.
        if (std::sscanf(argv[i], "--seconds=%d", &s.seconds) == 1) continue;
        if (std::sscanf(argv[i], "--connections=%d", &s.connections) == 1) continue;
        if (std::sscanf(argv[i], "--wrk-threads=%d", &s.wrk_threads) == 1) continue;
        if (std::sscanf(argv[i], "--streams=%d", &s.streams) == 1) continue;
        std::fprintf(stderr, "unknown argument %s\n", argv[i]);
        std::exit(2);
    }
    return s;
}

void print_row(const char* name, const WrkResult& r) {
    std::printf("%-58s %10.0f req/s   p99 %-9s non-2xx %lld\n", name, r.requests_per_second,
                r.p99.c_str(), r.errors);
}

}  // namespace

int main(int argc, char** argv) {
    const Settings settings = parse(argc, argv);
    char folder_template[] = "/tmp/brimlow-http-bench-XXXXXX";
    const fs::path folder = ::mkdtemp(folder_template);
    prepare_database(folder);

    BareServer bare;
    // As many threads as our server has workers. A kept-alive connection holds its thread, so the
    // default 64 connections each get one. The server deletes the queue itself.
    bare.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // A low limit would make wrk reconnect often and measure connection set-up instead of answers.
    bare.set_keep_alive_max_count(1000);
    bare.set_tcp_nodelay(true);
    bare.Get("/api/ping", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"ok":true,"filename":"Zahnrad.stl"})", "application/json");
    });
    const int bare_port = bare.bind_to_any_port("127.0.0.1");
    // Widened before any client connects; connections made before the thread below accepts them
    // wait in this backlog.
    bare.widen_backlog();
    std::thread bare_thread([&] { bare.listen_after_bind(); });

    http::Application app("Brimlow", "bench");
    app.enable_cors();
    // Set so that the access check is part of the measured path.
    app.set_access_policy(http::AccessPolicy(http::configured_access_token));
    app.set_client_recorder([](const std::string&) {});
    app.include(bench_router());
    // Port 0 lets the system choose a free one, so ours.port() is of use only after bind().
    http::HttpServer ours(app, {.host = "127.0.0.1", .port = 0, .workers = 64});
    std::string error;
    if (!ours.bind(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::thread ours_thread([&] { ours.run(); });

    // The runs follow one another, so the servers never compete for the processor under load.
    const WrkResult a = run_wrk(settings, bare_port, "/api/ping");
    const WrkResult b0 = run_wrk(settings, ours.port(), "/api/ping");
    const WrkResult b = run_wrk(settings, ours.port(), "/api/files/1/name");
    WrkResult c;
    {
        // The block ends the load before the servers are stopped. The second of sleep lets the
        // streams get established before wrk starts.
        Load load(ours.port(), settings.streams);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        c = run_wrk(settings, ours.port(), "/api/files/1/name");
    }

    std::printf("wrk -t%d -c%d -d%ds on loopback\n", settings.wrk_threads, settings.connections,
                settings.seconds);
    print_row("(a) bare cpp-httplib, fixed JSON", a);
    print_row("(b0) Brimlow server, access + router, fixed JSON", b0);
    print_row("(b) Brimlow server, access + router + SQLite row", b);
    std::printf("%-58s\n", ("(c) (b) with 1 slow client and " + std::to_string(settings.streams) +
                            " open event streams")
                               .c_str());
    print_row("", c);
    // With 50000, 30000 and 27000 requests per second for a, b and c this prints 0.60 and 0.90. A
    // run without a figure gives 0.00 instead of a division by zero.
    std::printf("b/a = %.2f (goal >= 0.50)   c/b = %.2f (goal >= 0.80)\n",
                a.requests_per_second > 0 ? b.requests_per_second / a.requests_per_second : 0.0,
                b.requests_per_second > 0 ? c.requests_per_second / b.requests_per_second : 0.0);

    // Both threads block in their serving loops until stop is called, so the joins must come
    // after. The folder goes last, when no request can still be using the database.
    ours.stop();
    bare.stop();
    ours_thread.join();
    bare_thread.join();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
