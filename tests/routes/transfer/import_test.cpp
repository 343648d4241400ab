/*
 * Posts bundles to the import route and checks the file, its thumbnail, the database rows, the
 * configuration and the log that result. The tests follow a bundle from its checks, through the
 * private work folder and its final place, to the row with its links. They also cut that path
 * short at chosen points to show that an import is complete or leaves nothing. Repeated imports
 * must keep the receiver's own data, and other content under a taken name gets a numbered name.
 * The last tests build a router or application of their own for the size limit and the access
 * token.
 */
#include "routes/transfer/import.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "core/startup.h"
#include "http/access.h"
#include "http/application.h"
#include "routes/transfer/transfer_fixture.h"
#include "routes/trash/fault_points.h"
#include "scanner/hashing.h"
#include "support/scoped_env.h"
#include "support/unfit_folders.h"
#include "util/base64.h"

namespace {

namespace fs = std::filesystem;
using transfer_test::LibraryFile;
using transfer_test::query;
using Json = nlohmann::ordered_json;

// The extra members are written over the defaults, so {"file_type", "gcode"} replaces "stl", while
// a new key is appended. The bytes are encoded here, so tests of the encoding itself set
// file_base64 by hand.
Json bundle(const std::string& filename, const std::string& bytes, Json extra = Json::object()) {
    Json meta = {{"filename", filename}, {"file_type", "stl"}};
    for (auto& [key, value] : extra.items()) meta[key] = value;
    return Json{{"file_base64", util::b64encode(bytes)}, {"metadata", meta}};
}

// Posts to the import route with a fresh data directory for each test, so the import folder does
// not exist until an import creates it.
class LanImport : public transfer_test::TransferRoutes {
  protected:
    http::TestResponse post(const Json& body) const {
        return client().post("/api/import-file-raw", body.dump());
    }
    // For imports that must succeed. It keeps the log of the last one, so a test can check that a
    // repeated import does not log something again. A failure is reported but does not end the
    // test, because the function returns a value.
    Json imported(const Json& body) const {
        testing::internal::CaptureStderr();
        const auto answer = post(body);
        log_ = testing::internal::GetCapturedStderr();
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.json();
    }
    // Mutable because the const helper above writes it.
    mutable std::string log_;
};

TEST_F(LanImport, ABundleFromTheExportRouteArrivesWithItsMetadataAndThumbnail) {
    const LibraryFile file = LibraryFile::make(dir_.root() / "lib", "box.stl", "box.stl");
    // The body of the export answer is passed on as it is, without parsing it in between, so the
    // two routes are checked against each other and not against this test's idea of a bundle.
    const std::string sent =
        client().get("/api/files/" + std::to_string(file.id) + "/export-bundle").body;
    testing::internal::CaptureStderr();
    const auto answer = client().post("/api/import-file-raw", sent);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(answer.status, 200) << answer.body;

    const fs::path target = import_folder() / "box.stl";
    // Computed from the stored file. The row in the sender's database carries a made-up hash, so
    // the two can't be mixed up by chance.
    const std::string hash = scanner::hashing::file_hash(target);
    const Json reply = answer.json();
    // The id is not known beforehand and is copied from the reply. The comparison still fixes the
    // other values and the order of the members.
    EXPECT_EQ(reply.dump(), Json({{"imported", true},
                                  {"filename", "box.stl"},
                                  {"path", target.string()},
                                  {"file_id", reply["file_id"]},
                                  {"thumbnail_path", hash + ".png"}})
                                .dump());
    EXPECT_EQ(test_support::read_file(target), test_support::read_file(file.path));
    EXPECT_EQ(test_support::read_file(core::config::THUMB_DIR() / (hash + ".png")),
              transfer_test::small_png());

    const auto row =
        query("SELECT * FROM stl_files WHERE id = ?", {reply["file_id"].get<long long>()});
    ASSERT_EQ(row.size(), 1u);
    // The sent hash was not the content's: the computed one is stored.
    EXPECT_EQ(row[0]["file_hash"].as_text(), hash);
    EXPECT_EQ(row[0]["directory"].as_text(), import_folder().string());
    EXPECT_EQ(row[0]["library_folder"].as_text(), import_folder().string());
    EXPECT_EQ(row[0]["rating"].as_int(), 4);
    EXPECT_EQ(row[0]["favorite"].as_int(), 1);
    EXPECT_EQ(row[0]["notes"].as_text(), "gut");
    EXPECT_EQ(row[0]["bbox_x"].as_real(), 10.5);
    EXPECT_EQ(row[0]["filesize"].as_int(), 684);
    // An ISO date such as 2026-01-01 fills the positions 0 to 9, so the character at 10 is the
    // separator before the time. A blank there would be the database's own form.
    EXPECT_EQ(row[0]["indexed_at"].as_text().at(10), 'T');  // the scanner's local ISO form
    EXPECT_EQ(row[0]["file_modified_at"].as_text().at(10), 'T');
    // The inner query sorts the names before they are joined, so the text can be compared
    // directly.
    const auto names = query(
        "SELECT group_concat(name, '|') FROM (SELECT t.name FROM file_tags ft JOIN tags t ON "
        "t.id = ft.tag_id WHERE ft.file_id = ? ORDER BY t.name)",
        {reply["file_id"].get<long long>()});
    EXPECT_EQ(names[0][0].as_text(), "a|b");

    // The import folder is registered once: row, configuration and log line.
    EXPECT_EQ(query("SELECT name, enabled, position FROM library_folders WHERE dirpath = ?",
                    {import_folder().string()})
                  .at(0)
                  .to_json()
                  .dump(),
              R"({"name":"Importiert","enabled":1,"position":1})");
    // The import also ends the first-run state and adds its folder to the configured ones, so the
    // database and the configuration name the same folder.
    const Json cfg = core::config::load_config();
    EXPECT_EQ(cfg["setup_complete"], true);
    EXPECT_EQ(cfg["library_folders"].back()["path"], import_folder().string());
    EXPECT_NE(log.find("  [LAN-Import] Library-Ordner 'Importiert' angelegt: " +
                       import_folder().string()),
              std::string::npos);
    EXPECT_NE(log.find("  [LAN-Import] box.stl → " + target.string() + " (684 bytes)"),
              std::string::npos);
    EXPECT_NE(log.find(", hash=" + hash.substr(0, 8) + "..., thumb=" + hash + ".png"),
              std::string::npos);
}

TEST_F(LanImport, TheSameFileAgainKeepsItsRowLinksAndPrints) {
    const Json first = imported(bundle("nut.stl", "solid nut", {{"tags", {"alt"}}}));
    const long long id = first["file_id"];
    // A print entry hangs on the id of the row. It would lose its file if the second import
    // replaced the row instead of updating it.
    transfer_test::execute(
        "INSERT INTO print_log (file_id, printer, printed_at) VALUES (?, 'P1', '2026-01-01')",
        {id});
    // The list holds an empty name and a duplicate. Neither makes a link, so together with "alt"
    // from the first import the file ends up with two tags.
    const Json second = imported(bundle("nut.stl", "solid nut", {{"tags", {"neu", "", "neu"}}}));

    EXPECT_EQ(second["file_id"], id);
    EXPECT_EQ(second["path"], (import_folder() / "nut.stl").string());
    EXPECT_EQ(query("SELECT COUNT(*) FROM print_log WHERE file_id = ?", {id})[0][0].as_int(), 1);
    EXPECT_EQ(query("SELECT COUNT(*) FROM file_tags WHERE file_id = ?", {id})[0][0].as_int(), 2);
    EXPECT_EQ(query("SELECT COUNT(*) FROM stl_files")[0][0].as_int(), 1);
    // log_ holds the output of the second import alone, so this shows that the folder was not
    // registered again.
    EXPECT_EQ(log_.find("Library-Ordner"), std::string::npos);  // registered once
}

// The receiver's own notes, favourite, rating, colour and thumbnail stay when
// the same file comes again; the sender's values fill only what it left empty,
// and tags and categories become those of both.
TEST_F(LanImport, TheSameFileAgainKeepsTheReceiversOwnUserData) {
    const Json first = imported(bundle("nut.stl", "solid nut",
                                       {{"notes", "sender-notes"},
                                        {"favorite", 0},
                                        {"rating", 3},
                                        {"tags", {"alt"}},
                                        {"categories", {"Werkzeug"}}}));
    const long long id = first["file_id"];
    // Plays the receiver who edited the row after the first import. The colour is left empty on
    // purpose, so the next import must fill that one field and leave the other four as they are.
    transfer_test::execute(
        "UPDATE stl_files SET notes = 'receiver-notes', favorite = 1, rating = 5, "
        "color_label = '', thumbnail_path = 'own.png' WHERE id = ?",
        {id});
    const Json second = imported(bundle("nut.stl", "solid nut",
                                        {{"notes", "sender-notes-2"},
                                         {"favorite", 0},
                                         {"rating", 0},
                                         {"color_label", "blau"},
                                         {"tags", {"neu"}},
                                         {"categories", {"Deko"}}}));
    EXPECT_EQ(second["file_id"], id);
    EXPECT_EQ(query("SELECT notes, favorite, rating, color_label, thumbnail_path FROM stl_files "
                    "WHERE id = ?",
                    {id})
                  .at(0)
                  .to_json()
                  .dump(),
              R"({"notes":"receiver-notes","favorite":1,"rating":5,"color_label":"blau",)"
              R"("thumbnail_path":"own.png"})");
    // Joins the names linked to the file in alphabetical order. The table and column names are
    // pasted into the statement because SQL parameters can stand for values only.
    const auto names = [&](const std::string& table, const std::string& links,
                           const std::string& column) {
        return query("SELECT group_concat(name, '|') FROM (SELECT t.name FROM " + links +
                         " l JOIN " + table + " t ON t.id = l." + column +
                         " WHERE l.file_id = ? ORDER BY t.name)",
                     {id})[0][0]
            .as_text();
    };
    EXPECT_EQ(names("tags", "file_tags", "tag_id"), "alt|neu");
    EXPECT_EQ(names("categories", "file_categories", "category_id"), "Deko|Werkzeug");

    // Where the receiver left them empty, the sender's values fill them.
    transfer_test::execute(
        "UPDATE stl_files SET notes = '', favorite = 0, rating = 0, thumbnail_path = '' "
        "WHERE id = ?",
        {id});
    // Here favorite comes as a boolean, in the earlier bundles as 0. The import takes both forms
    // and the row stores the number 1.
    imported(bundle("nut.stl", "solid nut",
                    {{"notes", "sender-notes-3"}, {"favorite", true}, {"rating", 2}}));
    EXPECT_EQ(query("SELECT notes, favorite, rating FROM stl_files WHERE id = ?", {id})
                  .at(0)
                  .to_json()
                  .dump(),
              R"({"notes":"sender-notes-3","favorite":1,"rating":2})");
}

TEST_F(LanImport, OtherContentUnderATakenNameGetsTheNextFreeName) {
    // The three contents differ, so none of them counts as the same file again. The first keeps
    // the plain name, and the number rises until a free name is found.
    imported(bundle("part.stl", "first"));
    const Json second = imported(bundle("part.stl", "second"));
    const Json third = imported(bundle("part.stl", "third"));

    EXPECT_EQ(second["path"], (import_folder() / "part (1).stl").string());
    EXPECT_EQ(third["path"], (import_folder() / "part (2).stl").string());
    EXPECT_EQ(test_support::read_file(import_folder() / "part.stl"), "first");
    EXPECT_NE(second["file_id"], third["file_id"]);
    EXPECT_EQ(query("SELECT filename FROM stl_files WHERE id = ?",
                    {second["file_id"].get<long long>()})[0][0]
                  .as_text(),
              "part (1).stl");
}

TEST_F(LanImport, A255ByteNameTakenByOtherContentGetsAShortenedNumberedName) {
    // "ä" is two bytes: the cut for " (1)" falls inside one and moves before it.
    std::string stem;
    // 125 times two bytes plus the "x" give 251 bytes, and ".stl" brings the name to 255, the
    // longest that is accepted.
    for (int i = 0; i < 125; ++i) stem += "\u00e4";
    stem += "x";
    const std::string name = stem + ".stl";
    ASSERT_EQ(name.size(), 255u);
    imported(bundle(name, "first"));
    const Json second = imported(bundle(name, "second"));

    // Of the 255 bytes, " (1)" and ".stl" need 8, which leaves 247 for the stem. Byte 247 is the
    // first half of an "ä", so the cut moves back to 246, which is 123 whole letters. The name
    // ends up at 254 bytes.
    const std::string numbered = stem.substr(0, 246) + " (1).stl";
    EXPECT_EQ(second["path"], (import_folder() / numbered).string());
    EXPECT_EQ(test_support::read_file(import_folder() / numbered), "second");
    EXPECT_EQ(query("SELECT filename FROM stl_files WHERE id = ?",
                    {second["file_id"].get<long long>()})[0][0]
                  .as_text(),
              numbered);
}

TEST_F(LanImport, RefusesBrokenBundlesBeforeCreatingAnything) {
    const std::string png = transfer_test::small_png();
    std::string long_subfolders;
    // Each folder name has 250 bytes and would pass by itself. Twenty of them with their slashes
    // make 5,020 bytes, so the length of the whole path is what gets refused.
    for (int i = 0; i < 20; ++i) long_subfolders += std::string(250, 'd') + "/";
    struct Case {
        const char* name;
        Json body;
        int status;
    };
    // The cases follow the checks on names, subfolders, thumbnails and member types. The name of
    // 252 letters with ".stl" has 256 bytes, one more than allowed. Thumbnails are judged by their
    // bytes as well as by their extension, so real PNG bytes with a bad extension are refused, and
    // so are other bytes named .png. The last two cases are answered with 500 and not 400, and
    // they must leave no trace either.
    const Case cases[] = {
        {"empty body", Json::object(), 400},
        {"no file bytes", Json{{"file_base64", ""}, {"metadata", {{"filename", "a.stl"}}}}, 400},
        {"no file name", bundle("", "x"), 400},
        {"parent step", bundle("../x.stl", "x"), 400},
        {"slash", bundle("a/b", "x"), 400},
        {"backslash", bundle("a\\b", "x"), 400},
        {"colon", bundle("c:x.stl", "x"), 400},
        {"dot dot", bundle("..", "x"), 400},
        {"subfolder escape", bundle("x.stl", "x", {{"subfolder", "ok/../../x"}}), 400},
        // The import's own folder, which the start-up sweeps.
        {"the import's own folder",
         bundle("x.stl", "x",
                {{"subfolder", std::string("/") + core::startup::kImportWorkFolderName}}),
         400},
        // Longer than the file system takes, as a name or as the whole path.
        {"name of 256 bytes", bundle(std::string(252, 'n') + ".stl", "x"), 400},
        {"subfolder of 300 bytes", bundle("x.stl", "x", {{"subfolder", std::string(300, 's')}}),
         400},
        {"path of 5,000 bytes", bundle("x.stl", "x", {{"subfolder", long_subfolders}}), 400},
        {"html thumbnail",
         bundle("x.stl", "x",
                {{"thumbnail_b64", util::b64encode("<html>")}, {"thumbnail_ext", ".html"}}),
         400},
        {"png name, other bytes",
         bundle("x.stl", "x",
                {{"thumbnail_b64", util::b64encode("<svg/>")}, {"thumbnail_ext", ".png"}}),
         400},
        {"thumbnail ext with a slash",
         bundle("x.stl", "x",
                {{"thumbnail_b64", util::b64encode(png)}, {"thumbnail_ext", "/../a.png"}}),
         400},
        // Members of the wrong type: found only at the row's write, they left a file.
        {"favorite a text", bundle("ok.stl", "x", {{"favorite", "yes"}}), 400},
        {"favorite null", bundle("ok.stl", "x", {{"favorite", nullptr}}), 400},
        {"tags not texts", bundle("ok.stl", "x", {{"tags", {1, 2}}}), 400},
        {"tags a text", bundle("ok.stl", "x", {{"tags", "a"}}), 400},
        {"rating a list", bundle("ok.stl", "x", {{"rating", {1}}}), 400},
        {"categories a text", bundle("ok.stl", "x", {{"categories", "x"}}), 400},
        {"triangle_count an object", bundle("ok.stl", "x", {{"triangle_count", Json::object()}}),
         400},
        {"file name a number", Json{{"file_base64", "YQ=="}, {"metadata", {{"filename", 5}}}}, 400},
        {"subfolder a list", bundle("ok.stl", "x", {{"subfolder", {"a"}}}), 400},
        {"padding missing", Json{{"file_base64", "YWJjZA"}, {"metadata", {{"filename", "a.stl"}}}},
         500},
        {"metadata a list", Json{{"file_base64", "YQ=="}, {"metadata", Json::array()}}, 500},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(post(c.body).status, c.status) << c.name;
        // Checked after each case, since a folder left behind by one would hide what the next one
        // does. The checks therefore have to come before the file is created or the import folder
        // is made.
        EXPECT_FALSE(fs::exists(import_folder())) << c.name;
    }
    EXPECT_EQ(post(Json::object()).body,
              R"({"detail":"file_base64 und metadata.filename erforderlich"})");
    EXPECT_EQ(post(bundle(std::string(300, 'n'), "x")).body,
              R"({"detail":"Dateiname zu lang: höchstens 255 Bytes"})");
    EXPECT_EQ(post(bundle("x.stl", "x", {{"subfolder", "a/" + std::string(300, 's')}})).body,
              R"({"detail":"Unterordner zu lang: höchstens 255 Bytes"})");
    // The counterpart to the refusals: 255 bytes exactly are taken. It is the first post in this
    // test that creates the import folder, so it has to come after the loop.
    EXPECT_EQ(post(bundle(std::string(255, 'n'), "x")).status, 200);
    // A body that is JSON but not an object is turned away with 422, before the import looks at
    // its members.
    EXPECT_EQ(client().post("/api/import-file-raw", "[]").status, 422);
}

TEST_F(LanImport, ARowThatCannotBeWrittenLeavesNoFileBehind) {
    // Imported before the trigger exists, so its row and its file are in place when the later
    // imports begin to fail.
    imported(bundle("kept.stl", "same bytes"));
    // Makes the database refuse new rows after the file part of the import has done its work. A
    // BEFORE INSERT trigger in SQLite also fires for an insert that would end as an update, so the
    // repeated import of kept.stl fails too.
    transfer_test::execute(
        "CREATE TRIGGER refuse_rows BEFORE INSERT ON stl_files "
        "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    // The failures write to stderr. The text is captured to keep the test output readable and is
    // then dropped.
    testing::internal::CaptureStderr();
    EXPECT_EQ(post(bundle("ok.stl", "new bytes")).status, 500);
    // A file that was there with the same content is not the import's to remove.
    EXPECT_EQ(post(bundle("kept.stl", "same bytes", {{"rating", 5}})).status, 500);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(import_folder() / "ok.stl"));
    EXPECT_EQ(test_support::read_file(import_folder() / "kept.stl"), "same bytes");

    transfer_test::execute("DROP TRIGGER refuse_rows");
    // Gets the plain name. A leftover of the failed attempt with the same name would have shown up
    // here or in the listing below.
    EXPECT_EQ(imported(bundle("ok.stl", "new bytes"))["path"],
              (import_folder() / "ok.stl").string());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(import_folder()))
        names.push_back(entry.path().filename().string());
    // A directory iterator gives no order. The expected list is in sorted order too, so the name
    // of the work folder has to sort before "kept.stl".
    std::sort(names.begin(), names.end());
    // The import's own folder stays, private and without a temporary.
    EXPECT_EQ(names, (std::vector<std::string>{core::startup::kImportWorkFolderName, "kept.stl",
                                               "ok.stl"}));
    const fs::path work = import_folder() / core::startup::kImportWorkFolderName;
    EXPECT_TRUE(fs::is_empty(work));
    // The mask leaves the read, write and execute bits of owner, group and others, and the result
    // must equal 0700: nobody but the owner may enter.
    EXPECT_EQ(fs::status(work).permissions() & fs::perms::all, fs::perms::owner_all);
}

