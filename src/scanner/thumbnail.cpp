/*
 * Builds thumbnail names from model file paths and turns embedded preview bytes into PNG. A name
 * runs from file_stem through make_safe_thumb_stem to thumbnail_base, whose result the suffix
 * functions extend. For images, leading signature bytes pick the format; _convert_to_png first
 * tests the size the header declares, then calls one decoder, which tests the size again as its
 * library reports it. The decoder fills a Pixels buffer that encode_png reads, and a failed decode
 * comes out as an empty optional. No state is kept between calls.
 */
#include "scanner/thumbnail.h"

// libjpeg's headers need FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace scanner::thumbnail {
namespace {

// ---- names ----

constexpr std::size_t kSafeStemLength = 40;

struct Transliteration {
    char32_t code_point;
    // Views a string literal, so what transliteration returns stays valid for the whole run.
    std::string_view ascii;
};

// _TRANSLIT_MAP, sorted by code point.
constexpr std::array<Transliteration, 57> kTranslitMap = {{
    {U'\u00C0', "A"},  {U'\u00C1', "A"},  {U'\u00C2', "A"},  {U'\u00C3', "A"}, {U'\u00C4', "Ae"},
    {U'\u00C5', "A"},  {U'\u00C6', "Ae"}, {U'\u00C7', "C"},  {U'\u00C8', "E"}, {U'\u00C9', "E"},
    {U'\u00CA', "E"},  {U'\u00CB', "E"},  {U'\u00CC', "I"},  {U'\u00CD', "I"}, {U'\u00CE', "I"},
    {U'\u00CF', "I"},  {U'\u00D1', "N"},  {U'\u00D2', "O"},  {U'\u00D3', "O"}, {U'\u00D4', "O"},
    {U'\u00D5', "O"},  {U'\u00D6', "Oe"}, {U'\u00D8', "O"},  {U'\u00D9', "U"}, {U'\u00DA', "U"},
    {U'\u00DB', "U"},  {U'\u00DC', "Ue"}, {U'\u00DF', "ss"}, {U'\u00E0', "a"}, {U'\u00E1', "a"},
    {U'\u00E2', "a"},  {U'\u00E3', "a"},  {U'\u00E4', "ae"}, {U'\u00E5', "a"}, {U'\u00E6', "ae"},
    {U'\u00E7', "c"},  {U'\u00E8', "e"},  {U'\u00E9', "e"},  {U'\u00EA', "e"}, {U'\u00EB', "e"},
    {U'\u00EC', "i"},  {U'\u00ED', "i"},  {U'\u00EE', "i"},  {U'\u00EF', "i"}, {U'\u00F1', "n"},
    {U'\u00F2', "o"},  {U'\u00F3', "o"},  {U'\u00F4', "o"},  {U'\u00F5', "o"}, {U'\u00F6', "oe"},
    {U'\u00F8', "o"},  {U'\u00F9', "u"},  {U'\u00FA', "u"},  {U'\u00FB', "u"}, {U'\u00FC', "ue"},
    {U'\u0152', "Oe"}, {U'\u0153', "oe"},
}};

std::string_view transliteration(char32_t code_point) {
    // Binary search, so new entries must keep the table in ascending order; an unsorted one would
    // make lookups miss. An empty result means "not in the table", since no entry has an empty
    // spelling.
    const auto* found = std::lower_bound(
        kTranslitMap.begin(), kTranslitMap.end(), code_point,
        [](const Transliteration& entry, char32_t cp) { return entry.code_point < cp; });
    if (found == kTranslitMap.end() || found->code_point != code_point) return {};
    return found->ascii;
}

// Lies above U+10FFFF, so it matches neither the table nor the kept ASCII characters and ends up
// as "_" in a safe stem.
constexpr char32_t kNotACodePoint = 0xFFFFFFFF;

struct CodePoint {
    char32_t value;
    // Bytes to advance; at least 1 even for malformed input, which keeps the loop in
    // make_safe_thumb_stem moving.
    std::size_t length;
};

// The code point at `pos`. A byte that starts no well-formed sequence counts
// as one code point of its own, as a file name that is not UTF-8 decodes to
// one stand-in character per such byte; encoded surrogates count as one.
CodePoint code_point_at(std::string_view text, std::size_t pos) {
    // char may be signed; without the cast a byte such as 0xC3 would be negative and pass the
    // ASCII test below.
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t value = 0;
    char32_t smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
        // The mask keeps the lead byte's payload bits, and smallest is the lowest value that needs
        // this length. For C3 A4 the value starts as 3 and becomes (3 << 6) | 0x24 = 0xE4, which
        // the table spells "ae".
        length = 2, value = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, smallest = 0x10000;
    } else {
        // A continuation byte without a lead, or a byte from 0xF8 up.
        return {kNotACodePoint, 1};
    }
    // A sequence cut off by the end of the text consumes only its lead byte, so the bytes after it
    // are judged on their own.
    if (pos + length > text.size()) return {kNotACodePoint, 1};
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xC0) != 0x80) return {kNotACodePoint, 1};
        value = (value << 6) | (next & 0x3F);
    }
    // Refuses overlong spellings and values past Unicode's end: C0 AF would give 0x2F, which is
    // below 0x80 and must be written as one byte.
    if (value < smallest || value > 0x10FFFF) return {kNotACodePoint, 1};
    return {value, length};
}

