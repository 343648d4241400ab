// Indexing a file that has just come back from the trash at once, in the API
// process: hash, file processor (which writes its thumbnails) and one upsert
// of its stl_files row keyed by the path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace routes::trash {

// The id of the file's row afterwards, or nothing when any step failed (the
// failure is written to standard error). A file the processor cannot read is
// indexed with zero geometry and geometry_parsed 0, to be analysed again.
std::optional<std::int64_t> _reindex_single_file(const std::string& dest_path,
                                                 const std::string& lib_folder);

}  // namespace routes::trash
