#include "routes/gcode_watch/source_trash.h"

#include <mutex>
#include <stdexcept>
#include <utility>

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
    if (!trash) throw std::runtime_error("Papierkorb nicht verfügbar");
    trash(source);
}

void set_trash_consolidated_file(TrashConsolidatedFile trash) {
    const std::lock_guard lock(g_trash_mutex);
    g_trash = std::move(trash);
}

}  // namespace routes::gcode_watch
