/*
 * Checks pixel averaging, checksums and PNG output against answers reached another way: a plain
 * formula, zlib's own functions or literal bytes. The file tests write generated RGBA pixels into
 * a temporary folder, then either take the bytes apart at computed offsets or decode them back to
 * pixels. The failure and replacement tests also count the folder's entries, because a leftover
 * helper file would not show in the return code.
 */
#include "renderers/png_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <utility>

#include "support/png_picture.h"
#include "support/temp_folder.h"

namespace {

using namespace renderers;
using test_support::read_file;
using test_support::TempFolder;

// Each char passes through uint8_t before widening. Where char is signed, a byte such as 0xAE
// would otherwise extend to 0xFFFFFFAE and overwrite the higher bytes in the OR. The caller must
// make sure that four bytes exist from `at`.
uint32_t be32(const std::string& bytes, std::size_t at) {
    return (uint32_t{static_cast<uint8_t>(bytes[at])} << 24) |
           (uint32_t{static_cast<uint8_t>(bytes[at + 1])} << 16) |
           (uint32_t{static_cast<uint8_t>(bytes[at + 2])} << 8) |
           uint32_t{static_cast<uint8_t>(bytes[at + 3])};
}

// The sequence repeats only after 251 bytes, so neighbouring channels, pixels and rows differ and
// a swapped or shifted byte changes the result.
std::vector<uint8_t> gradient(int width, int height) {
    std::vector<uint8_t> pixels(4 * static_cast<std::size_t>(width) * height);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<uint8_t>(i * 7 % 251);
    }
    return pixels;
}

TEST(DownscaleTest, AveragesEachBlockTruncating) {
    std::vector<uint8_t> source = {245, 245, 245, 255, 245, 245, 245, 255,  // row 0
                                   245, 245, 245, 255, 127, 127, 130, 255};
    std::vector<uint8_t> half = downscale_2x(source.data(), 2, 2);
    // Red is (245 + 245 + 245 + 127) >> 2 = 862 >> 2 = 215, where rounding would give 216. Blue is
    // 865 >> 2 = 216.
    EXPECT_EQ(half, (std::vector<uint8_t>{215, 215, 216, 255}));

    // Every byte, alpha included, against the formula; an odd last row and
    // column are ignored. Widths around the four-pixel steps of the scan.
    for (auto [width, height] : {std::pair{7, 5}, std::pair{18, 4}, std::pair{64, 7}}) {
        std::vector<uint8_t> big = gradient(width, height);
        int out_width = width / 2, out_height = height / 2;
        std::vector<uint8_t> out = downscale_2x(big.data(), width, height);
        ASSERT_EQ(out.size(), 4u * out_width * out_height);
        for (int y = 0; y < out_height; ++y) {
            for (int x = 0; x < out_width; ++x) {
                for (int c = 0; c < 4; ++c) {
                    auto in = [&](int sx, int sy) {
                        return big[4 * (static_cast<std::size_t>(sy) * width + sx) + c];
                    };
                    // The bytes are promoted to int before adding, so the largest sum, 1020, does
                    // not wrap.
                    int expected = (in(2 * x, 2 * y) + in(2 * x + 1, 2 * y) + in(2 * x, 2 * y + 1) +
                                    in(2 * x + 1, 2 * y + 1)) >>
                                   2;
                    ASSERT_EQ(out[4 * (static_cast<std::size_t>(y) * out_width + x) + c], expected)
                        << width << "x" << height << " at " << x << "," << y << "," << c;
                }
            }
        }
    }
}

TEST(Crc32Test, IsThePngChecksum) {
    const std::string texts[] = {"", "IEND", "123456789", std::string(1000, '\xAB')};
    for (const std::string& text : texts) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
        // zlib's crc32 is the reference. The empty text checks that no input returns the starting
        // value 0, and the 0xAB run covers a longer input of bytes above 127.
        EXPECT_EQ(crc32_update(0, bytes, text.size()),
                  crc32(0, bytes, static_cast<uInt>(text.size())));
    }
    EXPECT_EQ(crc32_update(0, reinterpret_cast<const uint8_t*>("IEND"), 4), 0xAE426082u);
    // Continued checksums chain.
    const auto* digits = reinterpret_cast<const uint8_t*>("123456789");
    // The first call's result seeds the second, so "1234" followed by "56789" must equal the
    // checksum of all nine digits at once.
    EXPECT_EQ(crc32_update(crc32_update(0, digits, 4), digits + 4, 5), 0xCBF43926u);
}