// An import stopped at each of its steps the way a kill stops it, then the
// next start's sweep: the import is whole (file, row, tags) or left nothing.
TEST_F(LanImport, AnImportCutShortIsWholeOrGoneAfterTheStartUpSweep) {
    // The three points in the order an import passes them. Until the row is written the import
    // counts as not done, and the sweep must remove what it left. Once the row is indexed the
    // import must survive with its file and tags.
    const struct {
        const char* point;
        bool whole;
    } cases[] = {{"import.written", false}, {"import.placed", false}, {"import.indexed", true}};
    for (const auto& c : cases) {
        const std::string name = std::string(c.point) + ".stl";
        // The hook throws at the chosen point and lets the other points pass.
        routes::trash::set_fault_hook([&](std::string_view point) {
            if (point == c.point) throw routes::trash::SimulatedKill{};
        });
        testing::internal::CaptureStderr();
        // The answer is ignored, because a killed process would not have given one. What counts is
        // the state that is found afterwards.
        post(bundle(name, c.point, {{"tags", {"kept"}}, {"subfolder", "Fach"}}));
        // Cleared before the sweep, so that neither the sweep nor the next round runs into the
        // simulated kill.
        routes::trash::set_fault_hook({});
        core::startup::remove_abandoned_temporaries();
        testing::internal::GetCapturedStderr();

        std::vector<std::string> names;
        // The subfolder has to exist in the cut-short cases too, since the iterator throws for a
        // missing folder. An import that is undone thus loses its file but not the folder made for
        // it.
        for (const auto& entry : fs::directory_iterator(import_folder() / "Fach"))
            names.push_back(entry.path().filename().string());
        // The joins go from the file to its tag, so a row is found only if the file row, the link
        // and the tag were all written. This is how the whole case proves more than the presence
        // of the file.
        const auto rows = query(
            "SELECT f.filepath, t.name FROM stl_files f JOIN file_tags ft ON ft.file_id = f.id "
            "JOIN tags t ON t.id = ft.tag_id WHERE f.filename = ?",
            {name});
        if (c.whole) {
            EXPECT_EQ(names, std::vector<std::string>{name}) << c.point;
            ASSERT_EQ(rows.size(), 1u) << c.point;
            EXPECT_EQ(rows[0][0].as_text(), (import_folder() / "Fach" / name).string());
            EXPECT_EQ(rows[0][1].as_text(), "kept");
        } else {
            EXPECT_EQ(names, std::vector<std::string>{}) << c.point;
            EXPECT_EQ(rows.size(), 0u) << c.point;
        }
        EXPECT_TRUE(fs::is_empty(import_folder() / core::startup::kImportWorkFolderName))
            << c.point;
        // Clears the file and the rows, so that the listing in the next round shows the traces of
        // that round alone.
        for (const auto& entry : fs::directory_iterator(import_folder() / "Fach"))
            fs::remove(entry.path());
        transfer_test::execute("DELETE FROM stl_files");
    }
}

