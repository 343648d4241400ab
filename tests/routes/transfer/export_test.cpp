/*
 * Sends library files from this installation to a peer and checks what the peer receives, what the
 * caller is answered and what is logged. The peers are small HTTP servers on loopback addresses
 * that record their requests, so a test can prove that a host got no file and no token. A faked
 * route table supplies a default gateway, which the export may try as an alternative address when
 * the one given fails. That alternative must first prove that it holds the access token. The
 * folder tests add the counting, the error list and the hiding of files the peer accepted.
 */
#include "routes/transfer/export.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "http/access.h"
#include "routes/net/outgoing.h"
#include "routes/transfer/import.h"
#include "routes/transfer/peer_server.h"
#include "routes/transfer/transfer_fixture.h"
#include "support/free_port.h"
#include "util/base64.h"

namespace {

namespace fs = std::filesystem;
using transfer_test::LibraryFile;
using transfer_test::query;
using Json = nlohmann::ordered_json;

// Written with blanks after the colons and commas, while the expected answers hold the compact
// form. The peer's reply is thus parsed and written out again, not pasted in as text.
constexpr const char* kImported = R"({"imported": true, "file_id": 7})";

// Base of the fixtures below: one file in a library folder, one peer that has not been started,
// and a route table without entries. A test adds the peer's routes first and then starts it.
class ExportToPeer : public transfer_test::TransferRoutes {
  protected:
    // Captures stderr around the request alone, so log_ holds just the lines of that one post. A
    // second call replaces the text of the first.
    http::TestResponse post_logged(const std::string& path, const Json& body) {
        testing::internal::CaptureStderr();
        const auto answer = client().post(path, body.dump());
        log_ = testing::internal::GetCapturedStderr();
        return answer;
    }
    // Takes a port that was free a moment ago and starts nothing on it, so a connection to this
    // address is refused at once instead of waiting for a time-out.
    std::string dead_url() const {
        return "http://127.0.0.1:" + std::to_string(test_support::free_port());
    }

    // Declared in the base class, so it is constructed before a derived fixture's gateway_ and
    // destroyed after it. A table set up later, in a derived fixture or inside a test, is the one
    // in force while that test runs.
    transfer_test::RouteTable no_gateway_;
    transfer_test::PeerServer peer_;
    // Must stay above file_, whose initializer uses it: members are initialized in the order of
    // their declaration.
    fs::path library_ = dir_.root() / "lib";
    LibraryFile file_ = LibraryFile::make(library_, "box.stl", "box.stl");
    std::string log_;
};

TEST_F(ExportToPeer, OneFileReachesThePeerWithTheTokenInTheHeaderOnly) {
    peer_.router().post("/api/import-file-raw", peer_.answering(kImported));
    peer_.start();
    // The token travels in the address as the caller types it. The export takes it out and sends
    // it as a header, so the target in the answer is the bare address with its "/" and the
    // recorded path has no query.
    const std::string target = peer_.url() + "/?token=geheim";
    const auto answer =
        post_logged("/api/export-to-remote",
                    {{"file_id", file_.id}, {"target_url", target}, {"target_dir", "Ziel"}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, R"({"exported":true,"filename":"box.stl","target":")" + peer_.url() +
                               R"(/","result":{"imported":true,"file_id":7}})");
    const auto received = peer_.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].path, "/api/import-file-raw");
    EXPECT_EQ(received[0].token, "geheim");
    const Json bundle = Json::parse(received[0].body);
    EXPECT_EQ(bundle["metadata"]["target_dir"], "Ziel");
    EXPECT_EQ(*util::b64decode_lenient(bundle["file_base64"].get<std::string>()),
              test_support::read_file(file_.path));
    // Compared in full rather than searched, so a token in the log line would fail the test as
    // well.
    EXPECT_EQ(log_, "  [LAN-Export] box.stl → " + peer_.url() + "/\n");
    EXPECT_EQ(answer.body.find("geheim"), std::string::npos);
}

