/*
 * Exercises the naming of thumbnails, the byte checks that decide how a preview is stored, the
 * conversion to PNG and the size limits on previews. Sample pictures come from real encoders; the
 * helpers here wrap them in hand-built WebP containers or overwrite header fields, to reach
 * offsets and sizes an encoder would not produce by itself. Converted output goes back through
 * read_png and is compared as pixels, exactly for lossless sources and within a tolerance for
 * lossy ones.
 */
#include "scanner/thumbnail.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/image_fixtures.h"
#include "support/peak_memory.h"

namespace {

using namespace scanner::thumbnail;

// ---- names ----

TEST(SafeThumbStemTest, TransliteratesKeepsAsciiAndReplacesTheRest) {
    // The stem is cut to 40 characters after transliteration, so these strings lie just past the
    // cut and exactly on it.
    const std::string a45(45, 'a');
    const std::string a40(40, 'a');
    std::string cjk40;
    for (int i = 0; i < 40; ++i) cjk40 += "\xe5\x90\x8d";  // 名
    // Replacement counts characters, not bytes: two three-byte characters before abc give two
    // underscores. A result that is empty or made of underscores alone becomes "model", while a
    // single hyphen is enough to keep it, as in "_-_".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "model"},
        {"W\xc3\xbcrfel 20mm", "Wuerfel_20mm"},
        {"Stra\xc3\x9f"
         "e",
         "Strasse"},
        {"\xc3\x86r\xc3\xb8 \xc3\x91"
         "and\xc3\xba",
         "Aero_Nandu"},  // Ærø Ñandú
        {"a b.c (x)", "a_b_c__x_"},
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "model"},  // 日本語: "___"
        {"\xe5\x90\x8d\xe5\x89\x8d"
         "abc",
         "__abc"},  // 名前abc
        {"---", "---"},
        {"_-_", "_-_"},
        {a45, a40},
        {std::string(39, 'a') + "\xc3\xa4", a40},  // the "ae" of ä is cut after its a
        {cjk40 + "abc", "model"},                  // the kept 40 characters are all "_"
        {"e\xcc\x81", "e_"},                       // e + combining acute accent
        {"\xf0\x9f\x98\x80", "model"},             // one emoji
        {"\xc3\xbf", "model"},                     // ÿ is not in the table
        {"\xc5\x92uvre \xc5\x93", "Oeuvre_oe"},    // Œuvre œ
        {"\xc3\x80\xc3\x89\xc3\x8e\xc3\x95\xc3\x9c", "AEIOUe"},
        {"\xc3\x87\xc3\xa7\xc3\x91\xc3\xb1\xc3\x98\xc3\xb8\xc3\x85\xc3\xa5", "CcNnOoAa"},
        {"Case_KEPT-09", "Case_KEPT-09"},
        {"\t\x7f", "model"},
        // Names that are not UTF-8: one "_" per stray byte.
        {"a\xff"
         "b",
         "a_b"},
        {"\xc3"
         "a",
         "_a"},
        {"\xed\xa0\x80x", "_x"},  // an encoded surrogate is one character
    };
    for (const auto& [stem, safe] : cases) {
        // Some stems hold control characters or bytes that are not UTF-8, so the message prints
        // them escaped.
        EXPECT_EQ(make_safe_thumb_stem(stem), safe) << testing::PrintToString(stem);
    }
}

