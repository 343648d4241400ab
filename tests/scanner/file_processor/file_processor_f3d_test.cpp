/*
 * Builds small F3D archives and checks which member becomes the thumbnail and when none does. Most
 * tests call `_generate_f3d_thumbnail` directly and compare its return value with the file it
 * wrote or left out; the last goes through `_process_one_file` to see the record, the thumbnail
 * name and the log line. Raw ZIP members let the tests set compression methods and sizes that
 * disagree with the data.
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
using zip_fixture::deflate_member;
using zip_fixture::stored_member;
using zip_fixture::write_raw_zip;
using zip_fixture::zstd_member;

const std::string kF3dHash = "00112233445566778899aabbccddeeff";

// PNG signature followed by filler up to the size.
std::string png_of_size(std::size_t size, char filler = 'x') {
    // The signature takes 8 bytes, so `size` must be at least that or `resize` cuts it off. The
    // result is no decodable picture; the cases using it rely on data with a PNG signature being
    // written as it is.
    std::string bytes = "\x89PNG\r\n\x1a\n";
    bytes.resize(size, filler);
    return bytes;
}

// One archive and its outcome. Without `written`, the call must return false and also leave no
// file behind.
struct PreviewCase {
    const char* what;
    std::vector<zip_fixture::RawMember> members;
    std::optional<std::string> written;  // the thumbnail's bytes, or none written
};

TEST(F3dPreviewTest, ChoosesWritesOrRefusesThePreview) {
    const std::string preview = png_picture(20, 20, 1);
    const std::string big = png_picture(64, 64, 2);
    const std::string small = png_picture(8, 8, 3);
    const std::string jpeg = jpeg_picture(24, 24, 4);
    // The rows follow the order of choice: a preview name beats size, then the largest picture
    // wins, and of equals the first listed. The size limit is inclusive, and a preview above it
    // ends the search, even with a small one beside it.
    const std::vector<PreviewCase> cases = {
        {"a preview member wins over a larger picture",
         {deflate_member("big.png", big), deflate_member("images/Preview.PNG", preview)},
         preview},
        {"without a preview name the largest picture anywhere",
         {deflate_member("a/small.png", small),
          deflate_member("deep/down/big.jpeg", png_of_size(big.size() + 10))},
         png_of_size(big.size() + 10)},
        {"equal sizes: the first listed",
         {deflate_member("one.png", png_of_size(500, 'a')),
          deflate_member("two.png", png_of_size(500, 'b'))},
         png_of_size(500, 'a')},
        {"GIF and BMP are no candidates",
         {deflate_member("preview.gif", image_fixtures::gif()),
          deflate_member("preview.bmp", "BM...")},
         std::nullopt},
        {"no picture at all", {deflate_member("design.xml", "<x/>")}, std::nullopt},
        {"a preview of 5,242,880 bytes is written",
         {deflate_member("preview.png", png_of_size(kMaxPreviewBytes))},
         png_of_size(kMaxPreviewBytes)},
        {"a preview of 5,242,881 bytes is refused, smaller ones are not tried",
         {deflate_member("preview.png", png_of_size(kMaxPreviewBytes + 1)),
          deflate_member("preview_small.png", small)},
         std::nullopt},
        {"PNG data under a .jpg name is written unchanged",
         {deflate_member("preview.jpg", preview)},
         preview},
        {"bytes that are no picture are not written",
         {deflate_member("preview.png", std::string(300, 'z'))},
         std::nullopt},
        {"a Zstandard member is decompressed",
         {zstd_member("thumbs/preview.png", preview)},
         preview},
        {"a stored member", {stored_member("preview.png", preview)}, preview},
        {"a method no reader knows", {unknown_method_member("preview.png", preview)}, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case, so that a thumbnail from the previous one cannot hide a
        // missing write.
        test_support::TempFolder folder;
        write_raw_zip(folder / "model.f3d", c.members);
        const fs::path thumb = folder / "thumb.png";
        const bool written = _generate_f3d_thumbnail(folder / "model.f3d", thumb);
        EXPECT_EQ(written, c.written.has_value()) << c.what;
        if (c.written) {
            EXPECT_EQ(read_file(thumb), *c.written) << c.what;
        } else {
            EXPECT_FALSE(fs::exists(thumb)) << c.what;
        }
    }
}

// The member is called .png but holds JPEG data. The content counts, so it is converted and not
// copied.
TEST(F3dPreviewTest, JpegPreviewBecomesPng) {
    test_support::TempFolder folder;
    write_raw_zip(folder / "model.f3d", {deflate_member("Preview.png", jpeg_picture(24, 24))});
    ASSERT_TRUE(_generate_f3d_thumbnail(folder / "model.f3d", folder / "thumb.png"));
    EXPECT_TRUE(is_png(read_file(folder / "thumb.png")));
}

// Whatever the headers claim, a Zstandard member never inflates beyond the
// preview limit.
TEST(F3dPreviewTest, ZstandardOutputIsCappedWhateverTheHeadersClaim) {
    test_support::TempFolder folder;
    // 4096 bytes over the limit once inflated, though the repeated filler compresses to very
    // little.
    const std::string huge = png_of_size(kMaxPreviewBytes + 4096);
    zip_fixture::RawMember bomb = zstd_member("preview.png", huge);
    // Far below the limit, so a check of the declared size alone would let the member through; the
    // inflated output itself has to be limited.
    bomb.size = 1000;  // what both headers claim
    write_raw_zip(folder / "bomb.f3d", {bomb});
    EXPECT_FALSE(_generate_f3d_thumbnail(folder / "bomb.f3d", folder / "thumb.png"));
    EXPECT_FALSE(fs::exists(folder / "thumb.png"));
}

// The member is found through the central directory: a copy of its name and
// of a local header inside another member's data must not lead astray.
TEST(F3dPreviewTest, ZstandardMemberIsLocatedByTheDirectoryNotByItsName) {
    const std::string decoy_picture = png_picture(12, 12, 7);
    const std::string real_picture = png_picture(20, 20, 8);
    // Taking just the payload gives a complete Zstandard frame, so a reader led astray would get a
    // valid but different picture and not an error.
    const std::string decoy_frame = zstd_member("x", decoy_picture).payload;
    std::string decoy_header;
    zip_fixture::put32(decoy_header, 0x04034b50);
    // After the signature of a local header come version 20, no flags, method 93 for Zstandard,
    // and zero for time and date.
    for (std::uint32_t field : {20U, 0U, 93U, 0U, 0U}) zip_fixture::put16(decoy_header, field);
    zip_fixture::put32(decoy_header, 0);  // crc
    zip_fixture::put32(decoy_header, static_cast<std::uint32_t>(decoy_frame.size()));
    zip_fixture::put32(decoy_header, static_cast<std::uint32_t>(decoy_picture.size()));
    // The length of "preview.png"; the zero after it says there is no extra field, so the frame
    // follows the name directly.
    zip_fixture::put16(decoy_header, 11);  // name length
    zip_fixture::put16(decoy_header, 0);
    const std::string notes = decoy_header + "preview.png" + decoy_frame;

    test_support::TempFolder folder;
    // Stored without compression and placed first, the decoy appears byte for byte ahead of the
    // real member, where a plain search for the name would hit it first.
    write_raw_zip(folder / "model.f3d",
                  {stored_member("notes.bin", notes), zstd_member("preview.png", real_picture)});
    ASSERT_TRUE(_generate_f3d_thumbnail(folder / "model.f3d", folder / "thumb.png"));
    EXPECT_EQ(read_file(folder / "thumb.png"), real_picture);
}

// A usable preview, a file that is no ZIP and a damaged archive all give the same default record.
// They differ only in the thumbnail name and the end of the log line.
TEST(F3dPreviewTest, BranchKeepsTheRecordWithOrWithoutPicture) {
    test_support::TempFolder folder;
    const std::string preview = png_picture(20, 20, 1);
    write_raw_zip(folder / "with.f3d", {zstd_member("Preview.png", preview)});
    write_file(folder / "plain.f3d", "not a ZIP archive at all");
    write_raw_zip(folder / "whole.f3d", {deflate_member("Preview.png", preview)});
    std::string damaged = read_file(folder / "whole.f3d");
    damaged[damaged.size() - 10] ^= 0x55;  // the end record's directory offset
    write_file(folder / "damaged.f3d", damaged);

    struct Case {
        const char* name;
        bool thumbnail;
        const char* log_ending;
    };
    for (const Case& c : {Case{"with.f3d", true, " — Thumbnail extrahiert"},
                          Case{"plain.f3d", false, " — kein Thumbnail im Archiv"},
                          Case{"damaged.f3d", false, " — kein Thumbnail im Archiv"}}) {
        // Created anew in each round, before the call whose lines it has to catch.
        LogCapture log;
        const process_result result =
            _process_one_file((folder / c.name).string(), kF3dHash, folder.path().string());
        EXPECT_EQ(result.meta, _F3D_DEFAULT_META) << c.name;
        EXPECT_TRUE(result.is_3mf) << c.name;
        EXPECT_THAT(log.lines(), Contains(std::string("  │ F3D: ") + c.name + c.log_ending));
        if (c.thumbnail) {
            // The name is built like those of 3MF files: "with.f3d" gives "with_", then the hash
            // and ".png". The ASSERT guards the dereference that follows.
            ASSERT_EQ(result.thumb_name,
                      fs::path(c.name).stem().string() + "_" + kF3dHash + ".png");
            EXPECT_EQ(read_file(folder / *result.thumb_name), preview);
        } else {
            EXPECT_EQ(result.thumb_name, std::nullopt) << c.name;
        }
    }
}

}  // namespace
