// Thumbnail names and embedded preview images. Every thumbnail lies in one
// flat folder under a name built from the model file's ASCII-only safe stem
// and its content hash; an embedded preview is stored byte for byte when it
// is animated and converted to PNG when it is a static WebP or JPEG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace scanner::thumbnail {

// ---- names ----

// The final path component without its last extension; a dot that is the
// component's first or last character starts no extension.
std::string file_stem(std::string_view file_path);

// 1 to 40 characters of A-Z a-z 0-9 "_" "-": the Latin letters of the
// transliteration table become their ASCII spelling, every other character
// "_"; "model" when nothing but "_" is left. Pure, never fails.
std::string make_safe_thumb_stem(std::string_view stem);

// Safe stem of the file's stem, "_", and the file's content hash: the common
// start of all the file's thumbnail names.
std::string thumbnail_base(std::string_view file_path, std::string_view file_hash);

// base + extension (".png", or ".gif"/".webp" for an animated preview).
std::string main_thumbnail_name(std::string_view base, std::string_view extension = ".png");
// base + "_obj" + index + ".png": the 3MF renderer's picture of one object.
std::string object_render_name(std::string_view base, std::size_t index);
// base + "_pic" + index + extension: a picture stored inside a 3MF archive.
std::string picture_name(std::string_view base, std::size_t index, std::string_view extension);
// What the 3MF renderer gets to name its object pictures: it appends the
// object index and ".png".
std::filesystem::path per_object_prefix(const std::filesystem::path& thumb_dir,
                                        std::string_view base);

// ---- image bytes ----

// "GIF87a" or "GIF89a", animated or not.
bool _is_gif(std::string_view data);
// Stored byte for byte: any GIF, or a WebP with "ANIM" in its first 4096 bytes.
bool _is_animated_image(std::string_view data);
// ".gif" for a GIF, else ".webp"; meaningful only after _is_animated_image.
std::string _animated_ext(std::string_view data);
// A static WebP or a JPEG: converted to PNG before it is stored.
bool _is_webp_or_jpg(std::string_view data);

// The largest preview taken from a model file. Embedded previews are never
// that large, and a few header bytes could otherwise ask for gigabytes.
inline constexpr std::uint32_t kMaxPreviewSide = 8192;
inline constexpr std::uint64_t kMaxPreviewPixels = 40'000'000;

// Width and height as a PNG, JPEG or WebP header declares them; nothing when
// the data is none of these or its header cannot be read.
std::optional<std::pair<std::uint32_t, std::uint32_t>> _declared_image_size(std::string_view data);

// True when the header declares more than kMaxPreviewSide pixels on a side
// or more than kMaxPreviewPixels in all: the image is refused undecoded.
bool _is_oversized_preview(std::string_view data);
// The JPEG, WebP or PNG image re-encoded as PNG: 8-bit RGBA stays RGBA, every
// other pixel format becomes RGB. Nothing when the data cannot be decoded
// (damaged, truncated, another format) or encoded.
std::optional<std::string> _convert_to_png(std::string_view data);

}  // namespace scanner::thumbnail
