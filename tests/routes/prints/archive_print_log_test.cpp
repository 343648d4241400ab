/*
 * Checks how an edited note and status are carried from a print's database row into the print log
 * inside its 3MF archive. The record is found by G-code version first and by print time if no
 * version fits. A change rewrites the archive by way of a temporary file beside it, and the tests
 * compare members or whole files before and after. The result tells whether the archive now holds
 * the values, so it is true even if nothing had to be written.
 */
#include "routes/prints/archive_print_log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/threemf_embed.h"
#include "support/temp_folder.h"
#include "support/zip_fixture.h"

namespace {

using routes::prints::RecordKey;
using routes::prints::update_archive_record;
using test_support::read_file;
using Json = nlohmann::ordered_json;

// A copy of the real slicer archive with two embedded prints (v1, v2).
class ArchivePrintLog : public testing::Test {
  protected:
    void SetUp() override {
        // Works on a copy in the temporary folder, because the tests rewrite the archive.
        std::filesystem::copy_file(std::string(BRIMLOW_TEST_DATA) + "/real/torus_and_nut.3mf",
                                   path_);
        // The order matters: the first record becomes version 1 at index 0, the second version 2
        // at index 1.
        for (const char* printed_at : {"2026-01-01T10:00:00", "2026-01-02T10:00:00"}) {
            Json record = {{"printed_at", printed_at}, {"status", "printed"}, {"notes", ""}};
            testing::internal::CaptureStderr();
            core::threemf_embed::embed_print_data(path_, "G28\n", "png", record, "3.10.2");
            testing::internal::GetCapturedStderr();
        }
    }

    // The archive must hold readable print data, as the result is dereferenced unchecked.
    Json prints() const { return (*core::threemf_embed::read_print_data(path_))["prints"]; }

    // Must stay declared before path_, which is built from it: members are initialised in order of
    // declaration.
    test_support::TempFolder dir_;
    std::filesystem::path path_ = dir_ / "model.3mf";
};

TEST_F(ArchivePrintLog, TheRecordOfTheRowsVersionChanges) {
    const auto members_before = zip_fixture::read_zip(path_);
    // The time in the key matches neither record, so version 2 alone picks the second one.
    EXPECT_TRUE(
        update_archive_record(path_, {2, "2026-05-05T00:00:00"}, "Zweiter Druck ✓", "failed"));
    const Json after = prints();
    EXPECT_EQ(after[0]["notes"], "");
    EXPECT_EQ(after[1]["notes"], "Zweiter Druck ✓");
    EXPECT_EQ(after[1]["status"], "failed");
    EXPECT_EQ(after[1]["gcode_version"], 2);  // members keep their places

    const auto members_after = zip_fixture::read_zip(path_);
    ASSERT_EQ(members_after.size(), members_before.size());
    EXPECT_EQ(members_after.back().name, "quillmoor-app/print_log.json");
    // The check mark must appear as UTF-8 and not as an escape, with a space after the colon.
    EXPECT_NE(members_after.back().data.find("\"notes\": \"Zweiter Druck ✓\""), std::string::npos);
    // Every other member must survive the rewrite with the same content, the embedded G-code
    // included.
    for (const auto& member : members_before) {
        if (member.name == "quillmoor-app/print_log.json") continue;
        const auto* copy = zip_fixture::find_entry(members_after, member.name);
        ASSERT_NE(copy, nullptr) << member.name;
        EXPECT_EQ(copy->data, member.data) << member.name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "model.3mf.tmp"));
}

TEST_F(ArchivePrintLog, PrintedAtWhenTheRowHasNoVersion) {
    EXPECT_TRUE(update_archive_record(path_, {0, "2026-01-01T10:00:00"}, "n", "printed"));
    EXPECT_EQ(prints()[0]["notes"], "n");
    // Version 7 is not in the archive, so the time decides here just as it does for version 0.
    EXPECT_TRUE(update_archive_record(path_, {7, "2026-01-02T10:00:00"}, "m", "printed"));
    EXPECT_EQ(prints()[1]["notes"], "m");
}

TEST_F(ArchivePrintLog, NothingToChangeLeavesTheArchiveAlone) {
    const std::string before = read_file(path_);
    // Neither the version nor the time matches a record, hence false.
    EXPECT_FALSE(update_archive_record(path_, {9, "1999-01-01T00:00:00"}, "n", "printed"));
    EXPECT_TRUE(update_archive_record(path_, {1, ""}, "", "printed"));  // already holds them
    // A byte comparison also catches a rewrite that would store the same values again.
    EXPECT_EQ(read_file(path_), before);
}

TEST_F(ArchivePrintLog, FailedRewriteLeavesTheArchiveAsItWas) {
    const std::string before = read_file(path_);
    // A folder with content where the rewrite must go: it cannot take its place.
    test_support::write_file(dir_ / "model.3mf.tmp" / "keep", "x");
    EXPECT_FALSE(update_archive_record(path_, {1, ""}, "changed", "printed"));
    EXPECT_EQ(read_file(path_), before);
    // Cleaning up after the failure must not remove what was there before.
    EXPECT_EQ(read_file(dir_ / "model.3mf.tmp" / "keep"), "x");
}

TEST_F(ArchivePrintLog, UnreadableArchivesGiveFalse) {
    test_support::write_file(dir_ / "not-zip.3mf", "solid\n");
    // Both a file that is no ZIP archive and a path without a file end in false, not in an
    // exception.
    EXPECT_FALSE(update_archive_record(dir_ / "not-zip.3mf", {1, ""}, "n", "s"));
    EXPECT_FALSE(update_archive_record(dir_ / "missing.3mf", {1, ""}, "n", "s"));
}

}  // namespace