// Only the last extension is taken off, and a name that starts with its only dot has none. That is
// why "/x/.stl" keeps its whole name as the stem, and the dot then turns into an underscore,
// giving "_stl_" before the hash.
TEST(ThumbnailNamesTest, BaseAndNamesComeFromTheFileNameAndHash) {
    const std::vector<std::pair<std::string, std::string>> stems = {
        {"/lib/model.gcode.3mf", "model.gcode"},
        {"/lib/.hidden", ".hidden"},
        {"/lib/ends.", "ends."},
        {"/lib.d/noext", "noext"},
        {"W\xc3\xbcrfel 20mm.stl", "W\xc3\xbcrfel 20mm"},
        {"/lib/", ""},
    };
    for (const auto& [path, stem] : stems) EXPECT_EQ(file_stem(path), stem) << path;

    const std::string hash = "0123456789abcdef0123456789abcdef";
    const std::string base = thumbnail_base("/home/ann/Modelle/W\xc3\xbcrfel 20mm.stl", hash);
    EXPECT_EQ(base, "Wuerfel_20mm_" + hash);
    EXPECT_EQ(thumbnail_base("/x/.stl", hash), "_stl_" + hash);
    EXPECT_EQ(main_thumbnail_name(base), base + ".png");
    EXPECT_EQ(main_thumbnail_name(base, ".gif"), base + ".gif");
    EXPECT_EQ(object_render_name(base, 0), base + "_obj0.png");
    EXPECT_EQ(object_render_name(base, 12), base + "_obj12.png");
    EXPECT_EQ(picture_name(base, 3, ".webp"), base + "_pic3.webp");
    // This is the beginning of file names and not a directory: adding "0.png" to it gives the path
    // of the first object render, so it must stay in step with object_render_name.
    EXPECT_EQ(per_object_prefix("/data/thumbnails", base),
              std::filesystem::path("/data/thumbnails/" + base + "_obj"));
}

// ---- image samples, made by the real encoders ----

using Bytes = image_fixtures::Pixels;

// A small picture with distinct pixels; alpha varies when asked for.
Bytes sample_pixels(int width, int height, int channels) {
    Bytes pixels;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The largest sample here is 16 by 16, where red and green reach 240, blue falls to 80
            // and alpha runs from 40 to 205. No value wraps, and no pixel is fully opaque or fully
            // transparent.
            pixels.push_back(static_cast<std::uint8_t>(x * 16));
            pixels.push_back(static_cast<std::uint8_t>(y * 16));
            pixels.push_back(static_cast<std::uint8_t>(200 - x * 8));
            if (channels == 4) pixels.push_back(static_cast<std::uint8_t>(40 + x * 10 + y));
        }
    }
    return pixels;
}

// The length of colour sets the number of channels: one byte for grey, three for RGB, four for
// RGBA or CMYK.
Bytes solid_pixels(int width, int height, Bytes colour) {
    Bytes pixels;
    for (int i = 0; i < width * height; ++i)
        pixels.insert(pixels.end(), colour.begin(), colour.end());
    return pixels;
}

// JPEGs here are saved at quality 95.
std::string jpeg(int width, int height, J_COLOR_SPACE space, int channels, const Bytes& pixels) {
    return image_fixtures::jpeg(width, height, space, channels, pixels, 95);
}

using image_fixtures::png;
using image_fixtures::png_of_kind;
using image_fixtures::webp_lossless_rgba;
using image_fixtures::webp_lossy_rgb;

const std::string kGif = image_fixtures::gif();

// Writes the low byte first and drops whatever does not fit in the given number of bytes, which
// may be at most 4. The three-byte form serves the 24-bit fields of WebP; 5000 in four bytes
// becomes 88 13 00 00.
std::string little_endian(std::uint32_t value, int bytes) {
    std::string text;
    for (int i = 0; i < bytes; ++i) text += static_cast<char>((value >> (8 * i)) & 0xff);
    return text;
}

std::string riff_chunk(std::string_view fourcc, const std::string& payload) {
    std::string chunk =
        std::string(fourcc) + little_endian(std::uint32_t(payload.size()), 4) + payload;
    // RIFF chunks start at even offsets, so an odd payload gets one padding byte. The size field
    // written above leaves that byte out.
    if (payload.size() % 2) chunk += '\0';
    return chunk;
}

// The size covers the four letters "WEBP" and the body, but not "RIFF" or the size field itself,
// hence the 4 added.
std::string riff(const std::string& body) {
    return "RIFF" + little_endian(std::uint32_t(body.size() + 4), 4) + "WEBP" + body;
}

// The payload is 10 bytes: one of flags, three reserved, then width and height in three bytes
// each. Both are stored less one, so a width of 8 is written as 7 and zero cannot be expressed.
std::string vp8x(std::uint8_t flags, int width, int height) {
    return riff_chunk("VP8X", std::string(1, char(flags)) + std::string(3, '\0') +
                                  little_endian(std::uint32_t(width - 1), 3) +
                                  little_endian(std::uint32_t(height - 1), 3));
}

// The image chunk of a simple-format WebP (everything after its RIFF header).
std::string image_chunk(const std::string& simple_webp) { return simple_webp.substr(12); }