// Another thing in the place of the import's own folder: the answer names
// it, and nothing is written into it, nor anywhere else.
TEST_F(LanImport, AnUnfitWorkFolderIsNamedInTheAnswerAndLeftAlone) {
    const fs::path work = import_folder() / core::startup::kImportWorkFolderName;
    const fs::path elsewhere = dir_.root() / "elsewhere";
    for (const auto& kind : test_support::unfit_folders()) {
        SCOPED_TRACE(kind.name);
        // Puts the unfit thing where the work folder belongs and returns the path of a file inside
        // or behind it. The file is named like an import's temporary, so a sweep or a clean-up
        // that went too far would hit it. The result is empty when the kind can't be set up
        // without root rights.
        const auto kept = test_support::make_unfit_folder(kind, work, elsewhere, ".import-Ab12cD");
        if (!kept) GTEST_SKIP() << "chown needs root";
        const std::string before = test_support::read_file(*kept);

        testing::internal::CaptureStderr();
        const auto r = post(bundle("a.stl", "solid a"));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.status, 409) << r.body;
        EXPECT_EQ(r.body, Json({{"detail", std::string("Import-Arbeitsordner ") + kind.fault +
                                               ": " + work.string()}})
                              .dump());
        EXPECT_EQ(test_support::read_file(*kept), before);
        // Where the kept file lies in a folder, that folder must still hold exactly this one
        // entry. The kept content alone would not show a file written beside it.
        if (fs::is_directory(kept->parent_path())) {
            EXPECT_EQ(std::distance(fs::directory_iterator(kept->parent_path()),
                                    fs::directory_iterator()),
                      1);
        }
        EXPECT_FALSE(fs::exists(import_folder() / "a.stl"));
        // The import stops before it registers anything: there is no row for the file and none for
        // the import folder.
        EXPECT_TRUE(query("SELECT id FROM stl_files").empty());
        EXPECT_TRUE(query("SELECT id FROM library_folders").empty());
        // remove_all deletes a symbolic link and not what it points to, so the folder elsewhere
        // has to be removed separately before the next kind is set up.
        fs::remove_all(work);
        fs::remove_all(elsewhere);
    }
}

