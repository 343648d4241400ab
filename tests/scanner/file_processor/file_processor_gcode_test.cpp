/*
 * Checks which embedded picture becomes the thumbnail of a G-code file, first for plain text whose
 * pictures sit as Base64 in comments, then for sliced 3MF archives that hold them as ZIP members.
 * Tables of cases feed the extraction functions directly or go through _process_one_file, which
 * also stores the picture and logs the outcome. Finding no picture leaves a normal record without
 * a thumbnail, while an exception from the extractor becomes an error record.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scanner/file_processor/file_processor.h"
#include "scanner/file_processor/file_processor_fixtures.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace scanner::file_processor;
using namespace file_processor_fixtures;
using testing::Contains;
using testing::HasSubstr;
using zip_fixture::write_zip;

const std::string kGcodeHash = "0123456789abcdef0123456789abcdef";

// ---- the comment blocks of a plain G-code file ----

struct Pictures {
    std::string p16 = png_picture(16, 16, 1);
    std::string p300 = png_picture(30, 30, 2);
    std::string p300_second = png_picture(30, 30, 3);
    std::string jpeg400 = jpeg_picture(40, 40, 4);
};

TEST(GcodeThumbnailTest, TakesTheLargestPngOfTheCommentHeader) {
    const Pictures pic;
    const std::string b16 = thumbnail_block("16x16", pic.p16);
    const std::string b300 = thumbnail_block("300x300", pic.p300);
    const std::string b300_second = thumbnail_block("300x300", pic.p300_second);
    const std::string b400_jpeg = thumbnail_block("400x400", pic.jpeg400);
    auto crlf = [](std::string text) {
        std::string out;
        for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
    };
    // Leaves no line feed at all, so a reader that splits on line feeds alone would see one single
    // line.
    auto cr_only = [](std::string text) {
        for (char& c : text) c = c == '\n' ? '\r' : c;
        return text;
    };
    // Puts a shorter begin line before the same Base64: four words, counting the semicolon, with
    // no number after the size.
    const std::string four_words = "; thumbnail begin 300x300\n" + b300.substr(b300.find('\n') + 1);
    // Without a size only three words are left, and the block counts as not opened, so its
    // otherwise good picture is not found.
    const std::string no_size = "; thumbnail begin \n" + b300.substr(b300.find('\n') + 1);
    // The picture really has 30x30 pixels and still loses to the 16x16 one, so the ranking uses
    // the size written in the begin line and not the decoded picture.
    const std::string upper_x = thumbnail_block("300X300", pic.p300);
    // There is no end line. Closing the block at the end of the text would let its 300x300 label
    // compete with the finished 16x16 block.
    const std::string open_block = "; thumbnail begin 300x300 100\n; iVBORw0KGgo=\n";

    struct Case {
        const char* what;
        std::string gcode;
        std::optional<std::string> picture;
    };
    // The largest declared size wins, a tie keeps the earlier block, and blocks after the first
    // command do not count. In the wrong-length case iVBOR has 5 characters, not a multiple of 4,
    // so that block is dropped and the 16x16 one remains.
    const std::vector<Case> cases = {
        {"small then large", b16 + b300 + "G28\n", pic.p300},
        {"large then small", b300 + b16 + "G28\n", pic.p300},
        {"equal sizes: the first", b300 + b300_second, pic.p300},
        {"a larger JPEG block is passed over", b400_jpeg + b300, pic.p300},
        {"a larger JPEG block after the PNG", b300 + b400_jpeg, pic.p300},
        {"a block after the first command", "G28\n" + b300, std::nullopt},
        {"blank lines and comments do not end the header",
         "; generated\n\n;\n" + b16 + "\n; more\n\n" + b300 + "M104 S200\n", pic.p300},
        {"a begin line of four words opens a block", four_words, pic.p300},
        {"a begin line without a size opens none", no_size, std::nullopt},
        {"an upper-case X reads as size 0", b16 + upper_x, pic.p16},
        {"an open block at the end is dropped", b16 + open_block, pic.p16},
        {"CR LF endings", crlf(b16 + b300), pic.p300},
        {"CR endings", cr_only(b16 + b300 + "G1 X0\n"), pic.p300},
        {"Base64 of a wrong length is dropped",
         b16 + "; thumbnail begin 300x300 5\n; iVBOR\n; thumbnail end\n", pic.p16},
        {"a command inside a block is passed over",
         "; thumbnail begin 16x16 1\nG1 X1\n" + b16.substr(b16.find('\n') + 1), pic.p16},
        {"no blocks", "; nothing\nG28\n", std::nullopt},
    };
    test_support::TempFolder folder;
    for (const auto& c : cases) {
        const fs::path path = folder / "part.gcode";
        write_file(path, c.gcode);
        EXPECT_EQ(_extract_gcode_thumbnail(path), c.picture) << c.what;
    }
    EXPECT_EQ(_extract_gcode_thumbnail(folder / "missing.gcode"), std::nullopt);
}

TEST(GcodeThumbnailTest, RealSlicerOutputWithoutPictureIsIndexedWithoutThumbnail) {
    test_support::TempFolder thumbs;
    LogCapture log;
    const std::string path = std::string(BRIMLOW_TEST_DATA) + "/real/hex_nut_petg.gcode";
    const process_result result = _process_one_file(path, kGcodeHash, thumbs.path().string());

    EXPECT_EQ(result.meta, _GCODE_DEFAULT_META);
    EXPECT_EQ(result.thumb_name, std::nullopt);
    EXPECT_FALSE(result.is_3mf);
    EXPECT_THAT(log.lines(),
                Contains("  │ GCODE: hex_nut_petg.gcode — indexiert (kein Thumbnail)"));
    // The thumbnail folder is separate from the input, so a file in it could only come from the
    // call.
    EXPECT_TRUE(fs::is_empty(thumbs.path()));
}

TEST(GcodeThumbnailTest, UpperCaseSuffixIsPlainGcodeAndItsPictureBecomesTheThumbnail) {
    test_support::TempFolder folder;
    const fs::path thumbs = folder / "thumbs";
    fs::create_directory(thumbs);
    const std::string picture = png_picture(30, 30, 9);
    write_file(folder / "part.GCODE", thumbnail_block("300x300", picture) + "G28\n");
    LogCapture log;

    const process_result result =
        _process_one_file((folder / "part.GCODE").string(), kGcodeHash, thumbs.string());

    ASSERT_EQ(result.thumb_name, "part_" + kGcodeHash + ".png");
    EXPECT_EQ(read_file(thumbs / *result.thumb_name), picture);
    EXPECT_EQ(result.meta, _GCODE_DEFAULT_META);
    EXPECT_FALSE(result.is_3mf);
    EXPECT_THAT(log.lines(), Contains("  │ GCODE: part.GCODE — Thumbnail extrahiert"));
}

// ---- sliced 3MF archives ----

std::string padded_png(std::size_t size) {
    // The eight bytes of the PNG signature come first and x fills the rest, 92 of them for a size
    // of 100. With a proper start, the size is what gets the picture rejected.
    std::string bytes = "\x89PNG\r\n\x1a\n";
    bytes.resize(size, 'x');
    return bytes;
}

struct SlicedCase {
    const char* what;
    std::vector<zip_fixture::Member> members;
    std::optional<std::string> thumbnail;  // the thumbnail file's expected bytes
    const char* log_ending;
};

// The picture under quillmoor-app beats the slicer's plate picture, which beats top_1.png and the
// one under Auxiliaries. Neither member order nor size decides: in the second case the plate is
// listed last and has 20x20 pixels against 24x24 and 40x40. A candidate that is too small or no
// picture is passed over and the next one is tried.
TEST(GcodeThumbnailTest, SlicedArchivePicturesInTheirOrder) {
    const std::string plate = png_picture(20, 20, 1);
    const std::string slicer = png_picture(40, 40, 2);
    const std::string top = png_picture(24, 24, 3);
    const std::string jpeg = jpeg_picture(24, 24, 5);
    const std::vector<SlicedCase> cases = {
        {"a plate picture of 100 bytes is too small",
         {{"Metadata/plate_1.png", padded_png(100)},
          {"Auxiliaries/.thumbnails/thumbnail_3mf.png", slicer}},
         slicer,
         " — Slicer-Thumbnail extrahiert"},
        {"the plate picture comes first",
         {{"Metadata/top_1.png", top},
          {"Auxiliaries/.thumbnails/thumbnail_middle.png", slicer},
          {"Metadata/plate_1.png", plate}},
         plate,
         " — Slicer-Thumbnail extrahiert"},
        {"the stored print data's plate picture wins",
         {{"Metadata/plate_1.png", plate},
          {"quillmoor-app/gcode/v1.gcode", "G28\n"},
          {"quillmoor-app/plates/v1.png", top}},
         top,
         " — Plate-Preview extrahiert"},
        {"bytes that are no picture are not stored",
         {{"Metadata/plate_1.png", std::string(500, 'A')}, {"Metadata/top_1.png", top}},
         top,
         " — Slicer-Thumbnail extrahiert"},
        {"no slicer picture",
         {{"Metadata/model.config", "<config/>"}},
         std::nullopt,
         " — indexiert (kein Thumbnail)"},
    };
    for (const auto& c : cases) {
        // The output name is the same in each case, so a new folder keeps an earlier thumbnail
        // from satisfying the checks.
        test_support::TempFolder folder;
        const fs::path path = folder / "Part.gcode.3mf";
        write_zip(path, c.members);
        LogCapture log;
        const process_result result =
            _process_one_file(path.string(), kGcodeHash, folder.path().string());

        EXPECT_EQ(result.meta, _GCODE_DEFAULT_META) << c.what;
        // Despite its .3mf ending, a sliced archive that was processed counts as G-code, so the
        // flag stays false.
        EXPECT_FALSE(result.is_3mf) << c.what;
        EXPECT_THAT(log.lines(), Contains(std::string("  │ GCODE: Part.gcode.3mf") + c.log_ending))
            << c.what;
        if (c.thumbnail) {
            // Only the last ending is cut off: Part.gcode.3mf leaves Part.gcode, whose dot becomes
            // an underscore.
            ASSERT_EQ(result.thumb_name, "Part_gcode_" + kGcodeHash + ".png") << c.what;
            EXPECT_EQ(read_file(folder / *result.thumb_name), *c.thumbnail) << c.what;
        } else {
            EXPECT_EQ(result.thumb_name, std::nullopt) << c.what;
        }
    }
}

// Unlike the comment blocks of plain G-code, where JPEG is passed over, a JPEG inside an archive
// is accepted and converted.
TEST(GcodeThumbnailTest, JpegSlicerPictureIsStoredAsPng) {
    test_support::TempFolder folder;
    write_zip(folder / "a.gcode.3mf", {{"Metadata/top_1.png", jpeg_picture(32, 32)}});
    const auto picture = _extract_gcode_3mf_thumbnail(folder / "a.gcode.3mf");
    ASSERT_TRUE(picture);
    EXPECT_TRUE(is_png(*picture));
}

TEST(GcodeThumbnailTest, ArchiveThatCannotBeReadGivesNoThumbnail) {
    test_support::TempFolder folder;
    write_file(folder / "broken.gcode.3mf", "this is not a ZIP archive");
    write_zip(folder / "whole.gcode.3mf", {{"Metadata/plate_1.png", png_picture(30, 30)}});
    const std::string whole = read_file(folder / "whole.gcode.3mf");
    // A ZIP keeps its central directory at the end, so the first half has lost the list of members
    // although its start is intact.
    write_file(folder / "cut.gcode.3mf", whole.substr(0, whole.size() / 2));
    for (const char* name : {"broken.gcode.3mf", "cut.gcode.3mf", "missing.gcode.3mf"}) {
        EXPECT_EQ(_extract_gcode_3mf_thumbnail(folder / name), std::nullopt) << name;
    }
    LogCapture log;
    const process_result result = _process_one_file((folder / "broken.gcode.3mf").string(),
                                                    kGcodeHash, folder.path().string());
    EXPECT_EQ(result.meta, _GCODE_DEFAULT_META);
    EXPECT_EQ(result.thumb_name, std::nullopt);
    EXPECT_THAT(log.lines(), Contains("  │ GCODE: broken.gcode.3mf — indexiert (kein Thumbnail)"));
}

// The archive can be read and lists the member, but the compression method is unknown. That
// throws, in contrast to an unreadable archive, and _process_one_file turns the exception into an
// error record.
TEST(GcodeThumbnailTest, PictureThatCannotBeDecompressedFailsTheFile) {
    test_support::TempFolder folder;
    const fs::path path = folder / "odd.gcode.3mf";
    zip_fixture::write_raw_zip(
        path, {unknown_method_member("Metadata/plate_1.png", png_picture(30, 30))});
    EXPECT_ANY_THROW(_extract_gcode_3mf_thumbnail(path));

    LogCapture log;
    const process_result result =
        _process_one_file(path.string(), kGcodeHash, folder.path().string());
    EXPECT_EQ(result.meta["filepath"], path.string());
    EXPECT_EQ(result.meta["file_hash"], kGcodeHash);
    EXPECT_EQ(result.meta["file_type"], "gcode");
    EXPECT_TRUE(result.is_3mf);  // an error result judges by the ".3mf" ending
    // Exactly one line: the failure replaces the usual GCODE outcome line.
    ASSERT_EQ(log.lines().size(), 1U);
    EXPECT_THAT(log.lines()[0], HasSubstr("  │ 🔴 FEHLER: odd.gcode.3mf — "));
}

}  // namespace
