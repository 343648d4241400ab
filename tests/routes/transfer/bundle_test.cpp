/*
 * Exercises the route that packs one library file, its database row and its thumbnail into a JSON
 * bundle, and the helper that cuts joined names into a list. The fixture puts one real file and
 * its row into a temporary data directory. The tests then change that row by SQL or touch the
 * files on disk and ask the route again, so a changed answer comes from the stored state alone.
 * Further tests cover the refusals and the name splitter, which needs no server.
 */
#include "routes/transfer/bundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "routes/transfer/transfer_fixture.h"
#include "util/base64.h"

namespace {

using transfer_test::LibraryFile;
using Json = nlohmann::ordered_json;

class ExportBundle : public transfer_test::TransferRoutes {
  protected:
    // Uses EXPECT rather than ASSERT because an ASSERT can't leave a function that returns a
    // value. After a wrong status the body is still parsed, and the printed body shows the reason.
    Json bundle_of(std::int64_t id) {
        const auto answer = client().get("/api/files/" + std::to_string(id) + "/export-bundle");
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.json();
    }
    LibraryFile file_ = LibraryFile::make(dir_.root() / "lib", "box.stl", "box.stl");
};

TEST_F(ExportBundle, CarriesTheFileItsRowAndItsThumbnailInTheFixedOrder) {
    const Json bundle = bundle_of(file_.id);
    EXPECT_EQ(*util::b64decode_lenient(bundle["file_base64"].get<std::string>()),
              test_support::read_file(file_.path));
    // A copy, so that members can be taken out of it. The thumbnail and the tags are compared on
    // their own, the tags as a set because their order is not part of the check. What remains is
    // compared as one text.
    Json meta = bundle["metadata"];
    EXPECT_EQ(*util::b64decode_lenient(meta["thumbnail_b64"].get<std::string>()),
              transfer_test::small_png());
    const std::set<std::string> tags(meta["tags"].begin(), meta["tags"].end());
    EXPECT_EQ(tags, (std::set<std::string>{"a", "b"}));
    meta.erase("thumbnail_b64");
    meta.erase("tags");
    // An ordered_json keeps its members in the order they arrived, so comparing the dumped text
    // checks the order of the members as well as their values. A new or moved member in the export
    // fails here.
    EXPECT_EQ(meta.dump(),
              R"({"filename":"box.stl","file_type":"stl","favorite":true,"rating":4,"notes":"gut",)"
              R"("color_label":"rot","triangle_count":12,"vertex_count":8,"object_count":1,)"
              R"("bbox_x":10.5,"bbox_y":20.0,"bbox_z":3.25,"tmf_title":"Box","tmf_author":"",)"
              R"("tmf_description":"","categories":["Werkzeug"],"target_dir":"","file_hash":)"
              R"("feedbeeffeedbeeffeedbeeffeedbeef","is_binary":1,"filesize":684,)"
              R"("geometry_parsed":1,"mesh_errors":"","seen":1,"thumbnail_ext":".png"})");
}

TEST_F(ExportBundle, FillsDefaultsForNullAndZeroColumns) {
    // One update covers the NULL, zero and empty columns together. The expected defaults differ by
    // column: object_count 0 becomes 1 and is_binary NULL becomes 1, but geometry_parsed stays 0
    // and filesize NULL becomes 0. The row is also hidden, and the route still answers 200 for it.
    transfer_test::execute(
        "UPDATE stl_files SET object_count = 0, is_binary = NULL, geometry_parsed = 0, "
        "filesize = NULL, favorite = NULL, file_type = '', hidden = 1, thumbnail_path = NULL "
        "WHERE id = ?",
        {file_.id});
    const Json meta = bundle_of(file_.id)["metadata"];
    EXPECT_EQ(meta["object_count"], 1);
    EXPECT_EQ(meta["is_binary"], 1);
    EXPECT_EQ(meta["geometry_parsed"], 0);
    EXPECT_EQ(meta["filesize"], 0);
    EXPECT_EQ(meta["favorite"], false);
    EXPECT_EQ(meta["file_type"], "stl");
    EXPECT_EQ(meta["thumbnail_b64"], "");
    EXPECT_EQ(meta["thumbnail_ext"], ".png");
    EXPECT_FALSE(meta.contains("subfolder"));
}

TEST_F(ExportBundle, CutsJoinedNamesAtCommasWithoutTrimming) {
    // The fixture's file already has the tags a and b. The single tag "x,y" comes back as two
    // names because the names are joined with commas before they are cut, while " z" keeps its
    // leading blank. Four linked tags therefore give five names.
    LibraryFile::link("tags", "file_tags", "tag_id", file_.id, "x,y");
    LibraryFile::link("tags", "file_tags", "tag_id", file_.id, " z");
    const Json tags = bundle_of(file_.id)["metadata"]["tags"];
    EXPECT_EQ(std::set<std::string>(tags.begin(), tags.end()),
              (std::set<std::string>{"a", "b", "x", "y", " z"}));
}

TEST_F(ExportBundle, ThumbnailCases) {
    struct Case {
        const char* name;
        std::string stored;
        std::string bytes;  // written to THUMB_DIR/stored when not empty
        std::string ext;
        bool sent;
    };
    const Case cases[] = {
        {"animated gif", "anim.gif", image_fixtures::gif(), ".gif", true},
        {"no extension", "plain", transfer_test::small_png(), ".png", true},
        {"missing file", "gone.png", "", ".png", false},
        {"empty name", "", "", ".png", false},
    };
    for (const Case& c : cases) {
        // The two cases with empty bytes write nothing: "gone.png" is named in the row but absent
        // on disk, and the empty name stands for no thumbnail. Both must give an empty
        // thumbnail_b64 and the default extension.
        if (!c.bytes.empty())
            test_support::write_file(core::config::THUMB_DIR() / c.stored, c.bytes);
        transfer_test::execute("UPDATE stl_files SET thumbnail_path = ? WHERE id = ?",
                               {c.stored, file_.id});
        const Json meta = bundle_of(file_.id)["metadata"];
        EXPECT_EQ(meta["thumbnail_ext"], c.ext) << c.name;
        EXPECT_EQ(meta["thumbnail_b64"] != "", c.sent) << c.name;
    }
}

TEST_F(ExportBundle, RefusesUnknownIdsMissingFilesAndNonIntegers) {
    EXPECT_EQ(client().get("/api/files/999/export-bundle").body,
              R"({"detail":"Datei nicht gefunden"})");
    EXPECT_EQ(client().get("/api/files/abc/export-bundle").status, 422);
    // Removed after the other requests, so the row still exists while its file does not. The
    // answer is 404 as for a missing file, but with its own text, which tells it from an unknown
    // id.
    std::filesystem::remove(file_.path);
    const auto gone = client().get("/api/files/" + std::to_string(file_.id) + "/export-bundle");
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, R"({"detail":"Datei nicht mehr vorhanden"})");
}

TEST(BundleNames, SplitsLikeTheJoinedText) {
    using core::sqlite::Value;
    // A NULL value, as a join without matches gives, becomes an empty list and not a list with one
    // empty name. Empty pieces are dropped too: "a,,b," yields a and b.
    EXPECT_EQ(routes::transfer::split_names(Value()), std::vector<std::string>{});
    EXPECT_EQ(routes::transfer::split_names(Value("a,,b,")), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(routes::transfer::split_names(Value(" a ")), std::vector<std::string>{" a "});
}

}  // namespace