TEST_F(LanImport, SubfoldersTypesAndThumbnailNames) {
    const std::string gif = image_fixtures::gif();
    // The slashes around the subfolder are dropped and the inner one makes two levels. The type
    // "STL" is stored in lower case. The thumbnail is named after the hash of the content with the
    // extension that was sent.
    const Json in_sub = imported(bundle("s.stl", "sub",
                                        {{"subfolder", "/Regal/Fach/"},
                                         {"file_type", "STL"},
                                         {"thumbnail_b64", util::b64encode(gif)},
                                         {"thumbnail_ext", ".gif"}}));
    const fs::path sub = import_folder() / "Regal" / "Fach";
    EXPECT_EQ(in_sub["path"], (sub / "s.stl").string());
    const auto row = query(
        "SELECT directory, library_folder, file_type, thumbnail_path FROM stl_files WHERE id = ?",
        {in_sub["file_id"].get<long long>()});
    EXPECT_EQ(row[0].to_json().dump(),
              Json({{"directory", sub.string()},
                    {"library_folder", import_folder().string()},
                    {"file_type", "stl"},
                    {"thumbnail_path", scanner::hashing::file_hash(sub / "s.stl") + ".gif"}})
                  .dump());

    const Json gcode =
        imported(bundle("p.gcode", "G1 X1", {{"file_type", "gcode"}, {"subfolder", "//"}}));
    // A G-code file is stored on disk but gets no row, so its id is null. The subfolder "//" has
    // no names in it and means the import folder itself. The missing log text shows that the
    // skipped row is not reported as a failure.
    EXPECT_TRUE(gcode["file_id"].is_null());
    EXPECT_EQ(gcode["path"], (import_folder() / "p.gcode").string());
    EXPECT_EQ(gcode["thumbnail_path"], "");
    EXPECT_EQ(log_.find("DB-Insert"), std::string::npos);
}

