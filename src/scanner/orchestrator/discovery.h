// The discovery phase of a folder scan: the walk of a library folder for
// model files, the skip rules, a placeholder row for every file found
// (committed every 20), and the ordering of the candidates by name, date or
// size as the configuration asks.
#pragma once

#include <string>
#include <vector>

#include "core/sqlite.h"

namespace scanner::orchestrator {

struct Discovery {
    std::vector<std::string> candidates;  // full path texts, in discovery order
    int placeholder_count = 0;            // placeholder statements that ran
    bool cancelled = false;               // the folder's cancel mark was seen
    // The library folder itself was listed without error: the removal of
    // vanished files may trust what is missing.
    bool folder_listed = false;
};

// Walks folder_path (sub-folders at every depth, folder links not followed)
// for ".stl", ".3mf", ".obj", ".step", ".stp" and ".f3d" files (any letter
// case), all matches of one extension before the next. Every accepted file
// gets its placeholder row; a failing placeholder is logged and the file
// stays a candidate. A model file or a folder whose path is too long for the
// system counts as an error of the scan, with a log line. Stops at once,
// without committing the unfinished batch, when the folder's scan is
// cancelled.
Discovery discover_files(core::sqlite::Connection& conn, const std::string& folder_path);

// Whether the walk of folder_path would take the file at path (a path below
// it): a model ending, no name or folder that the skip rules pass over.
bool is_discovery_candidate(const std::string& folder_path, const std::string& path);

// The file_type of a placeholder row: "gcode" for ".gcode.3mf", else the
// lower-case extension ("stl" for any other name).
std::string placeholder_file_type(const std::string& file_name);

// Orders the candidates in place by default_sort ("date", "size", else the
// lower-cased file name) and default_sort_order ("desc", else ascending),
// keeping equal keys in discovery order, and returns the "Sorted by" line.
// When a key cannot be read the order stays and the line is empty.
std::string order_candidates(std::vector<std::string>& candidates, const std::string& default_sort,
                             const std::string& default_sort_order);

}  // namespace scanner::orchestrator
