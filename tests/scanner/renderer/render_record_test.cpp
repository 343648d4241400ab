/*
 * Pins the conversion of an unsigned 64-bit voxel grid to the signed value with the same bits.
 */
#include "scanner/renderer/render_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

using namespace scanner::renderer;

TEST(VoxelToSigned, KeepsAllSixtyFourBits) {
    // Values from 2^63 up turn negative: 2^63 gives the smallest signed number, and all bits set
    // gives -1.
    const std::vector<std::pair<std::uint64_t, std::int64_t>> cases = {
        {0, 0},
        {9223372036854775807ULL, 9223372036854775807LL},
        {9223372036854775808ULL, std::numeric_limits<std::int64_t>::min()},
        {18446744073709551615ULL, -1},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(_voxel_to_signed(in), out) << in;
}

}  // namespace
