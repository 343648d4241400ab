#include "renderers/decimate.h"

#include <gtest/gtest.h>

namespace {

using namespace renderers;

// Triangles numbered by their position, the number kept in p0.x.
Model numbered(int count) {
    Model model;
    model_init(model);
    model.tris.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        model.tris[static_cast<std::size_t>(i)].p0[0] = static_cast<float>(i);
    }
    model.min_x = -1;
    model.max_x = 1;
    return model;
}

TEST(DecimateTest, KeepsAnEvenlyStridedPrefix) {
    struct Case {
        int count;
        int target;
        int kept;
        int step;
    };
    const Case cases[] = {
        {500'000, 500'000, 500'000, 1},
        {600'000, 500'000, 300'000, 2},
        {1'500'000, 500'000, 500'000, 3},
        {1'200'000, 500'000, 500'000, 2},  // reaches the target at 999,998: the tail is dropped
        {5'000, 1'000, 1'000, 5},
        {10, 0, 0, 0},
        {10, -5, 0, 0},
    };
    for (const Case& c : cases) {
        Model model = numbered(c.count);
        decimate_inplace(model, c.target);
        ASSERT_EQ(model.count(), c.kept) << c.count << " to " << c.target;
        for (int i = 0; i < c.kept; ++i) {
            ASSERT_EQ(model.tris[static_cast<std::size_t>(i)].p0[0], static_cast<float>(i * c.step))
                << c.count << " to " << c.target << " at " << i;
        }
        // The box stays that of the whole mesh.
        EXPECT_EQ(model.min_x, -1.0f);
        EXPECT_EQ(model.max_x, 1.0f);
    }
}

}  // namespace