TEST_F(ExportToPeer, APeerThatDoesNotImportIsNoSuccess) {
    struct Case {
        const char* name;
        std::string reply;
        int status;
    };
    const Case cases[] = {
        {"imported false", R"({"imported": false})", 200},
        {"refused", R"({"detail": "file_base64 und metadata.filename erforderlich"})", 400},
    };
    for (const Case& c : cases) {
        // A server of its own for each case, because the route's reply is fixed when it is
        // registered. The first case answers 200 with imported false, which shows that the status
        // alone does not make a success.
        transfer_test::PeerServer peer;
        peer.router().post("/api/import-file-raw", peer.answering(c.reply, c.status));
        peer.start();
        const auto answer = post_logged("/api/export-to-remote",
                                        {{"file_id", file_.id}, {"target_url", peer.url()}});
        EXPECT_EQ(answer.status, 502) << c.name;
        // Calling rfind with position 0 can match at the start only, so this is a prefix check.
        // The part after the prefix differs between the two cases and is left open.
        EXPECT_EQ(
            answer.json()["detail"].get<std::string>().rfind("Zielserver nicht erreichbar: ", 0),
            0u)
            << c.name;
    }
}

TEST_F(ExportToPeer, RefusesMissingValuesUnknownFilesAndOtherSchemes) {
    struct Case {
        const char* name;
        Json body;
        int status;
        std::string detail;
    };
    // The host "h" need not exist: these requests are refused for their values or their id, with
    // 400 or 404, before an attempt to connect could turn the answer into 502. A file id of 0
    // counts as missing, like an absent one.
    const Case cases[] = {
        {"no file id", {{"target_url", "http://h"}}, 400, "file_id und target_url erforderlich"},
        {"file id 0",
         {{"file_id", 0}, {"target_url", "http://h"}},
         400,
         "file_id und target_url erforderlich"},
        {"empty url",
         {{"file_id", file_.id}, {"target_url", ""}},
         400,
         "file_id und target_url erforderlich"},
        {"file scheme",
         {{"file_id", file_.id}, {"target_url", "file:///tmp"}},
         400,
         "Ungültige Adresse: nur http:// oder https://"},
        {"unknown id", {{"file_id", 999}, {"target_url", "http://h"}}, 404, "Datei nicht gefunden"},
    };
    for (const Case& c : cases) {
        const auto answer = client().post("/api/export-to-remote", c.body.dump());
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.json()["detail"], c.detail) << c.name;
    }
}

// The gateway alternative is the same address on 127.0.0.1; the address given
// (127.0.0.2) has nobody listening.
class ThroughTheGateway : public ExportToPeer {
  protected:
    // The token of the installation under test. A test puts it into the target address, and the
    // peer set up with prove_the_token() must hold the same one to pass the challenge.
    static std::string token() { return http::ensure_access_token(); }
    // The address is in the kernel's route table form, with the lowest byte first: read from the
    // right, 0100007F is 7F.00.00.01, which is 127.0.0.1.
    transfer_test::RouteTable gateway_{{transfer_test::default_route("0100007F")}};
};

TEST_F(ThroughTheGateway, AHostThatIsNoInstallationReceivesNoFile) {
    peer_.router().post("/api/import-file-raw", peer_.answering(kImported));
    peer_.router().get("/api/health", peer_.answering(R"({"detail": "Not Found"})", 404));
    peer_.start();
    const auto answer =
        post_logged("/api/export-to-remote",
                    {{"file_id", file_.id}, {"target_url", peer_.url("127.0.0.2") + "/?token=t"}});
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(peer_.received_on("/api/import-file-raw"), 0u);
    for (const auto& r : peer_.received()) EXPECT_EQ(r.token, "") << "the probe carries no token";
}