TEST_F(LanImport, Base64WithLineBreaksDecodes) {
    Json body = bundle("b.stl", "");
    // Holds a bare line feed and a carriage return with a line feed between the groups of four
    // characters, as encoders that wrap their lines produce. Without the breaks the text decodes
    // to "solid x".
    body["file_base64"] = "c29s\naWQg\r\neA==";
    imported(body);
    EXPECT_EQ(test_support::read_file(import_folder() / "b.stl"), "solid x");
}

TEST_F(LanImport, TheImportFolderFollowsTheDataDirectory) {
    EXPECT_EQ(routes::transfer::import_dir(), dir_.root() / "Importiert");
    // With the variable gone the folder must be found from the location of the application, and
    // the result has to be the same. The old value returns when this object goes out of scope.
    test_support::ScopedEnv unset("BRIMLOW_DATA_DIR", std::nullopt);
    EXPECT_EQ(routes::transfer::import_dir(), dir_.root() / "Importiert");  // beside app/
}

TEST_F(LanImport, AConfigurationThatListsTheFolderGetsNoSecondEntry) {
    // The entry has a path and no name, and setup is marked as unfinished. The import must
    // recognise its folder by the path alone and still mark the setup as complete.
    core::config::save_config(Json{{"library_folders", {{{"path", import_folder().string()}}}},
                                   {"setup_complete", false}});
    imported(bundle("c.stl", "c"));
    const Json cfg = core::config::load_config();
    EXPECT_EQ(cfg["library_folders"].size(), 1u);
    EXPECT_EQ(cfg["setup_complete"], true);
}

