/*
 * Splits a list of ids into runs and executes one statement per run. in_list writes the
 * placeholders and append_ids the values from the same chunk, so their numbers agree.
 */
#include "routes/id_chunks.h"

#include <algorithm>
#include <string>

namespace routes {

// Does not commit; that is left to the caller. An empty list executes nothing.
void execute_for_id_chunks(core::sqlite::Connection& conn, std::string_view sql_head,
                           const std::vector<std::int64_t>& ids) {
    for_each_id_chunk(ids, kIdChunk, [&](std::span<const std::int64_t> chunk) {
        core::sqlite::Params params;
        append_ids(params, chunk);
        conn.execute(std::string(sql_head) + in_list(chunk.size()), params);
    });
}

void for_each_id_chunk(const std::vector<std::int64_t>& ids, std::size_t chunk_size,
                       const std::function<void(std::span<const std::int64_t>)>& visit) {
    const std::span<const std::int64_t> all(ids);
    // chunk_size must be above 0, or start would not advance. With 1200 ids and a size of 500 the
    // runs hold 500, 500 and 200.
    for (std::size_t start = 0; start < all.size(); start += chunk_size) {
        visit(all.subspan(start, std::min(chunk_size, all.size() - start)));
    }
}

std::string in_list(std::size_t count) {
    std::string list = "(";
    for (std::size_t i = 0; i < count; ++i) list += i == 0 ? "?" : ",?";
    return list + ")";
}

void append_ids(core::sqlite::Params& params, std::span<const std::int64_t> ids) {
    for (const std::int64_t id : ids) params.emplace_back(static_cast<long long>(id));
}

}  // namespace routes
