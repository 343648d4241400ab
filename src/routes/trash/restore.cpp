#include "routes/trash/restore.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/tee.h"
#include "routes/trash/record_ops.h"
#include "routes/trash/reindex.h"
#include "routes/trash/snapshot.h"
#include "routes/trash/store.h"

namespace routes::trash {

namespace {

bool has_snapshot(const Json& record) {
    const auto it = record.find("metadata_snapshot");
    return it != record.end() && it->is_object() && !it->empty();
}

std::string text_member(const Json& record, const char* key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A text as Python's repr writes a plain one: in single quotes, backslashes
// doubled.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + "'";
}

}  // namespace

Json api_restore_trash(const std::string& uid) {
    RestoredFile restored;
    {
        std::lock_guard lock(_trash_manifest_lock());
        restored = restore_record(trash_manifest(), uid);
    }
    const std::string lib = text_member(restored.record, "library_folder");
    std::optional<std::int64_t> id;
    if (!lib.empty()) id = _reindex_single_file(restored.destination.string(), lib);

    Json counts = Json::object();
    counts["tags"] = 0;
    counts["categories"] = 0;
    if (has_snapshot(restored.record)) {
        if (id) {
            counts = _apply_metadata_snapshot(*id, restored.record["metadata_snapshot"]);
        } else {
            core::tee::write_stderr_line(
                "  ⚠ Restore '" + restored.destination.filename().string() +
                "': Metadaten-Snapshot vorhanden, aber Reindex fehlgeschlagen (library_folder=" +
                quoted(lib) + ") — Tags/Kategorien nicht appliziert");
        }
    }
    Json answer = Json::object();
    answer["restored"] = true;
    answer["path"] = restored.destination.string();
    answer["metadata_restored"] = std::move(counts);
    return answer;
}

}  // namespace routes::trash
