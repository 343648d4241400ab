#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "routes/prints/prints_fixture.h"
#include "support/temp_folder.h"
#include "support/zip_fixture.h"

namespace prints_test {
namespace {

std::string id_text(std::int64_t id) { return std::to_string(id); }

class History : public PrintsRoutes {
  protected:
    Json prints_of(std::int64_t file_id) {
        return client_.get("/api/files/" + id_text(file_id) + "/prints").json();
    }
    Json print_data_of(std::int64_t file_id) {
        return client_.get("/api/files/" + id_text(file_id) + "/print-data").json();
    }
    Json meta_of(std::int64_t print_id) {
        return client_.get("/api/prints/" + id_text(print_id) + "/gcode-meta").json();
    }
    void set_row_notes(std::int64_t print_id, const std::string& notes) {
        core::database::db_session([&](core::database::Connection& conn) {
            conn.execute("UPDATE print_log SET notes = ? WHERE id = ?", {notes, print_id});
            conn.commit();
        });
    }
};

// The tag N of a record that embed() made: it was printed on January N.
std::string record_tag(const Json& item) {
    return item["printed_at"].get<std::string>().substr(9, 1);
}

TEST_F(History, EmbeddedRecordsPairWithTheRowsOfTheirVersion) {
    const fs::path model = model_copy();
    const std::int64_t file_id = add_file(model);
    embed(model, "1");
    embed(model, "2");
    const std::int64_t first = add_print(file_id, "2026-02-01T10:00:00", 1, 1);
    const std::int64_t second = add_print(file_id, "2026-02-02T10:00:00", 1, 2);
    const std::int64_t by_hand = add_print(file_id, "2026-02-03T10:00:00", 0, 2);
    set_row_notes(second, "row note");

    const Json history = prints_of(file_id);
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0]["id"], by_hand);  // a row of its own, the newest print
    EXPECT_EQ(history[1]["printed_at"], "2026-01-02T10:00:00");  // record 2
    EXPECT_EQ(history[1]["notes"], "row note");                  // the row's, not the record's
    EXPECT_EQ(history[1]["id"], second);                         // not the newer hand-logged row
    EXPECT_EQ(history[1]["plate_thumbnail"], "/api/prints/" + id_text(second) + "/plate-preview");
    EXPECT_EQ(history[1]["file_id"], file_id);
    EXPECT_EQ(history[1]["embedded_in_3mf"], 1);
    EXPECT_EQ(history[1]["layer_height_gcode"], 0.2);
    EXPECT_EQ(history[2]["id"], first);

    EXPECT_EQ(meta_of(second)["notes"], "record 2");
    EXPECT_EQ(meta_of(first)["notes"], "record 1");
    const Json hand = meta_of(by_hand);  // linked to version 2 when it was logged
    EXPECT_EQ(hand["notes"], "record 2");
    EXPECT_EQ(hand["id"], by_hand);
    // The plate route answers only rows of embedded G-code: a row logged by
    // hand names no plate address that would answer 404.
    EXPECT_EQ(hand["plate_thumbnail"], "");
    const std::string plate = meta_of(second)["plate_thumbnail"];
    EXPECT_EQ(plate, "/api/prints/" + id_text(second) + "/plate-preview");
    EXPECT_EQ(client_.get(plate).status, 200);
}

// The real G-code of a slicer that wrote no thumbnail brings no plate picture.
TEST_F(History, APrintWithoutPlatePictureHasNoPlateAddress) {
    const fs::path model = model_copy();
    const std::int64_t file_id = add_file(model);
    embed(model, "1", false);
    const std::int64_t print = add_print(file_id, "2026-02-01T10:00:00", 1, 1);
    const Json history = prints_of(file_id);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["id"], print);
    EXPECT_EQ(history[0]["plate_thumbnail"], "");
    EXPECT_EQ(client_.get("/api/prints/archived").json()[0]["plate_thumbnail"], "");
    // The metadata view of the same print names no picture either: the plate route has none.
    EXPECT_EQ(meta_of(print)["plate_thumbnail"], "");
    EXPECT_EQ(client_.get("/api/prints/" + id_text(print) + "/plate-preview").status, 404);
}

