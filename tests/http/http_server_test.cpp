// The application on a real socket: bodies read only when they may be,
// HEAD, event streams that end when their client leaves and never hold the
// workers that other requests need, and a slow client that holds only its own.
#include "http/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "http/access.h"
#include "http/events.h"
#include "platform/unique_fd.h"
#include "support/lan_address.h"
#include "support/temp_folder.h"

namespace {

using http::Json;
using http::Request;
using http::Response;

// Counts the streams that are open, so that tests can wait for a change.
struct StreamCounter {
    std::mutex mutex;
    std::condition_variable changed;
    int open = 0;
    int ended = 0;

    void add(int open_delta, int ended_delta) {
        {
            std::lock_guard lock(mutex);
            open += open_delta;
            ended += ended_delta;
        }
        changed.notify_all();
    }
    // Waits (at most a minute, far beyond any normal run) until pred holds.
    bool wait_for(const std::function<bool()>& pred) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::minutes(1), pred);
    }
};

http::Router server_router(StreamCounter& streams) {
    http::Router router;
    router.get("/api/ping", [](Request&) { return Response::json(Json{{"ok", true}}); });
    router
        .post("/api/echo",
              [](Request& req) {
                  return Response::json(Json{{"size", req.body().size()}});
              })
        .body(http::any_json())
        .max_body_bytes(8u << 20);
    router.get("/api/events", [&streams](Request&) {
        return Response::events([&streams](http::StreamWriter& out) {
            streams.add(1, 0);
            if (out.write(http::event_comment("open"))) {
                while (out.wait(std::chrono::milliseconds(200))) {
                    if (!out.write(http::event_comment("ping"))) break;
                }
            }
            streams.add(-1, 1);
        });
    });
    // A stream with nothing to send for a long time.
    router.get("/api/quiet", [&streams](Request&) {
        return Response::events([&streams](http::StreamWriter& out) {
            streams.add(1, 0);
            if (out.write(http::event_comment("open"))) out.wait(std::chrono::hours(1));
            streams.add(-1, 1);
        });
    });
    router.post("/api/later", [&streams](Request& req) {
        // The task waits until the test has its answer: run before sending, it would never end.
        req.add_background_task([&streams] {
            streams.wait_for([&] { return streams.ended == -1; });
            streams.add(0, 1);
        });
        return Response::json(Json{{"ok", true}});
    });
    router
        .get("/api/file",
             [](Request& req) { return Response::file(req.query_text("path"), "text/plain"); })
        .query("path", http::text());
    router
        .get(
            "/api/ids",
            [](Request& req) {
                const std::string ids = req.query_text("ids");
                return Response::json(Json{{"count", std::count(ids.begin(), ids.end(), ',') + 1}});
            })
        .query("ids", http::text());
    // A JSON answer large enough to be worth compressing.
    router.get("/api/big", [](Request&) {
        return Response::json(Json{{"text", std::string(20000, 'a')}});
    });
    router.get("/api/blob", [](Request&) {
        return Response::stream(
            "application/octet-stream",
            [](http::StreamWriter& out) { out.write(std::string(100000, 'x')); }, 100000);
    });
    return router;
}

class ServerFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        app_.include(router_);
        if (guarded_) {
            app_.set_access_policy(http::AccessPolicy([] { return std::string("secret"); }));
        }
        server_ = std::make_unique<http::HttpServer>(app_, options_);
        std::string error;
        ASSERT_TRUE(server_->bind(error)) << error;
        thread_ = std::thread([this] { server_->run(); });
    }
    void TearDown() override {
        server_->stop();
        thread_.join();
    }

    httplib::Client client() const {
        httplib::Client c("127.0.0.1", server_->port());
        c.set_read_timeout(60, 0);
        return c;
    }
    // A raw connection that has sent the given bytes.
    platform::UniqueFd connect_and_send(const std::string& bytes,
                                        const std::string& address = "127.0.0.1") const {
        platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(server_->port()));
        ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
        // A server that never answers fails the test instead of hanging it.
        const timeval minute{60, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &minute, sizeof minute);
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::send(fd.get(), bytes.data(), bytes.size(), 0),
                  static_cast<ssize_t>(bytes.size()));
        return fd;
    }
    static std::string read_some(int fd) {
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

    // Sends one byte to each connection in turn, a few times a second,
    // until told to stop: clients that never finish what they send.
    class Trickle {
      public:
        Trickle(std::vector<platform::UniqueFd> connections, std::string bytes)
            : connections_(std::move(connections)), bytes_(std::move(bytes)) {
            thread_ = std::thread([this] {
                for (std::size_t i = 0; !stop_ && i < bytes_.size(); ++i) {
                    for (const auto& fd : connections_) {
                        ::send(fd.get(), &bytes_[i], 1, MSG_NOSIGNAL);
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                }
            });
        }
        ~Trickle() {
            stop_ = true;
            thread_.join();
        }
        const std::vector<platform::UniqueFd>& connections() const { return connections_; }

      private:
        std::vector<platform::UniqueFd> connections_;
        std::string bytes_;
        std::atomic<bool> stop_{false};
        std::thread thread_;
    };

    // Whether the connection's far end closed (no answer that far: "").
    static bool ends(int fd, std::string& answer) {
        char buffer[4096];
        while (true) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return n == 0 || errno == ECONNRESET;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
    }

    http::ServerOptions options_{.host = "127.0.0.1", .port = 0, .workers = 8};
    bool guarded_ = false;  // with an access check that refuses foreign hosts
    StreamCounter streams_;
    http::Router router_ = server_router(streams_);
    http::Application app_{"test", "0"};
    std::unique_ptr<http::HttpServer> server_;
    std::thread thread_;
};

TEST_F(ServerFixture, AnswersRoutesAndHead) {
    auto c = client();
    const auto get = c.Get("/api/ping");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(get->body, R"({"ok":true})");
    EXPECT_EQ(get->get_header_value("Content-Type"), "application/json");
    const auto head = c.Head("/api/ping");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "");
    EXPECT_EQ(head->get_header_value("Content-Length"), "11");
    const auto blob = c.Get("/api/blob");
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->body.size(), 100000u);
    const auto missing = c.Get("/api/nothing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

TEST_F(ServerFixture, ReadsBodiesUpToTheRouteLimitOnly) {
    auto c = client();
    const std::string big = "[" + std::string(4u << 20, ' ') + "1]";
    const auto taken = c.Post("/api/echo", big, "application/json");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->body, R"({"size":1})");
    const auto refused = c.Post("/api/echo", std::string(9u << 20, ' '), "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);
    const auto after = c.Get("/api/ping");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
    // Far beyond the limit the body is not read at all: the answer comes at
    // once and the connection closes, so its bytes never pass for a request.
    platform::UniqueFd fd = connect_and_send(
        "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000\r\n\r\n[");
    const std::string answer = read_some(fd.get());
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
}

// The server sends the part the application chose, once: a client that
// trusts the status does not take ten bytes for the whole file.
TEST_F(ServerFixture, SendsTheByteRangeOfAFileWithItsStatus) {
    test_support::TempFolder folder;
    const std::string path = (folder.path() / "part.bin").string();
    std::ofstream(path, std::ios::binary) << "0123456789abcdefghij";
    auto c = client();
    const auto part = c.Get("/api/file?path=" + path, {{"Range", "bytes=10-19"}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, "abcdefghij");
    EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 10-19/20");
    EXPECT_EQ(part->get_header_value("Content-Length"), "10");
    const auto beyond = c.Get("/api/file?path=" + path, {{"Range", "bytes=20-"}});
    ASSERT_TRUE(beyond);
    EXPECT_EQ(beyond->status, 416);
    EXPECT_EQ(beyond->get_header_value("Content-Range"), "bytes */20");
    const auto json = c.Get("/api/ping", {{"Range", "bytes=0-1"}});
    ASSERT_TRUE(json);
    EXPECT_EQ(json->status, 200);
    EXPECT_EQ(json->body, R"({"ok":true})");
}

TEST_F(ServerFixture, RunsBackgroundTasksAfterTheAnswerHasGone) {
    auto c = client();
    const auto answer = c.Post("/api/later", "", "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, R"({"ok":true})");
    streams_.add(0, -1);  // lets the task go on
    EXPECT_TRUE(streams_.wait_for([&] { return streams_.ended == 0; }));
}

TEST_F(ServerFixture, EventStreamEndsWhenTheClientLeaves) {
    {
        platform::UniqueFd fd =
            connect_and_send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        std::string seen;
        while (seen.find(": open") == std::string::npos) {
            const std::string part = read_some(fd.get());
            ASSERT_FALSE(part.empty());
            seen += part;
        }
        EXPECT_NE(seen.find("Content-Type: text/event-stream"), std::string::npos);
        EXPECT_TRUE(streams_.wait_for([&] { return streams_.open == 1; }));
    }
    EXPECT_TRUE(streams_.wait_for([&] { return streams_.open == 0 && streams_.ended == 1; }));
}

// The wait itself notices the client that has gone, without a write.
TEST_F(ServerFixture, AQuietEventStreamEndsWhenTheClientLeaves) {
    {
        platform::UniqueFd fd =
            connect_and_send("GET /api/quiet HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        std::string seen;
        while (seen.find(": open") == std::string::npos) {
            const std::string part = read_some(fd.get());
            ASSERT_FALSE(part.empty());
            seen += part;
        }
        EXPECT_TRUE(streams_.wait_for([&] { return streams_.open == 1; }));
    }
    EXPECT_TRUE(streams_.wait_for([&] { return streams_.open == 0 && streams_.ended == 1; }));
}

TEST_F(ServerFixture, OpenStreamsAndASlowClientLeaveTheWorkersFree) {
    // A client that sends one byte of its request and then nothing.
    platform::UniqueFd slow = connect_and_send("G");
    std::vector<platform::UniqueFd> open_streams;
    for (int i = 0; i < 20; ++i) {  // more streams than the 8 workers
        open_streams.push_back(
            connect_and_send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    }
    EXPECT_TRUE(streams_.wait_for([&] { return streams_.open == 20; }));
    auto c = client();
    for (int i = 0; i < 10; ++i) {
        const auto r = c.Get("/api/ping");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    open_streams.clear();
    EXPECT_TRUE(streams_.wait_for([&] { return streams_.open == 0; }));
}

// More clients than workers that trickle their request heads (and never end
// them) do not keep a request from being answered: no worker waits for a head.
TEST_F(ServerFixture, ClientsTricklingTheirHeadsHoldNoWorker) {
    std::vector<platform::UniqueFd> slow;
    for (int i = 0; i < 20; ++i) {
        slow.push_back(connect_and_send("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    }
    const Trickle trickle(std::move(slow), std::string(1000, 'X'));
    auto c = client();
    const auto r = c.Get("/api/ping");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

class GuardedServerFixture : public ServerFixture {
  protected:
    GuardedServerFixture() { guarded_ = true; }
};

// A request that the access check refuses is answered from its head alone:
// its body, sent ever so slowly, holds no worker.
TEST_F(GuardedServerFixture, ARefusedClientHoldsNoWorker) {
    std::vector<platform::UniqueFd> refused;
    for (int i = 0; i < 20; ++i) {
        refused.push_back(connect_and_send(
            "POST /api/echo HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 100000\r\n\r\n"));
    }
    const Trickle trickle(std::move(refused), std::string(1000, ' '));
    auto c = client();
    const auto r = c.Get("/api/ping");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    const std::string answer = read_some(trickle.connections().front().get());
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
    EXPECT_NE(answer.find(R"({"detail":"Zugriff verweigert"})"), std::string::npos);
}

// The file lists' "ids" filter with the ids the page can gather passes; a
// longer request line is answered 414 with the error envelope.
TEST_F(ServerFixture, TakesRequestLinesOfThousandsOfIds) {
    std::string ids;
    for (int i = 0; i < 5000; ++i) ids += (i ? "%2C" : "") + std::to_string(100000 + i);
    auto c = client();
    const auto many = c.Get("/api/ids?ids=" + ids);
    ASSERT_TRUE(many);
    EXPECT_EQ(many->status, 200);
    EXPECT_EQ(many->body, R"({"count":5000})");
    platform::UniqueFd fd = connect_and_send("GET /api/ids?ids=" + std::string(70000, '1') +
                                             " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string answer;
    for (std::string part; !(part = read_some(fd.get())).empty();) answer += part;
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 414")) << answer;
    EXPECT_TRUE(answer.ends_with(R"({"detail":"URI Too Long"})")) << answer;
}

class ShortDeadlineFixture : public ServerFixture {
  protected:
    ShortDeadlineFixture() {
        options_.host = "0.0.0.0";
        options_.body.body_grace = std::chrono::milliseconds(500);
        options_.connections.head = std::chrono::milliseconds(500);
    }
};

// The body has a deadline of its own: a client that keeps sending one byte
// now and then is not served for as long as it likes.
TEST_F(ShortDeadlineFixture, ABodyTrickledPastItsDeadlineEndsTheConnection) {
    std::vector<platform::UniqueFd> one;
    one.push_back(connect_and_send(
        "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n["));
    const Trickle trickle(std::move(one), std::string(100000, ' '));
    std::string answer;
    EXPECT_TRUE(ends(trickle.connections().front().get(), answer));
    EXPECT_FALSE(answer.starts_with("HTTP/1.1 200")) << answer;
}

// A head has a deadline for the whole of it, not only for each byte.
TEST_F(ShortDeadlineFixture, AHeadTrickledPastItsDeadlineEndsTheConnection) {
    std::vector<platform::UniqueFd> one;
    one.push_back(connect_and_send("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    const Trickle trickle(std::move(one), std::string(100000, 'X'));
    std::string answer;
    EXPECT_TRUE(ends(trickle.connections().front().get(), answer));
    EXPECT_EQ(answer, "");
}

// Four connections per address, idle for up to a minute: the connections
// kept open must not end by a deadline while a busy machine runs the test.
class CappedAddressFixture : public ServerFixture {
  protected:
    CappedAddressFixture() {
        options_.host = "0.0.0.0";
        options_.connections.per_address = 4;
        options_.connections.idle = std::chrono::minutes(1);
    }
};

// One address other than loopback may keep only so many connections open:
// the one beyond the cap is closed unanswered.
TEST_F(CappedAddressFixture, AnAddressMayKeepOnlySoManyConnections) {
    const std::string lan = test_support::lan_address();
    if (lan.empty()) GTEST_SKIP() << "no address other than loopback";
    const std::string ping = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<platform::UniqueFd> open;
    for (int i = 0; i < 4; ++i) {
        open.push_back(connect_and_send(ping, lan));
        EXPECT_TRUE(read_some(open.back().get()).starts_with("HTTP/1.1 200"));
    }
    platform::UniqueFd beyond = connect_and_send(ping, lan);
    std::string answer;
    EXPECT_TRUE(ends(beyond.get(), answer));
    EXPECT_EQ(answer, "");
    // Loopback has no cap.
    platform::UniqueFd local = connect_and_send(ping);
    EXPECT_TRUE(read_some(local.get()).starts_with("HTTP/1.1 200"));
}

class AnyAddressFixture : public ServerFixture {
  protected:
    AnyAddressFixture() { options_.host = "0.0.0.0"; }
};

// The library compressed every text answer at Brotli's slowest setting,
// which made a large answer twenty times slower than plain: this machine's
// browser gets answers plain, other clients gzip, and caches are told that
// the answer depends on the header.
TEST_F(AnyAddressFixture, AnswersAreCompressedOnlyForOtherMachines) {
    const std::string lan = test_support::lan_address();
    const struct {
        std::string from;
        std::string accept_encoding;
        std::string content_encoding;
    } cases[] = {
        {"127.0.0.1", "gzip, deflate, br", ""},
        {"127.0.0.1", "br", ""},
        {lan, "gzip, deflate, br", "gzip"},
        {lan, "br", ""},
        {lan, "gzip;q=0, br", ""},
        {lan, "identity", ""},
    };
    for (const auto& c : cases) {
        if (c.from.empty()) continue;  // no address other than loopback
        httplib::Client client(c.from, server_->port());
        client.set_read_timeout(60, 0);
        const auto answer = client.Get("/api/big", {{"Accept-Encoding", c.accept_encoding}});
        ASSERT_TRUE(answer) << c.from << " " << c.accept_encoding;
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->get_header_value("Content-Encoding"), c.content_encoding)
            << c.from << " " << c.accept_encoding;
        EXPECT_EQ(answer->get_header_value("Vary"), "Accept-Encoding");
        EXPECT_EQ(Json::parse(answer->body)["text"].get<std::string>().size(), 20000u);
    }
}

TEST_F(ServerFixture, StopEndsOpenStreams) {
    platform::UniqueFd fd = connect_and_send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(streams_.wait_for([&] { return streams_.open == 1; }));
    server_->stop();
    EXPECT_TRUE(streams_.wait_for([&] { return streams_.open == 0; }));
}

TEST(HttpServer, AStopBeforeRunIsNotLost) {
    http::Application app("test", "0");
    http::HttpServer server(app, http::ServerOptions{.host = "127.0.0.1", .port = 0});
    std::string error;
    ASSERT_TRUE(server.bind(error)) << error;
    server.stop();
    server.run();  // returns at once instead of serving forever
    SUCCEED();
}

// A second server (another installation, a second start) must not share the
// port with the first: the kernel would hand each some of the connections.
TEST(HttpServer, APortInUseIsNotSharedAndIsFreeOnceReleased) {
    http::Application app("test", "0");
    std::string error;
    auto first = std::make_unique<http::HttpServer>(
        app, http::ServerOptions{.host = "127.0.0.1", .port = 0});
    ASSERT_TRUE(first->bind(error)) << error;
    const int port = first->port();

    http::HttpServer second(app, http::ServerOptions{.host = "127.0.0.1", .port = port});
    EXPECT_FALSE(second.bind(error));
    EXPECT_EQ(error,
              "could not bind 127.0.0.1:" + std::to_string(port) + ": Address already in use");

    first.reset();
    http::HttpServer third(app, http::ServerOptions{.host = "127.0.0.1", .port = port});
    EXPECT_TRUE(third.bind(error)) << error;
}

}  // namespace
