// What the API start-up does for the trash folders "_trash" and
// "_duplicates": it settles the moves a kill cut short, before the first
// request and before the scanner or the watcher can drop the rows of files
// that lie in a trash folder without a record.
#pragma once

namespace routes::trash {

// Reconciles both folders; a failure is logged and the start goes on.
void reconcile_trash_folders();

}  // namespace routes::trash