// A version stored without a picture is shown with the newest plate, so its
// print keeps its address; the address goes only where none is to be had.
TEST_F(History, APrintWithoutItsOwnPlateShowsTheNewest) {
    const fs::path model = model_copy();
    const std::int64_t file_id = add_file(model);
    embed(model, "1");
    embed(model, "2", false);
    embed(model, "3");
    const std::int64_t second = add_print(file_id, "2026-02-02T10:00:00", 1, 2);
    const std::int64_t gone = add_print(file_id, "2026-02-01T10:00:00", 1, 9);
    const std::string second_plate = "/api/prints/" + id_text(second) + "/plate-preview";
    const Json history = prints_of(file_id);
    ASSERT_EQ(history.size(), 4u);  // the row of a version the archive lacks is a row of its own
    EXPECT_EQ(history[0]["id"], gone);
    EXPECT_EQ(history[0]["plate_thumbnail"], "/api/prints/" + id_text(gone) + "/plate-preview");
    EXPECT_EQ(history[2]["id"], second);
    EXPECT_EQ(history[2]["plate_thumbnail"], second_plate);
    EXPECT_EQ(client_.get(second_plate).body, "plate 3");
    const Json gallery = client_.get("/api/prints/archived").json();
    ASSERT_EQ(gallery.size(), 2u);
    EXPECT_EQ(gallery[0]["plate_thumbnail"], second_plate);
    EXPECT_EQ(gallery[1]["plate_thumbnail"], "/api/prints/" + id_text(gone) + "/plate-preview");
}

// Plates of older versions are not searched: when neither the print's own
// version nor the newest has a picture, the print has no address.
TEST_F(History, OnlyAnOlderVersionsPlateGivesNoAddress) {
    const fs::path model = model_copy();
    const std::int64_t file_id = add_file(model);
    embed(model, "1");
    embed(model, "2", false);
    const std::int64_t first = add_print(file_id, "2026-02-01T10:00:00", 1, 1);
    const std::int64_t second = add_print(file_id, "2026-02-02T10:00:00", 1, 2);
    const Json history = prints_of(file_id);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0]["id"], second);
    EXPECT_EQ(history[0]["plate_thumbnail"], "");
    EXPECT_EQ(client_.get("/api/prints/" + id_text(second) + "/plate-preview").status, 404);
    EXPECT_EQ(history[1]["plate_thumbnail"], "/api/prints/" + id_text(first) + "/plate-preview");
}

TEST_F(History, RecordsWithoutVersionGoByPosition) {
    const fs::path model = model_copy();
    const std::int64_t file_id = add_file(model);
    for (const char* tag : {"1", "2", "3"}) embed(model, tag, true, false);
    const std::int64_t older = add_print(file_id, "2026-02-01T10:00:00");
    const std::int64_t newer = add_print(file_id, "2026-02-02T10:00:00");

    const Json history = prints_of(file_id);
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(record_tag(history[0]), "3");
    EXPECT_EQ(history[0]["id"], newer);
    EXPECT_EQ(history[1]["id"], older);
    // A record without a row has no id; its plate is addressed by its place.
    EXPECT_FALSE(history[2].contains("id"));
    const std::string place_plate = "/api/files/" + id_text(file_id) + "/plate-preview/2";
    EXPECT_EQ(history[2]["plate_thumbnail"], place_plate);
    EXPECT_EQ(client_.get(place_plate).status, 200);
    EXPECT_EQ(meta_of(newer)["notes"], "record 3");
    EXPECT_EQ(meta_of(older)["notes"], "record 2");
}

// What a history item shows of where it comes from: "row <name>" for a row
// that no record pairs with (it carries every column, gcode_path among them;
// rows are named by their slicer column), else "record <n>" for an archive
// record, with "=<row>" where a row pairs with it.
std::string item_label(const Json& item, const std::map<std::int64_t, std::string>& row_names) {
    if (item.contains("gcode_path")) return "row " + item["slicer"].get<std::string>();
    const std::string record = "record " + record_tag(item);
    if (!item.contains("id")) return record;
    return record + "=" + row_names.at(item["id"].get<std::int64_t>());
}