// An animated WebP in the extended container: one full-canvas frame per
// given still image, optionally behind a colour profile of `profile_size` bytes.
std::string animated_webp(int width, int height, const std::vector<std::string>& frames,
                          std::size_t profile_size = 0, bool alpha = true) {
    constexpr std::uint8_t kIccFlag = 0x20, kAlphaFlag = 0x10, kAnimationFlag = 0x02;
    const std::uint8_t flags =
        kAnimationFlag | (alpha ? kAlphaFlag : 0) | (profile_size ? kIccFlag : 0);
    std::string body = vp8x(flags, width, height);
    // The profile is filler that pushes ANIM to a chosen place. The RIFF header takes 12 bytes,
    // the VP8X chunk 18 and the ICCP header 8, so ANIM starts at 38 plus the profile size: 4092
    // for 4054, and 4094 for 4056. An odd size would move it one byte further through the padding.
    if (profile_size) body += riff_chunk("ICCP", std::string(profile_size, 'p'));
    // Four bytes of background colour, then a two-byte loop count, where 0 means repeat for ever.
    body += riff_chunk("ANIM", little_endian(0xffffffff, 4) + little_endian(0, 2));
    for (const auto& frame : frames) {
        // The fields before the picture take 16 bytes: x and y of the frame, its width and height
        // less one, the duration of 100 ms and a flag byte. The frame's own RIFF header must be
        // cut off, since a frame holds bare image chunks.
        body += riff_chunk("ANMF", little_endian(0, 3) + little_endian(0, 3) +
                                       little_endian(std::uint32_t(width - 1), 3) +
                                       little_endian(std::uint32_t(height - 1), 3) +
                                       little_endian(100, 3) + std::string(1, '\0') +
                                       image_chunk(frame));
    }
    return riff(body);
}

// A still WebP whose XMP metadata happens to hold the letters "ANIM".
std::string still_webp_with_anim_text(int width, int height, const std::string& simple_webp) {
    // The animation flag stays clear, so by its header this is a still picture; only the search
    // for the letters can take it for an animation.
    constexpr std::uint8_t kXmpFlag = 0x04, kAlphaFlag = 0x10;
    return riff(vp8x(kXmpFlag | kAlphaFlag, width, height) + image_chunk(simple_webp) +
                riff_chunk("XMP ", "<x:xmpmeta>ANIMATION</x:xmpmeta>"));
}

// The pixels lie row after row without padding, with 4 bytes each for colour type 6 and 3
// otherwise.
struct DecodedPng {
    int width = 0;
    int height = 0;
    int colour_type = -1;  // 2 RGB, 6 RGBA
    Bytes pixels;
};

std::optional<DecodedPng> read_png(const std::string& bytes) {
    // The colour type sits at byte 25, behind the 8-byte signature, the length and name of the
    // header chunk, width, height and bit depth. Shorter input would make the read of bytes[25]
    // below run past the end.
    if (bytes.size() < 26 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return std::nullopt;
    png_image description{};
    description.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&description, bytes.data(), bytes.size())) {
        return std::nullopt;
    }
    DecodedPng decoded;
    decoded.width = int(description.width);
    decoded.height = int(description.height);
    // Taken from the file itself, because libpng converts to whatever format is asked for and
    // would hide which type the converter wrote.
    decoded.colour_type = static_cast<std::uint8_t>(bytes[25]);
    description.format = decoded.colour_type == 6 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    decoded.pixels.resize(PNG_IMAGE_SIZE(description));
    if (!png_image_finish_read(&description, nullptr, decoded.pixels.data(), 0, nullptr)) {
        return std::nullopt;
    }
    return decoded;
}

// The ASSERT macros leave only this helper, at the first byte that is off, and the calling test
// goes on. The size is compared first so that the loop cannot index past the end of expected.
void expect_near_pixels(const Bytes& actual, const Bytes& expected, int tolerance,
                        const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        ASSERT_NEAR(int(actual[i]), int(expected[i]), tolerance) << what << " at byte " << i;
    }
}

// ---- byte tests ----

