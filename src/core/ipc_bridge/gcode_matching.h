// The match of a detected G-code file to the library: name keys of G-code
// and model file names, the order of candidates, and the match over rows
// already read (pending prints first, then the library).
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::ipc_bridge {

using Json = nlohmann::ordered_json;

// Lower-cased (full Unicode case mapping), runs of + - _ space . ( ) [ ]
// removed.
std::string _normalize_stem(std::string_view s);
// The key of a G-code file name without ".gcode.3mf" or ".gcode".
std::string _gcode_stem(std::string_view filename);
// The key of a library file name without its last extension.
std::string _file_stem(std::string_view filename);
// _FILE_TYPE_PRIORITY: 3mf 0, stl 1, obj 2, step/stp 3, f3d 4, else 99.
int file_type_priority(const Json& file_type);

struct MatchCandidate {
    std::int64_t file_id = 0;
    std::string file_name;
    Json file_type;       // text or null
    Json thumbnail_path;  // text or null
    std::size_t stem_len = 0;
};

// The candidate order: longer key, then type priority, then file name by
// code point.
bool candidate_before(const MatchCandidate& a, const MatchCandidate& b);

// Rows the matcher reads.
struct PendingPrintRow {
    std::int64_t id = 0;
    std::int64_t file_id = 0;
    std::string filename;
    Json file_type;
    Json thumbnail_path;
};
struct LibraryRow {
    std::int64_t id = 0;
    std::string filename;
    std::string filepath;
    Json file_type;
    Json thumbnail_path;
};

// The match over rows already read, without "id": pending prints first (the
// first matching row wins), then the library by the candidate order with up
// to four alternatives. A row set that could not be read is nothing.
Json match_gcode_rows(std::string_view gcode_path,
                      const std::optional<std::vector<PendingPrintRow>>& pending,
                      const std::optional<std::vector<LibraryRow>>& library);

}  // namespace core::ipc_bridge