// Records are printed on the 1st, 2nd, ... of January at 10:00.
TEST_F(History, RowsThatNoRecordPairsWithAreListedByPrintTime) {
    struct PrintRow {
        const char* name;
        const char* printed_at;
        int embedded;
        int gcode_version;
    };
    const struct {
        const char* name;
        std::vector<const char*> records;
        std::vector<PrintRow> rows;
        std::vector<std::string> expected;
    } cases[] = {
        {"no records",
         {},
         {{"early", "2026-01-01T08:00:00", 0, 0}, {"late", "2026-01-03T08:00:00", 0, 0}},
         {"row late", "row early"}},
        {"records all paired",
         {"1", "2"},
         {{"a", "2026-02-01T10:00:00", 1, 1}, {"b", "2026-02-02T10:00:00", 1, 2}},
         {"record 2=b", "record 1=a"}},
        {"a print logged by hand beside the records",
         {"1", "2"},
         {{"a", "2026-02-01T10:00:00", 1, 1},
          {"b", "2026-02-02T10:00:00", 1, 2},
          {"hand", "2026-02-03T10:00:00", 0, 2}},
         {"row hand", "record 2=b", "record 1=a"}},
        {"newest first by printed_at among all",
         {"1", "2", "3"},
         {{"a", "2026-02-01T10:00:00", 1, 1},
          {"c", "2026-02-03T10:00:00", 1, 3},
          {"between", "2026-01-02T12:00:00", 0, 2},
          {"same time", "2026-01-01T10:00:00", 0, 0},
          {"oldest", "2025-12-31T23:59:59", 0, 0}},
         {"record 3=c", "row between", "record 2", "record 1=a", "row same time", "row oldest"}},
        // The print's row holds version 2: version 1, uploaded after the
        // print was logged, is its earlier upload, not a print of its own.
        {"an earlier upload of a print",
         {"1", "2"},
         {{"a", "2026-01-01T09:00:00", 1, 2}},
         {"record 2=a"}},
        {"an earlier upload in the second the print was logged",
         {"1", "2"},
         {{"a", "2026-01-01T10:00:00.250000", 1, 2}},
         {"record 2=a"}},
        {"a record from before the print was logged",
         {"1", "2"},
         {{"a", "2026-01-01T10:00:01", 1, 2}},
         {"record 2=a", "record 1"}},
        {"a version above the row's is no earlier upload",
         {"1", "2"},
         {{"a", "2025-12-01T10:00:00", 1, 1}},
         {"record 2", "record 1=a"}},
        {"a row not embedded replaces nothing",
         {"1", "2"},
         {{"hand", "2025-12-01T10:00:00", 0, 2}},
         {"record 2", "record 1", "row hand"}},
    };
    for (const auto& c : cases) {
        const fs::path model = model_copy(std::string(c.name) + ".3mf");
        const std::int64_t file_id = add_file(model);
        for (const char* tag : c.records) embed(model, tag);
        std::map<std::int64_t, std::string> row_names;
        for (const PrintRow& row : c.rows) {
            const std::int64_t id =
                add_print(file_id, row.printed_at, row.embedded, row.gcode_version, row.name);
            row_names[id] = row.name;
        }
        std::vector<std::string> labels;
        for (const Json& item : prints_of(file_id)) labels.push_back(item_label(item, row_names));
        EXPECT_EQ(labels, c.expected) << c.name;
    }
}

// A print logged by hand on a 3MF model, its G-code uploaded, its note
// changed, its G-code uploaded again sliced anew: one print, with the
// printer and the current note of its row; the first G-code stays reachable
// as an earlier version.
TEST_F(History, APrintUploadedTwiceIsOnePrintWithItsRow) {
    const fs::path model = model_copy();
    const std::int64_t file_id = add_file(model);
    const auto logged = client_.post("/api/files/" + id_text(file_id) + "/prints",
                                     R"({"printer": "Test MK4", "notes": "first try"})");
    ASSERT_EQ(logged.status, 200) << logged.body;
    const std::int64_t print_id = logged.json()["id"].get<std::int64_t>();
    const std::string first_gcode = test_support::read_file(kRealData / "hex_nut_petg.gcode");
    const std::string second_gcode = first_gcode + "; sliced anew\n";

    testing::internal::CaptureStderr();
    const auto first_upload = upload(print_id, "hex_nut_petg.gcode", first_gcode);
    const Json after_first = prints_of(file_id);
    const auto edit = client_.patch("/api/prints/" + id_text(print_id),
                                    R"({"notes": "second try", "status": "printed"})");
    const auto second_upload = upload(print_id, "hex_nut_petg.gcode", second_gcode);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(first_upload.status, 200) << first_upload.body;
    ASSERT_EQ(edit.status, 200) << edit.body;
    ASSERT_EQ(second_upload.status, 200) << second_upload.body;

    ASSERT_EQ(after_first.size(), 1u) << after_first.dump();
    EXPECT_EQ(after_first[0]["id"], print_id);
    EXPECT_EQ(after_first[0]["printer"], "Test MK4");
    EXPECT_EQ(after_first[0]["notes"], "first try");
    EXPECT_EQ(after_first[0]["printer_model"], "MK3S");  // what the G-code says

    const Json after_second = prints_of(file_id);
    ASSERT_EQ(after_second.size(), 1u) << after_second.dump();
    EXPECT_EQ(after_second[0]["id"], print_id);
    EXPECT_EQ(after_second[0]["gcode_version"], 2);
    EXPECT_EQ(after_second[0]["printer"], "Test MK4");
    EXPECT_EQ(after_second[0]["notes"], "second try");

    const Json data = print_data_of(file_id);  // both versions stay
    ASSERT_EQ(data["prints"].size(), 2u);
    EXPECT_EQ(data["prints"][1]["gcode_version"], 1);
    EXPECT_EQ(core::threemf_embed::extract_gcode(model, 1), first_gcode);
    EXPECT_EQ(core::threemf_embed::extract_gcode(model, 2), second_gcode);
    EXPECT_EQ(meta_of(print_id)["gcode_version"], 2);  // the print shows its newest upload
}

