// A second installation for the transfer tests: an HTTP server on a free
// loopback port, serving what a test registers, that records every request
// it receives (path, token header, body). Also a routing-table fixture.
#pragma once

#include <gtest/gtest.h>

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
