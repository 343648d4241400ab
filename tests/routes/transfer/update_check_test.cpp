/*
 * Pins down how an installation learns of a newer version: a search takes the number out of a
 * page's text, and a route fetches such a page and answers the number beside the local one. The
 * phrase tests pass page texts straight to the search. The route tests run a peer server on
 * loopback: they add its pages, start it, and write its address to the configuration before they
 * ask the route, which reduces its failures to one fixed answer.
 */
#include "routes/transfer/update_check.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/config.h"
#include "routes/transfer/peer_server.h"
#include "routes/transfer/transfer_fixture.h"
#include "support/free_port.h"

namespace {

using Json = nlohmann::ordered_json;

TEST(VersionPhrase, FindsTheFirstVersionAfterThePhrase) {
    struct Case {
        const char* page;
        std::optional<std::string> version;
    };
    // Together the rows fix the pattern: the phrase in exactly this case, a "v", at most one tag
    // with something between its brackets, then a run of digits and dots, which is why a closing
    // full stop stays in "3.11.0.". A failed place does not end the search: at "vX" there is no
    // number, so it moves on, takes 2.0 and never gets to 4.0. Bytes that are not valid UTF-8
    // before the phrase do no harm.
    const Case cases[] = {
        {"<p>Aktuelle Version: v3.11.0</p>", "3.11.0"},
        {"Aktuelle Version: v<b>3.11.0</b>", "3.11.0"},
        {"Aktuelle Version: v<b><i>3.11.0</i></b>", std::nullopt},
        {"Aktuelle Version:\n  v3.11.0", "3.11.0"},
        {"Aktuelle Version: 3.11.0", std::nullopt},
        {"aktuelle version: v3.11.0", std::nullopt},
        {"Aktuelle Version: v3.11.0.", "3.11.0."},
        {"Aktuelle Version: vX Aktuelle Version: v2.0 Aktuelle Version: v4.0", "2.0"},
        {"\xff\xfe Aktuelle Version: v1.2", "1.2"},
        {"Aktuelle Version: v<>3.1", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(routes::transfer::find_version_phrase(c.page), c.version) << c.page;
}

// Every white space of Unicode separates the phrase from the "v", written as
// UTF-8; other invisible characters and a lone Latin-1 no-break space do not.
TEST(VersionPhrase, AnyUnicodeWhiteSpaceSeparates) {
    // A character must be compared by its whole byte sequence: C2 A0 separates, while C2 A1 and a
    // single C2 or A0 do not. The row with several kinds also shows that a run may mix them and
    // that the control character 0x1F counts as white space.
    const struct {
        const char* what;
        std::string blank;
        bool matches;
    } cases[] = {
        {"U+0085 next line", "\xC2\x85", true},
        {"U+00A0 no-break space", "\xC2\xA0", true},
        {"U+1680 ogham space mark", "\xE1\x9A\x80", true},
        {"U+2000 en quad", "\xE2\x80\x80", true},
        {"U+2007 figure space", "\xE2\x80\x87", true},
        {"U+200A hair space", "\xE2\x80\x8A", true},
        {"U+2028 line separator", "\xE2\x80\xA8", true},
        {"U+2029 paragraph separator", "\xE2\x80\xA9", true},
        {"U+202F narrow no-break space", "\xE2\x80\xAF", true},
        {"U+205F math space", "\xE2\x81\x9F", true},
        {"U+3000 ideographic space", "\xE3\x80\x80", true},
        {"several kinds in a row", "\xC2\xA0\t\xE3\x80\x80 \x1f", true},
        {"U+200B zero width space", "\xE2\x80\x8B", false},
        {"U+FEFF byte-order mark", "\xEF\xBB\xBF", false},
        {"U+00A1 next to the no-break space", "\xC2\xA1", false},
        {"a lone Latin-1 no-break space", "\xA0", false},
        {"a cut-off no-break space", "\xC2", false},
    };
    for (const auto& c : cases) {
        const std::string page = "<p>Aktuelle Version:" + c.blank + "v6.0</p>";
        EXPECT_EQ(routes::transfer::find_version_phrase(page),
                  c.matches ? std::optional<std::string>("6.0") : std::nullopt)
            << c.what;
    }
}

class UpdateCheck : public transfer_test::TransferRoutes {
  protected:
    // The override is process-wide, so it is set for each test and taken away in the destructor.
    // Without it can_auto_update would depend on how the test binary was built.
    UpdateCheck() { routes::transfer::set_packaged_build_override(false); }
    ~UpdateCheck() override { routes::transfer::set_packaged_build_override(std::nullopt); }
    // Has to run before check(), and after the server's start when the address comes from
    // site_.url().
    void use_site(const std::string& url) {
        core::config::save_config(Json{{"update_base_url", url}});
    }
    std::string check() const { return client().get("/api/check-update").body; }
    transfer_test::PeerServer site_;
};

TEST_F(UpdateCheck, AnswersTheSitesVersionBesideTheLocalOne) {
    site_.router().get("/", site_.recorded([](http::Request&) {
        return http::Response::html("<h1>Aktuelle Version: v<b>3.11.0</b></h1>");
    }));
    site_.start();
    use_site(site_.url() + "/");
    // The local version is written out here, so this text changes when the program's version does.
    // The override set in the constructor accounts for the false; switching it below turns the
    // same field to true.
    EXPECT_EQ(check(), R"({"ok":true,"latest":"3.11.0","local":"3.10.2","can_auto_update":false})");
    routes::transfer::set_packaged_build_override(true);
    EXPECT_EQ(routes::transfer::check_update()["can_auto_update"], true);
    ASSERT_FALSE(site_.received().empty());
}

TEST_F(UpdateCheck, EveryFailureIsOkFalse) {
    site_.router().get("/", site_.answering(R"({"detail": "Not Found"})", 404));
    site_.router().get("/plain", site_.recorded([](http::Request&) {
        return http::Response::html("Version 3.11.0");
    }));
    site_.start();
    // Each row fails at a different stage, from the address itself over the connection and the
    // status to the text of the page. The page at "/plain" does contain a number, but without the
    // phrase it is not taken.
    const std::string cases[] = {
        "",                                                               // not configured
        site_.url(),                                                      // 404
        site_.url() + "/plain",                                           // no phrase
        "http://127.0.0.1:" + std::to_string(test_support::free_port()),  // unreachable
        "http://update.example.invalid",                                  // plain http elsewhere
        "ftp://127.0.0.1/",                                               // no http(s)
    };
    for (const std::string& url : cases) {
        use_site(url);
        // The client gets no reason, only this body, so the address is printed to tell which row
        // failed.
        EXPECT_EQ(check(), R"({"ok":false})") << url;
    }
}

}  // namespace
