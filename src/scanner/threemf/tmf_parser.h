// The 3MF metadata parser: reads a 3MF archive for the library index without
// interpreting geometry: pictures and previews, title, author and
// description, a selection of slicer settings, the embedded print log and
// the namespace-stripped model documents for the 3MF renderer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace scanner::threemf {

// The model documents of one archive are read whole: together no larger than
// this, checked against the recorded sizes before anything is read.
inline constexpr std::uint64_t kMaxModelXmlTotal = 512ull << 20;

struct model_picture {
    std::string name;  // the member's name after its last "/"
    std::string data;
};

struct profile_setting {
    std::string key;
    std::string value;
};

struct tmf_metadata {
    std::string file_type = "3mf";
    int is_binary = 1;
    std::string title;
    std::string author;
    std::string description;
    std::vector<profile_setting> profiles;
    std::optional<std::string> thumbnail_data;
    std::optional<std::string> slicer_thumbnail;
    std::vector<model_picture> model_pictures;
    // Model documents (UTF-8, namespace prefixes removed) in name order; the
    // 3MF renderer reads them concatenated.
    std::vector<std::string> xml_chunks;
    // The embedded print log with "_has_gcode" set.
    std::optional<nlohmann::ordered_json> print_data;
};

// Never fails: a problem with the file gives one log line and the record as
// far as it was filled. xml_only gathers only xml_chunks; images_only only
// the pictures.
tmf_metadata _parse_3mf_metadata_only(const std::filesystem::path& filepath, bool xml_only = false,
                                      bool images_only = false);

}  // namespace scanner::threemf
