// Where an imported G-code file goes when the user lets the import remove
// it: into the trash, recorded as consolidated into the model that took its
// print data. The trash itself belongs to the trash module; this is the one
// place the import reaches it through, so tests can put a stand-in there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace routes::gcode_watch {

struct ConsolidatedSource {
    std::filesystem::path file;
    std::optional<std::int64_t> source_file_id;  // the G-code's own library row
    std::int64_t consolidated_into_file_id = 0;  // the model
    std::string library_folder;                  // "" outside the library
};

using TrashConsolidatedFile = std::function<void(const ConsolidatedSource&)>;

// Moves the file into the trash with its consolidation record (nothing when
// the file is gone), then calls forget_row, which removes the source's row:
// inside the trash's journalled move, so a kill cannot leave the row behind
// a recorded file. Throws when the move or the record fails (forget_row not
// called) or what forget_row throws.
void trash_consolidated_source(const ConsolidatedSource& source,
                               const std::function<void()>& forget_row);

// Puts a stand-in in place of the trash module (tests); an empty one brings
// the trash module back.
void set_trash_consolidated_file(TrashConsolidatedFile trash);

}  // namespace routes::gcode_watch
