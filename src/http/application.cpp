/*
 * Takes one request from its head to its finished answer, in two steps that can be called apart.
 * The first, screen, needs no body: it checks access, resolves the path and answers whatever needs
 * no handler. The second, run, resolves the path again, binds the values and calls the handler; it
 * relies on screen having let the request through, and respond chains the two. Answers pass
 * through finish, except preflights and unexpected failures. Handling a request changes no member
 * here, so mounts, routes and settings belong before the first one.
 */
#include "http/application.h"

#include <httplib.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "http/binding.h"
#include "http/cors.h"
#include "http/error_envelope.h"
#include "http/file_answer.h"
#include "http/request.h"
#include "http/url.h"

namespace http {

// What a path led to. Apart from kind, a field counts only for its own kind: route and params for
// route, mount for mount, allowed for method_not_allowed, location for redirect. The pointers
// borrow from routes_ and mounts_, so a Resolution must not outlive a change to either.
struct Application::Resolution {
    enum class Kind { route, mount, redirect, method_not_allowed, not_found };
    Kind kind = Kind::not_found;
    const Route* route = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
    const StaticFolder* mount = nullptr;
    std::vector<std::string> allowed;
    std::string location;
};

namespace {

// The last of repeated parameters wins, "" when there is none: "?token=a&token=b" gives "b". The
// access check and the cookie set in finish both read the token through here, so they see the same
// value.
std::string last_query_value(const httplib::Request& raw, const std::string& name) {
    std::string value;
    for (auto& [key, given] : parse_query(query_of_target(raw.target))) {
        if (key == name) value = std::move(given);
    }
    return value;
}

bool has_query_parameter(const httplib::Request& raw, std::string_view name) {
    for (const auto& [key, given] : parse_query(query_of_target(raw.target))) {
        if (key == name) return true;
    }
    return false;
}

AccessFacts facts_of(const httplib::Request& raw) {
    AccessFacts facts;
    facts.path = raw.path;
    facts.client_host = raw.remote_addr;
    facts.local_port = raw.local_port;
    facts.host = raw.get_header_value("Host");
    facts.has_origin = raw.has_header("Origin");
    facts.origin = raw.get_header_value("Origin");
    facts.token_header = raw.get_header_value(std::string(kTokenHeader));
    facts.cookie = raw.get_header_value("Cookie");
    facts.fetch_site = raw.get_header_value("Sec-Fetch-Site");
    // A plain text search first, so that a target without a token is not parsed for one.
    if (raw.target.find("token=") != std::string::npos) {
        facts.query_token = last_query_value(raw, "token");
    }
    facts.asks_for_proof = raw.path == kProofPath && has_query_parameter(raw, kChallengeParameter);
    return facts;
}

// The declared body length, or nothing for a chunked body.
Response too_large() { return error_response(413, "Request Entity Too Large"); }

// "/api/tags" becomes "/api/tags/" and the reverse. "/" would become an empty path, which is why
// resolve leaves it out.
std::string toggled_slash(const std::string& path) {
    return path.ends_with('/') ? path.substr(0, path.size() - 1) : path + "/";
}

}  // namespace

Application::Application(std::string title, std::string version)
    : title_(std::move(title)), version_(std::move(version)) {}

void Application::set_client_recorder(std::function<void(const std::string&)> recorder) {
    client_recorder_ = std::move(recorder);
}

void Application::enable_cors() { cors_ = true; }

void Application::set_access_policy(AccessPolicy policy) { access_ = std::move(policy); }

void Application::mount(std::string prefix, const std::filesystem::path& folder, std::string name) {
    mounts_.emplace_back(std::move(prefix), folder, std::move(name));
}

void Application::include(const Router& router) {
    for (const Route& route : router.routes()) {
        routes_.push_back(route);
        // Starts at the default limit and only grows, so a route with a smaller limit does not
        // lower it for the others.
        largest_body_limit_ = std::max(largest_body_limit_, route.body_limit());
    }
}

Application::Resolution Application::resolve_path(const std::string& method,
                                                  const std::string& path) const {
    Resolution resolution;
    // Mounts are asked first and whatever the method, so a route below a mounted prefix is never
    // reached.
    for (const StaticFolder& mount : mounts_) {
        if (mount.covers(path)) {
            resolution.kind = Resolution::Kind::mount;
            resolution.mount = &mount;
            return resolution;
        }
    }
    for (const Route& route : routes_) {
        auto params = route.match(path);
        if (!params) continue;
        if (route.allows(method)) {
            resolution.kind = Resolution::Kind::route;
            resolution.route = &route;
            resolution.params = std::move(*params);
            return resolution;
        }
        // A path match with the wrong method is only remembered, because a later route may still
        // take the method: with GET and POST registered as two routes on one path, a POST passes
        // the first and lands on the second. If none does, the methods listed are those of the
        // first route that matched the path.
        if (resolution.kind == Resolution::Kind::not_found) {
            resolution.kind = Resolution::Kind::method_not_allowed;
            resolution.allowed = route.methods();
            if (route.allows("HEAD")) resolution.allowed.push_back("HEAD");
        }
    }
    return resolution;
}

Application::Resolution Application::resolve(const std::string& method,
                                             const std::string& path) const {
    Resolution resolution = resolve_path(method, path);
    if (resolution.kind != Resolution::Kind::not_found || path == "/") return resolution;
    // A path that differs from a known one only by its trailing "/" is redirected.
    const std::string other = toggled_slash(path);
    // Any result but not_found counts, even a wrong method: the client is sent to the other
    // spelling and gets its 405 there.
    if (resolve_path(method, other).kind != Resolution::Kind::not_found) {
        resolution.kind = Resolution::Kind::redirect;
        resolution.location = other;
    }
    return resolution;
}

// Nothing means refused; otherwise the verdict says how the request got in. Without a policy it is
// plain allowed.
std::optional<AccessVerdict> Application::refused_or_verdict(const httplib::Request& raw) const {
    if (!access_) return AccessVerdict::allowed;
    const AccessVerdict verdict = access_->check(facts_of(raw));
    if (verdict == AccessVerdict::refused) return std::nullopt;
    return verdict;
}

std::optional<Response> Application::early_answer(const httplib::Request& raw,
                                                  const Resolution& resolution) const {
    switch (resolution.kind) {
        case Resolution::Kind::mount:
            return resolution.mount->serve(raw.method, raw.path,
                                           raw.get_header_value("If-None-Match"),
                                           raw.get_header_value("If-Modified-Since"));
        case Resolution::Kind::redirect: {
            // 307 makes the client repeat the same method and body, which a 301 or 302 may turn
            // into a GET. The query is carried over: "/api/tags/?a=1" goes to "/api/tags?a=1".
            Response r = Response::empty(307);
            const std::string_view query = query_of_target(raw.target);
            r.set_header("Location",
                         resolution.location + (query.empty() ? "" : "?" + std::string(query)));
            return r;
        }
        case Resolution::Kind::method_not_allowed:
            return method_not_allowed(resolution.allowed);
        case Resolution::Kind::not_found:
            return not_found();
        case Resolution::Kind::route:
            // The only kind left without an answer, so a caller that gets nothing may dereference
            // resolution.route.
            break;
    }
    return std::nullopt;
}

bool Application::answers_preflight(const httplib::Request& raw) const {
    return cors_ && is_preflight(raw.method, raw.get_header_value("Origin"),
                                 raw.get_header_value("Access-Control-Request-Method"));
}

Response Application::refused_answer(const httplib::Request& raw) const {
    Response refused = error_response(403, "Zugriff verweigert");
    // The refusal passes finish too, so with cross-origin support on it carries those headers; the
    // refused verdict keeps it from setting a cookie.
    finish(raw, refused, AccessVerdict::refused);
    return refused;
}

std::optional<Response> Application::refusal(const httplib::Request& raw) const {
    // Preflight before access, the same order as in screen, so both decide alike. Unlike screen,
    // this records no client and resolves no path.
    if (answers_preflight(raw) || refused_or_verdict(raw)) return std::nullopt;
    return refused_answer(raw);
}

std::optional<Response> Application::screen(const httplib::Request& raw) const {
    // Browsers send a preflight without credentials, so it has to be answered before the access
    // check could refuse it.
    if (answers_preflight(raw)) {
        return preflight_answer(raw.get_header_value("Access-Control-Request-Headers"));
    }
    const auto verdict = refused_or_verdict(raw);
    if (!verdict) return refused_answer(raw);
    // Only a client let in counts as one: a refused one, or one let in only
    // for the proof, could name itself first by knocking.
    if (client_recorder_ && *verdict != AccessVerdict::proof_only) {
        client_recorder_(raw.remote_addr);
    }
    const Resolution resolution = resolve(raw.method, raw.path);
    std::optional<Response> answer = early_answer(raw, resolution);
    if (!answer) {
        const auto length = declared_length(raw);
        // A length equal to the limit passes: with a limit of 1000, 1000 goes on and 1001 gets
        // 413. Without a declared length the request goes on too, and run_route measures the body
        // itself.
        if (!length || *length <= resolution.route->body_limit()) return std::nullopt;
        answer = too_large();
    }
    finish(raw, *answer, *verdict);
    return answer;
}

Response Application::run_route(httplib::Request& raw, const Resolution& resolution,
                                BackgroundTasks& tasks) const {
    const Route& route = *resolution.route;
    if (raw.body.size() > route.body_limit()) return too_large();
    std::vector<Json> errors;
    // Binding moves uploaded file contents out of raw, so the same request cannot be bound a
    // second time.
    auto values = bind_values(route, raw, resolution.params, errors);
    if (!values) return validation_failed(std::move(errors));
    Request request(raw, std::move(*values));
    Response answer = route.handler()(request);
    // Reached only when the handler returned: if it throws, its background tasks are not handed
    // on.
    for (auto& task : request.take_background_tasks()) tasks.push_back(std::move(task));
    return answer;
}

Response Application::respond(httplib::Request& raw, BackgroundTasks& tasks) const {
    if (auto settled = screen(raw)) return std::move(*settled);
    return run(raw, tasks);
}

Response Application::run(httplib::Request& raw, BackgroundTasks& tasks) const {
    // The verdict serves only to tell finish whether to set the cookie. Nothing is refused here,
    // so a caller must have gone through screen first.
    const auto verdict = refused_or_verdict(raw).value_or(AccessVerdict::allowed);
    const Resolution resolution = resolve(raw.method, raw.path);
    Response answer;
    try {
        answer = run_route(raw, resolution, tasks);
    } catch (const HttpError& e) {
        answer = error_response(e.status(), e.detail(), e.headers());
    } catch (...) {
        // The failure answer passes no middleware: no cross-origin headers.
        return internal_error(raw.method, raw.path, std::current_exception());
    }
    finish(raw, answer, verdict);
    return answer;
}

void Application::finish(const httplib::Request& raw, Response& answer,
                         AccessVerdict verdict) const {
    if (raw.method == "GET" || raw.method == "HEAD") {
        apply_byte_range(answer, raw.get_header_value("Range"), raw.get_header_value("If-Range"));
    }
    if (verdict == AccessVerdict::allowed_set_cookie) {
        // The token is taken from the query of this very request, so the browser can send it as a
        // cookie from the next one on.
        answer.set_header("Set-Cookie", token_cookie(last_query_value(raw, "token")));
    }
    if (cors_) {
        add_cors_headers(answer, raw.get_header_value("Origin"), raw.has_header("Cookie"));
    }
}

}  // namespace http