TEST(WritePngTest, FileLayout) {
    TempFolder dir;
    std::string path = dir.file("32.png");
    std::vector<uint8_t> pixels = gradient(32, 32);
    ASSERT_EQ(write_png(path.c_str(), pixels.data(), 32, 32), 0);
    std::string png = read_file(path);

    // Without the IDAT data the file takes 57 bytes: 8 of signature, 25 for IHDR, 12 around IDAT
    // and 12 for IEND. Stopping here keeps the fixed offsets below inside the string.
    ASSERT_GT(png.size(), 57u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(be32(png, 8), 13u);
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(be32(png, 16), 32u);
    EXPECT_EQ(be32(png, 20), 32u);
    // Bit depth 8, colour type 6 (RGBA), then zeros for compression, filter and interlace. The
    // explicit length is needed because a plain literal would end at the first zero byte.
    EXPECT_EQ(png.substr(24, 5), std::string("\x08\x06\x00\x00\x00", 5));
    // A chunk's checksum covers its type and data but not its length field: 4 + 13 = 17 bytes
    // starting at offset 12.
    EXPECT_EQ(be32(png, 29), crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17));

    uint32_t n = be32(png, 33);
    EXPECT_EQ(png.size(), 57u + n);  // one IDAT, no other chunk
    EXPECT_EQ(png.substr(37, 4), "IDAT");
    EXPECT_EQ(be32(png, 41 + n), crc32(0, reinterpret_cast<const Bytef*>(png.data() + 37), n + 4));
    EXPECT_EQ(be32(png, 45 + n), 0u);
    EXPECT_EQ(png.substr(49 + n, 4), "IEND");
    EXPECT_EQ(png.substr(53 + n, 4), std::string("\xAE\x42\x60\x82", 4));

    // The IDAT data is the zlib stream of 32 rows of filter byte 0 and 128
    // pixel bytes, compressed at level 6.
    std::vector<uint8_t> raw(32 * 129);
    // Holds the buffer's capacity going in and the decompressed size coming out. The buffer has
    // exactly 32 * 129 bytes, so a longer stream fails instead of returning Z_OK.
    uLongf raw_length = raw.size();
    ASSERT_EQ(
        uncompress(raw.data(), &raw_length, reinterpret_cast<const Bytef*>(png.data() + 41), n),
        Z_OK);
    ASSERT_EQ(raw_length, 4128u);
    for (int y = 0; y < 32; ++y) {
        EXPECT_EQ(raw[y * 129], 0);
        EXPECT_EQ(std::memcmp(&raw[y * 129 + 1], &pixels[y * 128], 128), 0);
    }
    // compressBound gives the worst-case size, so compress2 cannot run out of room. Comparing the
    // compressed bytes pins the level, which a decoding check alone could not see.
    std::vector<uint8_t> level6(compressBound(raw.size()));
    uLongf level6_length = level6.size();
    compress2(level6.data(), &level6_length, raw.data(), raw.size(), 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(level6.data()), level6_length),
              png.substr(41, n));
}

TEST(WritePngTest, DecodesToThePixels) {
    TempFolder dir;
    std::string path = dir.file("picture.png");
    std::vector<uint8_t> pixels = gradient(40, 24);
    // Alpha sits at indexes 3, 7, 11 and so on; setting it to 255 makes the picture opaque.
    for (std::size_t i = 3; i < pixels.size(); i += 4) {
        pixels[i] = 255;
    }
    ASSERT_EQ(write_png(path.c_str(), pixels.data(), 40, 24), 0);
    test_support::Picture picture = test_support::decode_png(path);
    ASSERT_TRUE(picture.ok);
    EXPECT_EQ(picture.width, 40u);
    EXPECT_EQ(picture.height, 24u);
    EXPECT_EQ(picture.rgba, pixels);
}

TEST(WritePngTest, FailureLeavesNothingAtThePath) {
    TempFolder dir;
    std::vector<uint8_t> pixels = gradient(4, 4);
    std::string missing_folder = dir.file("no/such/folder/x.png");
    EXPECT_EQ(write_png(missing_folder.c_str(), pixels.data(), 4, 4), -1);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "no"));

    // A folder in the way of the output: nothing replaces it, nothing stays
    // beside it.
    std::filesystem::create_directory(dir.path() / "taken.png");
    EXPECT_EQ(write_png(dir.file("taken.png").c_str(), pixels.data(), 4, 4), -1);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "taken.png"));
    // The one entry is the folder taken.png itself; a partly written file left beside it would
    // make the count 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(WritePngTest, ReplacesAnExistingFile) {
    TempFolder dir;
    std::string path = dir.file("old.png");
    test_support::write_file(path, "old contents");
    std::vector<uint8_t> pixels = gradient(4, 4);
    ASSERT_EQ(write_png(path.c_str(), pixels.data(), 4, 4), 0);
    EXPECT_TRUE(test_support::decode_png(path).ok);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
