/*
 * Answers requests on the user trash by handing its manifest to the record operations; deleting
 * and emptying hold the manifest lock throughout, listing takes none.
 */
#include "routes/trash/listing.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "routes/trash/record_ops.h"
#include "routes/trash/store.h"

namespace routes::trash {

Json api_list_trash() { return list_records(trash_manifest(), false); }

Json api_delete_trash_permanent(const std::string& uid) {
    std::lock_guard lock(_trash_manifest_lock());
    delete_record(trash_manifest(), uid);
    return Json{{"deleted", true}};
}

Json api_empty_trash() {
    std::lock_guard lock(_trash_manifest_lock());
    // The journal is read under the same lock.
    return Json{
        {"deleted", empty_folder(trash_manifest(), records_under_restore(trash_journal()))}};
}

}  // namespace routes::trash
