// Moving indexed files into another folder of the library: a conflict check
// that moves nothing, then one file at a time a move that never replaces a
// file, its row updated in place (a row that a scan made at the target for
// that file meanwhile gives way), and the file moved back, with the cause in
// the log, when the row cannot follow. Each move is journalled before the file moves
// (core::file_move_journal, settled at start by move_reconcile.h); the
// watcher leaves both paths alone meanwhile.
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>

namespace routes::files {

// The move route for a checked MoveRequest body {"file_ids", "target_path",
// "conflict_strategy"}: the conflict report or the move report. HTTP 400
// when the target is no folder, 403 when it lies outside the library.
nlohmann::ordered_json api_move_files(const nlohmann::ordered_json& request);

// target when nothing is there, else the first free "stem (N).ext" in its
// folder for N up to 9,999, the stem cut short where the name would exceed
// 255 bytes (platform::name_with_mark). Throws std::filesystem::filesystem_error "Kein
// freier Name gefunden für <target> nach 10.000 Versuchen" when all are taken.
std::filesystem::path _next_free_name(const std::filesystem::path& target);

}  // namespace routes::files
