/*
 * Checks how a filament's name and colour are settled from a tray code and a stated hex colour. A
 * table loaded from a JSON file gives the name for a tray code as long as the stated colour is
 * near enough to its own; otherwise a list of fixed names is searched for the exact colour. The
 * loaded table is shared by the whole process, so each fixture test sets the file and reloads
 * before it resolves anything. Parsing and distance are also tested on their own, without the
 * file.
 */
#include "routes/prints/filament_colors.h"

#include <gtest/gtest.h>

#include "support/data_dir.h"

namespace {

using routes::prints::_color_distance;
using routes::prints::_hex_to_rgb;
using routes::prints::_load_bambu_colors;
using routes::prints::_resolve_filament_color;
using routes::prints::FilamentColor;
using routes::prints::Rgb;

class FilamentColors : public testing::Test {
  protected:
    void SetUp() override { use_color_file(std::nullopt); }
    // Removes the file and then reloads, in that order, so that no entries leak into later tests.
    // The temporary folder still exists at this point, as members are destroyed after TearDown.
    void TearDown() override {
        std::filesystem::remove(color_file());
        routes::prints::load_bambu_filament_colors();
    }

    std::filesystem::path color_file() const {
        return data_dir_.app() / "core" / "bambu_colors.json";
    }
    // No value means no file at all, which differs from a file with unusable text.
    void use_color_file(const std::optional<std::string>& text) {
        if (text) {
            test_support::write_file(color_file(), *text);
        } else {
            std::filesystem::remove(color_file());
        }
        // Needed after either branch: changing the file does not by itself change the table
        // already in memory.
        routes::prints::load_bambu_filament_colors();
    }

    test_support::TempDataDir data_dir_;
};

// The extra member in the first entry must not make the table invalid.
const char* kTable = R"({
  "GFA00": {"name": "Bambu Black", "hex": "#000000", "extra": 1},
  "GFB01": {"name": "Jade White", "hex": "#FFFFFF"}
})";

// The limit follows from the red channel alone: 0x32 is 50 and 0x33 is 51, with green and blue
// equal to the table's black. The stated colour is returned as written, even where it gives no
// name.
TEST_F(FilamentColors, ResolutionRules) {
    use_color_file(kTable);
    const struct {
        const char* tray;
        const char* hex;
        FilamentColor expected;
    } cases[] = {
        {"GFA00", "", {"Bambu Black", "#000000"}},         // table colour when none is stated
        {"GFA00", "#320000", {"Bambu Black", "#320000"}},  // distance exactly 50 keeps the name
        {"GFA00", "#330000", {"", "#330000"}},             // 51: name dropped, no fixed name
        {"GFA00", "#FF0000", {"Rot", "#FF0000"}},          // far off: a fixed name
        {"GFA00", "#GG0000", {"", "#GG0000"}},             // not hexadecimal: no match
        {"GFA00", "#ff", {"Bambu Black", "#ff"}},          // short text reads as black
        {"GFB01", "#fffffe", {"Jade White", "#fffffe"}},
        {"UNKNOWN", "#808080", {"Grau", "#808080"}},
        {"", "#808080", {"Grau", "#808080"}},
        {"", "#ffffff", {"Weiss", "#ffffff"}},  // the caller's letter case stays
        {"", "#ff6600", {"Orange", "#ff6600"}},
        {"", "FF6600", {"", "FF6600"}},        // exact lookup: "#" needed
        {"", "#FF6600FF", {"", "#FF6600FF"}},  // alpha pair: no name
        {"", "#FE6600", {"", "#FE6600"}},      // no nearest colour
        {"",
         "#\xEF\xAC\x80"
         "0000",
         {"Rot",
          "#\xEF\xAC\x80"
          "0000"}},  // U+FB00 upper-cases to FF
        {"", "", {"", ""}},
        {"GFA00", "#GG", {"Bambu Black", "#GG"}},  // short text reads as black first
    };
    for (const auto& c : cases) {
        const FilamentColor got = _resolve_filament_color(c.tray, c.hex);
        EXPECT_EQ(got.name, c.expected.name) << c.tray << " " << c.hex;
        EXPECT_EQ(got.hex, c.expected.hex) << c.tray << " " << c.hex;
    }
}

TEST_F(FilamentColors, WithoutTheFileOnlyTheFixedNamesApply) {
    EXPECT_TRUE(routes::prints::BAMBU_FILAMENT_COLORS()->empty());
    // The tray code finds nothing without the table, so the red comes from the fixed names; with
    // no colour stated there is nothing left to look up.
    EXPECT_EQ(_resolve_filament_color("GFA00", "#FF0000").name, "Rot");
    EXPECT_EQ(_resolve_filament_color("GFA00", "").name, "");
}

// One bad entry discards the good ones too: in the second case A is complete, yet the count is 0
// and not 1.
TEST_F(FilamentColors, TheTableIsAllOrNothing) {
    const struct {
        const char* name;
        const char* text;
        std::size_t entries;
    } cases[] = {
        {"complete", kTable, 2},
        {"one member lacks hex", R"({"A": {"name": "a", "hex": "#000000"}, "B": {"name": "b"}})",
         0},
        {"not JSON", "{", 0},
        {"top level is a list", "[]", 0},
        {"member is not an object", R"({"A": "x"})", 0},
        {"name is not text", R"({"A": {"name": 5, "hex": "#000000"}})", 0},
        {"byte-order mark", "\xEF\xBB\xBF{}", 0},
        {"not UTF-8", "{\"A\xFF\": {\"name\": \"a\", \"hex\": \"#000000\"}}", 0},
        {"empty object", "{}", 0},
    };
    for (const auto& c : cases) {
        // Calls the loader directly and checks the table it returns, so the shared one plays no
        // part.
        test_support::write_file(color_file(), c.text);
        EXPECT_EQ(_load_bambu_colors().size(), c.entries) << c.name;
    }
}

TEST(HexColors, ParsingAndDistance) {
    EXPECT_EQ(_hex_to_rgb("#12345"), Rgb{});
    // All leading # signs are dropped, not just the first.
    EXPECT_EQ(_hex_to_rgb("##00FF00"), (Rgb{0, 255, 0}));
    // Six digits are read and the rest ignored, here the pair cc.
    EXPECT_EQ(_hex_to_rgb("00ff00cc"), (Rgb{0, 255, 0}));
    EXPECT_EQ(_hex_to_rgb("#GG0000"), std::nullopt);
    EXPECT_EQ(_hex_to_rgb("#\xC3\xA9\xC3\xA9\xC3\xA9"), Rgb{});  // three characters: black
    // Straight-line distance in RGB: the square root of 3 × 255² is about 441.673, the largest
    // possible.
    EXPECT_NEAR(*_color_distance("#000000", "#FFFFFF"), 441.673, 0.001);
    // One unreadable colour is enough to leave the distance without a value.
    EXPECT_EQ(_color_distance("#000000", "#zz0000"), std::nullopt);
}

}  // namespace
