/*
 * Checks how the records in a model archive are matched with the rows of the print log. Matching
 * goes by version first, and position serves only records that have none. The same keys then
 * decide which record is shown for a given row, with the newest as the last resort.
 */
#include "routes/prints/print_pairing.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using routes::prints::pair_records;
using routes::prints::PrintRowKey;
using routes::prints::record_for_row;
using Json = nlohmann::ordered_json;
using Pairs = std::vector<std::optional<std::size_t>>;

// Builds one record per number, in the given order. A 0 gives an empty object, a record without a
// version.
Json records_with_versions(const std::vector<int>& versions) {
    Json records = Json::array();
    for (const int v : versions) {
        records.push_back(v > 0 ? Json{{"gcode_version", v}} : Json::object());
    }
    return records;
}

TEST(PrintPairing, VersionsFirstPositionOnlyWithoutOne) {
    const PrintRowKey hand_logged{9, false, 2, ""};  // add_print links it to the newest version
    const PrintRowKey b{2, true, 2, ""}, a{1, true, 1, ""};
    const struct {
        const char* name;
        std::vector<int> record_versions;  // newest first
        std::vector<PrintRowKey> rows;     // newest first
        // One entry per record, holding the index of its row or nullopt. With versions {2, 1} and
        // rows {hand_logged, b, a} the result is {1, 2}: hand_logged also has version 2 but
        // doesn't own it, so b is taken.
        Pairs expected;
    } cases[] = {
        {"a hand-logged print between two uploads", {2, 1}, {hand_logged, b, a}, {1, 2}},
        {"rows in the records' order", {2, 1}, {b, a}, {0, 1}},
        {"a record without its row", {3, 2, 1}, {b, a}, {std::nullopt, 0, 1}},
        {"records without a version go by position", {0, 0}, {hand_logged, a}, {0, std::nullopt}},
        {"position never takes a row that owns a version", {0}, {b}, {std::nullopt}},
        {"one row for one record", {2, 2}, {b}, {0, std::nullopt}},
        {"no rows", {1}, {}, {std::nullopt}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pair_records(records_with_versions(c.record_versions), c.rows), c.expected)
            << c.name;
    }
}

TEST(PrintPairing, RecordShownForARow) {
    const std::vector<PrintRowKey> rows = {
        {9, false, 2, ""}, {2, true, 2, ""}, {1, true, 1, ""}, {7, false, 0, ""}};
    const Json records = records_with_versions({2, 1});
    EXPECT_EQ(record_for_row(records, rows, 1), 0u);  // paired by version
    EXPECT_EQ(record_for_row(records, rows, 2), 1u);
    EXPECT_EQ(record_for_row(records, rows, 0), 0u);  // its own linked version
    EXPECT_EQ(record_for_row(records, rows, 3), 0u);  // nothing of its own: the newest
    EXPECT_EQ(record_for_row(records, rows, std::nullopt), 0u);
    // The hand-logged row is linked to version 1, which is at index 1 of the records, so the link
    // wins over the newest.
    const std::vector<PrintRowKey> linked_to_older = {{9, false, 1, ""}, {2, true, 2, ""}};
    EXPECT_EQ(record_for_row(records, linked_to_older, 0), 1u);
}

TEST(PrintPairing, RecordVersions) {
    // Only a positive integer counts as a version. Text, a float, a negative number or a value
    // that is no object gives 0, meaning none.
    EXPECT_EQ(routes::prints::record_version(Json{{"gcode_version", 3}}), 3);
    EXPECT_EQ(routes::prints::record_version(Json{{"gcode_version", "3"}}), 0);
    EXPECT_EQ(routes::prints::record_version(Json{{"gcode_version", 3.0}}), 0);
    EXPECT_EQ(routes::prints::record_version(Json{{"gcode_version", -1}}), 0);
    EXPECT_EQ(routes::prints::record_version(Json::array()), 0);
}

}  // namespace