TEST(ImageBytesTest, SignaturesDecideHowAPreviewIsStored) {
    const std::string still = webp_lossless_rgba(8, 8, sample_pixels(8, 8, 4));
    const std::string frame = webp_lossless_rgba(8, 8, solid_pixels(8, 8, {255, 0, 0, 255}));
    const std::string riff_filler = "RIFF" + little_endian(5000, 4) + "WEBP";
    // Places the letters at exactly this offset, with filler from byte 12 on. The offset must be
    // at least 12, or the filler length would wrap around.
    auto anim_at = [&](std::size_t offset) {
        return riff_filler + std::string(offset - riff_filler.size(), 'x') + "ANIM" + "tail";
    };
    struct Case {
        std::string name;
        std::string data;
        bool gif;
        bool animated;
        std::string extension;
        bool convert;
    };
    // The letters ANIM count only if they lie wholly within the first 4096 bytes: at offset 4092
    // they end on the limit, at 4093 they do not. They are found as plain text, so XMP data that
    // mentions them makes a still WebP count as animated. The animation and conversion checks want
    // at least 12 bytes, while 8 bytes of GIF header already give ".gif". Whatever is not a GIF
    // gets ".webp", even empty data.
    const std::vector<Case> cases = {
        {"empty", "", false, false, ".webp", false},
        {"gif header, 12 bytes", "GIF89a" + std::string(6, '\0'), true, true, ".gif", false},
        {"gif header, 8 bytes", "GIF87a" + std::string(2, '\0'), true, false, ".gif", false},
        {"gif header, 5 bytes", "GIF89", false, false, ".webp", false},
        {"gif", kGif, true, true, ".gif", false},
        {"still webp", still, false, false, ".webp", true},
        {"animated webp", animated_webp(8, 8, {frame, frame}), false, true, ".webp", false},
        {"ANIM ends at byte 4096", animated_webp(8, 8, {frame}, 4054), false, true, ".webp", false},
        {"ANIM behind byte 4096", animated_webp(8, 8, {frame}, 4056), false, false, ".webp", true},
        {"ANIM at offset 4092", anim_at(4092), false, true, ".webp", false},
        {"ANIM at offset 4093", anim_at(4093), false, false, ".webp", true},
        {"still webp naming ANIM", still_webp_with_anim_text(8, 8, still), false, true, ".webp",
         false},
        {"jpeg", jpeg(8, 8, JCS_RGB, 3, sample_pixels(8, 8, 3)), false, false, ".webp", true},
        {"jpeg, 11 bytes", "\xff\xd8\xff\xe0" + std::string(7, '\0'), false, false, ".webp", false},
        {"jpeg, 12 bytes", "\xff\xd8\xff\xe0" + std::string(8, '\0'), false, false, ".webp", true},
        {"png", png(8, 8, sample_pixels(8, 8, 3)), false, false, ".webp", false},
        {"wav", "RIFF" + little_endian(36, 4) + "WAVEfmt " + std::string(8, '\0'), false, false,
         ".webp", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_is_gif(c.data), c.gif) << c.name;
        EXPECT_EQ(_is_animated_image(c.data), c.animated) << c.name;
        EXPECT_EQ(_animated_ext(c.data), c.extension) << c.name;
        EXPECT_EQ(_is_webp_or_jpg(c.data), c.convert) << c.name;
    }
}

// ---- conversion ----

TEST(ConvertToPngTest, WebPKeepsAlphaOnlyWhenTheImageHasIt) {
    const Bytes rgba = sample_pixels(8, 6, 4);
    const auto with_alpha = read_png(_convert_to_png(webp_lossless_rgba(8, 6, rgba)).value());
    ASSERT_TRUE(with_alpha);
    EXPECT_EQ(with_alpha->colour_type, 6);
    EXPECT_EQ(with_alpha->width, 8);
    EXPECT_EQ(with_alpha->height, 6);
    // The source is lossless and the PNG keeps its alpha, so the bytes must match exactly.
    EXPECT_EQ(with_alpha->pixels, rgba);

    // This image is encoded from RGBA as well, but its alpha is 255 everywhere, and that counts as
    // having none: the PNG must be colour type 2 with three bytes per pixel.
    const Bytes opaque_rgba = solid_pixels(5, 3, {10, 200, 30, 255});
    const auto opaque = read_png(_convert_to_png(webp_lossless_rgba(5, 3, opaque_rgba)).value());
    ASSERT_TRUE(opaque);
    EXPECT_EQ(opaque->colour_type, 2);
    EXPECT_EQ(opaque->pixels, solid_pixels(5, 3, {10, 200, 30}));

    const Bytes rgb = solid_pixels(16, 16, {200, 100, 50});
    const auto lossy = read_png(_convert_to_png(webp_lossy_rgb(16, 16, rgb)).value());
    ASSERT_TRUE(lossy);
    EXPECT_EQ(lossy->colour_type, 2);
    expect_near_pixels(lossy->pixels, rgb, 8, "lossy webp");
}