// Compares ranges rather than calling isalnum, so the locale has no say in which characters reach
// a file name.
bool is_kept_ascii(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// ---- image bytes ----

constexpr std::size_t kAnimSearchLength = 4096;

bool starts_with_bytes(std::string_view data, std::size_t offset, std::string_view bytes) {
    // The size test comes first because substr throws when offset lies past the end.
    return data.size() >= offset + bytes.size() && data.substr(offset, bytes.size()) == bytes;
}

bool has_png_signature(std::string_view data) { return starts_with_bytes(data, 0, "\x89PNG"); }

bool has_jpeg_signature(std::string_view data) {
    return starts_with_bytes(data, 0, "\xFF\xD8\xFF");
}

bool has_webp_signature(std::string_view data) {
    // Bytes 4 to 7 hold the RIFF size, which differs from file to file and is not compared.
    return starts_with_bytes(data, 0, "RIFF") && starts_with_bytes(data, 8, "WEBP");
}

// Rows lie top to bottom without padding, so row y starts at y * stride(). Once allocate succeeds,
// data holds exactly width * height * channels bytes; code that changes channels must resize data
// to match.
struct Pixels {
    std::size_t width = 0;
    std::size_t height = 0;
    std::size_t channels = 0;  // 3 (RGB) or 4 (RGBA), or 4 for CMYK before conversion
    std::vector<std::uint8_t> data;

    std::size_t stride() const { return width * channels; }
};

bool beyond_preview_limits(std::uint64_t width, std::uint64_t height) {
    // The area limit matters even when both sides pass: 8192 x 4882 is 39,993,344 pixels and
    // allowed, 8192 x 4883 is 40,001,536 and refused. The 64-bit parameters keep the product from
    // wrapping.
    return width > kMaxPreviewSide || height > kMaxPreviewSide ||
           width * height > kMaxPreviewPixels;
}

// The decoders' own test. Unlike _is_oversized_preview it also refuses an empty picture, so
// allocate is not asked for zero bytes.
bool too_many_pixels(std::uint64_t width, std::uint64_t height) {
    return width == 0 || height == 0 || beyond_preview_limits(width, height);
}

// Reads up to four bytes, most significant first: 01 00 gives 256. The caller must have checked
// that they lie within data, as the indexing is unchecked.
std::uint32_t big_endian(std::string_view data, std::size_t offset, std::size_t bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        value = (value << 8) | static_cast<unsigned char>(data[offset + i]);
    }
    return value;
}

using ImageSize = std::pair<std::uint32_t, std::uint32_t>;

// The IHDR chunk, which a PNG must open with.
std::optional<ImageSize> png_size(std::string_view data) {
    // 24 bytes cover the 8-byte signature, the chunk's length and type (4 each), then width at 16
    // and height at 20.
    if (data.size() < 24 || data.substr(12, 4) != "IHDR") return std::nullopt;
    return ImageSize{big_endian(data, 16, 4), big_endian(data, 20, 4)};
}