// A record without a row whose version brought no picture (nor the newest)
// gets no plate address, so the page asks for none that answers 404.
TEST_F(History, ARecordWithoutRowOrPictureHasNoPlateAddress) {
    const fs::path model = model_copy();
    const std::int64_t file_id = add_file(model);
    embed(model, "1", false);
    embed(model, "2", false);
    const Json unpictured = prints_of(file_id);
    ASSERT_EQ(unpictured.size(), 2u);
    for (const Json& record : unpictured) {
        EXPECT_FALSE(record.contains("id"));
        EXPECT_EQ(record["plate_thumbnail"], "");
    }
    EXPECT_EQ(client_.get("/api/files/" + id_text(file_id) + "/plate-preview/1").status, 404);

    embed(model, "3");  // the newest brings one: it stands in for the older versions
    const Json pictured = prints_of(file_id);
    ASSERT_EQ(pictured.size(), 3u);
    for (std::size_t place = 0; place < pictured.size(); ++place) {
        const std::string plate =
            "/api/files/" + id_text(file_id) + "/plate-preview/" + std::to_string(place);
        EXPECT_EQ(pictured[place]["plate_thumbnail"], plate);
        EXPECT_EQ(client_.get(plate).status, 200) << plate;
    }
}

TEST_F(History, RowsWhenTheArchiveHoldsNoRecords) {
    const fs::path empty_log = dir_.root() / "empty.3mf";
    zip_fixture::write_zip(empty_log, {{"quillmoor-app/print_log.json", R"({"prints": []})"}});
    const fs::path upper_case = model_copy("upper.3mf");
    embed(upper_case, "1");
    test_support::write_file(dir_.root() / "not-zip.3mf", "solid");
    // Only an archive that holds the version's picture gets a plate address.
    const struct {
        const char* name;
        fs::path path;
        const char* type;
        bool pictured;
    } cases[] = {
        {"empty print log", empty_log, "3mf", false},
        {"no ZIP archive", dir_.root() / "not-zip.3mf", "3mf", false},
        {"removed from disk", dir_.root() / "gone.3mf", "3mf", false},
        {"STL model", dir_.root() / "part.stl", "stl", false},
        {"upper-case type", upper_case, "3MF", true},
    };
    for (const auto& c : cases) {
        const std::int64_t file_id = add_file(c.path, c.type);
        const std::int64_t embedded = add_print(file_id, "2026-02-02T10:00:00", 1, 1);
        const std::int64_t plain = add_print(file_id, "2026-02-01T10:00:00");
        const Json history = prints_of(file_id);
        ASSERT_EQ(history.size(), 2u) << c.name;
        EXPECT_EQ(history[0]["id"], embedded) << c.name;
        EXPECT_EQ(history[0]["plate_thumbnail"],
                  c.pictured ? "/api/prints/" + id_text(embedded) + "/plate-preview" : "")
            << c.name;
        EXPECT_EQ(history[1]["id"], plain);
        EXPECT_EQ(history[1]["plate_thumbnail"], "stored.png") << c.name;
        EXPECT_EQ(print_data_of(file_id), Json({{"prints", Json::array()}, {"has_gcode", false}}))
            << c.name;
    }
    EXPECT_EQ(client_.get("/api/files/999/prints").body, "[]");
    const auto unknown = client_.get("/api/files/999/print-data");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.json()["detail"], "Datei nicht gefunden");
}