// A profile of 4056 bytes moves ANIM past the searched range, so the signature checks call these
// files still and they do reach the converter.
TEST(ConvertToPngTest, AnAnimatedWebPTakenForStillGivesItsFirstFrame) {
    const std::string red = webp_lossless_rgba(8, 8, solid_pixels(8, 8, {255, 0, 0, 128}));
    const std::string blue = webp_lossless_rgba(8, 8, solid_pixels(8, 8, {0, 0, 255, 128}));
    const auto converted =
        read_png(_convert_to_png(animated_webp(8, 8, {red, blue}, 4056)).value());
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->colour_type, 6);
    // Alpha 128 comes back as stored, so the first frame is neither blended with a background nor
    // mixed with the blue one.
    EXPECT_EQ(converted->pixels, solid_pixels(8, 8, {255, 0, 0, 128}));

    // The alpha flag of the container is off this time and the first frame is opaque, so the
    // result is plain RGB although the second frame is half transparent.
    const std::string green = webp_lossless_rgba(8, 8, solid_pixels(8, 8, {0, 255, 0, 255}));
    const auto opaque =
        read_png(_convert_to_png(animated_webp(8, 8, {green, blue}, 4056, false)).value());
    ASSERT_TRUE(opaque);
    EXPECT_EQ(opaque->colour_type, 2);
    EXPECT_EQ(opaque->pixels, solid_pixels(8, 8, {0, 255, 0}));
}

TEST(ConvertToPngTest, EveryJpegBecomesAnRgbPng) {
    struct Case {
        std::string name;
        std::string jpeg;
        Bytes expected_rgb;
    };
    // libjpeg marks CMYK with the Adobe marker, which means inverted ink values:
    // stored (255, 0, 255, 255) is no cyan, full magenta, no yellow, no black.
    const std::vector<Case> cases = {
        {"colour", jpeg(16, 16, JCS_RGB, 3, solid_pixels(16, 16, {200, 100, 50})),
         solid_pixels(16, 16, {200, 100, 50})},
        {"grey", jpeg(16, 8, JCS_GRAYSCALE, 1, solid_pixels(16, 8, {90})),
         solid_pixels(16, 8, {90, 90, 90})},
        {"cmyk", jpeg(16, 16, JCS_CMYK, 4, solid_pixels(16, 16, {255, 0, 255, 255})),
         solid_pixels(16, 16, {255, 0, 255})},
        {"cmyk with black", jpeg(8, 8, JCS_CMYK, 4, solid_pixels(8, 8, {255, 255, 255, 128})),
         solid_pixels(8, 8, {128, 128, 128})},
    };
    for (const auto& c : cases) {
        const auto png_bytes = _convert_to_png(c.jpeg);
        ASSERT_TRUE(png_bytes) << c.name;
        const auto converted = read_png(*png_bytes);
        ASSERT_TRUE(converted) << c.name;
        EXPECT_EQ(converted->colour_type, 2) << c.name;
        // JPEG is lossy even at quality 95, hence the tolerance of 4. In the case with black, each
        // ink value of 255 is scaled by the stored 128, and 255 * 128 / 255 gives a grey of 128.
        expect_near_pixels(converted->pixels, c.expected_rgb, 4, c.name);
    }
}

// 16-bit samples as libpng writes them: big-endian.
Bytes big_endian_16(const std::vector<std::uint16_t>& samples) {
    Bytes bytes;
    for (std::uint16_t sample : samples) {
        // The high byte goes first, so 0x1234 becomes 12 34.
        bytes.push_back(static_cast<std::uint8_t>(sample >> 8));
        bytes.push_back(static_cast<std::uint8_t>(sample & 0xff));
    }
    return bytes;
}