bool is_jpeg_frame_marker(unsigned char marker) {
    // C4, C8 and CC fall inside the range but are not frame headers: Huffman tables, a reserved
    // code and arithmetic coding conditions.
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// The first start-of-frame segment, found by walking the marker segments.
std::optional<ImageSize> jpeg_size(std::string_view data) {
    // Skips the FF D8 that opens the file. Each round needs four bytes: the marker and the segment
    // length behind it.
    std::size_t pos = 2;
    while (pos + 4 <= data.size()) {
        if (static_cast<unsigned char>(data[pos]) != 0xFF) return std::nullopt;
        const auto marker = static_cast<unsigned char>(data[pos + 1]);
        if (marker == 0xFF) {
            ++pos;  // fill byte
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {
            pos += 2;  // markers without a segment
            continue;
        }
        if (is_jpeg_frame_marker(marker)) {
            // Nine bytes reach the end of the width: marker 2, length 2, sample precision 1,
            // height 2, width 2. Height is stored before width, hence the swapped offsets below.
            if (pos + 9 > data.size()) return std::nullopt;
            return ImageSize{big_endian(data, pos + 7, 2), big_endian(data, pos + 5, 2)};
        }
        // The length counts its own two bytes but not the marker: FF E0 00 10 advances 2 + 16 =
        // 18. Even a length of 0 moves pos on by 2, so the walk ends.
        pos += 2 + big_endian(data, pos + 2, 2);
    }
    return std::nullopt;
}

std::optional<ImageSize> webp_size(std::string_view data) {
    int width = 0;
    int height = 0;
    if (!WebPGetInfo(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), &width,
                     &height)) {
        return std::nullopt;
    }
    return ImageSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

// Reports lack of memory as false instead of throwing; an exception would leave decode_jpeg_into
// and decode_png_into before they destroy their library structs. Sizes must have passed
// too_many_pixels first.
bool allocate(Pixels& image, std::size_t width, std::size_t height, std::size_t channels) {
    image.width = width;
    image.height = height;
    image.channels = channels;
    try {
        image.data.assign(width * height * channels, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// RGBA -> RGB in place.
void drop_alpha(Pixels& image) {
    const std::size_t pixels = image.width * image.height;
    // Ascending order is essential: pixel i is written from 3 * i and read from 4 * i, so writing
    // does not overtake pixels still to be read. Pixel 1 moves from bytes 4-6 to bytes 3-5.
    for (std::size_t i = 0; i < pixels; ++i) {
        std::copy_n(&image.data[i * 4], 3, &image.data[i * 3]);
    }
    image.data.resize(pixels * 3);
    image.channels = 3;
}

// WebP: the first frame of an animation, or the still image.
std::optional<Pixels> decode_webp_animation(std::string_view data, bool alpha) {
    const WebPData input{reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return std::nullopt;
    // The canvas is asked for as four bytes per pixel whether or not the file has alpha;
    // drop_alpha removes the fourth afterwards.
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    // The deleter frees the decoder on every return below.
    const std::unique_ptr<WebPAnimDecoder, decltype(&WebPAnimDecoderDelete)> decoder(
        WebPAnimDecoderNew(&input, &options), &WebPAnimDecoderDelete);
    WebPAnimInfo info;
    if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info)) return std::nullopt;
    if (too_many_pixels(info.canvas_width, info.canvas_height)) return std::nullopt;
    std::uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp)) return std::nullopt;
    Pixels image;
    if (!allocate(image, info.canvas_width, info.canvas_height, 4)) return std::nullopt;
    // The canvas belongs to the decoder and goes away with it, so the frame is copied out before
    // returning.
    std::copy_n(canvas, image.data.size(), image.data.data());
    if (!alpha) drop_alpha(image);
    return image;
}

std::optional<Pixels> decode_webp(std::string_view data) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(bytes, data.size(), &features) != VP8_STATUS_OK) return std::nullopt;
    if (too_many_pixels(features.width, features.height)) return std::nullopt;
    const bool alpha = features.has_alpha != 0;
    // libwebp's plain decode calls below do not handle animated files, so these take the animation
    // decoder.
    if (features.has_animation) return decode_webp_animation(data, alpha);

    Pixels image;
    // The channel count must agree with the decode function chosen below, as it sets both the
    // buffer size and the stride passed to libwebp.
    if (!allocate(image, features.width, features.height, alpha ? 4 : 3)) return std::nullopt;
    const int stride = static_cast<int>(image.stride());
    const std::uint8_t* decoded =
        alpha ? WebPDecodeRGBAInto(bytes, data.size(), image.data.data(), image.data.size(), stride)
              : WebPDecodeRGBInto(bytes, data.size(), image.data.data(), image.data.size(), stride);
    if (!decoded) return std::nullopt;
    return image;
}

