// F3D files: no geometry, the record of the type, and the preview picture
// stored inside the archive as thumbnail. Members compressed with Zstandard
// (method 93) are read through the archive reader like any other, located by
// the central directory and never inflated beyond the preview limit.

#include "core/zip_archive.h"
#include "platform/file_ops.h"
#include "scanner/file_processor/file_processor_branch.h"
#include "scanner/logging.h"
#include "util/clock.h"
#include "util/unicode_class.h"

namespace scanner::file_processor {
namespace fs = std::filesystem;

namespace {

bool is_picture_name(const std::string& lower_name) {
    return lower_name.ends_with(".png") || lower_name.ends_with(".jpg") ||
           lower_name.ends_with(".jpeg");
}

// Members named as previews, or else every picture member.
std::vector<std::size_t> preview_candidates(const std::vector<std::string>& names) {
    std::vector<std::size_t> previews;
    std::vector<std::size_t> pictures;
    for (std::size_t index = 0; index < names.size(); ++index) {
        const std::string lower = util::ascii_lower(names[index]);
        if (!is_picture_name(lower)) continue;
        pictures.push_back(index);
        if (lower.find("preview") != std::string::npos) previews.push_back(index);
    }
    return previews.empty() ? pictures : previews;
}

// The largest candidate; the first listed among equals.
std::optional<std::size_t> largest_candidate(const core::zip_archive::ZipReader& archive) {
    std::optional<std::size_t> chosen;
    std::uint64_t chosen_size = 0;
    for (const std::size_t index : preview_candidates(archive.names())) {
        const std::uint64_t size = archive.recorded_size(index);
        if (!chosen || size > chosen_size) {
            chosen = index;
            chosen_size = size;
        }
    }
    return chosen;
}

std::optional<std::string> preview_png(const fs::path& filepath) {
    const core::zip_archive::ZipReader archive(filepath);
    const auto chosen = largest_candidate(archive);
    if (!chosen || archive.recorded_size(*chosen) > kMaxPreviewBytes) return std::nullopt;
    const std::string bytes = archive.read(*chosen, kMaxPreviewBytes);
    if (bytes.empty()) return std::nullopt;
    return png_thumbnail_bytes(bytes);
}

}  // namespace

bool _generate_f3d_thumbnail(const fs::path& filepath, const fs::path& thumb_path) {
    try {
        const auto png = preview_png(filepath);
        if (!png) return false;
        platform::write_file_atomic(thumb_path, *png);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void process_f3d(branch_state& state) {
    state.t_parse_start = util::monotonic_seconds();
    state.meta = _F3D_DEFAULT_META;
    state.t_parse_end = util::monotonic_seconds();

    state.generate_main_thumbnail(_generate_f3d_thumbnail);

    logging::_print("  │ F3D: " + state.file_name +
                    (state.thumb_ok ? " — Thumbnail extrahiert" : " — kein Thumbnail im Archiv"));
}

}  // namespace scanner::file_processor
