// What the file processor's dispatcher hands to the branch of each file type,
// and the helpers the branches share. Internal to scanner::file_processor.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/file_processor/file_processor.h"

namespace scanner::file_processor {

// One file on its way through the dispatcher. A branch sets meta, may set
// thumb_ok (and move thumb_name/thumb_path to an animated picture's name) and
// sets the time marks it measures.
struct branch_state {
    std::string file_path_str;
    std::filesystem::path file_path;
    std::string file_name;  // last path component, for log lines
    std::string fhash;
    std::filesystem::path thumb_dir;
    std::string thumb_base;  // safe stem + "_" + hash
    std::string thumb_name;
    std::filesystem::path thumb_path;
    bool thumb_ok = false;

    double t_parse_start = 0;
    double t_parse_end = 0;
    double t_thumb_start = 0;
    double t_thumb_end = 0;

    file_meta meta;

    // Writes a thumbnail (temporary sibling, then rename); throws on failure.
    void write_thumbnail(const std::filesystem::path& path, std::string_view bytes);
    // Records that path now holds a thumbnail this run made, unless it
    // existed before.
    void note_written(const std::filesystem::path& path, bool existed_before);
    // Times generate(file_path, thumb_path), which answers whether it wrote
    // the main thumbnail there, and takes its answer as thumb_ok.
    void generate_main_thumbnail(bool (*generate)(const std::filesystem::path& file,
                                                  const std::filesystem::path& thumb));
    // Removes the thumbnails this run made; the dispatcher calls it when the
    // file fails, so an error result leaves no image behind.
    void remove_written() noexcept;

  private:
    std::vector<std::filesystem::path> written_;
};

// Bytes fit to be stored as a ".png" thumbnail: PNG data as it is, JPEG and
// still WebP converted; anything else (a failed conversion, a header that
// declares more than the preview limits) gives nothing.
std::optional<std::string> png_thumbnail_bytes(std::string_view data);

bool has_png_signature(std::string_view data);

// The branches, each taken by the dispatcher for its type flag.
void process_3mf(branch_state& state);
void process_obj(branch_state& state);
void process_step(branch_state& state);
void process_f3d(branch_state& state);
void process_gcode(branch_state& state);
void process_stl(branch_state& state);

}  // namespace scanner::file_processor
