// One object's mesh out of a 3MF archive: the objects that own a mesh are
// numbered across the model documents (in name order, then document order),
// and the chosen one's vertices and triangles are read as the file stores
// them, without any transform.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace routes::slicers {

struct ObjectMesh {
    std::vector<std::array<double, 3>> vertices;
    std::vector<std::array<std::int64_t, 3>> triangles;  // positions in vertices, unchecked
};

// The mesh of the object_index-th mesh-owning object, when there is one.
// Documents that cannot be read or parsed are passed over; vertices and
// triangles whose numbers do not parse are left out. Throws
// core::zip_archive::ZipError for a file that is no archive or cannot be
// opened, or when the model documents together pass the size cap.
std::optional<ObjectMesh> find_object_mesh(const std::filesystem::path& archive,
                                           std::int64_t object_index);

// The element name without a namespace that stripping left in place
// ("{uri}object" -> "object").
std::string_view local_name(std::string_view tag);

}  // namespace routes::slicers
