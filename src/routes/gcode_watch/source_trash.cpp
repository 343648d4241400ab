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

void trash_consolidated_source(const ConsolidatedSource& source) {
    TrashConsolidatedFile trash;
    {
        const std::lock_guard lock(g_trash_mutex);
        trash = g_trash;
    }
    if (trash) {
        trash(source);
        return;
    }
    routes::trash::_trash_consolidated_file(source.file, source.source_file_id,
                                            source.consolidated_into_file_id,
                                            source.library_folder);
}

void set_trash_consolidated_file(TrashConsolidatedFile trash) {
    const std::lock_guard lock(g_trash_mutex);
    g_trash = std::move(trash);
}

}  // namespace routes::gcode_watch
