// The print data this system keeps inside a user's 3MF archive, in the folder
// "quillmoor-app/": a manifest, the model's print log, the G-code of every
// stored version ("gcode/vN.gcode") and a plate picture per version
// ("plates/vN.png"). One writer that rewrites the archive, four readers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_ops.h"

namespace core::threemf_embed {

// Stored print data that cannot be used: a print log or manifest that is not
// UTF-8, or valid JSON of the wrong shape.
class PrintDataError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Caps on what a member of an archive may make this process hold in memory;
// a member's recorded size is checked against them before it is read.
inline constexpr std::uint64_t kMaxJsonMember = 16ull << 20;
inline constexpr std::uint64_t kMaxGcodeMember = 512ull << 20;
inline constexpr std::uint64_t kMaxPictureMember = 32ull << 20;

struct EmbedResult {
    bool ok = false;
    int gcode_version = 0;  // the version given to the print record
};

// The one lock of this process for rewriting the 3MF archive at a path;
// every code path that rewrites a 3MF archive holds one while it does.
using ArchiveLock = platform::PathLock;

// Where a rewrite of the archive is built before it replaces the archive:
// model.3mf -> model.3mf.tmp.
std::filesystem::path temporary_sibling(const std::filesystem::path& threemf_path);

// Makes the finished rewrite at tmp_path the archive: flushed to disk, given
// the archive's permissions, renamed over it, the folder flushed; so the
// archive is either old or new. Throws std::system_error and
// std::filesystem::filesystem_error.
void replace_archive(const std::filesystem::path& tmp_path,
                     const std::filesystem::path& threemf_path);

// Appends print_meta (a JSON object) to the archive's print log, stores
// gcode_bytes as a new G-code version (none: the print uses the newest
// stored version) and plate_png as that version's picture (when non-empty
// and the version is at least 1). On success print_meta carries its
// "gcode_version"; after a failure it is untouched. A failure of the archive
// or the file system gives {false, 0} and one line on standard error; a
// print log or manifest that cannot be used throws PrintDataError, an
// unreadable member core::zip_archive::ZipError. The archive is never left
// half-written: it is replaced only by a complete, flushed rewrite.
EmbedResult embed_print_data(const std::filesystem::path& threemf_path,
                             std::optional<std::string_view> gcode_bytes,
                             std::optional<std::string_view> plate_png,
                             nlohmann::ordered_json& print_meta, std::string_view app_version = "");

// The number of the newest G-code version among these member names: the
// highest N of "quillmoor-app/gcode/vN.gcode" (versions may have gaps), 1
// when the only G-code is the legacy "quillmoor-app/latest.gcode", else 0.
int _get_gcode_version_count(const std::vector<std::string>& namelist);

// Whether the archive holds G-code that extract_gcode gives: the legacy
// "quillmoor-app/latest.gcode" or a numbered "quillmoor-app/gcode/vN.gcode".
bool has_gcode(const std::vector<std::string>& namelist);

// The print log object with "_has_gcode" and "_gcode_version_count" set;
// none when the archive holds no print log, cannot be read as an archive or
// its print log is not JSON. Throws PrintDataError for a print log that is
// not UTF-8 or not a JSON object, ZipError for a member it cannot read.
std::optional<nlohmann::ordered_json> read_print_data(const std::filesystem::path& threemf_path);

// The G-code version a print record names (its "gcode_version") when that is
// a positive integer, else 0: the record of an older writer names none.
std::int64_t record_version(const nlohmann::ordered_json& record);

// The G-code of a version (version < 1: the newest). A version that is not
// stored gives the newest; the newest of an archive that holds only the
// legacy G-code is that G-code.
std::optional<std::string> extract_gcode(const std::filesystem::path& threemf_path,
                                         int version = 0);

// The plate picture of a version, by the same rule: a version without a
// picture gives the newest version's, and that falls back to the legacy
// picture. Plates of older versions are not searched.
std::optional<std::string> extract_plate_preview(const std::filesystem::path& threemf_path,
                                                 int version = 0);

// Whether extract_plate_preview would find a picture, for many versions of
// one archive: its member names are read once, none when it cannot be read.
// A print whose G-code brought no picture has no plate to show.
class PlatePictures {
  public:
    explicit PlatePictures(const std::filesystem::path& threemf_path);
    bool has(int version = 0) const;

  private:
    std::vector<std::string> names_;
};

// Whether any member name begins with "quillmoor-app/".
bool has_print_data(const std::filesystem::path& threemf_path);

}  // namespace core::threemf_embed