TEST_F(History, PrintDataNumbersTheArchiveNewestFirst) {
    const fs::path model = model_copy();
    const std::int64_t file_id = add_file(model);
    embed(model, "1");
    embed(model, "2");
    const Json data = print_data_of(file_id);
    EXPECT_EQ(data["has_gcode"], true);
    ASSERT_EQ(data["prints"].size(), 2u);
    const Json& newest = data["prints"][0];
    EXPECT_EQ(newest["notes"], "record 2");
    EXPECT_EQ(newest["_index"], 0);
    EXPECT_EQ(newest["plate_thumbnail"], "/api/files/" + id_text(file_id) + "/plate-preview/0");
    EXPECT_EQ(data["prints"][1]["plate_thumbnail"],
              "/api/files/" + id_text(file_id) + "/plate-preview/1");
    std::vector<std::string> keys;
    for (const auto& item : newest.items()) keys.push_back(item.key());
    const std::vector<std::string> tail(keys.end() - 7, keys.end());
    EXPECT_EQ(tail,
              (std::vector<std::string>{"gcode_version", "plate_thumbnail", "embedded_in_3mf",
                                        "has_gcode", "file_id", "_index", "layer_height_gcode"}));
}

TEST_F(History, ArchivedGalleryAcrossModels) {
    const fs::path b_model = model_copy("b.3mf");
    embed(b_model, "1");
    const std::int64_t a = add_file(dir_.root() / "a.3mf", "3mf", "a.png");
    const std::int64_t b = add_file(b_model, "3mf", "b.png");
    const std::int64_t a1 = add_print(a, "2026-02-01T10:00:00", 1, 1);
    const std::int64_t b1 = add_print(b, "2026-02-02T10:00:00", 1, 1);
    const std::int64_t a2 = add_print(a, "2026-02-03T10:00:00", 1, 2);
    add_print(a, "2026-02-04T10:00:00", 0, 0);
    const Json gallery = client_.get("/api/prints/archived").json();
    ASSERT_EQ(gallery.size(), 3u);
    EXPECT_EQ(gallery[0]["id"], a2);
    EXPECT_EQ(gallery[1]["id"], b1);
    EXPECT_EQ(gallery[2]["id"], a1);
    EXPECT_EQ(gallery[1]["filename"], "b.3mf");
    EXPECT_EQ(gallery[1]["thumbnail_path"], "b.png");
    EXPECT_EQ(gallery[1]["filepath"], (dir_.root() / "b.3mf").string());
    EXPECT_EQ(gallery[1]["plate_thumbnail"], "/api/prints/" + id_text(b1) + "/plate-preview");
    EXPECT_EQ(gallery[2]["plate_thumbnail"], "") << "a.3mf is gone: no picture to show";
    std::vector<std::string> keys;
    for (const auto& item : gallery[0].items()) keys.push_back(item.key());
    EXPECT_EQ(keys.front(), "id");
    EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
              (std::vector<std::string>{"filename", "thumbnail_path", "filepath"}));
}

TEST_F(History, MetadataViewFailures) {
    const fs::path model = model_copy();
    const std::int64_t with_records = add_file(model);
    const std::int64_t stl = add_file(dir_.root() / "part.stl", "stl");
    test_support::write_file(dir_.root() / "part.stl", "solid");
    const std::int64_t gone = add_file(dir_.root() / "gone.3mf");
    const struct {
        std::int64_t print_id;
        const char* detail;
    } cases[] = {
        {999, "Druckauftrag nicht gefunden"},
        {add_print(gone, "2026-01-01T00:00:00", 1, 1), "Datei nicht mehr vorhanden"},
        {add_print(stl, "2026-01-01T00:00:00"), "Keine Druckdaten in der Datei"},
        {add_print(with_records, "2026-01-01T00:00:00"), "Keine Druckdaten in der Datei"},
    };
    for (const auto& c : cases) {
        const auto answer = client_.get("/api/prints/" + id_text(c.print_id) + "/gcode-meta");
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.json()["detail"], c.detail);
    }
}

}  // namespace
}  // namespace prints_test
