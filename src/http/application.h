// The HTTP application: the middleware (first-client recorder, cross-origin
// layer, access check), the static folders and the routers in their order,
// and the dispatch of one request through them: first matching route wins,
// a path known only with other methods is 405, nothing is 404, a value that
// does not fit its declaration 422, a handler's HttpError its status with
// {"detail": ...}, any other failure 500. Works on requests made in memory
// as well as on those from the socket (http/http_server.h).
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/access.h"
#include "http/response.h"
#include "http/router.h"
#include "http/static_files.h"

namespace httplib {
struct Request;
}

namespace http {

using BackgroundTasks = std::vector<std::function<void()>>;

class Application {
  public:
    Application(std::string title, std::string version);

    // Called with the peer address of every request that passed the access
    // check (preflights, answered before it, are not).
    void set_client_recorder(std::function<void(const std::string& address)> recorder);
    // The cross-origin layer (every origin, method and header; no credentials).
    void enable_cors();
    // The access check; without one every request passes.
    void set_access_policy(AccessPolicy policy);
    // Serves folder below prefix; mounts come before the routers. Throws
    // std::runtime_error "Directory '<folder>' does not exist".
    void mount(std::string prefix, const std::filesystem::path& folder, std::string name);
    // Appends the router's routes, in its order, after those included before.
    void include(const Router& router);

    // What can be settled before the body is read: a preflight, a refusal,
    // 404, 405, a static file, or 413 for a declared length above the route's
    // limit. Nothing when the request needs its route's handler.
    std::optional<Response> screen(const httplib::Request& raw) const;
    // The 403 answer for a request that the access check refuses, decided
    // from its head alone (a preflight is never refused); nothing otherwise.
    std::optional<Response> refusal(const httplib::Request& raw) const;
    // The answer to the whole request. The handler's background tasks are
    // appended to tasks, to run after the answer has been sent.
    Response respond(httplib::Request& raw, BackgroundTasks& tasks) const;
    // The same for a request that screen let through (its route's handler).
    Response run(httplib::Request& raw, BackgroundTasks& tasks) const;

    // The largest body any route accepts.
    std::size_t largest_body_limit() const { return largest_body_limit_; }
    const std::string& title() const { return title_; }
    const std::string& version() const { return version_; }
    const std::deque<Route>& routes() const { return routes_; }

  private:
    struct Resolution;
    Resolution resolve(const std::string& method, const std::string& path) const;
    Resolution resolve_path(const std::string& method, const std::string& path) const;
    std::optional<Response> early_answer(const httplib::Request& raw,
                                         const Resolution& resolution) const;
    std::optional<AccessVerdict> refused_or_verdict(const httplib::Request& raw) const;
    bool answers_preflight(const httplib::Request& raw) const;
    Response refused_answer(const httplib::Request& raw) const;
    Response run_route(httplib::Request& raw, const Resolution& resolution,
                       BackgroundTasks& tasks) const;
    void finish(const httplib::Request& raw, Response& answer, AccessVerdict verdict) const;

    std::string title_;
    std::string version_;
    std::function<void(const std::string&)> client_recorder_;
    bool cors_ = false;
    std::optional<AccessPolicy> access_;
    std::vector<StaticFolder> mounts_;
    std::deque<Route> routes_;
    std::size_t largest_body_limit_ = kDefaultMaxBodyBytes;
};

}  // namespace http