// Alpha survives only in 8-bit RGBA. Elsewhere it is dropped without blending: grey 90 with alpha
// 10 comes out as 90, 90, 90, and the palette's transparent green stays full green.
TEST(ConvertToPngTest, EveryPngBecomesAnRgbPngUnlessItIsEightBitRgba) {
    const std::vector<png_color> palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    struct Case {
        std::string name;
        std::string png;
        std::uint8_t colour_type;
        Bytes expected;
    };
    const Bytes rgba = sample_pixels(3, 2, 4);
    const Bytes rgb = sample_pixels(9, 7, 3);
    // The packed byte 0b00011001 reads as the 2-bit indices 0, 1, 2, 1, the same pixels as the
    // 8-bit palette case: red, green, blue, green. Samples of 16 bits shrink to 8, so 0x1234
    // becomes 0x12.
    const std::vector<Case> cases = {
        {"8-bit rgba", png_of_kind(3, 2, {.colour_type = PNG_COLOR_TYPE_RGBA}, rgba), 6, rgba},
        {"rgb", png(9, 7, rgb), 2, rgb},
        {"interlaced rgb", png_of_kind(9, 7, {.interlaced = true}, rgb), 2, rgb},
        {"palette with a transparent colour",
         png_of_kind(
             2, 2,
             {.colour_type = PNG_COLOR_TYPE_PALETTE, .palette = palette, .transparent = {255, 0}},
             {0, 1, 2, 1}),
         2, Bytes{255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 255, 0}},
        {"2-bit palette",
         png_of_kind(4, 1,
                     {.colour_type = PNG_COLOR_TYPE_PALETTE, .bit_depth = 2, .palette = palette},
                     {0b00011001}),
         2, Bytes{255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 255, 0}},
        {"grey with alpha",
         png_of_kind(2, 1, {.colour_type = PNG_COLOR_TYPE_GRAY_ALPHA}, {90, 10, 200, 255}), 2,
         Bytes{90, 90, 90, 200, 200, 200}},
        {"16-bit grey",
         png_of_kind(2, 1, {.colour_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 16},
                     big_endian_16({0x1234, 0xfedc})),
         2, Bytes{0x12, 0x12, 0x12, 0xfe, 0xfe, 0xfe}},
        {"16-bit rgba",
         png_of_kind(1, 1, {.colour_type = PNG_COLOR_TYPE_RGBA, .bit_depth = 16},
                     big_endian_16({0x1000, 0x2000, 0x3000, 0x0100})),
         2, Bytes{0x10, 0x20, 0x30}},
    };
    for (const auto& c : cases) {
        const auto png_bytes = _convert_to_png(c.png);
        ASSERT_TRUE(png_bytes) << c.name;
        const auto converted = read_png(*png_bytes);
        ASSERT_TRUE(converted) << c.name;
        EXPECT_EQ(converted->colour_type, c.colour_type) << c.name;
        EXPECT_EQ(converted->pixels, c.expected) << c.name;
    }
}

TEST(ConvertToPngTest, TruncatedDataGivesNoResult) {
    const std::vector<std::pair<std::string, std::string>> images = {
        {"jpeg", jpeg(16, 16, JCS_RGB, 3, sample_pixels(16, 16, 3))},
        {"lossless webp", webp_lossless_rgba(16, 16, sample_pixels(16, 16, 4))},
        {"lossy webp", webp_lossy_rgb(16, 16, sample_pixels(16, 16, 3))},
        {"animated webp", animated_webp(8, 8, {webp_lossless_rgba(8, 8, sample_pixels(8, 8, 4))})},
        {"png", png(16, 16, sample_pixels(16, 16, 3))},
    };
    for (const auto& [name, image] : images) {
        // The whole image has to convert first; otherwise the failures below would prove nothing
        // about the cut.
        ASSERT_TRUE(_convert_to_png(image)) << name << " whole";
        // Tries every shorter length from 0 up to one byte less than the whole, so even a missing
        // last byte has to be noticed instead of giving a partly filled picture.
        for (std::size_t length = 0; length < image.size(); ++length) {
            EXPECT_FALSE(_convert_to_png(image.substr(0, length))) << name << " cut to " << length;
        }
    }
}

