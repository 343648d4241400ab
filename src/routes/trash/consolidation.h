// The trash for a file that a consolidation has made redundant (the G-code
// import sends the G-code it embedded into a model): moved into the trash
// with a snapshot of its row's user metadata, so a restore brings both back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace routes::trash {

// Moves file_path into the trash and records it with the snapshot of
// source_file_id (null without one). Returns the record, or null when
// file_path does not exist. Deletes no row itself: the caller removes the
// source row in after_recorded, which runs once the record is saved and
// while the journal still holds the move, so a kill before it has ended
// leaves the row to the start-up. Throws on failure; the file is then at its
// place and the manifest unchanged (a failed save moves it back), or, when
// after_recorded throws, recorded in the trash.
nlohmann::ordered_json _trash_consolidated_file(
    const std::filesystem::path& file_path, std::optional<std::int64_t> source_file_id = {},
    std::optional<std::int64_t> consolidated_into_file_id = {},
    const std::string& library_folder = "", const std::function<void()>& after_recorded = {});

}  // namespace routes::trash
