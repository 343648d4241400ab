/*
 * Checks which embedded plate picture is served when it is asked for by position in a model
 * archive or by a logged print. Both routes read the same archive, filled in SetUp with three
 * records of which the middle one has no picture. Where the wanted record has no picture, the
 * newest one is expected instead, and 404 when the archive has none to offer.
 */
#include <gtest/gtest.h>

#include "routes/prints/prints_fixture.h"

namespace prints_test {
namespace {

class PlatePreview : public ModelRoutes {
  protected:
    void SetUp() override {
        ModelRoutes::SetUp();
        // The order of these calls sets the versions and positions: tag "3" is embedded last, so
        // it is position 0, and tag "1" is position 2. Tag "2" is stored without a plate to force
        // the fallback.
        embed(model_, "1");
        embed(model_, "2", false);
        embed(model_, "3");
    }
    // The index is passed as text so that values such as "-1" and "x" can be sent too.
    http::TestResponse by_index(const std::string& index) {
        return client_.get("/api/files/" + std::to_string(file_id_) + "/plate-preview/" + index);
    }
};

TEST_F(PlatePreview, ByPositionNewestFirst) {
    const struct {
        const char* index;
        int status;
        const char* body;  // PNG bytes or the detail
    } cases[] = {
        {"0", 200, "plate 3"},    // the newest record
        {"2", 200, "plate 1"},    // the oldest
        {"1", 200, "plate 3"},    // stored without a picture: the newest one
        {"3", 404, "Not Found"},  // equal to the count
        {"-1", 404, "Not Found"},
    };
    for (const auto& c : cases) {
        const auto answer = by_index(c.index);
        EXPECT_EQ(answer.status, c.status) << c.index;
        if (c.status == 200) {
            EXPECT_EQ(answer.body, c.body);
            EXPECT_EQ(answer.header("Content-Type"), "image/png");
        } else {
            EXPECT_EQ(answer.json()["detail"], c.body) << c.index;
        }
    }
    EXPECT_EQ(by_index("x").status, 422);
    EXPECT_EQ(client_.get("/api/files/999/plate-preview/0").json()["detail"], "Not Found");
    // A library file that is no 3MF gives the same 404 as an unknown file id.
    const std::int64_t stl = add_file(dir_.root() / "part.stl", "stl");
    EXPECT_EQ(
        client_.get("/api/files/" + std::to_string(stl) + "/plate-preview/0").json()["detail"],
        "Not Found");
}

TEST_F(PlatePreview, ByPrint) {
    const fs::path no_pictures = model_copy("no-pictures.3mf");
    // Its single record has no plate, so there is nothing to fall back to.
    embed(no_pictures, "1", false);
    // The rows are inserted while this table is initialised. The third and fourth arguments of
    // add_print are the embedded flag and the version: flag 0 gives 404 even though version 1 is
    // stored, while flag 1 with version 9 falls back to "plate 3". The value 1 << 40 doesn't fit
    // in 32 bits and must not be cut down to a stored version.
    const struct {
        std::int64_t print_id;
        int status;
        const char* body;
    } cases[] = {
        {add_print(file_id_, "2026-01-01T00:00:00", 1, 1), 200, "plate 1"},
        {add_print(file_id_, "2026-01-01T00:00:00", 1, 0), 200, "plate 3"},  // no version: newest
        {add_print(file_id_, "2026-01-01T00:00:00", 1, nullptr), 200, "plate 3"},
        {add_print(file_id_, "2026-01-01T00:00:00", 1, 2), 200, "plate 3"},  // stored without
        {add_print(file_id_, "2026-01-01T00:00:00", 1, 9), 200, "plate 3"},  // not stored
        {add_print(file_id_, "2026-01-01T00:00:00", 1, std::int64_t{1} << 40), 200, "plate 3"},
        {add_print(add_file(no_pictures), "2026-01-01T00:00:00", 1, 1), 404,
         "Kein Plate-Preview in 3MF"},
        {add_print(file_id_, "2026-01-01T00:00:00", 0, 1), 404, "Kein eingebettetes Preview"},
        {999, 404, "Kein eingebettetes Preview"},
        {add_print(add_file(dir_.root() / "gone.3mf"), "2026-01-01T00:00:00", 1, 1), 404,
         "Kein Plate-Preview in 3MF"},
    };
    for (const auto& c : cases) {
        const auto answer =
            client_.get("/api/prints/" + std::to_string(c.print_id) + "/plate-preview");
        EXPECT_EQ(answer.status, c.status) << c.print_id;
        // A served picture is compared as raw bytes, a refusal by its JSON detail.
        EXPECT_EQ(c.status == 200 ? answer.body : answer.json()["detail"].get<std::string>(),
                  c.body)
            << c.print_id;
    }
}

}  // namespace
}  // namespace prints_test
