/*
 * Checks that the id splitter hands ids on in their order, in runs no longer than the chunk size,
 * and that in_list builds one placeholder per value.
 */
#include "routes/id_chunks.h"

#include <gtest/gtest.h>

namespace {

TEST(IdChunks, SplitsIntoRunsOfAtMostChunkSize) {
    const struct {
        std::size_t count;
        std::size_t chunk;
        std::vector<std::size_t> sizes;
    } cases[] = {{0, 50, {}}, {1, 50, {1}}, {50, 50, {50}}, {120, 50, {50, 50, 20}}};
    for (const auto& c : cases) {
        std::vector<std::int64_t> ids(c.count);
        for (std::size_t i = 0; i < c.count; ++i) ids[i] = static_cast<std::int64_t>(i);
        std::vector<std::size_t> sizes;
        // Runs on across the callbacks, so a lost, repeated or reordered id shows up. With 120 ids
        // and chunks of 50 the last run holds 20.
        std::int64_t next = 0;
        routes::for_each_id_chunk(ids, c.chunk, [&](std::span<const std::int64_t> chunk) {
            sizes.push_back(chunk.size());
            for (const std::int64_t id : chunk) EXPECT_EQ(id, next++);
        });
        EXPECT_EQ(sizes, c.sizes) << c.count;
        EXPECT_EQ(next, static_cast<std::int64_t>(c.count));
    }
    EXPECT_EQ(routes::in_list(0), "()");
    EXPECT_EQ(routes::in_list(3), "(?,?,?)");
}

}  // namespace
