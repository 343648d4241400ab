// A second installation for the transfer tests: an HTTP server on a free
// loopback port, serving what a test registers, that records every request
// it receives (path, token header, body); a peer that trickles its answer;
// a routing-table fixture.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "http/access.h"
#include "http/application.h"
#include "http/http_server.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "routes/health/status.h"
#include "routes/transfer/peers.h"
#include "support/temp_folder.h"

namespace transfer_test {

struct Received {
    std::string path;
    std::string token;
    std::string body;
};

class PeerServer {
  public:
    // Routes are registered on router() before start().
    http::Router& router() { return router_; }

    // Records every request, then hands it to the handler.
    http::Handler recorded(http::Handler handler) {
        return [this, handler](http::Request& req) {
            {
                std::lock_guard lock(mutex_);
                received_.push_back({req.path(), req.header("X-Brimlow-Token"), req.raw_body()});
            }
            return handler(req);
        };
    }
    // An answer of fixed JSON text.
    http::Handler answering(const std::string& json_text, int status = 200) {
        return recorded([json_text, status](http::Request&) {
            return http::Response::json(nlohmann::ordered_json::parse(json_text), status);
        });
    }

    // This installation's own health route: it answers a challenge with the
    // proof under the token in config.json, which the in-process peer shares
    // with the sender.
    void prove_the_token() {
        router_.get("/api/health", recorded(routes::health::api_health))
            .query(std::string(http::kChallengeParameter), http::text(), "");
    }

    // Port 0 takes a free one.
    void start(const std::string& host = "127.0.0.1", int port = 0) {
        app_.include(router_);
        server_ = std::make_unique<http::HttpServer>(
            app_, http::ServerOptions{.host = host, .port = port, .workers = 4});
        std::string error;
        ASSERT_TRUE(server_->bind(error)) << error;
        thread_ = std::thread([this] { server_->run(); });
    }
    ~PeerServer() {
        if (!server_) return;
        server_->stop();
        thread_.join();
    }

    int port() const { return server_->port(); }
    std::string url(const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(port());
    }
    std::vector<Received> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::size_t received_on(const std::string& path) {
        std::size_t count = 0;
        for (const auto& r : received()) count += r.path == path;
        return count;
    }

  private:
    http::Router router_;
    http::Application app_{"peer", "0"};
    std::unique_ptr<http::HttpServer> server_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Received> received_;
};

// A peer that takes each request, answers 200 with a long announced body and
// then sends one byte of it every half second, until the client leaves. After
// a minute it closes the connection, so that a client without a time limit
// fails too instead of waiting for ever.
class TricklingPeer {
  public:
    TricklingPeer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "trickling peer: no socket";
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TricklingPeer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    // Waits up to ms for fd to become readable; false once stopped.
    bool readable(int fd, int ms) {
        pollfd wait{fd, POLLIN, 0};
        return !stop_ && ::poll(&wait, 1, ms) > 0;
    }
    void serve() {
        while (!stop_) {
            if (!readable(listener_, 50)) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            read_request(client);
            trickle(client);
            ::close(client);
        }
    }
    void read_request(int client) {
        std::string bytes;
        char buffer[4096];
        std::size_t wanted = std::string::npos;
        while (bytes.size() < wanted && readable(client, 30000)) {
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            bytes.append(buffer, static_cast<std::size_t>(got));
            const std::size_t head_end = bytes.find("\r\n\r\n");
            const std::size_t length_at = bytes.find("Content-Length: ");
            if (head_end != std::string::npos && wanted == std::string::npos)
                wanted = head_end + 4 +
                         (length_at < head_end ? std::stoul(bytes.substr(length_at + 16)) : 0);
        }
    }
    void trickle(int client) {
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n";
        if (::send(client, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
        for (int sent = 0; sent < 120 && !stop_; ++sent) {
            if (::send(client, " ", 1, MSG_NOSIGNAL) < 0) return;
            // A client that has gone shows as readable (end of file).
            if (readable(client, 500)) return;
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Points the gateway look-up at a routing table with the given lines below
// the kernel's header; restores the real table afterwards.
class RouteTable {
  public:
    explicit RouteTable(const std::vector<std::string>& lines) {
        std::string text = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n";
        for (const auto& line : lines) text += line + "\n";
        test_support::write_file(folder_.path() / "route", text);
        routes::transfer::set_route_table_path(folder_.path() / "route");
    }
    // No routing table at all.
    RouteTable() { routes::transfer::set_route_table_path(folder_.path() / "missing"); }
    ~RouteTable() { routes::transfer::set_route_table_path({}); }

  private:
    test_support::TempFolder folder_;
};

inline std::string default_route(const std::string& gateway_hex) {
    return "eth0\t00000000\t" + gateway_hex + "\t0003\t0\t0\t100\t00000000";
}

}  // namespace transfer_test
