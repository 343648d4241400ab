/*
 * Imports G-code into 3MF models through /api/gcode/import and /api/gcode/reverse-link, and checks
 * the answer, the print_log rows, the data in the archive and what becomes of the source file. The
 * fixture copies real sample files into a library folder, so the tests may change them freely. An
 * import first embeds and logs the G-code and then, with delete_source, hands the source to the
 * trash; several tests fail or stop that second step and check what remains. Start-up repair is
 * run by calling reconcile_trash_folders directly.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/threemf_embed.h"
#include "http/application.h"
#include "http/http_server.h"
#include "platform/file_ops.h"
#include "routes/gcode_watch/gcode_watch_fixture.h"
#include "routes/prints/gcode_parsers.h"
#include "routes/trash.h"
#include "routes/trash/fault_points.h"
#include "routes/trash/startup.h"
#include "routes/trash/store.h"
#include "support/temp_folder.h"
#include "support/test_files.h"
#include "util/json_text.h"

namespace gcode_watch_test {
namespace {

using routes::gcode_watch::ConsolidatedSource;
using test_support::execute;
using test_support::query_value;

// Keeps one library with one 3MF model and one G-code file, both on disk and both with a row in
// stl_files.
class GcodeImport : public GcodeWatchRoutes {
  protected:
    void SetUp() override {
        library_ = _dir.root() / "library";
        fs::create_directories(library_ / "prints");
        // The library folder is entered in the config file as well as in the table. A changed
        // config file counts once reload_config has run, so the order of write and reload matters.
        _dir.write_config(Json{{"library_folders", {library_.string()}}}.dump());
        core::config::reload_config();
        execute("INSERT INTO library_folders (dirpath, name, added_at) VALUES (?, 'lib', '')",
                {library_.string()});
        model_path_ = library_ / "torus_and_nut.3mf";
        fs::copy_file(test_support::real_file("torus_and_nut.3mf"), model_path_);
        model_id_ = add_file(model_path_, "3mf");
        gcode_path_ = library_ / "prints" / "hex_nut_petg.gcode";
        fs::copy_file(test_support::real_file("hex_nut_petg.gcode"), gcode_path_);
        gcode_id_ = add_file(gcode_path_, "gcode");
    }

    // The text in more is pasted in behind file_id and must therefore begin with a comma. The
    // default keeps the source; passing "" leaves delete_source out, and the route then takes the
    // source away. The path goes through Json so that special characters, even a NUL byte, are
    // escaped.
    http::TestResponse import(const fs::path& gcode, std::int64_t file_id,
                              const std::string& more = R"(, "delete_source": false)") {
        return post_quietly("/api/gcode/import",
                            R"({"gcode_path": )" + Json(gcode.string()).dump() +
                                R"(, "file_id": )" + std::to_string(file_id) + more + "}");
    }

    // A trash of the test's own: the file moves into a folder, the call is kept.
    void connect_trash() {
        // The call is kept after the rename, so an entry in trashed_ also means that the file has
        // moved. Both folders lie under the test's root, as a rename cannot cross file systems.
        routes::gcode_watch::set_trash_consolidated_file([this](const ConsolidatedSource& source) {
            fs::create_directories(_dir.root() / "trash");
            fs::rename(source.file, _dir.root() / "trash" / source.file.filename());
            trashed_.push_back(source);
        });
    }

    // The exact body of a successful import into the fixture's model; tests compare text, so
    // member order counts. The version is the only part that changes from import to import.
    std::string success(int version) const {
        return R"({"success":true,"file_id":)" + std::to_string(model_id_) +
               R"(,"gcode_version":)" + std::to_string(version) +
               R"(,"converted_stl":false,"file_name":"torus_and_nut.3mf"})";
    }

    static std::int64_t print_rows() {
        return query_value("SELECT COUNT(*) FROM print_log").as_int();
    }

    fs::path library_, model_path_, gcode_path_;
    std::int64_t model_id_ = 0, gcode_id_ = 0;
    std::vector<ConsolidatedSource> trashed_;
};

// Importing the same source twice is allowed while it stays in place: each import adds a version,
// and nothing is replaced.
TEST_F(GcodeImport, RealGcodeIntoARealModelTwice) {
    EXPECT_EQ(import(gcode_path_, model_id_).body, success(1));
    EXPECT_EQ(import(gcode_path_, model_id_).body, success(2));

    // The expected metadata comes from parsing the source directly, so the test checks that the
    // import stores it unchanged, not that the parser is right.
    const Json meta = routes::prints::_parse_plain_gcode(gcode_path_).meta;
    // Ordered by id, row i belongs to version i + 1 and to entry i of the archive's prints.
    const auto rows = core::database::db_session([](core::database::Connection& conn) {
        return conn.execute("SELECT * FROM print_log ORDER BY id");
    });
    ASSERT_EQ(rows.size(), 2u);
    const auto data = core::threemf_embed::read_print_data(model_path_);
    // Must stop the test here, since the next line dereferences the optional.
    ASSERT_TRUE(data);
    const Json& prints = (*data)["prints"];
    ASSERT_EQ(prints.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const auto& row = rows[i];
        EXPECT_EQ(row["file_id"].as_int(), model_id_);
        EXPECT_EQ(row["embedded_in_3mf"].as_int(), 1);
        EXPECT_EQ(row["gcode_version"].as_int(), i + 1);
        EXPECT_EQ(row["status"].as_text(), "printed");
        EXPECT_EQ(row["printer"].as_text(), "MK3S");
        EXPECT_EQ(row["material"].as_text(), "PETG");
        EXPECT_EQ(row["layer_height"].as_real(), 0.3);
        EXPECT_EQ(row["slicer_version"].as_text(), "PrusaSlicer 2.5.0");
        EXPECT_EQ(row["metadata_json"].as_text(), util::json_dumps(meta));
        // Table and archive must carry the same time text, so one import may not take the time
        // twice.
        EXPECT_EQ(row["printed_at"].as_text(), prints[i]["printed_at"]);
        EXPECT_EQ(prints[i].size(), 29u);  // the 28 members and the version
        EXPECT_EQ(prints[i]["gcode_version"], i + 1);
        EXPECT_TRUE(prints[i]["support_enabled"].is_boolean());
        EXPECT_EQ(prints[i]["layer_height"], meta["layer_height_gcode"]);
    }
    // The second version is read back and must equal the source byte for byte.
    EXPECT_EQ(core::threemf_embed::extract_gcode(model_path_, 2),
              test_support::read_file(gcode_path_));
    EXPECT_TRUE(fs::exists(gcode_path_));  // delete_source false keeps file and row
    EXPECT_EQ(query_value("SELECT COUNT(*) FROM stl_files WHERE id = ?", {gcode_id_}).as_int(), 1);
}

TEST_F(GcodeImport, DeleteSourceMovesItToTheTrashAndForgetsItsRow) {
    connect_trash();
    // Puts the file into the inbox first, so that the empty list further down proves the import
    // removed the notice.
    detect(gcode_path_.string());
    ASSERT_EQ(core::ipc_bridge::get_gcode_notifications().size(), 1u);
    EXPECT_EQ(import(gcode_path_, model_id_, "").body, success(1));  // delete_source by default
    ASSERT_EQ(trashed_.size(), 1u);
    EXPECT_EQ(trashed_[0].file, gcode_path_);
    EXPECT_EQ(trashed_[0].source_file_id, gcode_id_);
    EXPECT_EQ(trashed_[0].consolidated_into_file_id, model_id_);
    EXPECT_EQ(trashed_[0].library_folder, library_.string());
    EXPECT_FALSE(fs::exists(gcode_path_));
    EXPECT_EQ(query_value("SELECT COUNT(*) FROM stl_files WHERE id = ?", {gcode_id_}).as_int(), 0);
    // Deleting the row is also logged, under the id the row had.
    EXPECT_EQ(
        query_value("SELECT action FROM file_change_log WHERE file_id = ?", {gcode_id_}).as_text(),
        "deleted");
    EXPECT_TRUE(core::ipc_bridge::get_gcode_notifications().empty());
    EXPECT_EQ(print_rows(), 1);

    // Repeating the request finds no source and gets 404; it must not add a second version.
    const auto again = import(gcode_path_, model_id_, "");
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.json()["detail"], "GCode-Datei nicht gefunden");
}

// No hook is set here, so the built-in trash runs. Its record must lead back to the old place,
// name the model that took the G-code, and point to a file with unchanged content.
TEST_F(GcodeImport, WithoutAStandInTheSourceGoesIntoTheUserTrashWithItsRecord) {
    EXPECT_EQ(import(gcode_path_, model_id_, "").body, success(1));
    EXPECT_FALSE(fs::exists(gcode_path_));
    const auto records = routes::trash::_load_trash_manifest();
    ASSERT_EQ(records.size(), 1u);
    const auto& record = records[0];
    EXPECT_EQ(record["original_path"], gcode_path_.string());
    EXPECT_EQ(record["consolidated_into_file_id"], model_id_);
    EXPECT_EQ(record["library_folder"], library_.string());
    EXPECT_EQ(test_support::read_file(record["trash_path"].get<std::string>()),
              test_support::read_file(test_support::real_file("hex_nut_petg.gcode")));
    EXPECT_EQ(query_value("SELECT COUNT(*) FROM stl_files WHERE id = ?", {gcode_id_}).as_int(), 0);
}

// A double click: imports of one source posted at once to a listening
// server, each naming it in another spelling (as the inbox and a reverse link
// may). The first takes the source away, and the others meet it gone as they
// would one after the other.
TEST_F(GcodeImport, ImportsOfOneSourceAtOnceImportItOnce) {
    http::Application app("brimlow", "test");
    app.include(_router);
    // Port 0 lets the system pick a free port, known once bind has succeeded; that is why bind
    // comes before the serving thread. Four workers for three requests means that none has to wait
    // for another to finish before it is handled.
    http::HttpServer server(app, http::ServerOptions{.host = "127.0.0.1", .port = 0, .workers = 4});
    std::string error;
    ASSERT_TRUE(server.bind(error)) << error;
    std::thread serving([&] { server.run(); });

    const fs::path linked_folder = library_.parent_path() / "linked_library";
    fs::create_directory_symlink(library_, linked_folder);
    // Three texts for one file: the plain path, one through the linked library folder, and one
    // with "prints/../prints". Telling sources apart by their text would let all three import.
    const fs::path spellings[] = {
        gcode_path_,
        linked_folder / gcode_path_.lexically_relative(library_),
        library_ / "prints" / ".." / "prints" / gcode_path_.filename(),
    };
    constexpr int kImports = 3;
    // Each client waits here until the third has arrived, so the posts leave as close together as
    // threads allow.
    std::latch all_ready(kImports);
    struct Answer {
        int status = 0;  // 0: no answer came
        std::string body;
    };
    // Sized before the threads start: each writes its own element and nothing is moved, so no lock
    // is needed.
    std::vector<Answer> answers(kImports);
    std::vector<std::thread> clients;
    // Standard error is captured once around all clients, because the capture belongs to the whole
    // process and cannot be started per thread.
    testing::internal::CaptureStderr();
    for (int i = 0; i < kImports; ++i) {
        clients.emplace_back([&, i] {
            httplib::Client client("127.0.0.1", server.port());
            client.set_read_timeout(std::chrono::seconds(60));
            all_ready.arrive_and_wait();
            const std::string body = Json{
                {"gcode_path", spellings[i].string()},
                {"file_id", model_id_},
                {"delete_source", true}}.dump();
            if (const auto answer = client.Post("/api/gcode/import", body, "application/json")) {
                answers[i] = {answer->status, answer->body};
            }
        });
    }
    // The clients must be done before the server stops, and the serving thread can be joined only
    // after stop has let run return.
    for (auto& client : clients) client.join();
    testing::internal::GetCapturedStderr();
    server.stop();
    serving.join();

    // Which client wins is left open, so the statuses are compared without regard to order.
    std::multiset<int> statuses;
    for (const Answer& answer : answers) {
        statuses.insert(answer.status);
        const std::string expected =
            answer.status == 200 ? success(1) : R"({"detail":"GCode-Datei nicht gefunden"})";
        EXPECT_EQ(answer.body, expected) << answer.status;
    }
    EXPECT_EQ(statuses, (std::multiset<int>{200, 404, 404}));
    EXPECT_EQ(print_rows(), 1);
    EXPECT_EQ((*core::threemf_embed::read_print_data(model_path_))["prints"].size(), 1u);
    EXPECT_FALSE(fs::exists(gcode_path_));
    EXPECT_EQ(routes::trash::_load_trash_manifest().size(), 1u);
}

// A refused import takes no lock: many of them, each naming another path,
// leave nothing behind in this process.
TEST_F(GcodeImport, RefusedImportsLeaveNoLockBehind) {
    test_support::write_file(library_ / "notes.txt", "no G-code");
    // With ".gcode" the name has 256 characters, one more than the 255 bytes common Linux file
    // systems allow. Such a path must still give the plain 404.
    const std::string long_name(250, 'n');
    std::vector<fs::path> refused = {library_ / "notes.txt"};
    for (int i = 0; i < 3000; ++i) {
        // Each path is different, so a lock entry left per refused path would add up to 3000.
        refused.push_back(library_ / ("missing_" + std::to_string(i)) / (long_name + ".gcode"));
    }
    for (const fs::path& path : refused) {
        // These requests ask for the source to be deleted, the variant that has most to guard, and
        // are refused all the same.
        const auto answer = import(path, model_id_, "");
        ASSERT_EQ(answer.status, 404) << path;
    }
    // Counted after the last request, when no import is running, so the number must be exactly
    // zero.
    EXPECT_EQ(platform::path_lock_counts().files, 0u);
    EXPECT_EQ(print_rows(), 0);
}

TEST_F(GcodeImport, AFailingTrashLeavesTheImportASuccess) {
    // The hook throws after the G-code has been embedded. The import cannot be taken back by then,
    // so the failure becomes a warning and the answer stays a success.
    routes::gcode_watch::set_trash_consolidated_file(
        [](const ConsolidatedSource&) { throw std::runtime_error("Datenträger voll"); });
    const auto answer = import(gcode_path_, model_id_, R"(, "delete_source": true)");
    EXPECT_EQ(answer.body, success(1));
    EXPECT_NE(_stderr.find("  \u26A0 Consolidation-Trash fehlgeschlagen (Import selbst war "
                           "erfolgreich): "),
              std::string::npos);
    // The source was not moved, so its row must stay too; otherwise the file would lie in the
    // library without an entry.
    EXPECT_TRUE(fs::exists(gcode_path_));
    EXPECT_EQ(query_value("SELECT COUNT(*) FROM stl_files WHERE id = ?", {gcode_id_}).as_int(), 1);
}

// A kill right after the source's record is saved: the next start takes the
// source's row away, as the import would have.
TEST_F(GcodeImport, AKillAfterTheSourceIsRecordedLeavesNoRowBehind) {
    // The rating marks the row: finding 3 in the snapshot at the end proves that the row was read
    // before it was deleted.
    execute("UPDATE stl_files SET rating = 3 WHERE id = ?", {gcode_id_});
    bool killed = false;
    // The hook is called at named points, and this one acts at a single point. It refers to a
    // local variable, so it has to be cleared before the test returns.
    routes::trash::set_fault_hook([&](std::string_view point) {
        if (point != "consolidation.saved") return;
        killed = true;
        throw routes::trash::SimulatedKill{};
    });
    import(gcode_path_, model_id_, R"(, "delete_source": true)");
    routes::trash::set_fault_hook({});
    // Without this check the test could pass with the hook never reached, since an undisturbed
    // import removes the row as well.
    ASSERT_TRUE(killed);
    testing::internal::CaptureStderr();
    routes::trash::reconcile_trash_folders();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(query_value("SELECT COUNT(*) FROM stl_files WHERE id = ?", {gcode_id_}).as_int(), 0);
    // Reads the manifest from disk, so what counts is the saved record and not something held in
    // memory.
    const Json records =
        util::json_loads(test_support::read_file(_dir.app() / "_trash" / "_manifest.json"));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["original_path"], gcode_path_.string());
    EXPECT_EQ(records[0]["metadata_snapshot"]["rating"], 3);
}

// A slicer's output folder outside the library, watched for G-code; the
// import's delete_source sends the file from there into the trash.
class GcodeFromAWatchFolder : public GcodeImport {
  protected:
    // The config file is written anew as a whole, so the library folder must be named again beside
    // the watched one. The G-code copied here gets no row in stl_files, unlike the one in the
    // library.
    void SetUp() override {
        GcodeImport::SetUp();
        watched_ = _dir.root() / "slicer-out";
        _dir.write_config(Json{{"library_folders", {library_.string()}},
                               {"gcode_watch_folders", {watched_.string()}}}
                              .dump());
        core::config::reload_config();
        watched_gcode_ = watched_ / "hex_nut_petg.gcode";
        fs::create_directories(watched_);
        fs::copy_file(test_support::real_file("hex_nut_petg.gcode"), watched_gcode_);
    }
    // Plays the next program start, with its messages kept out of the test output.
    static void reconcile() {
        testing::internal::CaptureStderr();
        routes::trash::reconcile_trash_folders();
        testing::internal::GetCapturedStderr();
    }

    fs::path watched_, watched_gcode_;
};

TEST_F(GcodeFromAWatchFolder, ComesBackFromTheTrashToItsFolder) {
    ASSERT_EQ(import(watched_gcode_, model_id_, R"(, "delete_source": true)").body, success(1));
    const auto records = routes::trash::_load_trash_manifest();
    ASSERT_EQ(records.size(), 1u);
    // The file came from outside every library folder, so the record names none, and restoring
    // must rely on original_path.
    EXPECT_EQ(records[0]["library_folder"], "");
    EXPECT_FALSE(fs::exists(watched_gcode_));

    // The fixture's router does not have the trash routes yet; they are added here for the restore
    // request.
    routes::trash::add_routes(_router);
    const auto r =
        post_quietly("/api/trash/" + records[0]["uid"].get<std::string>() + "/restore", "");
    // The zero counts follow from the source having had no row: there were no tags or categories
    // to bring back.
    EXPECT_EQ(r.body, R"({"restored":true,"path":")" + watched_gcode_.string() +
                          R"(","metadata_restored":{"tags":0,"categories":0}})");
    EXPECT_EQ(test_support::read_file(watched_gcode_),
              test_support::read_file(test_support::real_file("hex_nut_petg.gcode")));
    EXPECT_TRUE(routes::trash::_load_trash_manifest().empty());
}

// A kill right after the move: the start gives the file in the trash its
// record, so that it stays listed and restorable.
TEST_F(GcodeFromAWatchFolder, AKillAfterTheMoveKeepsItsRecord) {
    routes::trash::set_fault_hook([](std::string_view point) {
        if (point == "consolidation.moved") throw routes::trash::SimulatedKill{};
    });
    import(watched_gcode_, model_id_, R"(, "delete_source": true)");
    routes::trash::set_fault_hook({});
    // Together these two checks fix the state at the kill: the file has left its folder, but the
    // manifest does not list it yet.
    ASSERT_FALSE(fs::exists(watched_gcode_));
    ASSERT_TRUE(routes::trash::_load_trash_manifest().empty());

    reconcile();
    const auto records = routes::trash::_load_trash_manifest();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["original_path"], watched_gcode_.string());
    // The model's id was known to the stopped import alone, so it must have been written down
    // outside the manifest before the move.
    EXPECT_EQ(records[0]["consolidated_into_file_id"], model_id_);
}

TEST_F(GcodeImport, PendingPrintsAreClosedOnlyForTheirModel) {
    const auto other = add_file(library_ / "other.3mf", "3mf");
    // Pending print 5 belongs to the model imported into, 6 to another file. The id in a request
    // is not enough; the model must match too.
    execute("INSERT INTO pending_prints (id, file_id) VALUES (5, ?), (6, ?)", {model_id_, other});
    EXPECT_EQ(import(gcode_path_, model_id_, R"(, "delete_source": false, "pending_id": 5)").status,
              200);
    EXPECT_EQ(query_value("SELECT COUNT(*) FROM pending_prints WHERE id = 5").as_int(), 0);
    EXPECT_EQ(_stderr.find("WARN"), std::string::npos);
    // A pending print that does not match is no reason to refuse: the import succeeds, row 6
    // stays, and a warning tells why.
    EXPECT_EQ(import(gcode_path_, model_id_, R"(, "delete_source": false, "pending_id": 6)").status,
              200);
    EXPECT_EQ(query_value("SELECT COUNT(*) FROM pending_prints WHERE id = 6").as_int(), 1);
    EXPECT_NE(_stderr.find("[gcode-import] WARN: pending_prints id=6 file_id=" +
                           std::to_string(model_id_) + " not found, skipped delete"),
              std::string::npos);
    // Both 0 and null mean that no pending print was named, so no warning may appear. The check
    // also shows that _stderr holds the latest request's output, since the warning from the import
    // before is gone.
    for (const char* more : {R"(, "delete_source": false, "pending_id": 0)",
                             R"(, "delete_source": false, "pending_id": null)"}) {
        EXPECT_EQ(import(gcode_path_, model_id_, more).status, 200);
        EXPECT_EQ(_stderr.find("WARN"), std::string::npos) << more;
    }
}

TEST_F(GcodeImport, OnlyKnownGcodeFilesAreTaken) {
    const fs::path downloads = _dir.root() / "home" / "Downloads";
    // Copies the sample to the given path and adds no row, so a case passes by its place and not
    // by an index entry.
    const auto place = [&](const fs::path& path) {
        fs::create_directories(path.parent_path());
        fs::copy_file(gcode_path_, path);
        return path;
    };
    struct Case {
        const char* name;
        fs::path path;
        int status;
    };
    // Default G-code folders count for files directly in them, library folders at any depth. The
    // link is judged by its target outside. The length 14 for the NUL case is needed: 12
    // characters of "deep/c.GCODE", the NUL and the "x"; without it the text would end at the NUL
    // and name the file that exists.
    const std::vector<Case> cases = {
        {"directly in a default G-code folder", place(downloads / "a.gcode"), 200},
        {"below a default G-code folder", place(downloads / "sub" / "b.gcode"), 404},
        {"below a library folder, not indexed", place(library_ / "deep" / "c.GCODE"), 200},
        {"in the library, not a G-code name", place(library_ / "d.txt"), 404},
        {"outside every known place", place(_dir.root() / "elsewhere" / "e.gcode"), 404},
        {"a link in the library to a file outside", library_ / "f.gcode", 404},
        {"nothing there", library_ / "missing.gcode", 404},
        {"a NUL byte in the path", library_ / std::string("deep/c.GCODE\0x", 14), 400},
    };
    fs::create_symlink(_dir.root() / "elsewhere" / "e.gcode", library_ / "f.gcode");
    for (const Case& c : cases) {
        const auto answer = import(c.path, model_id_);
        EXPECT_EQ(answer.status, c.status) << c.name;
        if (c.status == 404) {
            EXPECT_EQ(answer.json()["detail"], "GCode-Datei nicht gefunden") << c.name;
        }
    }
    // This folder is neither a library nor a default folder; the file is accepted because detect
    // has announced it.
    const fs::path queued = place(_dir.root() / "watched" / "g.gcode");
    detect(queued.string());
    EXPECT_EQ(import(queued, model_id_).status, 200);
    // The three successes are a.gcode, c.GCODE and g.gcode; the refused requests have logged
    // nothing.
    EXPECT_EQ(print_rows(), 3);
}

TEST_F(GcodeImport, FailuresAndWhatTheyLeave) {
    const auto stl = add_file(library_ / "part.stl", "stl");
    const auto gone = add_file(library_ / "gone.3mf", "3mf");
    const fs::path broken = library_ / "broken.gcode.3mf";
    test_support::write_file(broken, "this is no zip archive");
    struct Case {
        const char* name;
        fs::path gcode;
        std::int64_t file_id;
        int status;
        std::string detail;  // a prefix
    };
    // The last case has two faults and must report the missing G-code, which shows that the source
    // is looked up before the model. The 500 for a damaged source archive and the one for a
    // missing model archive differ in their text.
    const std::vector<Case> cases = {
        {"no such model row", gcode_path_, 999, 404, "Bibliotheksdatei nicht gefunden"},
        {"a model that is not a 3MF", gcode_path_, stl, 400,
         "Nur 3MF-Modelle können GCode-Daten einbetten. Konvertiere im Slicer zu 3MF."},
        {"a G-code row as the model", gcode_path_, gcode_id_, 400,
         "Nur 3MF-Modelle können GCode-Daten einbetten. Konvertiere im Slicer zu 3MF."},
        {"a sliced archive that is no ZIP", broken, model_id_, 500,
         "GCode-Import fehlgeschlagen: "},
        {"a model archive missing on disk", gcode_path_, gone, 500,
         "GCode konnte nicht eingebettet werden"},
        {"no G-code and no model", library_ / "missing.gcode", 999, 404,
         "GCode-Datei nicht gefunden"},
    };
    // Kept to show that none of the failures touches the model, not even the one that stops while
    // reading the sliced archive.
    const std::string archive_before = test_support::read_file(model_path_);
    for (const Case& c : cases) {
        const auto answer = import(c.gcode, c.file_id);
        EXPECT_EQ(answer.status, c.status) << c.name;
        // Compared as a prefix because the message may go on with the cause, which is why body is
        // printed on a mismatch.
        EXPECT_TRUE(answer.json()["detail"].get<std::string>().starts_with(c.detail))
            << c.name << ": " << answer.body;
    }
    EXPECT_EQ(print_rows(), 0);
    EXPECT_EQ(test_support::read_file(model_path_), archive_before);
}

TEST_F(GcodeImport, ReverseLinkImportsAnIndexedGcodeFile) {
    // Names source and target by row id instead of by path; further members are pasted in behind a
    // leading comma, as in import.
    const auto link = [&](std::int64_t gcode, std::int64_t target, const std::string& more = "") {
        return post_quietly("/api/gcode/reverse-link",
                            R"({"gcode_file_id": )" + std::to_string(gcode) +
                                R"(, "target_file_id": )" + std::to_string(target) + more + "}");
    };
    // Answers and versions are the same as for an import by path, so the second link gives version
    // 2.
    EXPECT_EQ(link(gcode_id_, model_id_).body, success(1));
    EXPECT_EQ(link(gcode_id_, model_id_).body, success(2));
    EXPECT_EQ(print_rows(), 2);
    // A G-code row as target is a wrong kind of model, 400; a model row as source is no G-code
    // file, 404.
    EXPECT_EQ(link(gcode_id_, gcode_id_).status, 400);
    const auto not_gcode = link(model_id_, model_id_);
    EXPECT_EQ(not_gcode.status, 404);
    EXPECT_EQ(not_gcode.json()["detail"], "GCode-Datei nicht gefunden");

    connect_trash();
    // Version 3 follows directly on 2, so the two refused links in between used up no number.
    EXPECT_EQ(link(gcode_id_, model_id_, R"(, "delete_source": true)").body, success(3));
    EXPECT_EQ(trashed_.size(), 1u);
    EXPECT_EQ(link(gcode_id_, model_id_).status, 404);  // the row is gone
}

}  // namespace
}  // namespace gcode_watch_test