TEST(ConvertToPngTest, DamagedOrForeignDataGivesNoResult) {
    std::string bad_precision = jpeg(8, 8, JCS_RGB, 3, sample_pixels(8, 8, 3));
    // The frame header starts with this two-byte marker, followed by a two-byte length, which puts
    // the sample precision at offset 4. Baseline JPEG allows only 8 there.
    const std::size_t frame_header = bad_precision.find("\xff\xc0");
    ASSERT_NE(frame_header, std::string::npos);
    bad_precision[frame_header + 4] = 7;  // sample precision

    std::string bad_webp = webp_lossless_rgba(8, 8, sample_pixels(8, 8, 4));
    // Byte 20 is the lossless signature only if the VP8L chunk comes straight after the 12-byte
    // RIFF header: 4 bytes of name and 4 of size come before its payload. With another chunk
    // there, the change below would hit something else.
    ASSERT_EQ(bad_webp.compare(12, 4, "VP8L"), 0);
    bad_webp[20] = 0x2e;  // the lossless signature byte

    std::string noise;
    // A fixed start value gives the same noise on every run, so a failure can be repeated. The
    // unsigned arithmetic wraps by definition, and the top byte is used.
    std::uint32_t state = 12345;
    for (int i = 0; i < 2000; ++i) {
        state = state * 1103515245u + 12345u;
        noise += static_cast<char>(state >> 24);
    }
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"bad jpeg precision", bad_precision},
        {"bad webp signature", bad_webp},
        {"noise", noise},
        {"noise after a jpeg signature", "\xff\xd8\xff" + noise},
        {"noise in a webp container", riff(noise)},
        {"gif", kGif},
        {"empty", ""},
    };
    for (const auto& [name, data] : cases) EXPECT_FALSE(_convert_to_png(data)) << name;
}

// Damage may go unnoticed, for instance as a slightly different colour, so a result is allowed
// here. What has to hold is that the converter returns at all and that whatever it returns can be
// decoded.
TEST(ConvertToPngTest, ScribbledImagesNeverCrashAndAnyResultIsAPng) {
    const std::vector<std::string> images = {
        jpeg(16, 16, JCS_RGB, 3, sample_pixels(16, 16, 3)),
        webp_lossless_rgba(16, 16, sample_pixels(16, 16, 4)),
        webp_lossy_rgb(16, 16, sample_pixels(16, 16, 3)),
        png(16, 16, sample_pixels(16, 16, 3)),
    };
    for (const auto& image : images) {
        // Leaves the first two bytes alone and changes every third byte after them, one per
        // attempt. XOR with a value other than zero makes sure that the byte really differs.
        for (std::size_t pos = 2; pos < image.size(); pos += 3) {
            std::string damaged = image;
            damaged[pos] = static_cast<char>(damaged[pos] ^ 0x5a);
            if (const auto converted = _convert_to_png(damaged)) {
                EXPECT_TRUE(read_png(*converted)) << "byte " << pos;
            }
        }
    }
}

// ---- size limits ----

// The image with the size its header declares replaced, the pixel data kept.
std::string with_declared_size(std::string image, std::uint32_t width, std::uint32_t height) {
    // Both formats store these fields with the high byte first, the reverse of little_endian
    // above.
    auto put = [&](std::size_t at, std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            image[at + i] = static_cast<char>((value >> (8 * (bytes - 1 - i))) & 0xff);
        }
    };
    // Any image that is not a PNG is treated as a JPEG with a baseline frame header, which the
    // caller must supply. The JPEG header has the height before the width, in two bytes each, so
    // sizes up to 65535 fit. The PNG header checksum keeps its old value, which suits checks of
    // the declared size but not decoding.
    if (image.starts_with("\x89PNG")) {
        put(16, width, 4);
        put(20, height, 4);
    } else {
        const std::size_t frame_header = image.find("\xff\xc0");
        put(frame_header + 5, height, 2);
        put(frame_header + 7, width, 2);
    }
    return image;
}

