#include "routes/id_chunks.h"

#include <algorithm>
#include <string>

namespace routes {

void execute_for_id_chunks(core::sqlite::Connection& conn, std::string_view sql_head,
                           const std::vector<std::int64_t>& ids) {
    for (std::size_t start = 0; start < ids.size(); start += kIdChunk) {
        const std::size_t end = std::min(ids.size(), start + kIdChunk);
        std::string sql(sql_head);
        core::sqlite::Params params;
        sql += '(';
        for (std::size_t i = start; i < end; ++i) {
            sql += i == start ? "?" : ",?";
            params.emplace_back(static_cast<long long>(ids[i]));
        }
        sql += ')';
        conn.execute(sql, params);
    }
}

}  // namespace routes
