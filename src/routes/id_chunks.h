// Statements over lists of row ids, bound in chunks well under SQLite's
// limit on bound values, so that any number of ids works.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"

namespace routes {

inline constexpr std::size_t kIdChunk = 500;

// Runs sql_head + "(?,?,...)" once per chunk of ids, in order, on the
// caller's connection and transaction ("DELETE FROM t WHERE file_id IN ").
void execute_for_id_chunks(core::sqlite::Connection& conn, std::string_view sql_head,
                           const std::vector<std::int64_t>& ids);

// Calls visit with each run of at most chunk_size consecutive ids, in order.
void for_each_id_chunk(const std::vector<std::int64_t>& ids, std::size_t chunk_size,
                       const std::function<void(std::span<const std::int64_t>)>& visit);

// "(?,?,?)": an IN-list of count parameters.
std::string in_list(std::size_t count);

// The ids as statement parameters, after those already in params.
void append_ids(core::sqlite::Params& params, std::span<const std::int64_t> ids);

}  // namespace routes