// Any host answers the health route as an installation does; only the
// installation holding the token can answer the challenge. Whatever the
// address given does (nobody listens, it refuses, it is down), the host at the
// alternative is sent neither the token nor a file, and the peer named is
// told unreachable.
TEST_F(ThroughTheGateway, AHostThatCannotProveTheTokenIsSentNeitherTokenNorFile) {
    // Each case pairs what the address given does with the reason the caller must read. That
    // reason belongs to the address given, even though the alternative was asked as well.
    const struct {
        const char* name;
        int named_status;  // 0: nobody listens at the address given
        std::string reason;
    } cases[] = {
        {"nobody listens", 0, "Couldn't connect to server"},
        {"refused", 403, "HTTP 403"},
        {"down", 503, "HTTP 503"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        transfer_test::PeerServer fake;
        // The fake offers working import and page routes and a health answer that looks right but
        // lacks the proof. A sender that skipped the challenge would succeed here, and the counts
        // below would show it.
        fake.router().post("/api/import-file-raw", fake.answering(kImported));
        fake.router().get("/api/files/page", fake.answering(R"({"files": []})"));
        fake.router().get("/api/health", fake.answering(R"({"status": "ok", "version": "3"})"));
        fake.start();
        transfer_test::PeerServer named;
        if (c.named_status != 0) {
            named.router().post("/api/import-file-raw",
                                named.answering(R"({"detail": "x"})", c.named_status));
            named.router().get("/api/files/page",
                               named.answering(R"({"detail": "x"})", c.named_status));
            // Takes the port of the fake, which therefore has to be started first. The alternative
            // keeps the port of the address given and changes the host, so the two servers must
            // differ in nothing else.
            named.start("127.0.0.2", fake.port());
        }
        // Kept apart from the target because the messages show the address without its token.
        const std::string given = fake.url("127.0.0.2") + "/";
        const std::string target = given + "?token=S";
        const auto single =
            post_logged("/api/export-to-remote", {{"file_id", file_.id}, {"target_url", target}});
        EXPECT_EQ(single.status, 502);
        EXPECT_EQ(single.json()["detail"],
                  "Zielserver nicht erreichbar: " + given + " (" + c.reason + ")");
        // A folder export reports failures per file inside its answer, so the count is checked
        // here and not a 502 as for the single file.
        const auto folder =
            post_logged("/api/export-folder-to-remote",
                        {{"folder_path", library_.string()}, {"target_url", target}});
        EXPECT_EQ(folder.json()["exported"], 0) << folder.body;
        // The "?" and "=" of the inner address are percent-encoded, so "?token=S" stays part of
        // the url value and is not read as a parameter of this request.
        const auto hashes = client().get("/api/remote-hashes?url=" + given + "%3Ftoken%3DS");
        EXPECT_EQ(hashes.status, 502);
        EXPECT_EQ(hashes.json()["detail"],
                  "Remote nicht erreichbar: " + given + " (" + c.reason + ")");

        EXPECT_EQ(fake.received_on("/api/import-file-raw"), 0u);
        EXPECT_EQ(fake.received_on("/api/files/page"), 0u);
        // The challenge is the one thing the fake may see. The loop checks the requests that
        // arrived and does not demand that there was one.
        for (const auto& r : fake.received()) {
            EXPECT_EQ(r.path, "/api/health");
            EXPECT_EQ(r.token, "");
        }
    }
}

// The project's own health and import routes behind the gateway: the
// installation that holds the token proves it and takes the file.
TEST_F(ThroughTheGateway, TheInstallationHoldingTheTokenTakesTheFile) {
    // The proof and the real import route together make the peer a full installation. Both have to
    // be in place before the start.
    peer_.prove_the_token();
    routes::transfer::add_api_import_file_raw_route(peer_.router());
    peer_.start();
    const auto answer = post_logged(
        "/api/export-to-remote",
        {{"file_id", file_.id}, {"target_url", peer_.url("127.0.0.2") + "/?token=" + token()}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json()["target"], peer_.url() + "/");
    EXPECT_EQ(answer.json()["result"]["imported"], true);
    EXPECT_EQ(test_support::read_file(import_folder() / "box.stl"),
              test_support::read_file(file_.path));
    // Two requests reached the peer, but the real import route is added without recording, so the
    // challenge is the single one listed. That the file arrived is shown by the comparison above.
    ASSERT_EQ(peer_.received().size(), 1u);
    EXPECT_EQ(peer_.received()[0].token, "") << "the challenge carries no token";
}

// A relay at the alternative passes the challenge on to the installation
// (127.0.0.3, same port) and its answer back: that proof names the address
// the installation was contacted at, not the relay's, so the relay is sent
// nothing.
TEST_F(ThroughTheGateway, ARelayThatAsksTheInstallationIsSentNothing) {
    transfer_test::PeerServer installation;
    installation.prove_the_token();
    // Started before the relay, because the relay takes over its port. The addresses of the two
    // then differ by their host alone, and the proof must tell them apart by that.
    installation.start("127.0.0.3");
    peer_.router().post("/api/import-file-raw", peer_.answering(kImported));
    peer_.router()
        .get("/api/health", peer_.recorded([&](http::Request& req) {
            routes::net::OutgoingRequest relayed;
            relayed.url = installation.url("127.0.0.3") +
                          "/api/health?challenge=" + req.query_text("challenge");
            return http::Response::json(Json::parse(routes::net::send_request(relayed).body));
        }))
        .query("challenge", http::text(), "");
    peer_.start("127.0.0.1", installation.port());
    const auto answer = post_logged(
        "/api/export-to-remote",
        {{"file_id", file_.id}, {"target_url", peer_.url("127.0.0.2") + "/?token=" + token()}});
    EXPECT_EQ(answer.status, 502);
    // Without this count the test would also pass if the relay had not been asked at all.
    EXPECT_EQ(installation.received_on("/api/health"), 1u) << "the challenge was relayed";
    EXPECT_EQ(peer_.received_on("/api/import-file-raw"), 0u);
    for (const auto& r : peer_.received()) EXPECT_EQ(r.token, "");
}

// Without a token there is nothing to prove it with: the alternative is not
// asked and gets no file.
TEST_F(ThroughTheGateway, WithoutATokenTheAlternativeIsNotTried) {
    // The peer could prove the token and would import the file, so the missing token in the target
    // is the one thing that stops the transfer.
    peer_.prove_the_token();
    routes::transfer::add_api_import_file_raw_route(peer_.router());
    peer_.start();
    const auto answer = post_logged(
        "/api/export-to-remote", {{"file_id", file_.id}, {"target_url", peer_.url("127.0.0.2")}});
    EXPECT_EQ(answer.status, 502);
    // Covers the recorded health route. The real import route is not recorded, so the absent file
    // in the next line is what shows that no import took place.
    EXPECT_TRUE(peer_.received().empty());
    EXPECT_FALSE(fs::exists(import_folder() / "box.stl"));
}

// A refusal counts as unreachable under that address: the gateway alternative
// (127.0.0.2, where nobody listens) is tried, and the peer named is told
// unreachable with its own failure.
TEST_F(ExportToPeer, ARefusalLeavesTheAlternativeToTry) {
    transfer_test::RouteTable gateway{{transfer_test::default_route("0200007F")}};
    peer_.router().post("/api/import-file-raw",
                        peer_.answering(R"({"detail": "Zugriff verweigert"})", 403));
    peer_.start();
    const auto answer = post_logged("/api/export-to-remote",
                                    {{"file_id", file_.id}, {"target_url", peer_.url() + "/"}});
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.json()["detail"],
              "Zielserver nicht erreichbar: " + peer_.url() + "/ (HTTP 403)");
    // One request, so the refusal led neither to a second try at the same address nor to a lost
    // first one. The message above carries the 403 and not the connection error of the
    // alternative.
    EXPECT_EQ(peer_.received_on("/api/import-file-raw"), 1u);
}

// A redirect would carry the token header to a host nobody named.
TEST_F(ExportToPeer, ARequestWithTheTokenFollowsNoRedirect) {
    transfer_test::PeerServer elsewhere;
    elsewhere.router().post("/api/import-file-raw", elsewhere.answering(kImported));
    elsewhere.start();
    // Status 307 keeps the method and the body, so a client that followed it would post the whole
    // bundle to the other server, along with its headers. The other server accepts imports, so a
    // followed redirect would end in 200 and not in 502.
    peer_.router().post("/api/import-file-raw", peer_.recorded([&](http::Request&) {
        http::Response moved = http::Response::empty(307);
        moved.set_header("Location", elsewhere.url() + "/api/import-file-raw");
        return moved;
    }));
    peer_.start();
    const auto answer =
        post_logged("/api/export-to-remote",
                    {{"file_id", file_.id}, {"target_url", peer_.url() + "/?token=g"}});
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.json()["detail"],
              "Zielserver nicht erreichbar: " + peer_.url() + "/ (HTTP 307)");
    EXPECT_TRUE(elsewhere.received().empty());
}

