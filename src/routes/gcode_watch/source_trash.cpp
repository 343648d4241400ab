/*
 * Sends an imported source to the trash, through the trash module or a replacement held in a
 * mutex-guarded global. Either way the source's row is forgotten only after the move has not
 * thrown.
 */
#include "routes/gcode_watch/source_trash.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "routes/trash/consolidation.h"

namespace routes::gcode_watch {

namespace {

std::mutex g_trash_mutex;
TrashConsolidatedFile g_trash;

}  // namespace

void trash_consolidated_source(const ConsolidatedSource& source,
                               const std::function<void()>& forget_row) {
    TrashConsolidatedFile trash;
    {
        // Held just for the copy: the replacement then runs unlocked, so it may call
        // set_trash_consolidated_file itself without a deadlock.
        const std::lock_guard lock(g_trash_mutex);
        trash = g_trash;
    }
    if (trash) {
        // If this throws, forget_row is skipped and the row stays with its file.
        trash(source);
        forget_row();
        return;
    }
    const auto record = routes::trash::_trash_consolidated_file(source.file, source.source_file_id,
                                                                source.consolidated_into_file_id,
                                                                source.library_folder, forget_row);
    // A file gone meanwhile was not moved; its row goes all the same.
    if (record.is_null()) forget_row();
}

void set_trash_consolidated_file(TrashConsolidatedFile trash) {
    const std::lock_guard lock(g_trash_mutex);
    g_trash = std::move(trash);
}

}  // namespace routes::gcode_watch
