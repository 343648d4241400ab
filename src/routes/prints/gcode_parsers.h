// The two readers of sliced output: a slicer's 3MF archive (".gcode.3mf",
// ".3mf") and a plain ".gcode" file. Both return the same record of print
// settings (printer, slicer, filament, time, layers, speeds, colour name) in
// a fixed member order, and the plate or thumbnail picture they found.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace routes::prints {

struct GcodeParse {
    nlohmann::ordered_json meta = nlohmann::ordered_json::object();  // gcode_header_meta
    std::optional<std::string> picture;                              // PNG bytes
};

// A sliced archive whose content the parser does not handle itself: a plate
// JSON that is not an object or whose "bbox_objects" has no length.
class GcodeParseError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Reads the archive: plate picture, the first 200,000 bytes of its first
// ".gcode" member, the first plate JSON and "Metadata/slice_info.config".
// A missing or unreadable file, an archive that is damaged or a member over
// its size cap prints "  ⚠ GCode parse error: ..." on standard error and
// gives what was gathered so far. Throws GcodeParseError (above) and
// core::zip_archive::ZipError for a member it cannot decompress.
GcodeParse _parse_gcode_3mf(const std::filesystem::path& filepath);

// The whole G-code of the archive's first member whose name ends with
// ".gcode" in any letter case, the member _parse_gcode_3mf reads; none when
// there is none. Throws core::zip_archive::ZipError (too_large above the
// 512 MiB cap on G-code, checked before anything is read).
std::optional<std::string> read_gcode_member(const std::filesystem::path& filepath);

// Reads the first 600,000 characters and, for a file of more than 600,000
// bytes, also its last 200,000 bytes; whatever the file's size, nothing else.
// The picture is the largest complete thumbnail block of the head. A file
// that cannot be read prints "  ⚠ Plain GCode parse error: ..." on standard
// error and gives an empty record and no picture. Never throws for the
// file's content.
GcodeParse _parse_plain_gcode(const std::filesystem::path& filepath);

}  // namespace routes::prints