// The address given (127.0.0.2) reaches a server that refuses every file with
// 400; the gateway alternative (127.0.0.1, same port) is the installation
// holding the token.
class RefusedUnderTheAddress : public ExportToPeer {
  protected:
    // The order matters: peer_ gets its port by starting, and refusing_ then listens on the same
    // port under the other address. Members are constructed before this body runs, so the gateway
    // table is already in place.
    RefusedUnderTheAddress() {
        peer_.router().post("/api/import-file-raw", peer_.answering(kImported));
        peer_.prove_the_token();
        peer_.start();
        refusing_.router().post("/api/import-file-raw",
                                refusing_.answering(R"({"detail": "refused"})", 400));
        refusing_.start("127.0.0.2", peer_.port());
    }
    // Points at the refusing server and carries the right token, so the first attempt fails with
    // 400 and the alternative can be challenged.
    std::string target() const {
        return refusing_.url("127.0.0.2") + "/?token=" + http::ensure_access_token();
    }
    transfer_test::RouteTable gateway_{{transfer_test::default_route("0100007F")}};
    transfer_test::PeerServer refusing_;
};

TEST_F(RefusedUnderTheAddress, OneFileGoesToTheAlternative) {
    const auto answer =
        post_logged("/api/export-to-remote", {{"file_id", file_.id}, {"target_url", target()}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json()["target"], peer_.url() + "/");
    // The three counts trace the path: the file is refused once at the address given, the
    // alternative proves itself once, and then it takes the file once.
    EXPECT_EQ(refusing_.received_on("/api/import-file-raw"), 1u);
    EXPECT_EQ(peer_.received_on("/api/health"), 1u);
    EXPECT_EQ(peer_.received_on("/api/import-file-raw"), 1u);
}

TEST_F(RefusedUnderTheAddress, EveryFileOfAFolderCountsAsExported) {
    // A second row in the same folder, so that a proof per file would show up as two health
    // requests.
    LibraryFile::make(library_, "pyramid.stl", "pyr.stl");
    const auto answer = post_logged("/api/export-folder-to-remote",
                                    {{"folder_path", library_.string()}, {"target_url", target()}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json()["exported"], 2);
    EXPECT_EQ(answer.json()["errors"], Json::array());
    // The address given is still tried first for each of the two files, so it refuses twice. What
    // is kept between the files is the proof of the alternative, not the choice of the address.
    EXPECT_EQ(refusing_.received_on("/api/import-file-raw"), 2u);
    EXPECT_EQ(peer_.received_on("/api/health"), 1u) << "proved once for the whole folder";
    EXPECT_EQ(peer_.received_on("/api/import-file-raw"), 2u);
}

// The whole time of a request to a peer is bounded by its size: here 1 s of
// margin and about 1 s for the small bundle and the answer's bound. A peer
// that answers 200 and then trickles a byte every half second never trips
// the stall time-out, only this limit.
TEST_F(ExportToPeer, APeerThatTricklesItsAnswerEndsTheExportWithAnError) {
    // Set through a free function, so the rule outlasts this fixture. It is put back right after
    // the request, before the checks, so that later tests run under the defaults.
    routes::net::set_total_time_rule({.bytes_per_second = 1024.0 * 1024.0, .margin_seconds = 1});
    transfer_test::TricklingPeer trickling;
    const auto answer = post_logged("/api/export-to-remote",
                                    {{"file_id", file_.id}, {"target_url", trickling.url()}});
    routes::net::set_total_time_rule({});
    EXPECT_EQ(answer.status, 502);
    const std::string detail = answer.json()["detail"];
    // The number of seconds depends on the size of the bundle, so the text before it and the text
    // after it are compared separately and the number is left open.
    const std::string named =
        "Zielserver nicht erreichbar: " + trickling.url() + " (Zeitlimit von ";
    EXPECT_EQ(detail.substr(0, named.size()), named) << detail;
    EXPECT_TRUE(detail.ends_with(" s überschritten)")) << detail;
}

// A library folder with the four kinds of row that matter to a folder export: a plain file, one in
// a subfolder, one whose file is gone and one that is hidden.
class FolderExport : public ExportToPeer {
  protected:
    FolderExport() {
        second_ = LibraryFile::make(library_ / "sub", "pyramid.stl", "pyr.stl");
        // Runs while just the first two rows exist and puts the file from "sub" under the library
        // folder itself, so that an export of that folder includes it. The rows made afterwards
        // get their folder from make().
        transfer_test::execute("UPDATE stl_files SET library_folder = ?", {library_.string()});
        gone_ = LibraryFile::make(library_, "torus.stl", "gone.stl");
        // The row stays behind without its file. Together with the two present files it makes the
        // total of 3 in the tests, while the hidden row is not counted.
        fs::remove(gone_.path);
        hidden_ = LibraryFile::make(library_, "bunny.stl", "hidden.stl");
        transfer_test::execute("UPDATE stl_files SET hidden = 1 WHERE id = ?", {hidden_.id});
    }
    // Starts at 1 because of the row hidden in the constructor, so a test expects 1 plus the
    // number of files that were accepted.
    std::int64_t hidden_count() const {
        return query("SELECT COUNT(*) FROM stl_files WHERE hidden = 1")[0][0].as_int();
    }
    LibraryFile second_, gone_, hidden_;
};

TEST_F(FolderExport, APeerThatImportsNothingLeavesEveryFileVisible) {
    peer_.router().post("/api/import-file-raw", peer_.answering(R"({"imported": false})"));
    peer_.start();
    const auto answer = post_logged(
        "/api/export-folder-to-remote",
        {{"folder_path", library_.string()}, {"target_url", peer_.url()}, {"trash_after", true}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    const Json reply = answer.json();
    EXPECT_EQ(reply["exported"], 0);
    EXPECT_EQ(reply["total"], 3);
    // Two files the peer did not import and one that is missing on disk. Although trash_after is
    // set, none of them may be hidden, since the sender would otherwise lose sight of a file that
    // exists nowhere else.
    EXPECT_EQ(reply["errors"].size(), 3u);
    EXPECT_EQ(hidden_count(), 1);  // only the row hidden before
    EXPECT_EQ(query("SELECT COUNT(*) FROM file_change_log")[0][0].as_int(), 0);
}

TEST_F(FolderExport, AcceptedFilesAreHiddenAndCountedMissingOnesListed) {
    peer_.router().post("/api/import-file-raw", peer_.answering(kImported));
    peer_.start();
    // The text "ja" in place of a boolean counts as a yes, as the hidden rows further down show.
    const auto answer =
        post_logged("/api/export-folder-to-remote", {{"folder_path", library_.string() + "/"},
                                                     {"target_url", peer_.url()},
                                                     {"trash_after", "ja"}});
    // The path is compared exactly: with its trailing "/" no row matches.
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.json()["detail"], "Keine Dateien im Ordner: " + library_.string() + "/");

    const auto done = post_logged(
        "/api/export-folder-to-remote",
        {{"folder_path", library_.string()}, {"target_url", peer_.url()}, {"trash_after", "ja"}});
    ASSERT_EQ(done.status, 200) << done.body;
    const Json reply = done.json();
    EXPECT_EQ(reply["exported"], 2);
    EXPECT_EQ(reply["total"], 3);
    EXPECT_EQ(reply["errors"].dump(),
              R"([{"filename":"gone.stl","error":"Datei nicht vorhanden"}])");
    EXPECT_EQ(reply["folder_name"], "lib");
    // The row hidden from the start plus the two accepted files. The missing one stays visible
    // because it was not exported, and the change log gets an entry for the two new ones only.
    EXPECT_EQ(hidden_count(), 3);
    EXPECT_EQ(query("SELECT COUNT(*) FROM file_change_log WHERE action = 'hidden'")[0][0].as_int(),
              2);
    EXPECT_EQ(log_, "  [LAN-Export] Ordner 'lib': 2/3 exportiert\n");
    for (const auto& r : peer_.received()) {
        const Json meta = Json::parse(r.body)["metadata"];
        // The subfolder is the name of the exported folder for both files, also for the one that
        // lies in "sub" below it. A target_dir is left out when the request names none.
        EXPECT_EQ(meta["subfolder"], "lib");
        EXPECT_FALSE(meta.contains("target_dir"));
    }
    EXPECT_TRUE(fs::exists(file_.path));  // hidden, never moved
}

TEST_F(FolderExport, AnUnreachablePeerFailsEveryFile) {
    const auto answer =
        client().post("/api/export-folder-to-remote",
                      Json{{"folder_path", library_.string()}, {"target_url", dead_url()}}.dump());
    const Json reply = answer.json();
    EXPECT_EQ(reply["exported"], 0);
    // The reason in the list is a general text without the peer's address or the network error,
    // unlike the message of a single export.
    EXPECT_EQ(reply["errors"][0]["error"], "Transfer fehlgeschlagen");
    EXPECT_EQ(
        client().post("/api/export-folder-to-remote", R"({"folder_path": ""})").json()["detail"],
        "folder_path und target_url erforderlich");
}

// The peer runs the real import route (in this process it shares the database).
TEST_F(ExportToPeer, TheRealImportTakesTheFileOnceAndKeepsItsRowOnASecondExport) {
    routes::transfer::add_api_import_file_raw_route(peer_.router());
    peer_.start();
    // The same request is sent twice. The second time the name is taken in the import folder by
    // identical content, so the import must return the existing row instead of storing "box
    // (1).stl".
    const Json body = {{"file_id", file_.id}, {"target_url", peer_.url()}};
    const Json first = post_logged("/api/export-to-remote", body).json();
    const Json second = post_logged("/api/export-to-remote", body).json();
    ASSERT_EQ(first["result"]["imported"], true) << first.dump();
    EXPECT_EQ(second["result"]["file_id"], first["result"]["file_id"]);
    EXPECT_EQ(first["result"]["path"], (import_folder() / "box.stl").string());
    EXPECT_EQ(test_support::read_file(import_folder() / "box.stl"),
              test_support::read_file(file_.path));
}

}  // namespace