// Both limits are inclusive: 8192 for a side and 40,000,000 for the pixel count. With 8192
// columns, 4882 rows give 39,993,344 pixels and pass, while 4883 give 40,001,536 and are refused.
// The 100000 x 1 picture has few pixels and fails by its side alone.
TEST(PreviewSizeTest, HeadersDeclaringMoreThanTheLimitsAreRefusedUndecoded) {
    const std::string small_jpeg = jpeg(8, 8, JCS_RGB, 3, sample_pixels(8, 8, 3));
    const std::string small_png = png(8, 8, sample_pixels(8, 8, 3));
    struct Case {
        std::string name;
        std::string data;
        // Without a value no size could be read from the header, and such data does not count as
        // oversized.
        std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
        bool oversized;
    };
    const std::vector<Case> cases = {
        {"jpeg 8192 x 1",
         jpeg(8192, 1, JCS_RGB, 3, solid_pixels(8192, 1, {9, 9, 9})),
         {{8192, 1}},
         false},
        {"jpeg 8193 x 1",
         jpeg(8193, 1, JCS_RGB, 3, solid_pixels(8193, 1, {9, 9, 9})),
         {{8193, 1}},
         true},
        {"jpeg 1 x 8193",
         jpeg(1, 8193, JCS_RGB, 3, solid_pixels(1, 8193, {9, 9, 9})),
         {{1, 8193}},
         true},
        {"jpeg declaring 8192 x 4882 (39,993,344 pixels)",
         with_declared_size(small_jpeg, 8192, 4882),
         {{8192, 4882}},
         false},
        {"jpeg declaring 8192 x 4883",
         with_declared_size(small_jpeg, 8192, 4883),
         {{8192, 4883}},
         true},
        {"jpeg declaring 2576 x 64524",
         with_declared_size(small_jpeg, 2576, 64524),
         {{2576, 64524}},
         true},
        {"webp 8192 x 1",
         webp_lossless_rgba(8192, 1, solid_pixels(8192, 1, {1, 2, 3, 4})),
         {{8192, 1}},
         false},
        {"webp 8193 x 1",
         webp_lossless_rgba(8193, 1, solid_pixels(8193, 1, {1, 2, 3, 4})),
         {{8193, 1}},
         true},
        {"png 8 x 8", small_png, {{8, 8}}, false},
        {"png declaring 6400 x 6250 (40,000,000 pixels)",
         with_declared_size(small_png, 6400, 6250),
         {{6400, 6250}},
         false},
        {"png declaring 6400 x 6251",
         with_declared_size(small_png, 6400, 6251),
         {{6400, 6251}},
         true},
        {"png declaring 100000 x 1", with_declared_size(small_png, 100000, 1), {{100000, 1}}, true},
        {"gif", kGif, std::nullopt, false},
        {"jpeg cut before its frame header", small_jpeg.substr(0, 20), std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_declared_image_size(c.data), c.size) << c.name;
        EXPECT_EQ(_is_oversized_preview(c.data), c.oversized) << c.name;
        // Only refusal is checked in this loop. Pictures that merely declare a large permitted
        // size hold the data of 8 x 8 pixels, so they say nothing about a successful conversion.
        if (c.oversized) {
            EXPECT_FALSE(_convert_to_png(c.data)) << c.name;
        }
    }
    // These two are the JPEG and the WebP of 8192 x 1, real pictures exactly at the side limit.
    // They are picked by position, so a case inserted before them would shift the indices.
    EXPECT_TRUE(_convert_to_png(cases[0].data));
    EXPECT_TRUE(_convert_to_png(cases[6].data));
}

// Decoded to RGB, 2576 x 64524 pixels at 3 bytes each would take 498,641,472 bytes. Growth below
// 16 MiB shows that the refusal comes before any buffer of that size is filled.
TEST(PreviewSizeTest, ATinyJpegDeclaringGigabytesOfPixelsCostsNoMemory) {
    // 193 bytes in the wild; here a real 8 x 8 JPEG with the same declared size.
    const std::string hostile =
        with_declared_size(jpeg(8, 8, JCS_RGB, 3, sample_pixels(8, 8, 3)), 2576, 64524);
    std::optional<std::string> converted;
    const auto growth =
        test_support::peak_memory_growth([&] { converted = _convert_to_png(hostile); });
    // Without a reset, the mark could still hold an earlier, higher peak and hide the growth. The
    // skip also leaves out the check of the result; the case with the same declared size in the
    // test above covers that.
    if (!growth) GTEST_SKIP() << "the peak memory mark cannot be reset here";
    EXPECT_FALSE(converted);
    EXPECT_LT(*growth, 16 << 20);
}

}  // namespace
