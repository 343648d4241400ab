// Changes to the print records inside a model's 3MF archive: notes and
// status of the record that belongs to a print_log row, written back as a
// whole new archive under the archive's lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace routes::prints {

// How a print_log row finds its record: the record of its G-code version,
// else the first record with its printed_at text.
struct RecordKey {
    std::int64_t gcode_version = 0;
    std::string printed_at;
};

// Sets "notes" and "status" of the row's record. The archive is rewritten
// only when the record changed; returns whether the archive now holds the
// values. No print data, no matching record, or a failure of the archive or
// the file system (the archive then stays as it was) give false; stored
// print data that cannot be used throws.
bool update_archive_record(const std::filesystem::path& threemf_path, const RecordKey& key,
                           const std::string& notes, const std::string& status);

// Writes the archive anew with {"prints": prints} as its print log (indent
// 2, raw UTF-8, the last member) and every other member copied in order,
// through the temporary sibling. The caller holds the archive's lock.
// Returns false after a failure of the archive or the file system (the
// temporary file removed, the archive unchanged); other errors throw.
bool rewrite_print_log(const std::filesystem::path& threemf_path,
                       const nlohmann::ordered_json& prints);

}  // namespace routes::prints
