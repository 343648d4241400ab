/*
 * Follows edits and deletions of a logged print and checks how far they reach: the database row,
 * the matching record in the model archive, or both. An edit changes the archive only if the print
 * is embedded there and its version is found, and archive_updated in the answer tells which case
 * applied. Deletion leaves the archive alone. Comparing the archive's bytes before and after shows
 * whether it was written.
 */
#include <gtest/gtest.h>

#include "routes/prints/prints_fixture.h"
#include "support/temp_folder.h"

namespace prints_test {
namespace {

using test_support::read_file;

class PrintUpdate : public ModelRoutes {
  protected:
    http::TestResponse patch(std::int64_t print_id, const std::string& body) {
        return client_.patch("/api/prints/" + std::to_string(print_id), body);
    }
    // Reads the archive afresh on each call. The result is dereferenced unchecked, so something
    // must have been embedded in model_ first.
    Json archive_prints() const {
        return (*core::threemf_embed::read_print_data(model_))["prints"];
    }
};

TEST_F(PrintUpdate, AnUploadedPrintReachesItsArchiveRecord) {
    // This record belongs to no row and takes the first place. The upload then adds the record of
    // print_id_ behind it, so the edit has to find index 1 and leave index 0 as it is.
    embed(model_, "1");
    testing::internal::CaptureStderr();
    ASSERT_EQ(upload(print_id_, "a.gcode", "G28\n").status, 200);
    testing::internal::GetCapturedStderr();
    const auto answer = patch(print_id_, R"({"notes": "Gut gedruckt ✓", "status": "failed",
                                             "material": "PETG"})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, R"({"updated":true,"print_id":)" + std::to_string(print_id_) +
                               R"(,"archive_updated":true})");
    const Json prints = archive_prints();
    EXPECT_EQ(prints[0]["notes"], "record 1");  // another print's record stays
    EXPECT_EQ(prints[1]["notes"], "Gut gedruckt ✓");
    EXPECT_EQ(prints[1]["status"], "failed");
    // The material is kept in the row only and must not leak into the archive record.
    EXPECT_FALSE(prints[1].contains("material"));
    const auto row = print_row(print_id_);
    EXPECT_EQ(row["notes"].as_text(), "Gut gedruckt ✓");
    EXPECT_EQ(row["material"].as_text(), "PETG");

    const std::string before = read_file(model_);
    // The record already holds these values. The answer still says true, since the record was
    // found.
    EXPECT_EQ(patch(print_id_, R"({"notes": "Gut gedruckt ✓", "status": "failed"})")
                  .json()["archive_updated"],
              true);
    EXPECT_EQ(read_file(model_), before);  // nothing changed in the archive: no rewrite
}

TEST_F(PrintUpdate, EmptyBodyWritesTheDefaults) {
    // Values other than the defaults are stored first, or the check after the empty body would
    // prove nothing.
    ASSERT_EQ(patch(print_id_, R"({"notes": "x", "material": "PLA", "status": "failed"})").status,
              200);
    // An edit replaces all three fields and doesn't merge: whatever the body leaves out goes back
    // to its default.
    ASSERT_EQ(patch(print_id_, "{}").status, 200);
    const auto row = print_row(print_id_);
    EXPECT_EQ(row["notes"].as_text(), "");
    EXPECT_EQ(row["material"].as_text(), "");
    EXPECT_EQ(row["status"].as_text(), "printed");
}

TEST_F(PrintUpdate, OnlyTheRowWhenNothingInTheArchiveBelongsToIt) {
    embed(model_, "1");
    const std::string before = read_file(model_);
    // Marked as embedded, but with version 7 while the archive holds a single record.
    const std::int64_t embedded_elsewhere = add_print(file_id_, "2026-03-02T12:00:00", 1, 7);
    const struct {
        std::int64_t print_id;
        const char* what;
    } cases[] = {{print_id_, "not embedded"}, {embedded_elsewhere, "no record of its version"}};
    for (const auto& c : cases) {
        const auto answer = patch(c.print_id, R"({"notes": "n"})");
        EXPECT_EQ(answer.json()["archive_updated"], false) << c.what;
        EXPECT_EQ(print_row(c.print_id)["notes"].as_text(), "n") << c.what;
    }
    EXPECT_EQ(read_file(model_), before);

    // Even with the archive gone the row must still be updated and the request must succeed.
    fs::remove(model_);
    EXPECT_EQ(patch(embedded_elsewhere, R"({"notes": "m"})").json()["archive_updated"], false);
    EXPECT_EQ(print_row(embedded_elsewhere)["notes"].as_text(), "m");
}

TEST_F(PrintUpdate, UnknownPrintOrBadBody) {
    const auto unknown = patch(999, R"({"notes": "n"})");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.json()["detail"], "Druckauftrag nicht gefunden");
    EXPECT_EQ(patch(print_id_, R"({"notes": 5})").status, 422);
    EXPECT_EQ(patch(print_id_, R"({"notes": null})").status, 422);
    // A request without a body is turned down with 422, unlike "{}", which is valid.
    EXPECT_EQ(client_.request(http::TestRequest("PATCH", "/api/prints/1")).status, 422);
}

TEST_F(PrintUpdate, DeletionLeavesTheArchive) {
    embed(model_, "1");
    const std::int64_t embedded = add_print(file_id_, "2026-03-02T12:00:00", 1, 1);
    const std::string before = read_file(model_);
    EXPECT_EQ(client_.del("/api/prints/" + std::to_string(embedded)).body,
              R"({"deleted":)" + std::to_string(embedded) + "}");
    EXPECT_EQ(read_file(model_), before);
    EXPECT_EQ(client_.del("/api/prints/999").body, R"({"deleted":999})");
    // With its row deleted, the embedded record still turns up in the file's history, read from
    // the archive. It has no id because no row stands behind it. It is the older of the two and so
    // comes second.
    const Json history = client_.get("/api/files/" + std::to_string(file_id_) + "/prints").json();
    ASSERT_EQ(history.size(), 2u);  // the print logged by hand beside the record
    EXPECT_EQ(history[1]["notes"], "record 1");
    EXPECT_FALSE(history[1].contains("id"));
}

}  // namespace
}  // namespace prints_test