// JPEG. libjpeg reports a fatal error by calling error_exit, which must not
// return: ours jumps back to decode_jpeg_into. Only C frames of libjpeg and
// read_jpeg (which holds nothing that needs destroying) lie in between.
struct JpegErrorManager {
    jpeg_error_mgr base;  // first member: libjpeg hands back a pointer to it
    std::jmp_buf jump;
    bool truncated;
};

[[noreturn]] void on_jpeg_error(j_common_ptr cinfo) {
    // The 1 becomes setjmp's return value and sends decode_jpeg_into into its clean-up branch.
    std::longjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->jump, 1);
}

// Warnings are not printed; running out of data is remembered, since libjpeg
// then pads the picture with grey and calls it a success.
void on_jpeg_message(j_common_ptr cinfo, int level) {
    // Negative levels are warnings, the others trace messages. Other warnings leave the flag
    // alone, so a picture that libjpeg could patch up is still accepted.
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) {
        reinterpret_cast<JpegErrorManager*>(cinfo->err)->truncated = true;
    }
}

// a * b / 255 rounded to nearest without a division, for factors from 0 to 255. For 100 and 200:
// 20128 >> 8 is 78, and (78 + 20128) >> 8 is 78, where the exact quotient is 78.4.
int muldiv255(int a, int b) {
    const int product = a * b + 128;
    return ((product >> 8) + product) >> 8;
}

// CMYK (inverted, as Adobe applications store it, when the Adobe marker is
// present) -> RGB, in place.
void cmyk_to_rgb(Pixels& image, bool inverted) {
    const std::size_t pixels = image.width * image.height;
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* in = &image.data[i * 4];
        const int k = inverted ? 255 - in[3] : in[3];
        const int not_k = 255 - k;
        std::array<std::uint8_t, 3> rgb{};
        for (int c = 0; c < 3; ++c) {
            const int ink = inverted ? 255 - in[c] : in[c];
            // Equals (255 - ink) * (255 - k) / 255 and cannot go negative, as the subtracted share
            // is at most not_k. With inverted input, a stored K of 200 gives not_k 200; a stored C
            // of 255 means no ink and red 200, a stored C of 0 full ink and red 0.
            rgb[c] = static_cast<std::uint8_t>(not_k - muldiv255(ink, not_k));
        }
        std::copy(rgb.begin(), rgb.end(), &image.data[i * 3]);
    }
    image.data.resize(pixels * 3);
    image.channels = 3;
}

bool read_jpeg(jpeg_decompress_struct& cinfo, std::string_view data, Pixels& image) {
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()),
                 static_cast<unsigned long>(data.size()));
    jpeg_read_header(&cinfo, TRUE);
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    // Must be set between reading the header and starting decompression. libjpeg turns YCCK into
    // CMYK but not CMYK into RGB, so cmyk_to_rgb does that last step.
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    // Tested before jpeg_start_decompress, which sets up the working buffers for the picture.
    if (too_many_pixels(cinfo.image_width, cinfo.image_height)) return false;
    jpeg_start_decompress(&cinfo);
    if (!allocate(image, cinfo.output_width, cinfo.output_height,
                  static_cast<std::size_t>(cinfo.output_components))) {
        return false;
    }
    while (cinfo.output_scanline < cinfo.output_height) {
        // libjpeg advances output_scanline with each row read, so the target row is worked out
        // anew every time.
        JSAMPROW row = image.data.data() + std::size_t{cinfo.output_scanline} * image.stride();
        if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) return false;
    }
    jpeg_finish_decompress(&cinfo);
    if (cmyk) cmyk_to_rgb(image, cinfo.saw_Adobe_marker);
    return image.channels == 3;
}

bool decode_jpeg_into(std::string_view data, Pixels& image) {
    jpeg_decompress_struct cinfo{};
    JpegErrorManager errors{};
    // Fills in the default handlers, so the two replacements must come after it. The manager is
    // attached before jpeg_create_decompress because that call can already fail.
    cinfo.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = on_jpeg_error;
    errors.base.emit_message = on_jpeg_message;
    // Armed before the first libjpeg call that may report an error. A jump skips destructors, so
    // code run under it must not own objects that need them.
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    const bool read = read_jpeg(cinfo, data, image);
    jpeg_destroy_decompress(&cinfo);
    // A picture cut short still reads as a success, so the flag set by on_jpeg_message has the
    // last word.
    return read && !errors.truncated;
}

