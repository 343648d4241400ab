/*
 * Updates the seen column of the file rows; each function uses a database session of its own and
 * commits inside it.
 */
#include "routes/files/seen_marks.h"

#include "core/database.h"

namespace routes::files {

void api_mark_seen(std::int64_t file_id) {
    core::database::db_session([&](core::database::Connection& conn) {
        conn.execute("UPDATE stl_files SET seen=1, last_viewed_at=datetime('now') WHERE id=?",
                     {static_cast<long long>(file_id)});
        conn.commit();
    });
}

std::int64_t api_mark_all_seen() {
    return core::database::db_session([](core::database::Connection& conn) {
        conn.execute("UPDATE stl_files SET seen=1 WHERE seen=0 AND hidden=0");
        // Read right after the UPDATE, since the count belongs to the latest changing statement.
        const std::int64_t marked = conn.changes();
        conn.commit();
        return marked;
    });
}

}  // namespace routes::files
