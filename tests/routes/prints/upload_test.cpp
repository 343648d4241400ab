/*
 * Uploads G-code for a print and follows it to the places it ends up in: the answer, the print's
 * database row, the 3MF model that takes it in as a numbered version, and the routes that read it
 * back. The refusals and failures are checked for what they leave behind, namely an unchanged
 * model, a row that keeps its earlier embedding, and no temporary upload copy. The last test runs
 * two uploads into one model at the same time.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/zip_archive.h"
#include "platform/paths.h"
#include "routes/prints/prints_fixture.h"
#include "support/temp_folder.h"
#include "support/zip_fixture.h"
#include "util/json_text.h"

namespace prints_test {
namespace {

using test_support::read_file;

std::string real_gcode() { return read_file(kRealData / "hex_nut_petg.gcode"); }

// Looks only at the start of the names in the private temp folder. The folder has to exist,
// because the iterator throws otherwise.
bool any_upload_copy_left() {
    for (const auto& entry : fs::directory_iterator(platform::private_temp_dir())) {
        if (entry.path().filename().string().starts_with("upload-")) return true;
    }
    return false;
}

using Upload = ModelRoutes;

// The same bytes are sent twice on purpose: equal content still becomes a new version. The model
// then holds two records and two G-codes, while the database keeps one row, moved on to version 2.
TEST_F(Upload, RealGcodeBecomesVersionOneThenTwo) {
    const std::string gcode = real_gcode();
    testing::internal::CaptureStderr();
    const auto first = upload(print_id_, "hex_nut_petg.gcode", gcode);
    const auto second = upload(print_id_, "hex_nut_petg.gcode", gcode);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(first.status, 200) << first.body;
    const Json answer = first.json();
    EXPECT_EQ(answer["print_id"], print_id_);
    EXPECT_EQ(answer["embedded"], true);
    EXPECT_EQ(answer["converted_stl"], false);
    EXPECT_EQ(answer["gcode_version"], 1);
    EXPECT_EQ(answer["plate_thumbnail"],
              "/api/prints/" + std::to_string(print_id_) + "/plate-preview");
    EXPECT_EQ(answer["has_gcode"], true);
    const Json& meta = answer["metadata"];
    EXPECT_EQ(meta["printer_model"], "MK3S");
    EXPECT_EQ(meta["slicer_version"], "PrusaSlicer 2.5.0");
    EXPECT_EQ(meta["filament_type"], "PETG");
    EXPECT_EQ(meta["filament_color"], "#FF8000");
    EXPECT_EQ(meta["filament_color_name"], "");
    // Comparing the serialized text also pins the number's type: 0 and 0.0 are equal as values but
    // differ as text.
    EXPECT_EQ(util::json_dumps(meta["layer_height_gcode"]), "0.3");
    EXPECT_EQ(util::json_dumps(meta["nozzle_diameter"]), "0.4");
    EXPECT_EQ(util::json_dumps(meta["nozzle_temp"]), "0");
    EXPECT_EQ(second.json()["gcode_version"], 2);

    const auto row = print_row(print_id_);
    EXPECT_EQ(row["embedded_in_3mf"].as_int(), 1);
    EXPECT_EQ(row["gcode_version"].as_int(), 2);
    EXPECT_EQ(row["printer_model"].as_text(), "MK3S");
    EXPECT_EQ(row["layer_height_gcode"].as_real(), 0.3);
    // The answer above gives the preview route as plate_thumbnail, yet the row stores an empty
    // text, so the address is not read from this column.
    EXPECT_EQ(row["plate_thumbnail"].as_text(), "");
    EXPECT_EQ(row["printed_at"].as_text(), "2026-03-01T12:00:00");  // the row keeps its time
    // The row stores the same metadata as the answer, key order included. The search below also
    // pins the space after each colon and comma.
    EXPECT_EQ(row["metadata_json"].as_text(), util::json_dumps(meta));
    EXPECT_NE(row["metadata_json"].as_text().find("\"printer_model\": \"MK3S\", "),
              std::string::npos);

    // Both versions stay readable by number; the second upload does not replace the first one's
    // G-code.
    EXPECT_EQ(core::threemf_embed::extract_gcode(model_, 1), gcode);
    EXPECT_EQ(core::threemf_embed::extract_gcode(model_, 2), gcode);
    // The model's own list runs from old to new, so version 2 is at index 1. The print-data answer
    // further down has version 1 at that index.
    const Json prints = (*core::threemf_embed::read_print_data(model_))["prints"];
    ASSERT_EQ(prints.size(), 2u);
    EXPECT_EQ(prints[0]["slicer"], "");
    EXPECT_EQ(prints[0]["status"], "printed");
    EXPECT_EQ(prints[0]["notes"], "");
    EXPECT_EQ(util::json_dumps(prints[0]["layer_height"]), "0.3");
    EXPECT_EQ(prints[1]["gcode_version"], 2);
    EXPECT_EQ(util::json_dumps(prints[0]["filament_weight_g"]), "0.0");

    const Json history = client_.get("/api/files/" + std::to_string(file_id_) + "/prints").json();
    ASSERT_EQ(history.size(), 1u);  // version 1 is an earlier upload of the same print
    EXPECT_EQ(history[0]["gcode_version"], 2);
    EXPECT_EQ(history[0]["id"], print_id_);  // the row holds version 2
    const Json data = client_.get("/api/files/" + std::to_string(file_id_) + "/print-data").json();
    EXPECT_EQ(data["prints"][1]["gcode_version"], 1);
    const Json gcode_meta =
        client_.get("/api/prints/" + std::to_string(print_id_) + "/gcode-meta").json();
    EXPECT_EQ(gcode_meta["gcode_version"], 2);
    EXPECT_EQ(gcode_meta["printer_model"], "MK3S");
    EXPECT_EQ(util::json_dumps(gcode_meta["layer_height_gcode"]), "0.3");
    EXPECT_FALSE(any_upload_copy_left());
}

// The cases fix which check wins when several would fail. Print 999 with plate.stl gets 400 for
// the name, not 404, so the name comes before the lookup; with a good name the same print gets
// 404. The model's type comes last. The ending is matched by case, which is why plate.GCODE and
// plate.gcode.3MF are refused.
TEST_F(Upload, ChecksInTheirOrder) {
    const std::int64_t stl_id = add_file(dir_.root() / "part.stl", "stl");
    const std::int64_t stl_print = add_print(stl_id, "2026-03-01T12:00:00");
    // Taken before the loop, so that the comparisons at the end show that no refused upload
    // changed the model's bytes or the STL print's row.
    const std::string before = read_file(model_);
    const Json stl_row_before = print_row(stl_print).to_json();
    const struct {
        std::int64_t print_id;
        const char* filename;
        int status;
        const char* detail;
    } cases[] = {
        {print_id_, "plate.GCODE", 400, "Nur .gcode.3mf, .3mf oder .gcode Dateien erlaubt"},
        {print_id_, "plate.gcode.3MF", 400, "Nur .gcode.3mf, .3mf oder .gcode Dateien erlaubt"},
        {999, "plate.stl", 400, "Nur .gcode.3mf, .3mf oder .gcode Dateien erlaubt"},
        {999, "plate.gcode", 404, "Druckauftrag nicht gefunden"},
        {stl_print, "plate.gcode", 400,
         "Nur 3MF-Modelle können GCode-Daten einbetten. Konvertiere im Slicer zu 3MF."},
    };
    for (const auto& c : cases) {
        const auto answer = upload(c.print_id, c.filename, "; layer_height = 0.2\n");
        EXPECT_EQ(answer.status, c.status) << c.filename;
        EXPECT_EQ(answer.json()["detail"], c.detail) << c.filename;
    }
    EXPECT_EQ(read_file(model_), before);
    EXPECT_EQ(print_row(stl_print).to_json(), stl_row_before);
    // A request without any form data gets 422, not one of the 400 answers above.
    EXPECT_EQ(client_.request(http::TestRequest("POST", "/api/prints/1/upload-gcode")).status, 422);
}

TEST_F(Upload, SlicedArchiveWithPlatePicture) {
    const fs::path sliced = dir_.root() / "plate.gcode.3mf";
    // The picture entry is plain text, not a real PNG: the preview must hand back the stored bytes
    // as they are, labelled image/png. The Ü in the G-code tests text outside ASCII on its way
    // through.
    zip_fixture::write_zip(sliced,
                           {{"Metadata/plate_1.png", "PNG plate"},
                            {"Metadata/plate_1.gcode", "; printer_model = Drucker Ü\nG28\n"}});
    const auto answer = upload(print_id_, "plate.gcode.3mf", read_file(sliced));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json()["metadata"]["printer_model"], "Drucker Ü");
    EXPECT_NE(print_row(print_id_)["metadata_json"].as_text().find(
                  R"({"printer_model": "Drucker \u00dc", "slicer_version": "", )"),
              std::string::npos);
    EXPECT_EQ(core::threemf_embed::extract_gcode(model_), "; printer_model = Drucker Ü\nG28\n");
    const auto plate = client_.get("/api/prints/" + std::to_string(print_id_) + "/plate-preview");
    EXPECT_EQ(plate.status, 200);
    EXPECT_EQ(plate.body, "PNG plate");
    EXPECT_EQ(plate.header("Content-Type"), "image/png");
}

// The upload is a readable archive that merely has no G-code entry, so the answer is 400, unlike
// the 500 for a damaged one. The model's bytes and the row's embedded flag must stay as they were.
TEST_F(Upload, ArchiveWithoutGcodeIsRefused) {
    const fs::path project = dir_.root() / "project.3mf";
    zip_fixture::write_zip(project, {{"3D/3dmodel.model", "<model/>"}});
    const std::string before = read_file(model_);
    const auto answer = upload(print_id_, "project.3mf", read_file(project));
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.json()["detail"], "Die hochgeladene 3MF-Datei enthält keinen GCode");
    EXPECT_EQ(read_file(model_), before);
    EXPECT_EQ(print_row(print_id_)["embedded_in_3mf"].as_int(), 0);
    EXPECT_FALSE(any_upload_copy_left());
}

TEST_F(Upload, DamagedArchiveAnswers500AndLeavesNoCopy) {
    testing::internal::CaptureStderr();
    // The content begins with the signature of a zip entry but no archive follows, so the name
    // passes the check and reading the archive fails.
    const auto answer = upload(print_id_, "broken.gcode.3mf", "PK\x03\x04 not really");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer.status, 500);
    EXPECT_TRUE(answer.json()["detail"].get<std::string>().starts_with(
        "GCode-Verarbeitung fehlgeschlagen: "))
        << answer.body;
    // Two messages are expected for one failure, one about parsing the G-code and one from the
    // upload as a whole.
    EXPECT_NE(err.find("  ⚠ GCode parse error: "), std::string::npos) << err;
    EXPECT_NE(err.find("  ⚠ upload-gcode Fehler: "), std::string::npos) << err;
    EXPECT_FALSE(any_upload_copy_left());
}

// A failed embedding does not fail the request: it answers 200 with embedded false and version 0.
// The row still takes the new metadata, so its layer height goes from 0.2 to 0.28, but it keeps
// its embedded flag and version 1, which describe the earlier upload.
TEST_F(Upload, FailedEmbeddingKeepsTheRowsEarlierEmbedding) {
    ASSERT_EQ(upload(print_id_, "a.gcode", "; layer_height = 0.2\n").json()["gcode_version"], 1);
    // Replaces the whole model with plain text, so the next embedding finds no archive to add to.
    test_support::write_file(model_, "no longer an archive");
    testing::internal::CaptureStderr();
    const auto answer = upload(print_id_, "b.gcode", "; layer_height = 0.28\n");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json()["embedded"], false);
    EXPECT_EQ(answer.json()["gcode_version"], 0);
    EXPECT_EQ(answer.json()["plate_thumbnail"], "");
    EXPECT_NE(err.find("  embed_print_data Fehler: "), std::string::npos);
    const auto row = print_row(print_id_);
    EXPECT_EQ(row["embedded_in_3mf"].as_int(), 1);
    EXPECT_EQ(row["gcode_version"].as_int(), 1);
    EXPECT_EQ(row["layer_height_gcode"].as_real(), 0.28);

    fs::remove(model_);  // a model file that is gone: no message at all
    testing::internal::CaptureStderr();
    EXPECT_EQ(upload(print_id_, "c.gcode", "G28\n").json()["embedded"], false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(print_row(print_id_)["gcode_version"].as_int(), 1);
}

// Both uploads change the same model file. If they worked from the same old state, both could take
// version 1, or one could overwrite the other's record.
TEST_F(Upload, TwoUploadsIntoOneModelAtOnce) {
    const std::int64_t other_print = add_print(file_id_, "2026-03-02T12:00:00");
    http::TestResponse answers[2];
    // Each thread writes its own element of answers, and both are joined before anything is read,
    // so the array needs no lock.
    std::thread first([&] { answers[0] = upload(print_id_, "a.gcode", "; wall_loops = 1\n"); });
    std::thread second([&] { answers[1] = upload(other_print, "b.gcode", "; wall_loops = 2\n"); });
    first.join();
    second.join();
    // Which upload comes first is open, so the versions are compared as a set: {1, 2} holds for
    // either order, while two equal numbers would leave one element.
    std::set<int> versions;
    for (const auto& answer : answers) {
        ASSERT_EQ(answer.status, 200) << answer.body;
        versions.insert(answer.json()["gcode_version"].get<int>());
    }
    EXPECT_EQ(versions, (std::set<int>{1, 2}));
    const core::zip_archive::ZipReader zip(model_);  // a whole archive
    EXPECT_EQ((*core::threemf_embed::read_print_data(model_))["prints"].size(), 2u);
    EXPECT_TRUE(core::threemf_embed::extract_gcode(model_, 1));
    EXPECT_TRUE(core::threemf_embed::extract_gcode(model_, 2));
}

}  // namespace
}  // namespace prints_test
