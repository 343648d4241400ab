// Change detection in a folder scan: decides for one candidate, without
// reading its content, whether it goes to the file processor or is left out
// (cloud-only, an STL file too small to hold a model, or unchanged since it
// was indexed with a thumbnail that is still there).
#pragma once

#include <optional>
#include <string>

#include "core/sqlite.h"
#include "scanner/orchestrator/cloud_placeholder.h"
#include "scanner/orchestrator/file_status.h"

namespace scanner::orchestrator {

// Smallest STL file that can hold a model: header, count and one triangle.
inline constexpr std::int64_t kMinStlSize = 134;

struct ChangeDetectionContext {
    core::sqlite::Connection& conn;
    const std::string& folder_path;
    const std::string& thumb_dir;
    const AttributeSource& file_attributes;
};

enum class Verdict { left_out, process_alone, process_in_stl_batch };

// Reads the file's status and its row and writes what a left-out file needs
// (the "corrupt" mark of a too small STL file, the library folder of a moved
// row); logs the cloud and size lines. Throws on a failed status read or
// database error. `status`, when given, receives the status the test read:
// the one to store with the file's results, since it was read before the
// content, so that a change while the file is processed shows at the next
// scan.
Verdict detect_change(const ChangeDetectionContext& context, const std::string& path,
                      FileStatus* status = nullptr);

// The row's stored file_hash ("corrupt" included) while the row still
// describes the file of that status: the same size and modification time,
// the test by which a scan leaves a file unread. Nothing otherwise. The row
// holds file_hash, filesize and file_modified_at.
std::optional<std::string> current_stored_hash(const core::sqlite::Row& row,
                                               const FileStatus& status);

// Batched with other STL files: no G-code, 3MF, OBJ, STEP or F3D name.
bool is_stl_name(const std::string& file_name);

}  // namespace scanner::orchestrator
