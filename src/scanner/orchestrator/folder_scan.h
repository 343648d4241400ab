// The scan of one library folder into the database, as a pipeline of named
// steps: set up, discover, change detection (with submission to the worker pool
// and the periodic collection), collect the remaining results, remove the
// rows of vanished files, complete (folder statistics, recovery of embedded
// print logs, summaries). Runs on the scan worker thread only.
#pragma once

#include <string>

namespace scanner::orchestrator {

enum class ScanOutcome {
    folder_missing,  // nothing was scanned: the folder counts nowhere
    cancelled,       // stopped early at a cancel mark
    completed,
};

// Progress goes to the scan state, lines to the scanner log. Errors that the
// scan does not handle itself (the database cannot be opened, a commit
// fails) reach the caller; the scan's uncommitted writes are then lost.
ScanOutcome scan_folder(const std::string& folder_path, const std::string& db_path,
                        const std::string& thumb_dir);

}  // namespace scanner::orchestrator