std::optional<Pixels> decode_jpeg(std::string_view data) {
    // Lives one frame above the setjmp, so a jump out of libjpeg leaves it intact and its memory
    // is released normally.
    Pixels image;
    if (!decode_jpeg_into(data, image)) return std::nullopt;
    return image;
}

// PNG. libpng reports a fatal error through on_png_error, which must not
// return: it jumps back to decode_png_into. Only C frames of libpng,
// read_png_bytes and read_png (which hold nothing that needs destroying) lie
// in between.
struct PngSource {
    std::string_view data;
    // Never exceeds data.size(), which keeps the subtraction in read_png_bytes from wrapping.
    std::size_t offset = 0;
};

[[noreturn]] void on_png_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void ignore_png_warning(png_structp, png_const_charp) {}

void read_png_bytes(png_structp png, png_bytep out, png_size_t length) {
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    // libpng expects exactly length bytes or an error; png_error does not return, so the copy runs
    // only when enough data is left.
    if (length > source->data.size() - source->offset) png_error(png, "truncated");
    std::memcpy(out, source->data.data() + source->offset, length);
    source->offset += length;
}

// Exactly 8-bit RGBA keeps its alpha; every other kind (grey, grey with
// alpha, palette with or without a transparent colour, 16 bits) becomes
// 8-bit RGB, its transparency dropped.
bool read_png(png_structp png, png_infop info, Pixels& image) {
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    if (too_many_pixels(width, height)) return false;
    const int colour = png_get_color_type(png, info);
    // Taken from the stored format, before the transformations below change what libpng reports.
    // These must all be requested between png_read_info and png_read_update_info.
    const bool rgba = colour == PNG_COLOR_TYPE_RGB_ALPHA && png_get_bit_depth(png, info) == 8;
    png_set_strip_16(png);
    png_set_packing(png);
    // Expanding a palette with transparent entries adds an alpha channel, which the
    // png_set_strip_alpha call below takes off again.
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) {
        png_set_expand_gray_1_2_4_to_8(png);
        png_set_gray_to_rgb(png);
    }
    if (!rgba) png_set_strip_alpha(png);
    // 7 for an interlaced picture, otherwise 1. Each pass runs over every row and adds pixels to
    // what earlier passes left in the buffer.
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const std::size_t channels = rgba ? 4 : 3;
    // png_read_row writes as many bytes as libpng's own row layout has; a mismatch with stride()
    // would run past the buffer.
    if (png_get_channels(png, info) != channels || png_get_bit_depth(png, info) != 8) return false;
    if (!allocate(image, width, height, channels)) return false;
    for (int pass = 0; pass < passes; ++pass) {
        for (png_uint_32 y = 0; y < height; ++y) {
            png_read_row(png, image.data.data() + std::size_t{y} * image.stride(), nullptr);
        }
    }
    // Reads on to the end chunk, so data cut off after the last row is refused too.
    png_read_end(png, nullptr);
    return true;
}

bool decode_png_into(std::string_view data, Pixels& image) {
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, ignore_png_warning);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    PngSource source{data};
    // Must precede the libpng calls below that can raise errors. png and info are not changed
    // after this point, so their values still hold after a jump.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &source, read_png_bytes);
    const bool read = read_png(png, info, image);
    png_destroy_read_struct(&png, &info, nullptr);
    return read;
}

std::optional<Pixels> decode_png(std::string_view data) {
    Pixels image;
    if (!decode_png_into(data, image)) return std::nullopt;
    return image;
}

std::optional<std::string> encode_png(const Pixels& image) {
    png_image description{};
    description.version = PNG_IMAGE_VERSION;
    description.width = static_cast<png_uint_32>(image.width);
    description.height = static_cast<png_uint_32>(image.height);
    description.format = image.channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    std::string png;
    try {
        // An upper bound for the encoded size, so one write is enough. size goes in as the
        // capacity and comes back as the bytes used, to which the string is then cut.
        png.resize(PNG_IMAGE_PNG_SIZE_MAX(description));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    png_alloc_size_t size = png.size();
    const bool written =
        png_image_write_to_memory(&description, png.data(), &size, 0, image.data.data(),
                                  static_cast<png_int_32>(image.stride()), nullptr) != 0;
    png_image_free(&description);
    if (!written) return std::nullopt;
    png.resize(size);
    return png;
}

}  // namespace

