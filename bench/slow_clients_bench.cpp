// The HTTP server under hostile and heavy load, a whole-program run over TCP:
//   (a) 200 clients from one LAN address without a token that send their
//       request one byte per second (reconnecting when closed), while 8
//       keep-alive clients run the normal route mix (health and a gallery
//       page in turn): /api/health p50, p99 and max (goal: p99 under 50 ms);
//   (b) 256 keep-alive connections on the gallery route while a scan writes
//       rows: requests, p99, max and how many waited more than 10 s (goal: no
//       request waits more than a few seconds while others are served).
// The LAN address is this machine's first non-loopback IPv4 address (the
// run says so when there is none and uses loopback).
//   slow_clients_bench [--seconds=20] [--slow=200] [--gallery=256]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/database.h"
#include "http/access.h"
#include "http/application.h"
#include "http/http_server.h"
#include "platform/unique_fd.h"
#include "support/lan_address.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using http::Json;

// `seconds` is the length of each of the two parts, not of the whole run: with the defaults, part
// (a) takes 2 s of lead time plus 20 s and part (b) another 20 s, about 42 s without the setup.
struct Settings {
    int seconds = 20;
    int slow = 200;
    int gallery = 256;
};

// Gives an empty descriptor when the connection fails, so callers test the result instead of
// catching an error. The connect itself blocks.
platform::UniqueFd connect_to(const std::string& address, int port) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    // Without this option the kernel may hold a small segment back until earlier data is
    // acknowledged, which would distort both the byte-by-byte clients and the measured times.
    const int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// A keep-alive client: one request at a time, reconnecting when closed.
class Client {
  public:
    Client(std::string address, int port) : address_(std::move(address)), port_(port) {}
    // The status, 0 when no answer came.
    int get(const std::string& path) {
        // The second attempt covers a keep-alive connection that the server closed between two
        // requests: the send may still succeed, but read_answer() then gives 0, the socket is
        // dropped and the request goes out again on a new one. A refused connection is not tried
        // again.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!fd_) fd_ = connect_to(address_, port_);
            if (!fd_) return 0;
            const std::string request = "GET " + path +
                                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                        "\r\n\r\n";
            // MSG_NOSIGNAL turns a write to a closed connection into an error result; otherwise
            // SIGPIPE would end the whole benchmark.
            if (::send(fd_.get(), request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size())) {
                if (const int status = read_answer()) return status;
            }
            fd_.reset();
        }
        return 0;
    }

  private:
    // Reads one answer from the open connection and returns its status, or 0 when the connection
    // ends or fails before the answer is complete. There is no receive timeout, so a caller waits
    // as long as the server takes, and long waits show up in the figures.
    int read_answer() {
        std::string in;
        char buffer[16384];
        std::size_t head = std::string::npos;
        std::size_t length = 0;
        while (true) {
            if (head == std::string::npos) {
                head = in.find("\r\n\r\n");
                if (head != std::string::npos) {
                    const std::size_t at = in.find("Content-Length: ");
                    // `at` is npos, the largest value, when the header is missing, so the one
                    // comparison rejects both that case and a match inside the body. 16 is the
                    // length of "Content-Length: ".
                    length = at < head ? std::strtoull(in.c_str() + at + 16, nullptr, 10) : 0;
                    // From here on `head` is the offset of the body: a blank line found at 120
                    // gives 124, and with a length of 30 the answer is complete at 154 bytes.
                    head += 4;
                }
            }
            if (head != std::string::npos && in.size() >= head + length) {
                // The status follows the 9 characters of "HTTP/1.1 ".
                const int status = std::atoi(in.c_str() + 9);
                const bool closes = in.find("Connection: close") < head;
                // Dropping the socket now makes the next get() connect afresh instead of spending
                // its first attempt on a connection the server is closing.
                if (closes) fd_.reset();
                return status;
            }
            const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
            if (n <= 0) return 0;
            in.append(buffer, static_cast<std::size_t>(n));
        }
    }

    std::string address_;
    int port_;
    platform::UniqueFd fd_;
};

// Collects the times of many client threads. Only add() takes the lock; at() and above() read
// without it, so call them after the threads are joined. Failed requests are in `ms` too and count
// towards the percentiles.
struct Latencies {
    std::mutex mutex;
    std::vector<double> ms;
    long failed = 0;
    void add(double value, bool ok) {
        std::lock_guard lock(mutex);
        ms.push_back(value);
        if (!ok) ++failed;
    }
    // Sorts in place and picks by index: of 200 times, 0.5 gives index 100, and 1.0 gives 200,
    // which is capped to 199, the maximum. Without any times the result is 0.
    double at(double q) {
        if (ms.empty()) return 0;
        std::sort(ms.begin(), ms.end());
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
    }
    long above(double limit) const {
        return std::count_if(ms.begin(), ms.end(), [&](double v) { return v > limit; });
    }
};

