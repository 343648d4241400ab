// The start-up settlement of the moves of library files that a kill cut
// short (core::file_move_journal): a file that reached its target gets its
// row there; a file still at its place keeps its row, and a whole copy that
// a move across file systems left at the target goes. Runs before the API
// serves, so no request and no scan meets a row on a vacated path.
#pragma once

namespace routes::files {

// Settles every journalled move and removes its entry; logs what it changes.
// A failure of the disk or the database is logged and leaves the entries
// for the next start (their rows stay meanwhile).
void reconcile_file_moves();

}  // namespace routes::files