std::string file_stem(std::string_view file_path) {
    const std::size_t slash = file_path.rfind('/');
    const std::string_view name =
        slash == std::string_view::npos ? file_path : file_path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    // "parts/bracket.v2.3mf" gives "bracket.v2", while ".3mf" and "part." stay whole.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
        return std::string(name);
    }
    return std::string(name.substr(0, dot));
}

std::string make_safe_thumb_stem(std::string_view stem) {
    std::string safe;
    // Stops reading once 40 characters are collected. "Käse 1" becomes "Kaese_1".
    for (std::size_t pos = 0; pos < stem.size() && safe.size() < kSafeStemLength;) {
        const CodePoint cp = code_point_at(stem, pos);
        pos += cp.length;
        if (const std::string_view ascii = transliteration(cp.value); !ascii.empty()) {
            safe += ascii;
        } else if (is_kept_ascii(cp.value)) {
            safe += static_cast<char>(cp.value);
        } else {
            safe += '_';
        }
    }
    // A two-letter spelling can overshoot: 39 characters followed by "ß" make 41.
    safe.resize(std::min(safe.size(), kSafeStemLength));
    // Also catches an empty stem, such as that of a path ending in a slash.
    if (safe.find_first_not_of('_') == std::string::npos) return "model";
    return safe;
}

std::string thumbnail_base(std::string_view file_path, std::string_view file_hash) {
    // Different stems can become the same safe stem ("a b" and "a+b" both give "a_b"); the hash
    // then tells the files apart.
    return make_safe_thumb_stem(file_stem(file_path)) + "_" + std::string(file_hash);
}

std::string main_thumbnail_name(std::string_view base, std::string_view extension) {
    return std::string(base) + std::string(extension);
}

std::string object_render_name(std::string_view base, std::size_t index) {
    return std::string(base) + "_obj" + std::to_string(index) + ".png";
}

std::string picture_name(std::string_view base, std::size_t index, std::string_view extension) {
    return std::string(base) + "_pic" + std::to_string(index) + std::string(extension);
}

std::filesystem::path per_object_prefix(const std::filesystem::path& thumb_dir,
                                        std::string_view base) {
    // Must stay in step with object_render_name: prefix, index 3 and ".png" have to give the name
    // that function returns for 3.
    return thumb_dir / (std::string(base) + "_obj");
}

bool _is_gif(std::string_view data) {
    return starts_with_bytes(data, 0, "GIF87a") || starts_with_bytes(data, 0, "GIF89a");
}

bool _is_animated_image(std::string_view data) {
    if (data.size() < 12) return false;
    if (_is_gif(data)) return true;
    if (!has_webp_signature(data)) return false;
    // Looks for the four letters anywhere in this stretch without parsing chunks; substr shortens
    // the range for smaller files.
    return data.substr(0, kAnimSearchLength).find("ANIM") != std::string_view::npos;
}

std::string _animated_ext(std::string_view data) { return _is_gif(data) ? ".gif" : ".webp"; }

bool _is_webp_or_jpg(std::string_view data) {
    // Ruling out animations first means a WebP signature below stands for a still picture.
    if (data.size() < 12 || has_png_signature(data) || _is_animated_image(data)) return false;
    return has_jpeg_signature(data) || has_webp_signature(data);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> _declared_image_size(std::string_view data) {
    if (has_png_signature(data)) return png_size(data);
    if (has_jpeg_signature(data)) return jpeg_size(data);
    if (has_webp_signature(data)) return webp_size(data);
    return std::nullopt;
}

bool _is_oversized_preview(std::string_view data) {
    const auto size = _declared_image_size(data);
    // An unreadable or unknown header counts as not oversized; the decoders then apply their own
    // limit.
    return size && beyond_preview_limits(size->first, size->second);
}

std::optional<std::string> _convert_to_png(std::string_view data) {
    if (_is_oversized_preview(data)) return std::nullopt;
    // Stays empty for any other format, a GIF included, and the result is then nothing.
    std::optional<Pixels> image;
    if (has_jpeg_signature(data)) {
        image = decode_jpeg(data);
    } else if (has_webp_signature(data)) {
        image = decode_webp(data);
    } else if (has_png_signature(data)) {
        image = decode_png(data);
    }
    if (!image) return std::nullopt;
    return encode_png(*image);
}

}  // namespace scanner::thumbnail