TEST(LanImportLimit, ABodyAboveTheConfiguredLimitIsRefusedWith413) {
    test_support::TempDataDir dir;
    core::database::init_db();
    // A test without the fixture, because it builds its own router. The data directory comes
    // first, so that the database and this configuration are written there.
    core::config::save_config(Json{{"import_max_bytes", 64}});
    http::Router router;
    routes::transfer::add_api_import_file_raw_route(router);
    // 200 bytes become 268 characters in base64, so the body is well above the 64 bytes allowed.
    // The body must be turned away before it is read as a bundle, which is why no import folder
    // may appear.
    const auto answer = http::TestClient(router).post(
        "/api/import-file-raw", bundle("big.stl", std::string(200, 'x')).dump());
    EXPECT_EQ(answer.status, 413);
    EXPECT_FALSE(fs::exists(dir.root() / "Importiert"));
}

}  // namespace

namespace {

// Other installations reach the import route only with this installation's
// token; a browser elsewhere gets its preflight answered, then sends the header.
TEST(LanImportAccess, OtherMachinesNeedTheToken) {
    test_support::TempDataDir dir;
    core::database::init_db();
    http::Router router;
    routes::transfer::add_api_import_file_raw_route(router);
    http::Application app("test", "0");
    app.enable_cors();
    // The policy asks a function for the token, and here it is fixed to "tok". The route has no
    // check of its own in this test set-up: the same router answered without a token in the tests
    // above.
    app.set_access_policy(http::AccessPolicy([] { return std::string("tok"); }));
    app.include(router);
    const http::TestClient client(app);
    const std::string body = bundle("far.stl", "far").dump();
    // Sends the request as from another machine on the network, with an Origin that differs from
    // the Host as a browser on another installation would send it. An empty token leaves the
    // header out altogether, which is a different case from a wrong value.
    auto post = [&](const std::string& token) {
        auto request = http::TestRequest("POST", "/api/import-file-raw")
                           .json(body)
                           .from("192.168.1.20")
                           .header("Host", "192.168.1.5:8776")
                           .header("Origin", "http://192.168.1.20:8776");
        if (!token.empty()) request.header("X-Brimlow-Token", token);
        return client.request(request);
    };
    EXPECT_EQ(post("").status, 403);
    EXPECT_EQ(post("wrong").status, 403);
    // Both refusals have to come before the import begins, so not even its folder exists yet.
    EXPECT_FALSE(fs::exists(dir.root() / "Importiert"));
    // A browser sends the preflight without the token itself and only names the header it wants to
    // use. It must be answered with 200 although it lacks the token, or the browser would not send
    // the real request. The header is named in lower case here, since header names ignore case.
    const auto preflight =
        client.request(http::TestRequest("OPTIONS", "/api/import-file-raw")
                           .from("192.168.1.20")
                           .header("Host", "192.168.1.5:8776")
                           .header("Origin", "http://192.168.1.20:8776")
                           .header("Access-Control-Request-Method", "POST")
                           .header("Access-Control-Request-Headers", "x-brimlow-token"));
    EXPECT_EQ(preflight.status, 200);
    const auto passed = post("tok");
    EXPECT_EQ(passed.status, 200) << passed.body;
    // Without this header the browser would withhold the answer from the page, even though the
    // file had been imported.
    EXPECT_FALSE(passed.header("Access-Control-Allow-Origin").empty());
}

}  // namespace
