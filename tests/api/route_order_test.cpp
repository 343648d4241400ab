// Every route of the whole application is reachable: a path built from its
// template reaches that route before any other (first match wins across all
// groups). A fixed path registered after a template that swallows it, in its
// own group or an earlier one, fails here; each group's own tests cannot see
// what the groups before it take.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/server.h"
#include "http/application.h"
#include "http/router.h"
#include "support/data_dir.h"

namespace {

// A value of the declared type for a path parameter: one that converts, so
// the sample asks for the route and not for a 422.
std::string sample_value(const http::Route& route, const std::string& name, bool rest) {
    if (rest) return "sample/part.stl";
    for (const auto& [declared, type] : route.path_types()) {
        if (declared != name) continue;
        switch (type.kind()) {
            case http::Type::Kind::integer:
                return "7";
            case http::Type::Kind::number:
                return "1.5";
            case http::Type::Kind::boolean:
                return "true";
            default:
                return "sample";
        }
    }
    return "sample";
}

// "/api/files/{file_id}/export-bundle" -> "/api/files/7/export-bundle".
std::string sample_path(const http::Route& route) {
    const std::string& path_template = route.path_template();
    std::string path;
    for (std::size_t i = 0; i < path_template.size();) {
        if (path_template[i] != '{') {
            path += path_template[i++];
            continue;
        }
        const std::size_t close = path_template.find('}', i);
        std::string name = path_template.substr(i + 1, close - i - 1);
        const bool rest = name.ends_with(":path");
        if (rest) name.resize(name.size() - 5);
        path += sample_value(route, name, rest);
        i = close + 1;
    }
    return path;
}

// The route that answers `method path` in the application's order.
const http::Route* first_match(const http::Application& app, const std::string& method,
                               const std::string& path) {
    for (const http::Route& route : app.routes())
        if (route.match(path) && route.allows(method)) return &route;
    return nullptr;
}

std::string name_of(const http::Route* route) {
    return route ? route->methods().front() + " " + route->path_template() : "nothing";
}

class WholeApplication : public ::testing::Test {
  protected:
    test_support::TempDataDir dir_;
};

TEST_F(WholeApplication, SamplePathsAreBuiltFromTemplates) {
    http::Router router;
    router.get("/api/files/{file_id}/export-bundle", nullptr)
        .path_param("file_id", http::integer());
    router.get("/api/icons/{category_id}.svg", nullptr).path_param("category_id", http::integer());
    router.get("/api/debug/logs/{channel}", nullptr);
    router.get("/api/open/{path:path}", nullptr);
    std::vector<std::string> paths;
    for (const http::Route& route : router.routes()) paths.push_back(sample_path(route));
    EXPECT_EQ(paths,
              (std::vector<std::string>{"/api/files/7/export-bundle", "/api/icons/7.svg",
                                        "/api/debug/logs/sample", "/api/open/sample/part.stl"}));
}

TEST_F(WholeApplication, ARouteBehindATemplateThatTakesItsPathIsFound) {
    http::Router early;
    early.get("/api/prints/{print_id}", nullptr);
    http::Router late;
    late.get("/api/prints/pending", nullptr);
    http::Application app("test", "0");
    app.include(early);
    app.include(late);
    const http::Route& pending = app.routes().back();
    EXPECT_EQ(first_match(app, "GET", sample_path(pending)), &app.routes().front());
}

TEST_F(WholeApplication, EveryRouteIsReachedByItsOwnSamplePath) {
    const auto app = api::create_app();
    ASSERT_GT(app->routes().size(), 130u);
    for (const http::Route& route : app->routes()) {
        const std::string path = sample_path(route);
        for (const std::string& method : route.methods()) {
            const http::Route* answering = first_match(*app, method, path);
            EXPECT_EQ(answering, &route) << method << " " << path << " for " << name_of(&route)
                                         << " reaches " << name_of(answering);
        }
    }
}

}  // namespace
