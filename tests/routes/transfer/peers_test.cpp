/*
 * Checks how a peer's address becomes the list of URLs to try, a base with its token and a route
 * URL, then how GET /api/remote-hashes behaves against real HTTP servers on loopback. The first
 * two tests call the functions directly. The RemoteHashes tests go through client(), whose route
 * sends its own request to a PeerServer, and the requests recorded there show what was sent. A
 * peer's routes have to be registered before start(), and the routing table path is shared state
 * that RouteTable sets and resets.
 */
#include "routes/transfer/peers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/access.h"
#include "http/response.h"
#include "routes/transfer/peer_server.h"
#include "routes/transfer/transfer_fixture.h"
#include "support/free_port.h"

namespace {

using transfer_test::default_route;
using transfer_test::RouteTable;
using Urls = std::vector<std::string>;

TEST(UrlsToTry, TheGatewayAlternativeFromTheFirstDefaultRoute) {
    struct Case {
        const char* name;
        std::vector<std::string> table;
        std::string url;
        Urls expected;
    };
    const std::string local = "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF";
    // The given address stays first and unchanged; the alternative swaps in the gateway as host
    // but keeps scheme, path and query. A missing port or port 0 becomes 8776. A gateway or port
    // that cannot be read leaves just the given address.
    const Case cases[] = {
        {"port kept",
         {local, default_route("0101A8C0")},
         "http://nas:9000/",
         {"http://nas:9000/", "http://192.168.1.1:9000/"}},
        {"default port",
         {default_route("0101A8C0")},
         "http://nas",
         {"http://nas", "http://192.168.1.1:8776"}},
        {"port 0 counts as none",
         {default_route("0101A8C0")},
         "http://nas:0/x",
         {"http://nas:0/x", "http://192.168.1.1:8776/x"}},
        {"user information dropped",
         {default_route("0101A8C0")},
         "https://u:p@nas:1/a?b=1",
         {"https://u:p@nas:1/a?b=1", "https://192.168.1.1:1/a?b=1"}},
        {"equal gives one entry",
         {default_route("0101A8C0")},
         "http://192.168.1.1:8776",
         {"http://192.168.1.1:8776"}},
        {"second default route unused",
         {default_route("0100000A"), default_route("0101A8C0")},
         "http://h:5",
         {"http://h:5", "http://10.0.0.1:5"}},
        {"gateway not hexadecimal", {default_route("XY01A8C0")}, "http://h:5", {"http://h:5"}},
        {"gateway too short", {default_route("0101")}, "http://h:5", {"http://h:5"}},
        {"port no number", {default_route("0101A8C0")}, "http://h:abc", {"http://h:abc"}},
        {"no default route", {local}, "http://h:5", {"http://h:5"}},
    };
    for (const Case& c : cases) {
        RouteTable table(c.table);
        EXPECT_EQ(routes::transfer::urls_to_try(c.url), c.expected) << c.name;
    }
    // The tables of the loop are destroyed by now, so their reset cannot undo this path. A file
    // that does not exist counts as having no gateway.
    RouteTable missing;
    EXPECT_EQ(routes::transfer::urls_to_try("http://h:5"), Urls{"http://h:5"});
}

TEST(PeerAddress, TakesTheTokenOutAndAppendsRoutePathsToThePath) {
    // The token is percent-decoded, so %2B arrives as a plus sign, while the other parameter stays
    // in the base.
    const auto peer = routes::transfer::parse_peer_address("http://nas:8776/?token=ab%2Bc&x=1");
    EXPECT_EQ(peer.base, "http://nas:8776/?x=1");
    EXPECT_EQ(peer.token, "ab+c");
    using routes::transfer::request_url;
    // The route path goes in before the base's query, and the slashes where they meet become one.
    EXPECT_EQ(request_url(peer.base, "/api/import-file-raw"),
              "http://nas:8776/api/import-file-raw?x=1");
    EXPECT_EQ(request_url("http://h:1///", "/api/files/page", "limit=999999"),
              "http://h:1/api/files/page?limit=999999");
    // The fragment is dropped, but the path in front of it is kept.
    EXPECT_EQ(request_url("http://h/base/#f", "/api/x"), "http://h/base/api/x");
    for (const char* bad :
         {"ftp://h/", "file:///etc/passwd", "nas:8776", "http://", "http://u@/"}) {
        try {
            routes::transfer::parse_peer_address(bad);
            // Reached only if the address was accepted, since a refusal throws.
            ADD_FAILURE() << bad;
        } catch (const http::HttpError& error) {
            EXPECT_EQ(error.status(), 400) << bad;
        }
    }
}

class RemoteHashes : public transfer_test::TransferRoutes {
  protected:
    // Keeps the machine's real default route out of these tests; it would add a second address to
    // try and change the outcome of the failures.
    RouteTable no_gateway_;
    transfer_test::PeerServer peer_;
};

TEST_F(RemoteHashes, ListsThePeersTruthyHashesInOrderWithTheToken) {
    peer_.router().get("/api/files/page",
                       peer_.answering(R"({"files": [{"file_hash": "a"}, {"file_hash": ""},)"
                                       R"( {"file_hash": null}, {"id": 3}, {"file_hash": "a"},)"
                                       R"( {"file_hash": "corrupt"}]})"));
    peer_.start();
    // The question mark and equals sign are encoded so that the token stays part of the url value.
    const auto answer =
        client().get("/api/remote-hashes?url=" + peer_.url() + "/%3Ftoken%3Dsecret");
    EXPECT_EQ(answer.body, R"({"hashes":["a","a","corrupt"],"count":3})");
    ASSERT_EQ(peer_.received().size(), 1u);
    EXPECT_EQ(peer_.received()[0].token, "secret");
}

TEST_F(RemoteHashes, TakesTheTokenFromTheHeaderWhenTheAddressHasNone) {
    peer_.router().get("/api/files/page", peer_.answering(R"({"files": []})"));
    peer_.start();
    http::TestRequest request("GET", "/api/remote-hashes?url=" + peer_.url() + "/");
    request.headers = {{"X-Brimlow-Peer-Token", "from-header"}};
    EXPECT_EQ(client().request(request).body, R"({"hashes":[],"count":0})");
    // The header is still set here, so this shows that a token in the address wins over it.
    request.target = "/api/remote-hashes?url=" + peer_.url() + "/%3Ftoken%3Din-address";
    client().request(request);
    request.target = "/api/remote-hashes?url=" + peer_.url() + "/";
    // A header of 257 characters is refused before the peer is contacted, so its count stays at
    // two.
    request.headers = {{"X-Brimlow-Peer-Token", std::string(257, 'x')}};
    EXPECT_EQ(client().request(request).status, 400);
    ASSERT_EQ(peer_.received().size(), 2u);
    EXPECT_EQ(peer_.received()[0].token, "from-header");
    EXPECT_EQ(peer_.received()[1].token, "in-address");
}

TEST_F(RemoteHashes, FailuresAndEmptyPages) {
    peer_.router().get("/api/files/page", peer_.answering(R"({"total": 0})"));
    peer_.start();
    EXPECT_EQ(client().get("/api/remote-hashes?url=" + peer_.url()).body,
              R"({"hashes":[],"count":0})");
    EXPECT_EQ(client().get("/api/remote-hashes").body, R"({"detail":"Parameter 'url' fehlt"})");
    const auto dead = client().get("/api/remote-hashes?url=http://127.0.0.1:" +
                                   std::to_string(test_support::free_port()));
    EXPECT_EQ(dead.status, 502);
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the varying rest open.
    EXPECT_EQ(dead.json()["detail"].get<std::string>().rfind("Remote nicht erreichbar: ", 0), 0u);
}

// An error status counts as unreachable under that address: the gateway
// alternative (127.0.0.1, same port) answers in its place.
TEST_F(RemoteHashes, ARefusalLeavesTheAlternativeToTry) {
    // 0100007F is 127.0.0.1. This replaces the fixture's missing table until the end of the test.
    RouteTable gateway({default_route("0100007F")});
    peer_.router().get("/api/files/page", peer_.answering(R"({"files": [{"file_hash": "h"}]})"));
    peer_.prove_the_token();
    peer_.start();
    transfer_test::PeerServer refusing;
    refusing.router().get("/api/files/page",
                          refusing.answering(R"({"detail": "Zugriff verweigert"})", 403));
    // The alternative keeps the port, so both servers need the same one on different loopback
    // addresses; peer_ has to be started first for its port to be known.
    refusing.start("127.0.0.2", peer_.port());
    EXPECT_EQ(client()
                  .get("/api/remote-hashes?url=" + refusing.url("127.0.0.2") + "/%3Ftoken%3D" +
                       http::ensure_access_token())
                  .body,
              R"({"hashes":["h"],"count":1})");
    // Counted by path, because peer_ records requests to its health route too.
    EXPECT_EQ(refusing.received_on("/api/files/page"), 1u);
    EXPECT_EQ(peer_.received_on("/api/files/page"), 1u);
}

TEST_F(RemoteHashes, AnErrorStatusFailsTheAttempt) {
    peer_.router().get("/api/files/page", peer_.answering(R"({"detail": "x"})", 500));
    peer_.start();
    // The message carries the address and the status, not the detail text the peer sent.
    EXPECT_EQ(client().get("/api/remote-hashes?url=" + peer_.url()).body,
              "{\"detail\":\"Remote nicht erreichbar: " + peer_.url() + " (HTTP 500)\"}");
}

}  // namespace
