// One object written as a binary STL file for a slicer: the file name made
// safe, the 80-byte header, one facet per valid triangle, and the private
// folder of the user's exports.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace routes::slicers {

struct ObjectMesh;

// Every character but letters, digits, "_", "-" and "." (Unicode sense)
// replaced by one "_".
std::string safe_object_name(std::string_view name);

// The whole binary STL: "Brimlow export: " and the name (non-ASCII as "?")
// in 80 bytes, the facet count, and per triangle whose corners all exist its
// unit normal (0 for a degenerate one), the corners and a zero attribute.
// Throws std::overflow_error for a finite value beyond a 32-bit float.
std::string stl_bytes(const ObjectMesh& mesh, std::string_view object_name);

// The user's own export folder: $XDG_RUNTIME_DIR/brimlow_exports, else
// /tmp/brimlow_exports-<uid>; made with mode 0700 and refused unless it is a
// real folder of this user that nobody else may enter. Throws
// std::system_error.
std::filesystem::path export_folder();

// Writes the bytes as the file name inside folder, replacing an earlier
// export; a symbolic link in its place is not followed. Throws
// std::system_error.
void write_export(const std::filesystem::path& folder, const std::string& file_name,
                  std::string_view bytes);

}  // namespace routes::slicers