// The time includes any reconnecting and the second attempt inside get().
double timed_get(Client& client, const std::string& path, bool& ok) {
    const auto start = Clock::now();
    ok = client.get(path) == 200;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

http::Router bench_router() {
    http::Router router;
    router.get("/api/health", [](http::Request&) {
        return http::Response::json(Json{{"status", "ok"}, {"version", "bench"}});
    });
    router
        .get("/api/files",
             [](http::Request& req) {
                 // Pages wrap after 50, since the clients count up without end: page 53 reads from
                 // offset 300. 50 pages of 100 rows are the 5,000 rows main() inserts, so the
                 // highest offset, 4,900, still finds a full page.
                 const std::int64_t page = req.query_int("page");
                 return core::database::db_session([&](core::sqlite::Connection& conn) {
                     Json files = Json::array();
                     for (const auto& row :
                          conn.execute("SELECT id, filename, directory, filesize FROM stl_files "
                                       "ORDER BY id DESC LIMIT 100 OFFSET ?",
                                       {(page % 50) * 100})) {
                         files.push_back(Json{{"id", row["id"].as_int()},
                                              {"filename", row["filename"].as_text()},
                                              {"directory", row["directory"].as_text()},
                                              {"filesize", row["filesize"].as_int()}});
                     }
                     return http::Response::json(Json{{"files", files}});
                 });
             })
        .query("page", http::integer(), 0);
    return router;
}

// Writes all rows in one transaction. File names derive from the row number, so ranges must not
// overlap if the paths are to stay distinct.
void insert_rows(int from, int count) {
    core::database::db_session([&](core::sqlite::Connection& conn) {
        conn.execute("BEGIN");
        for (int i = from; i < from + count; ++i) {
            conn.execute(
                "INSERT INTO stl_files (filepath, filename, directory, filesize) VALUES (?, ?, ?, "
                "?)",
                {"/lib/d" + std::to_string(i % 100) + "/Teil_" + std::to_string(i) + ".stl",
                 "Teil_" + std::to_string(i) + ".stl", "/lib/d" + std::to_string(i % 100),
                 1000 + i});
        }
        conn.commit();
    });
}

// 200 clients that each send their request one byte per second.
class SlowClients {
  public:
    SlowClients(const std::string& address, int port, int count) {
        thread_ = std::thread([this, address, port, count] { run(address, port, count); });
    }
    ~SlowClients() {
        // The flag must be set before the join, or run() would never return. It is checked every
        // 100 ms during the pause between passes.
        stop_ = true;
        thread_.join();
    }
    long connects() const { return connects_; }

  private:
    void run(const std::string& address, int port, int count) {
        // With a five-digit port this is 124 bytes, so one request needs about two minutes. In a
        // default run of some 22 s a connection does not even get past the request line.
        const std::string request =
            "GET /api/health HTTP/1.1\r\nHost: 192.0.2.1:" + std::to_string(port) +
            "\r\nX-Padding: " + std::string(60, 'x') + "\r\n\r\n";
        std::vector<platform::UniqueFd> fds(count);
        std::vector<std::size_t> sent(count, 0);
        while (!stop_) {
            for (int i = 0; i < count; ++i) {
                // Starts over when the connection was lost or the whole request is out; the answer
                // is never read.
                if (!fds[i] || sent[i] >= request.size()) {
                    fds[i] = connect_to(address, port);
                    sent[i] = 0;
                    ++connects_;
                }
                if (fds[i] &&
                    ::send(fds[i].get(), &request[sent[i]], 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
                    ++sent[i];
                } else {
                    fds[i].reset();
                }
            }
            // Ten short sleeps make the one-second gap between bytes while still letting the
            // destructor stop the thread quickly.
            for (int t = 0; t < 10 && !stop_; ++t) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<long> connects_{0};
    std::thread thread_;
};

void run_mix(int port, int seconds, Latencies& health) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        // `c` is captured by value because it changes while the threads start; the references stay
        // valid because all threads are joined before the function returns.
        clients.emplace_back([&, c] {
            Client client("127.0.0.1", port);
            bool ok = false;
            for (long i = 0; !stop; ++i) {
                const double ms = timed_get(client, "/api/health", ok);
                health.add(ms, ok);
                // Only load: this time is dropped, and `ok` is overwritten by the next health
                // request. Adding `c` starts each client on a different page.
                timed_get(client, "/api/files?page=" + std::to_string(i + c), ok);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& t : clients) t.join();
}

void run_gallery(int port, int seconds, int connections, Latencies& gallery) {
    std::atomic<bool> stop{false};
    std::thread scan([&] {
        for (int batch = 0; !stop; ++batch) {
            // Numbers start at 100000, clear of the 5,000 rows from main(): batch 3 writes 100600
            // to 100799.
            insert_rows(100000 + batch * 200, 200);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::vector<std::thread> clients;
    for (int c = 0; c < connections; ++c) {
        clients.emplace_back([&, c] {
            Client client("127.0.0.1", port);
            bool ok = false;
            // No pause between requests, so each connection has its next request out as soon as
            // the last is answered.
            for (long i = 0; !stop; ++i) {
                const double ms = timed_get(client, "/api/files?page=" + std::to_string(i + c), ok);
                gallery.add(ms, ok);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    // Each client finishes its request in progress first, so slow answers at the end are still
    // recorded.
    for (auto& t : clients) t.join();
    scan.join();
}

Settings parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        // sscanf gives 1 only when a number follows the equals sign, so a bare "--seconds=" ends
        // up as an unknown argument.
        if (std::sscanf(argv[i], "--seconds=%d", &s.seconds) == 1) continue;
        if (std::sscanf(argv[i], "--slow=%d", &s.slow) == 1) continue;
        if (std::sscanf(argv[i], "--gallery=%d", &s.gallery) == 1) continue;
        std::fprintf(stderr, "unknown argument %s\n", argv[i]);
        std::exit(2);
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const Settings settings = parse(argc, argv);
    // An array, not a pointer to a literal, because mkdtemp writes the chosen name into it.
    char folder_template[] = "/tmp/brimlow-slow-bench-XXXXXX";
    const fs::path folder = ::mkdtemp(folder_template);
    ::setenv("BRIMLOW_DATA_DIR", (folder / "data").c_str(), 1);
    fs::create_directories(folder / "app");
    core::config::init_paths(folder / "app");
    core::database::init_db();
    core::config::update_config([](core::config::Json& config) {
        config["access_token"] = "0123456789abcdef0123456789abcdef";
        return true;
    });
    insert_rows(0, 5000);

    http::Application app("Brimlow", "bench");
    app.enable_cors();
    app.set_access_policy(http::AccessPolicy(http::configured_access_token));
    app.include(bench_router());
    // Listens on all interfaces so that both the LAN address and loopback reach it. Port 0 lets
    // the system choose, so server.port() is read only after bind().
    http::HttpServer server(app, {.host = "0.0.0.0", .port = 0, .workers = 64});
    std::string error;
    if (!server.bind(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::thread serving([&] { server.run(); });

    std::string lan = test_support::lan_address();
    if (lan.empty()) {
        std::printf("no LAN address on this machine: the slow clients use loopback\n");
        lan = "127.0.0.1";
    }
    Latencies health;
    long slow_connects = 0;
    {
        SlowClients slow(lan, server.port(), settings.slow);
        // Gives the slow clients time to connect before the first health request is measured.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        run_mix(server.port(), settings.seconds, health);
        // Read inside the block, whose end stops the slow clients so that they do not weigh on
        // part (b).
        slow_connects = slow.connects();
    }
    Latencies gallery;
    run_gallery(server.port(), settings.seconds, settings.gallery, gallery);

    std::printf("(a) %d slow clients from %s, 8 clients on the route mix, %d s\n", settings.slow,
                lan.c_str(), settings.seconds);
    std::printf(
        "    /api/health: %zu requests, %ld failed, p50 %.2f ms, p99 %.2f ms, max %.1f ms "
        "(goal p99 < 50 ms); slow clients connected %ld times\n",
        health.ms.size(), health.failed, health.at(0.5), health.at(0.99), health.at(1.0),
        slow_connects);
    std::printf("(b) %d connections on the gallery route while rows are written, %d s\n",
                settings.gallery, settings.seconds);
    std::printf(
        "    %zu requests, %ld failed, p50 %.1f ms, p99 %.1f ms, max %.0f ms, "
        "over 10 s: %ld\n",
        gallery.ms.size(), gallery.failed, gallery.at(0.5), gallery.at(0.99), gallery.at(1.0),
        gallery.above(10000));

    // run() has to be told to stop before the join, and the folder goes last, once the server no
    // longer uses the database in it.
    server.stop();
    serving.join();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
