// Which places the start-up settlement may move and index files at on the
// word of a journal or manifest alone: only below a registered library
// folder or the import folder (and, for the trash, a G-code folder), with
// links followed as the moves follow them, so that an edited or damaged
// record cannot make a file of the system a library file nor put a file
// through a linked folder elsewhere. A restore the user asks for goes to
// the record's place without this check.
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace routes::trash {

// The record's member as text; empty when it is missing or no text.
std::string record_text(const nlohmann::ordered_json& record, const char* key);

class LibraryPlaces {
  public:
    // The folders registered now: the configuration's library folders, the
    // rows of library_folders and the import folder. Reads the database.
    static LibraryPlaces registered();
    // These and the G-code folders, from which the G-code import sends files
    // into the trash.
    static LibraryPlaces registered_and_gcode_folders();

    explicit LibraryPlaces(const std::vector<std::string>& folders);

    // Whether the absolute path, its links followed, lies below one of the
    // folders (resolved alike), the folder itself excluded.
    bool admits(const std::string& path) const;

    // The record's "original_path" (a text) is admitted; else the refusal is logged.
    bool admits_original(const nlohmann::ordered_json& record, const std::string& logger) const;

  private:
    std::vector<std::filesystem::path> roots_;
};

}  // namespace routes::trash
