// The pages "/" and "/debug": the main page with version suffixes on its
// script and style references, the debug page behind the debug setting.
#include "routes/health/pages.h"

#include <gtest/gtest.h>

#include <ctime>

#include "core/config.h"
#include "http/router.h"
#include "http/test_client.h"
#include "routes/health.h"
#include "support/data_dir.h"

namespace {

using routes::health::_add_version_suffixes;

// The suffix goes directly before the closing double quote of a value that contains /static/ and
// ends in .js or .css. Single quotes, an existing query, .mjs, upper-case .CSS and a missing name
// before the extension leave the text as it was, and a skipped .png does not stop a later match.
TEST(HealthPages, AddsTheVersionToStaticScriptAndStyleReferencesOnly) {
    const struct {
        const char* page;
        const char* expected;
    } cases[] = {
        {R"(<script src="/static/app.js"></script>)",
         R"(<script src="/static/app.js?v=X"></script>)"},
        {R"(<link href="/static/css/a.css">)", R"(<link href="/static/css/a.css?v=X">)"},
        {R"(<a href="http://h/static/x.css">)", R"(<a href="http://h/static/x.css?v=X">)"},
        {R"(<script src='/static/app.js'>)", R"(<script src='/static/app.js'>)"},
        {R"("/static/app.js?x=1")", R"("/static/app.js?x=1")"},
        {R"("/static/m.mjs" "/static/a.CSS" "/static/.js")",
         R"("/static/m.mjs" "/static/a.CSS" "/static/.js")"},
        {R"("/static/a.png" then "/static/b.js")", R"("/static/a.png" then "/static/b.js?v=X")"},
        {"no references", "no references"},
    };
    for (const auto& c : cases) EXPECT_EQ(_add_version_suffixes(c.page, "?v=X"), c.expected);
}

TEST(HealthPages, ServeTheMainPageAndGateTheDebugPage) {
    test_support::TempDataDir dir;
    http::Router router;
    routes::health::add_routes(router);
    const http::TestClient client(router);

    // Removing a file that is absent is no error, so this works whatever the data folder starts
    // with.
    std::filesystem::remove(core::config::STATIC_DIR() / "index.html");
    EXPECT_EQ(client.get("/").status, 500);
    test_support::write_file(core::config::STATIC_DIR() / "index.html",
                             R"(<script src="/static/app.js"></script>)");
    const http::TestResponse page = client.get("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    // Debug mode is off here, so the suffix is the version alone, without the seconds that a later
    // test parses.
    EXPECT_EQ(page.body, R"(<script src="/static/app.js?v=3.10.2"></script>)");

    EXPECT_EQ(client.get("/debug").status, 403);
    // The router was built before this change, so the gate has to look at the setting at request
    // time; the reload brings the written file into the running configuration.
    dir.write_config(R"({"debug_enabled": true})");
    core::config::reload_config();
    // Past the gate, the missing debug.html decides the answer: 500 instead of 403.
    EXPECT_EQ(client.get("/debug").status, 500);
    test_support::write_file(core::config::STATIC_DIR() / "debug.html", "<p>dbg</p>");
    EXPECT_EQ(client.get("/debug").body, "<p>dbg</p>");
}

TEST(HealthPages, RefusalsAndMissingPagesAnswerTheirHtmlBodies) {
    test_support::TempDataDir dir;
    http::Router router;
    routes::health::add_routes(router);
    const http::TestClient client(router);
    std::filesystem::remove(core::config::STATIC_DIR() / "index.html");
    std::filesystem::remove(core::config::STATIC_DIR() / "debug.html");
    // Both pages are absent throughout, so a 403 for /debug shows that the setting is tested
    // before the file is looked up. A numeric 0 counts as off, like a missing setting.
    const struct {
        const char* config;
        const char* path;
        int status;
        const char* body;
    } cases[] = {
        {"{}", "/", 500, "<h1>Brimlow</h1><p>static/index.html not found.</p>"},
        {"{}", "/debug", 403,
         "<h1>Debug-Modus nicht aktiviert</h1><p>Bitte in den Einstellungen unter Experten "
         "aktivieren.</p>"},
        {R"({"debug_enabled": 0})", "/debug", 403,
         "<h1>Debug-Modus nicht aktiviert</h1><p>Bitte in den Einstellungen unter Experten "
         "aktivieren.</p>"},
        {R"({"debug_enabled": true})", "/debug", 500, "<h1>debug.html nicht gefunden</h1>"},
    };
    for (const auto& c : cases) {
        // Each row replaces the configuration, or the setting of the row before would decide its
        // answer.
        dir.write_config(c.config);
        core::config::reload_config();
        const http::TestResponse answer = client.get(c.path);
        EXPECT_EQ(answer.status, c.status) << c.path << " " << c.config;
        EXPECT_EQ(answer.body, c.body) << c.path << " " << c.config;
        EXPECT_EQ(answer.header("Content-Type"), "text/html; charset=utf-8");
    }
}

TEST(HealthPages, DebugModeAddsTheEpochSecondsToTheSuffix) {
    test_support::TempDataDir dir;
    http::Router router;
    routes::health::add_routes(router);
    const http::TestClient client(router);
    test_support::write_file(core::config::STATIC_DIR() / "index.html",
                             R"(<link href="/static/a.css"><script src='/static/b.js'>)");
    core::config::set_debug_enabled(true);
    // Clock readings on both sides of the request bound the seconds in the suffix, which may roll
    // over while it runs.
    const long long before = static_cast<long long>(std::time(nullptr));
    const std::string body = client.get("/").body;
    const long long after = static_cast<long long>(std::time(nullptr));
    // Reset before the assertions, because a failed ASSERT_EQ returns from the test and would skip
    // it.
    core::config::set_debug_enabled(false);
    const std::string prefix = R"(<link href="/static/a.css?v=3.10.2-)";
    // With position 0, rfind can match at the start alone, so this is a prefix test; the parsing
    // below relies on the digits beginning at prefix.size().
    ASSERT_EQ(body.rfind(prefix, 0), 0u) << body;
    const std::size_t quote = body.find('"', prefix.size());
    const long long seconds = std::stoll(body.substr(prefix.size(), quote - prefix.size()));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    // The single-quoted script reference gets no suffix in debug mode either.
    EXPECT_EQ(body.substr(quote), R"("><script src='/static/b.js'>)");
}

}  // namespace
