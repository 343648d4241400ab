/*
 * Checks how print data is written into a "quillmoor-app/" folder inside a 3MF archive and read
 * back from there. The write tests build a small archive in a temporary folder, run
 * embed_print_data on it, then reopen the result through the ZIP fixture or the module's own
 * readers. Expected values cover the order of members as well as their contents, so the helpers
 * keep archive order. Later tests craft folders by hand, including older layouts and broken files,
 * and ask the readers for particular versions. Failures fall into two groups: an unusable archive
 * gives a plain negative result, while stored data of the wrong shape throws.
 */
#include "core/threemf_embed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/zip_archive.h"
#include "support/temp_folder.h"
#include "support/zip_fixture.h"

namespace core::threemf_embed {
namespace {

using nlohmann::ordered_json;
using test_support::read_file;
using test_support::TempFolder;
using test_support::write_file;
using zip_fixture::Member;

// The order matters here: expect_model_members_first compares by index, so a member inserted or
// moved changes what the tests demand of the rewritten archive.
const std::vector<Member> kModel = {
    {"[Content_Types].xml", "<Types/>"},
    {"_rels/.rels", "<Relationships/>"},
    {"3D/3dmodel.model", "<model><resources/><build/></model>"},
    {"Metadata/thumbnail.png", "\x89PNG picture", true},
};

// Works on a copy, so kModel stays the same for later tests. The folder members come after the
// model, in the order given, and several tests expect that order to survive the rewrite.
std::vector<Member> model_with(const std::vector<Member>& folder) {
    std::vector<Member> members = kModel;
    members.insert(members.end(), folder.begin(), folder.end());
    return members;
}

// Carries no gcode_version on purpose: embed_print_data adds it to the caller's object. The keys
// stay in this order because ordered_json keeps insertion order, which the tests that compare the
// log as text depend on.
ordered_json print_record(const std::string& notes) {
    return {{"printed_at", "2026-12-17T10:00:00"}, {"duration_min", 12.5}, {"notes", notes}};
}

// A missing member comes back as the text "<absent>" instead of a null dereference, so a
// comparison fails with a readable message. A caller that parses the text as JSON gets a parse
// exception in that case.
std::string member_text(const std::vector<zip_fixture::Entry>& entries, const std::string& name) {
    const auto* entry = zip_fixture::find_entry(entries, name);
    return entry == nullptr ? "<absent>" : entry->data;
}

// Names are collected in archive order, not sorted, so comparing with a list also checks where the
// members were placed.
std::vector<std::string> folder_names(const std::vector<zip_fixture::Entry>& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries) {
        if (e.name.starts_with("quillmoor-app/")) names.push_back(e.name);
    }
    return names;
}

// Extra members after the model are allowed. The ASSERT guards the indexing below, but it returns
// from this helper alone; the calling test goes on after a failure.
void expect_model_members_first(const std::vector<zip_fixture::Entry>& entries) {
    ASSERT_GE(entries.size(), kModel.size());
    for (std::size_t i = 0; i < kModel.size(); ++i) {
        EXPECT_EQ(entries[i].name, kModel[i].name);
        EXPECT_EQ(entries[i].data, kModel[i].data) << kModel[i].name;
    }
}

// "YYYY-MM-DDTHH:MM:SS"
bool is_local_time_text(const std::string& text) {
    // A 'd' stands for any digit and other characters must match exactly. "2026-12-17T10:00:00"
    // has the same 19 characters and passes. Ranges are not checked, so a month of 99 would pass
    // too.
    const std::string_view form = "dddd-dd-ddTdd:dd:dd";
    // Must come before the loop, which indexes text with positions taken from form.
    if (text.size() != form.size()) return false;
    for (std::size_t i = 0; i < form.size(); ++i) {
        // std::isdigit is undefined for negative values, which a plain char can hold for non-ASCII
        // bytes, hence the cast.
        const bool fits = form[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                                         : text[i] == form[i];
        if (!fits) return false;
    }
    return true;
}

TEST(EmbedPrintData, FirstWriteStoresManifestLogVersionAndPicture) {
    TempFolder dir;
    const auto path = dir / "model.3mf";
    zip_fixture::write_zip(path, kModel);
    ordered_json record = print_record("Grüße ☃");

    const EmbedResult result = embed_print_data(path, "G1 X1\n", "\x89PNG plate", record, "1.4.0");

    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.gcode_version, 1);
    // The version is also written into the caller's record, not just into the result and the
    // stored log.
    EXPECT_EQ(record["gcode_version"], 1);
    const auto entries = zip_fixture::read_zip(path);
    expect_model_members_first(entries);
    // In a fresh folder the manifest and the log come first, followed by the new G-code and its
    // picture.
    EXPECT_EQ(
        folder_names(entries),
        (std::vector<std::string>{"quillmoor-app/manifest.json", "quillmoor-app/print_log.json",
                                  "quillmoor-app/gcode/v1.gcode", "quillmoor-app/plates/v1.png"}));
    const std::string manifest = member_text(entries, "quillmoor-app/manifest.json");
    // The clock value can't be known beforehand, so it is taken from the written manifest, checked
    // for its form, and then spliced into the expected text.
    const std::string time = ordered_json::parse(manifest)["updated_at"];
    EXPECT_TRUE(is_local_time_text(time)) << time;
    // Comparing the raw text pins the two-space indent, the key order and the missing final
    // newline. Using the same time twice also demands that created_at equals updated_at on a first
    // write.
    EXPECT_EQ(manifest,
              "{\n"
              "  \"format_version\": 2,\n"
              "  \"source_type\": \"3mf\",\n"
              "  \"app_version\": \"1.4.0\",\n"
              "  \"updated_at\": \"" +
                  time +
                  "\",\n"
                  "  \"gcode_version_count\": 1,\n"
                  "  \"created_at\": \"" +
                  time +
                  "\"\n"
                  "}");
    EXPECT_EQ(member_text(entries, "quillmoor-app/print_log.json"),
              "{\n"
              "  \"prints\": [\n"
              "    {\n"
              "      \"printed_at\": \"2026-12-17T10:00:00\",\n"
              "      \"duration_min\": 12.5,\n"
              "      \"notes\": \"Grüße ☃\",\n"
              "      \"gcode_version\": 1\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(member_text(entries, "quillmoor-app/gcode/v1.gcode"), "G1 X1\n");
    EXPECT_EQ(member_text(entries, "quillmoor-app/plates/v1.png"), "\x89PNG plate");
}

TEST(EmbedPrintData, SecondWriteAddsVersionTwoAndKeepsTheFirst) {
    TempFolder dir;
    const auto path = dir / "model.3mf";
    zip_fixture::write_zip(path, kModel);
    ordered_json first = print_record("first");
    embed_print_data(path, "v1 code", "v1 picture", first, "1.0");
    // Read before the second write, because that write replaces the manifest and the old value
    // could not be recovered afterwards.
    const auto created = ordered_json::parse(
        member_text(zip_fixture::read_zip(path), "quillmoor-app/manifest.json"))["created_at"];

    ordered_json second = print_record("second");
    const EmbedResult result = embed_print_data(path, "v2 code", std::nullopt, second, "1.1");

    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.gcode_version, 2);
    const auto entries = zip_fixture::read_zip(path);
    expect_model_members_first(entries);
    // Members of version 1 are carried over ahead of the rewritten manifest and log, and the new
    // G-code goes last. There is no plates/v2.png because the second call passes no picture.
    EXPECT_EQ(
        folder_names(entries),
        (std::vector<std::string>{"quillmoor-app/gcode/v1.gcode", "quillmoor-app/plates/v1.png",
                                  "quillmoor-app/manifest.json", "quillmoor-app/print_log.json",
                                  "quillmoor-app/gcode/v2.gcode"}));
    EXPECT_EQ(member_text(entries, "quillmoor-app/gcode/v1.gcode"), "v1 code");
    EXPECT_EQ(member_text(entries, "quillmoor-app/plates/v1.png"), "v1 picture");
    EXPECT_EQ(member_text(entries, "quillmoor-app/gcode/v2.gcode"), "v2 code");
    const auto manifest = ordered_json::parse(member_text(entries, "quillmoor-app/manifest.json"));
    // The creation time survives a rewrite, whereas app_version follows the latest call.
    EXPECT_EQ(manifest["created_at"], created);
    EXPECT_EQ(manifest["app_version"], "1.1");
    EXPECT_EQ(manifest["gcode_version_count"], 2);
    // The new record is appended after the old one, and the old one keeps the version it was given
    // at its own write.
    const auto log = ordered_json::parse(member_text(entries, "quillmoor-app/print_log.json"));
    ASSERT_EQ(log["prints"].size(), 2u);
    EXPECT_EQ(log["prints"][0]["notes"], "first");
    EXPECT_EQ(log["prints"][0]["gcode_version"], 1);
    EXPECT_EQ(log["prints"][1]["notes"], "second");
    EXPECT_EQ(log["prints"][1]["gcode_version"], 2);
}

// Runs one embed per row against a prepared folder. New G-code gets the highest stored number plus
// one: with v1, v2 and v4 present it becomes 5, where counting the members would give 4 and
// collide with the stored v4. Without new G-code the number stays at the highest stored one, or 0
// if there is none.
TEST(EmbedPrintData, VersionNumberingOverEveryFormOfTheFolder) {
    const std::string kManifestMember = "quillmoor-app/manifest.json";
    const std::string kLogMember = "quillmoor-app/print_log.json";
    const std::string v1 = "quillmoor-app/gcode/v1.gcode";
    const std::string v2 = "quillmoor-app/gcode/v2.gcode";
    const std::string v3 = "quillmoor-app/gcode/v3.gcode";
    const std::string p1 = "quillmoor-app/plates/v1.png";
    const std::string p2 = "quillmoor-app/plates/v2.png";
    const std::string p3 = "quillmoor-app/plates/v3.png";
    const std::string legacy = "quillmoor-app/latest.gcode";
    const std::string legacy_plate = "quillmoor-app/latest_plate.png";
    using Expected = std::vector<std::pair<std::string, std::string>>;  // "*": any content
    // The optionals separate "not passed" from "passed but empty": an empty G-code still creates
    // v1.gcode, while an empty picture stores nothing. A picture passed alone belongs to the
    // current version, so in the first row "old p3" disappears and "new p3" is written at the end.
    // Legacy members turn into version 1 unless a numbered version already exists.
    const struct {
        const char* what;
        std::vector<Member> folder;
        std::optional<std::string> gcode;
        std::optional<std::string> plate;
        int version;
        Expected folder_after;
    } cases[] = {
        {"three versions, a picture without G-code replaces picture 3",
         {{v1, "g1"}, {p1, "p1"}, {v2, "g2"}, {v3, "g3"}, {p3, "old p3"}},
         std::nullopt,
         "new p3",
         3,
         {{v1, "g1"},
          {p1, "p1"},
          {v2, "g2"},
          {v3, "g3"},
          {kManifestMember, "*"},
          {kLogMember, "*"},
          {p3, "new p3"}}},
        {"no print data, a picture without G-code is not stored",
         {},
         std::nullopt,
         "picture",
         0,
         {{kManifestMember, "*"}, {kLogMember, "*"}}},
        {"legacy G-code and picture become version 1",
         {{legacy, "old"}, {legacy_plate, "old plate"}},
         "new",
         "new plate",
         2,
         {{v1, "old"},
          {p1, "old plate"},
          {kManifestMember, "*"},
          {kLogMember, "*"},
          {v2, "new"},
          {p2, "new plate"}}},
        {"legacy G-code, a picture without G-code belongs to version 1",
         {{legacy, "old"}, {legacy_plate, "old plate"}},
         std::nullopt,
         "new plate",
         1,
         {{v1, "old"}, {kManifestMember, "*"}, {kLogMember, "*"}, {p1, "new plate"}}},
        {"legacy G-code beside version 1 is dropped",
         {{legacy, "old"}, {v1, "g1"}},
         "new",
         std::nullopt,
         2,
         {{v1, "g1"}, {kManifestMember, "*"}, {kLogMember, "*"}, {v2, "new"}}},
        {"empty G-code is a version, an empty picture is none",
         {},
         "",
         "",
         1,
         {{kManifestMember, "*"}, {kLogMember, "*"}, {v1, ""}}},
        {"other members of the folder are dropped",
         {{"quillmoor-app/", ""},
          {"quillmoor-app/notes.txt", "x"},
          {v1, "g1"},
          {legacy_plate, "lp"}},
         std::nullopt,
         std::nullopt,
         1,
         {{v1, "g1"}, {kManifestMember, "*"}, {kLogMember, "*"}}},
        {"a gap keeps every stored version",
         {{v1, "g1"}, {v2, "g2"}, {"quillmoor-app/gcode/v4.gcode", "g4"}},
         "g5",
         std::nullopt,
         5,
         {{v1, "g1"},
          {v2, "g2"},
          {"quillmoor-app/gcode/v4.gcode", "g4"},
          {kManifestMember, "*"},
          {kLogMember, "*"},
          {"quillmoor-app/gcode/v5.gcode", "g5"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder dir;
        const auto path = dir / "model.3mf";
        // The folder members are written in row order, which is also the order in which carried
        // members are expected back.
        zip_fixture::write_zip(path, model_with(c.folder));
        ordered_json record = print_record("x");
        // The views point into strings owned by the case table, which outlives the call. Viewing a
        // temporary copy of the string here would leave them dangling.
        const std::optional<std::string_view> gcode =
            c.gcode ? std::optional<std::string_view>(*c.gcode) : std::nullopt;
        const std::optional<std::string_view> plate =
            c.plate ? std::optional<std::string_view>(*c.plate) : std::nullopt;

        const EmbedResult result = embed_print_data(path, gcode, plate, record, "1.0");

        EXPECT_TRUE(result.ok);
        EXPECT_EQ(result.gcode_version, c.version);
        EXPECT_EQ(record["gcode_version"], c.version);
        const auto entries = zip_fixture::read_zip(path);
        expect_model_members_first(entries);
        Expected folder_after;
        for (const auto& name : folder_names(entries)) {
            // The manifest contains the current time, so its content can't be listed in the table.
            // It and the log are reduced to "*" here, and their version numbers are checked after
            // parsing below.
            const bool any = name == kManifestMember || name == kLogMember;
            folder_after.emplace_back(name, any ? "*" : member_text(entries, name));
        }
        EXPECT_EQ(folder_after, c.folder_after);
        const auto manifest = ordered_json::parse(member_text(entries, kManifestMember));
        EXPECT_EQ(manifest["gcode_version_count"], c.version);
        const auto log = ordered_json::parse(member_text(entries, kLogMember));
        // The record just added is the last one in the log. It must carry the same number as the
        // result, the caller's record and the manifest, including 0 when no G-code is stored.
        EXPECT_EQ(log["prints"].back()["gcode_version"], c.version);
    }
}

// Text that does not parse counts as no data: the embed succeeds and the old content is replaced.
// Text that parses but has the wrong shape is treated differently and throws, as
// UnusableStoredPrintDataThrowsAndChangesNothing shows.
TEST(EmbedPrintData, PrintLogOrManifestThatIsNoJsonIsStartedAfresh) {
    // In the second row the JSON after the byte-order mark is well formed, yet it must still be
    // discarded. Neither the "old" record nor the 2020 creation time may appear in the result.
    const struct {
        const char* what;
        std::string print_log;
        std::string manifest;
    } cases[] = {
        {"not JSON", "{\"prints\": [", "{broken"},
        {"byte-order mark", "\xEF\xBB\xBF{\"prints\": [{\"old\": 1}]}",
         "\xEF\xBB\xBF{\"created_at\": \"2020-01-01T00:00:00\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder dir;
        const auto path = dir / "model.3mf";
        zip_fixture::write_zip(path, model_with({{"quillmoor-app/print_log.json", c.print_log},
                                                 {"quillmoor-app/manifest.json", c.manifest}}));
        ordered_json record = print_record("new");
        EXPECT_TRUE(embed_print_data(path, std::nullopt, std::nullopt, record).ok);
        const auto entries = zip_fixture::read_zip(path);
        const auto log = ordered_json::parse(member_text(entries, "quillmoor-app/print_log.json"));
        // By now the record holds gcode_version 0, put there by the call, so equality covers the
        // added key as well.
        EXPECT_EQ(log, (ordered_json{{"prints", {record}}}));
        const auto manifest =
            ordered_json::parse(member_text(entries, "quillmoor-app/manifest.json"));
        EXPECT_EQ(manifest["source_type"], "3mf");
        // Equal times show that created_at was set anew and not taken from the stored text.
        EXPECT_EQ(manifest["created_at"], manifest["updated_at"]);
        EXPECT_EQ(manifest["app_version"], "");
    }
}

// NaN and Infinity are not JSON, but Python's json module writes them by default. A log that has
// them must not be mistaken for a broken one and started afresh, since that would lose its
// records.
TEST(EmbedPrintData, PrintLogWithPythonsSpecialNumbersKeepsItsRecords) {
    TempFolder dir;
    const auto path = dir / "model.3mf";
    zip_fixture::write_zip(
        path, model_with({{"quillmoor-app/print_log.json",
                           R"({"prints": [{"filament_weight_g": NaN, "speed": Infinity}]})"}}));
    ordered_json record = {{"notes", "n"}};
    ASSERT_TRUE(embed_print_data(path, std::nullopt, std::nullopt, record).ok);

    // Compared as text because the nlohmann parser rejects these words, and its dump would write
    // null for such numbers. The new record gets version 0, as no G-code is stored.
    EXPECT_EQ(member_text(zip_fixture::read_zip(path), "quillmoor-app/print_log.json"),
              "{\n  \"prints\": [\n    {\n      \"filament_weight_g\": NaN,\n"
              "      \"speed\": Infinity\n    },\n"
              "    {\n      \"notes\": \"n\",\n      \"gcode_version\": 0\n    }\n  ]\n}");
}

// The nlohmann parser turns integers that fit neither 64-bit type into doubles, which would change
// their digits on writing. The first two values are out of range on either side;
// 18446744073709551615 is 2^64 - 1, the largest that still fits an unsigned 64-bit integer.
TEST(EmbedPrintData, PrintLogIntegersWiderThanSixtyFourBitsAreWrittenBackAsTheyWere) {
    TempFolder dir;
    const auto path = dir / "model.3mf";
    zip_fixture::write_zip(
        path,
        model_with({{"quillmoor-app/print_log.json",
                     R"({"prints": [{"job_id": 123456789012345678901234567890, )"
                     R"("offset": -99999999999999999999, "layers": 18446744073709551615}]})"}}));
    ordered_json record = {{"notes", "n"}};
    ASSERT_TRUE(embed_print_data(path, std::nullopt, std::nullopt, record).ok);

    EXPECT_EQ(member_text(zip_fixture::read_zip(path), "quillmoor-app/print_log.json"),
              "{\n  \"prints\": [\n    {\n      \"job_id\": 123456789012345678901234567890,\n"
              "      \"offset\": -99999999999999999999,\n"
              "      \"layers\": 18446744073709551615\n    },\n"
              "    {\n      \"notes\": \"n\",\n      \"gcode_version\": 0\n    }\n  ]\n}");
}

// Existing keys keep their places, and missing ones are appended. The stored source_type is kept
// even though a fresh manifest would say "3mf", and the unknown "note" survives.
TEST(EmbedPrintData, ExistingManifestKeepsItsMembersAndGainsTheMissingOnesAtItsEnd) {
    TempFolder dir;
    const auto path = dir / "model.3mf";
    zip_fixture::write_zip(
        path,
        model_with(
            {{"quillmoor-app/manifest.json",
              R"({"created_at": "2020-01-01T00:00:00", "note": "Grüße", "source_type": "gcode.3mf", "gcode_version_count": 7})"},
             {"quillmoor-app/print_log.json", R"({"prints": [{"old": true}], "extra": 1})"}}));
    ordered_json record = {{"notes", "n"}};
    ASSERT_TRUE(embed_print_data(path, std::nullopt, std::nullopt, record, "2.0").ok);

    const auto entries = zip_fixture::read_zip(path);
    const std::string manifest = member_text(entries, "quillmoor-app/manifest.json");
    const std::string time = ordered_json::parse(manifest)["updated_at"];
    // gcode_version_count changes from 7 to 0 in its old position, because it is derived from the
    // stored G-code members and this archive has none. app_version, format_version and updated_at
    // were missing, so they follow at the end in that order.
    EXPECT_EQ(manifest,
              "{\n"
              "  \"created_at\": \"2020-01-01T00:00:00\",\n"
              "  \"note\": \"Grüße\",\n"
              "  \"source_type\": \"gcode.3mf\",\n"
              "  \"gcode_version_count\": 0,\n"
              "  \"app_version\": \"2.0\",\n"
              "  \"format_version\": 2,\n"
              "  \"updated_at\": \"" +
                  time +
                  "\"\n"
                  "}");
    // The log is less lenient than the manifest: its "prints" are carried over, but the "extra"
    // key beside them is dropped.
    EXPECT_EQ(member_text(entries, "quillmoor-app/print_log.json"),
              "{\n  \"prints\": [\n    {\n      \"old\": true\n    },\n"
              "    {\n      \"notes\": \"n\",\n      \"gcode_version\": 0\n    }\n  ]\n}");
}

TEST(EmbedPrintData, CarriedMembersAreDeflatedAndStampedAnew) {
    TempFolder dir;
    const auto path = dir / "model.3mf";
    zip_fixture::write_zip(path, model_with({{"quillmoor-app/gcode/v1.gcode", "g1", true}}),
                           "archive comment");
    ordered_json record = print_record("x");
    ASSERT_TRUE(embed_print_data(path, std::nullopt, std::nullopt, record).ok);

    for (const auto& entry : zip_fixture::read_zip(path)) {
        // ZIP method 8 is deflate. The check covers carried model members as well as newly written
        // ones.
        EXPECT_EQ(entry.method, 8) << entry.name;
        // 315532800 is 1980-01-01 UTC in Unix seconds, the earliest date a ZIP's DOS time field
        // can hold. The added day absorbs the time zone offset, so a member left with that default
        // date fails.
        EXPECT_GT(entry.mtime, 315532800u + 86400) << entry.name;
    }
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
    ASSERT_NE(archive, nullptr);
    // Starts at -1 so that the 0 expected below must have been set by the call. It shows that the
    // "archive comment" written above is not carried over.
    int length = -1;
    zip_get_archive_comment(archive, &length, 0);
    EXPECT_EQ(length, 0);
    // Closes the libzip handle without writing to the file.
    zip_discard(archive);
}

// The source archive holds this one model member without the rest of kModel, so the test compares
// its decompressed content directly: all 50,000 bytes must come back.
TEST(EmbedPrintData, ZstdMembersOfTheModelAreCarriedOver) {
    TempFolder dir;
    const auto path = dir / "model.3mf";
    const std::string model(50'000, 'm');
    zip_fixture::write_raw_zip(path, {zip_fixture::zstd_member("3D/3dmodel.model", model)});
    ordered_json record = print_record("x");
    ASSERT_TRUE(embed_print_data(path, "g", std::nullopt, record).ok);
    EXPECT_EQ(member_text(zip_fixture::read_zip(path), "3D/3dmodel.model"), model);
}

// Writes an archive whose directory is intact but whose second member can't be read correctly. The
// names can still be listed, and the fault shows when the member's data is checked.
void write_damaged_member_archive(const std::filesystem::path& path, const std::string& name) {
    auto damaged = zip_fixture::stored_member(name, "{\"prints\": []}");
    // Flipping one bit is enough to make the stored checksum disagree with the data.
    damaged.crc ^= 1;
    zip_fixture::write_raw_zip(
        path, {zip_fixture::stored_member("3D/3dmodel.model", "<model/>"), damaged});
}

// These failures are reported through the result and one line on stderr, not by an exception. The
// archive's bytes, the caller's record and the folder must be as they were before the call.
TEST(EmbedPrintData, ArchiveAndFileFailuresGiveFalseAndLeaveEverythingAsItWas) {
    const struct {
        const char* what;
        // Each row prepares the path in its own way; the "missing archive" row does nothing, so
        // the path does not exist when the embed runs.
        std::function<void(const std::filesystem::path&)> make;
    } cases[] = {
        {"not a ZIP archive", [](const auto& p) { write_file(p, "solid cube\nendsolid cube\n"); }},
        {"missing archive", [](const auto&) {}},
        {"truncated archive",
         [](const auto& p) {
             // A ZIP keeps its central directory at the end, so cutting the file in half removes
             // what is needed to open it.
             zip_fixture::write_zip(p, kModel);
             std::filesystem::resize_file(p, std::filesystem::file_size(p) / 2);
         }},
        {"damaged model member",
         [](const auto& p) { write_damaged_member_archive(p, "Metadata/a.config"); }},
        {"damaged print log",
         [](const auto& p) { write_damaged_member_archive(p, "quillmoor-app/print_log.json"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder dir;
        const auto path = dir / "model.3mf";
        c.make(path);
        const bool existed = std::filesystem::exists(path);
        const std::string before = existed ? read_file(path) : "";
        ordered_json record = print_record("x");
        // A copy is needed because a successful call modifies the record in place; after a failure
        // it must not contain a gcode_version.
        const ordered_json original = record;

        testing::internal::CaptureStderr();
        const EmbedResult result = embed_print_data(path, "G1", "png", record, "1.0");
        const std::string error_output = testing::internal::GetCapturedStderr();

        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.gcode_version, 0);
        EXPECT_TRUE(error_output.starts_with("  embed_print_data Fehler: ")) << error_output;
        // Exactly one newline means one message per failure, even where the cause lies deep inside
        // the archive.
        EXPECT_EQ(std::count(error_output.begin(), error_output.end(), '\n'), 1) << error_output;
        EXPECT_EQ(record, original);
        // For the missing archive this also checks that a failed embed does not create a file at
        // the path.
        EXPECT_EQ(std::filesystem::exists(path), existed);
        if (existed) {
            EXPECT_EQ(read_file(path), before);
        }
        EXPECT_FALSE(std::filesystem::exists(dir / "model.3mf.tmp"));
    }
}

// Here the archive is readable, but its stored JSON has the wrong shape or is not UTF-8. Starting
// afresh would overwrite data that may still matter to the user, so the call throws and the file
// keeps its bytes.
TEST(EmbedPrintData, UnusableStoredPrintDataThrowsAndChangesNothing) {
    const struct {
        const char* what;
        std::string name;
        std::string text;
    } cases[] = {
        {"print log is a list", "quillmoor-app/print_log.json", "[1, 2]"},
        {"prints is no list", "quillmoor-app/print_log.json", R"({"prints": {"a": 1}})"},
        {"print log is not UTF-8", "quillmoor-app/print_log.json", "{\"prints\": [\"\xFF\"]}"},
        {"manifest is a list", "quillmoor-app/manifest.json", "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder dir;
        const auto path = dir / "model.3mf";
        zip_fixture::write_zip(path, model_with({{c.name, c.text}}));
        const std::string before = read_file(path);
        ordered_json record = print_record("x");
        EXPECT_THROW(embed_print_data(path, "G1", std::nullopt, record), PrintDataError);
        // The version must not reach the caller's record before the stored data has been accepted.
        EXPECT_FALSE(record.contains("gcode_version"));
        EXPECT_EQ(read_file(path), before);
        EXPECT_FALSE(std::filesystem::exists(dir / "model.3mf.tmp"));
    }
    TempFolder dir;
    zip_fixture::write_zip(dir / "model.3mf", kModel);
    // A caller's record that is not an object is a different error: std::invalid_argument, with
    // nothing wrong in the archive itself.
    ordered_json not_a_record = ordered_json::array();
    EXPECT_THROW(embed_print_data(dir / "model.3mf", "G1", std::nullopt, not_a_record),
                 std::invalid_argument);
}

TEST(EmbedPrintData, StaleTemporarySiblingIsReplacedAndPermissionsKept) {
    TempFolder dir;
    const auto path = dir / "model.gcode.3mf";
    zip_fixture::write_zip(path, kModel);
    ::chmod(path.c_str(), 0640);
    // Occupies the name that the embed uses for its temporary file, as an interrupted run would.
    // The call has to replace it instead of failing or leaving it behind.
    write_file(dir / "model.gcode.3mf.tmp", "left over from a crash");
    ordered_json record = print_record("x");

    ASSERT_TRUE(embed_print_data(path, "G1", std::nullopt, record).ok);

    EXPECT_FALSE(std::filesystem::exists(dir / "model.gcode.3mf.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask strips the file type bits from st_mode. A new file under the usual umask of 022
    // would have 0644, so 0640 shows that the mode was taken from the old archive.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// The part from the last dot is replaced by ".3mf.tmp", so "model.gcode.3mf" keeps its ".gcode".
// The new extension is lower case even if the old one was "3MF". The file stays in the same
// directory as the archive.
TEST(EmbedPrintData, TemporarySiblingReplacesTheLastExtension) {
    EXPECT_EQ(temporary_sibling("/m/model.3mf"), "/m/model.3mf.tmp");
    EXPECT_EQ(temporary_sibling("/m/model.gcode.3mf"), "/m/model.gcode.3mf.tmp");
    EXPECT_EQ(temporary_sibling("/m/Model.3MF"), "/m/Model.3mf.tmp");
}

// Six threads make four embeds each, 24 in all, on one path. Every embed reads the archive and
// rewrites it, so two that overlapped without coordination could pick the same number or overwrite
// each other's result.
TEST(EmbedPrintData, ConcurrentEmbedsIntoOneArchiveLoseNoVersion) {
    TempFolder dir;
    const auto path = dir / "model.3mf";
    zip_fixture::write_zip(path, kModel);
    constexpr int kThreads = 6;
    constexpr int kEach = 4;
    std::vector<std::thread> threads;
    // Sized before the threads start, so the outer vector never reallocates, and each thread
    // appends to its own inner vector. That is why no lock is needed here.
    std::vector<std::vector<int>> versions(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while earlier threads are running; a
        // reference would mix up their tags and vectors.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // A tag such as "3/1" names one embed uniquely and goes into the note, the G-code
                // and the picture, so the three can be matched up later.
                const std::string tag = std::to_string(t) + "/" + std::to_string(i);
                ordered_json record = print_record(tag);
                const EmbedResult result =
                    embed_print_data(path, "G-code " + tag, "plate " + tag, record, "1.0");
                if (result.ok) versions[t].push_back(result.gcode_version);
            }
        });
    }
    // The vectors filled by the threads may be read only after all of them have been joined.
    for (auto& thread : threads) thread.join();

    std::set<int> all;
    for (const auto& v : versions) all.insert(v.begin(), v.end());
    // The set removes duplicates, so a size of 24 means that all embeds succeeded and no two got
    // the same number.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
    const auto log = read_print_data(path);
    ASSERT_TRUE(log);
    EXPECT_EQ((*log)["_gcode_version_count"], kThreads * kEach);
    ASSERT_EQ((*log)["prints"].size(), static_cast<std::size_t>(kThreads * kEach));
    // Completion order is unpredictable, so the note in each record tells which G-code and picture
    // its version must hold. A mismatch would mean that parts of two embeds were mixed.
    for (const auto& print : (*log)["prints"]) {
        const std::string tag = print["notes"];
        const int version = print["gcode_version"];
        EXPECT_EQ(extract_gcode(path, version), "G-code " + tag);
        EXPECT_EQ(extract_plate_preview(path, version), "plate " + tag);
    }
    expect_model_members_first(zip_fixture::read_zip(path));
}

TEST(EmbedPrintData, RealSlicerArchiveRoundTrip) {
    TempFolder dir;
    const auto path = dir / "torus_and_nut.3mf";
    // Works on a copy, since embed_print_data rewrites the archive in place and the test data must
    // stay unchanged.
    std::filesystem::copy_file(std::string(BRIMLOW_TEST_DATA) + "/real/torus_and_nut.3mf", path);
    const auto original = zip_fixture::read_zip(path);
    EXPECT_FALSE(has_print_data(path));
    EXPECT_EQ(read_print_data(path), std::nullopt);

    ordered_json first = print_record("first");
    EXPECT_EQ(embed_print_data(path, "G28\nG1 X1\n", "first plate", first, "1.0").gcode_version, 1);
    ordered_json reprint = print_record("reprint");
    // A reprint without new G-code stays at version 1 but still adds a log record. That is why
    // three prints and two versions are expected below.
    EXPECT_EQ(embed_print_data(path, std::nullopt, std::nullopt, reprint, "1.0").gcode_version, 1);
    ordered_json second = print_record("second");
    EXPECT_EQ(embed_print_data(path, "G1 X2\n", "second plate", second, "1.0").gcode_version, 2);

    EXPECT_TRUE(has_print_data(path));
    const auto log = read_print_data(path);
    ASSERT_TRUE(log);
    EXPECT_EQ((*log)["_has_gcode"], true);
    EXPECT_EQ((*log)["_gcode_version_count"], 2);
    EXPECT_EQ((*log)["prints"].size(), 3u);
    // Without a version argument the readers return the newest one, here version 2.
    EXPECT_EQ(extract_gcode(path), "G1 X2\n");
    EXPECT_EQ(extract_gcode(path, 1), "G28\nG1 X1\n");
    EXPECT_EQ(extract_plate_preview(path), "second plate");
    EXPECT_EQ(extract_plate_preview(path, 1), "first plate");
    const auto after = zip_fixture::read_zip(path);
    // Members of the original archive must come first with unchanged order and contents; the print
    // data folder accounts for the extra ones.
    ASSERT_GE(after.size(), original.size());
    for (std::size_t i = 0; i < original.size(); ++i) {
        EXPECT_EQ(after[i].name, original[i].name);
        EXPECT_EQ(after[i].data, original[i].data) << original[i].name;
    }
}

// The result is the highest number, not how many names there are: v1, v2 and v4 give 4. A legacy
// member alone counts as 1 and adds nothing beside v1. Names are matched strictly, so "v07", "vX",
// another suffix, a different case of the folder name, or a picture do not count; v1 with v07
// gives 1, not 7.
TEST(GcodeVersionCount, NewestNumberAmongTheNames) {
    const std::string legacy = "quillmoor-app/latest.gcode";
    const struct {
        std::vector<std::string> names;
        int count;
    } cases[] = {
        {{}, 0},
        {{legacy}, 1},
        {{"quillmoor-app/gcode/v1.gcode", "quillmoor-app/gcode/v2.gcode"}, 2},
        {{legacy, "quillmoor-app/gcode/v1.gcode"}, 1},
        {{"quillmoor-app/gcode/v1.gcode", "quillmoor-app/gcode/v2.gcode",
          "quillmoor-app/gcode/v4.gcode"},
         4},
        {{"quillmoor-app/gcode/v1.txt", "quillmoor-app/gcode/v2.gcode.bak"}, 0},
        {{"quillmoor-app/gcode/v1.gcode", "quillmoor-app/gcode/vX.gcode",
          "quillmoor-app/gcode/v07.gcode"},
         1},
        {{"Quillmoor-app/gcode/v3.gcode", "quillmoor-app/plates/v5.png"}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_get_gcode_version_count(c.names), c.count) << testing::PrintToString(c.names);
    }
}

// GoogleTest builds a new fixture object for each test, so the folder and the counter start afresh
// every time.
class EmbeddedReaders : public testing::Test {
  protected:
    // The counter gives each call its own file name (a0.3mf, a1.3mf and so on), so one test can
    // hold several archives at once.
    std::filesystem::path archive(const std::vector<Member>& folder) {
        const auto path = dir_ / ("a" + std::to_string(count_++) + ".3mf");
        zip_fixture::write_zip(path, model_with(folder));
        return path;
    }
    TempFolder dir_;
    int count_ = 0;
};

TEST_F(EmbeddedReaders, ExtractGcodeByVersion) {
    const auto three = archive({{"quillmoor-app/gcode/v1.gcode", "g1"},
                                {"quillmoor-app/gcode/v2.gcode", "g2"},
                                {"quillmoor-app/gcode/v3.gcode", "g3"}});
    // Has a hole at 3 and a legacy member beside the numbered ones. A request for 3 must give the
    // newest, "g4", and not the legacy text.
    const auto gap = archive({{"quillmoor-app/gcode/v1.gcode", "g1"},
                              {"quillmoor-app/gcode/v2.gcode", "g2"},
                              {"quillmoor-app/gcode/v4.gcode", "g4"},
                              {"quillmoor-app/latest.gcode", "legacy"}});
    const auto legacy = archive({{"quillmoor-app/latest.gcode", "legacy"}});
    const auto unnumbered =
        archive({{"quillmoor-app/gcode/v1.gcode", "g1"}, {"quillmoor-app/gcode/vX.gcode", "x"}});
    // A member whose name has no version number is not returned, even when it is the sole G-code
    // in the folder.
    const auto only_unnumbered = archive({{"quillmoor-app/gcode/vfoo.gcode", "foo"}});
    const auto none = archive({{"quillmoor-app/print_log.json", "{\"prints\": []}"}});
    // A version that is not stored (9 of three, 3 of gap, 2 of legacy) gives the newest.
    const struct {
        std::filesystem::path path;
        int version;
        std::optional<std::string> gcode;
    } cases[] = {
        {three, 0, "g3"},
        {three, 2, "g2"},
        {three, 9, "g3"},
        {three, -1, "g3"},
        {gap, 0, "g4"},
        {gap, 3, "g4"},
        {gap, 4, "g4"},
        {gap, 1, "g1"},
        {legacy, 0, "legacy"},
        {legacy, 1, "legacy"},
        {legacy, 2, "legacy"},
        {unnumbered, 0, "g1"},
        {only_unnumbered, 0, std::nullopt},
        {none, 0, std::nullopt},
        {none, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(extract_gcode(c.path, c.version), c.gcode)
            << c.path.filename() << " v" << c.version;
    }
}

// A requested version without a picture may fall back to the picture of the newest G-code version
// or to the legacy picture, but not to that of some other version. In pictures_1_2 the newest
// version is 3 and has none, so asking for 0 or 3 gives nothing, although p1 and p2 exist.
TEST_F(EmbeddedReaders, ExtractPlatePreviewByVersion) {
    const auto pictures_1_2 = archive({{"quillmoor-app/gcode/v1.gcode", "g1"},
                                       {"quillmoor-app/plates/v1.png", "p1"},
                                       {"quillmoor-app/gcode/v2.gcode", "g2"},
                                       {"quillmoor-app/plates/v2.png", "p2"},
                                       {"quillmoor-app/gcode/v3.gcode", "g3"}});
    const auto pictures_1_3 = archive({{"quillmoor-app/gcode/v1.gcode", "g1"},
                                       {"quillmoor-app/plates/v1.png", "p1"},
                                       {"quillmoor-app/gcode/v2.gcode", "g2"},
                                       {"quillmoor-app/gcode/v3.gcode", "g3"},
                                       {"quillmoor-app/plates/v3.png", "p3"}});
    const auto with_legacy_picture = archive({{"quillmoor-app/gcode/v1.gcode", "g1"},
                                              {"quillmoor-app/gcode/v2.gcode", "g2"},
                                              {"quillmoor-app/latest_plate.png", "legacy"}});
    const auto legacy_only = archive(
        {{"quillmoor-app/latest.gcode", "g"}, {"quillmoor-app/latest_plate.png", "legacy"}});
    // The legacy picture is found even where the archive holds no G-code at all.
    const auto picture_without_gcode = archive({{"quillmoor-app/latest_plate.png", "legacy"}});
    const struct {
        std::filesystem::path path;
        int version;
        std::optional<std::string> picture;
    } cases[] = {
        {pictures_1_2, 0, std::nullopt},
        {pictures_1_2, 2, "p2"},
        {pictures_1_2, 3, std::nullopt},
        {with_legacy_picture, 0, "legacy"},
        {with_legacy_picture, 2, "legacy"},
        {pictures_1_3, 2, "p3"},  // stored without one: the newest
        {pictures_1_3, 7, "p3"},
        {pictures_1_2, 1, "p1"},
        {legacy_only, 0, "legacy"},
        {legacy_only, 1, "legacy"},
        {picture_without_gcode, 0, "legacy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(extract_plate_preview(c.path, c.version), c.picture)
            << c.path.filename() << " v" << c.version;
        // PlatePictures answers the same question without handing out the picture, so its fallback
        // rules must stay in step with extract_plate_preview.
        EXPECT_EQ(PlatePictures(c.path).has(c.version), c.picture.has_value())
            << c.path.filename() << " v" << c.version;
    }
}

// The returned log is the stored one plus two computed keys. Values stored under those keys are
// not believed: a stored count of 9 becomes 0 if there is no G-code, and it keeps its place at the
// front.
TEST_F(EmbeddedReaders, ReadPrintDataAddsGcodeMembers) {
    const std::string log = R"({"prints": [], "note": "kept"})";
    const struct {
        const char* what;
        std::vector<Member> folder;
        // An empty optional means that read_print_data must return nothing, as for a missing log,
        // one named in another case, or text that is not JSON.
        std::optional<std::string> dump;
    } cases[] = {
        {"no G-code",
         {{"quillmoor-app/print_log.json", log}},
         R"({"prints": [], "note": "kept", "_has_gcode": false, "_gcode_version_count": 0})"},
        {"legacy G-code",
         {{"quillmoor-app/print_log.json", log}, {"quillmoor-app/latest.gcode", "g"}},
         R"({"prints": [], "note": "kept", "_has_gcode": true, "_gcode_version_count": 1})"},
        {"a G-code member without a version number",
         {{"quillmoor-app/gcode/vfoo.gcode", "g"}, {"quillmoor-app/print_log.json", log}},
         R"({"prints": [], "note": "kept", "_has_gcode": false, "_gcode_version_count": 0})"},
        {"versions",
         {{"quillmoor-app/gcode/v1.gcode", "g"},
          {"quillmoor-app/gcode/v2.gcode", "g"},
          {"quillmoor-app/print_log.json", log}},
         R"({"prints": [], "note": "kept", "_has_gcode": true, "_gcode_version_count": 2})"},
        {"stored members are overwritten in place",
         {{"quillmoor-app/print_log.json", R"({"_gcode_version_count": 9, "prints": [1]})"}},
         R"({"_gcode_version_count": 0, "prints": [1], "_has_gcode": false})"},
        {"G-code without a print log", {{"quillmoor-app/gcode/v1.gcode", "g"}}, std::nullopt},
        {"print log in another case", {{"quillmoor-app/Print_Log.json", log}}, std::nullopt},
        {"not JSON", {{"quillmoor-app/print_log.json", "{"}}, std::nullopt},
        {"byte-order mark", {{"quillmoor-app/print_log.json", "\xEF\xBB\xBF" + log}}, std::nullopt},
        {"folder entry only", {{"quillmoor-app/", ""}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = archive(c.folder);
        const auto data = read_print_data(path);
        ASSERT_EQ(data.has_value(), c.dump.has_value());
        if (data) {
            // Parsing and dumping the expected text removes its spacing but keeps its key order,
            // so the position of the added keys is compared too.
            EXPECT_EQ(data->dump(), ordered_json::parse(*c.dump).dump());
        }
        // Holds for every row, even those with an unreadable log or just the folder entry: the
        // check goes by member names under the folder, not by whether a log can be parsed.
        EXPECT_TRUE(has_print_data(path));
    }
}

TEST_F(EmbeddedReaders, UnreadablePrintLogsReachTheCaller) {
    EXPECT_THROW(read_print_data(archive({{"quillmoor-app/print_log.json", "[1]"}})),
                 PrintDataError);
    // 0xC3 opens a two-byte UTF-8 sequence, but a quotation mark follows it, so the text is not
    // valid UTF-8. As with the list above, this throws instead of returning nothing.
    EXPECT_THROW(read_print_data(archive({{"quillmoor-app/print_log.json", "{\"a\": \"\xC3\"}"}})),
                 PrintDataError);
    // A huge print log in a small archive is refused before it is inflated.
    const auto huge = dir_ / "huge.3mf";
    // 17 << 20 is 17,825,792 spaces, which deflate to a small fraction of that size.
    zip_fixture::write_raw_zip(
        huge, {zip_fixture::deflate_member(
                  "quillmoor-app/print_log.json",
                  "{\"prints\": [], \"pad\": \"" + std::string(17 << 20, ' ') + "\"}")});
    // EXPECT_THROW would check the type alone; catching the error by hand lets the test look at
    // its failure code. ADD_FAILURE covers the case where nothing is thrown.
    try {
        read_print_data(huge);
        ADD_FAILURE() << "read a 17 MiB print log";
    } catch (const zip_archive::ZipError& error) {
        EXPECT_EQ(error.failure(), zip_archive::Failure::too_large);
    }
}

TEST_F(EmbeddedReaders, FilesThatAreNoReadableArchivesGiveNothing) {
    write_file(dir_ / "cube.3mf", "solid cube\nfacet normal 0 0 1\nendsolid cube\n");
    const auto damaged = dir_ / "damaged.3mf";
    write_damaged_member_archive(damaged, "quillmoor-app/print_log.json");
    auto forged =
        zip_fixture::deflate_member("quillmoor-app/gcode/v1.gcode", std::string(1 << 20, 'G'));
    // The member now claims 16 bytes while its data inflates to 1 MiB. A reader must notice the
    // disagreement and give nothing, neither the full text nor its first 16 bytes.
    forged.size = 16;
    zip_fixture::write_raw_zip(dir_ / "forged.3mf", {forged});
    const auto truncated = archive({{"quillmoor-app/print_log.json", R"({"prints": []})"},
                                    {"quillmoor-app/gcode/v1.gcode", "g"}});
    std::filesystem::rename(truncated, dir_ / "truncated.3mf");
    // A ZIP's end record takes 22 bytes when there is no comment, so cutting 30 removes it along
    // with the tail of the central directory.
    std::filesystem::resize_file(dir_ / "truncated.3mf",
                                 std::filesystem::file_size(dir_ / "truncated.3mf") - 30);
    for (const char* name :
         {"cube.3mf", "missing.3mf", "damaged.3mf", "forged.3mf", "truncated.3mf"}) {
        SCOPED_TRACE(name);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(read_print_data(dir_ / name), std::nullopt);
        EXPECT_EQ(extract_gcode(dir_ / name), std::nullopt);
        EXPECT_EQ(extract_plate_preview(dir_ / name), std::nullopt);
        // In these two files the directory is intact and just a member's data or size is wrong.
        // has_print_data needs no more than the names, so it still says yes while the other
        // readers give nothing.
        const bool readable_names =
            std::string(name) == "damaged.3mf" || std::string(name) == "forged.3mf";
        EXPECT_EQ(has_print_data(dir_ / name), readable_names);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        // The readers stay silent on such files, unlike embed_print_data, which reports an archive
        // failure on stderr.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

}  // namespace
}  // namespace core::threemf_embed
