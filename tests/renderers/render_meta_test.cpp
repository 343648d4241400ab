/*
 * Checks the JSON line that describes a model, and the escaping of strings put into JSON. The
 * first test takes the full path, from triangles through describe_model to format_render_meta; the
 * second fills a RenderMeta by hand to reach extreme values. Whole strings are compared, so the
 * order of the keys, the four decimals and the final newline all count.
 */
#include "renderers/render_meta.h"

#include <gtest/gtest.h>

#include "renderers/mesh_fixtures.h"

namespace {

using namespace renderers;
using render_test::model_of;
using render_test::tri;

// The flag given to describe_model decides whether the three mesh checks appear in the line. A
// lone triangle shares none of its edges, so all 3 count as non-manifold.
TEST(RenderMetaTest, ExactLineOfOneTriangle) {
    Model model = model_of({tri({0, 0, 0}, {1, 0, 0}, {0, 2, 0}, {0, 0, 1})});
    model.is_binary = 1;
    EXPECT_EQ(
        format_render_meta(describe_model(model, true)),
        "{\"triangle_count\":1,\"vertex_count\":1,\"is_binary\":1,\"bbox\":[1.0000,2.0000,0.0000],"
        "\"center\":[0.5000,1.0000,0.0000],\"mins\":[0.0000,0.0000,0.0000],\"maxs\":[1.0000,2.0000,"
        "0.0000],"
        "\"non_manifold_edges\":3,\"flipped_normals\":0,\"degenerate_tris\":0,\"voxel_grid\":5389}"
        "\n");
    EXPECT_EQ(
        format_render_meta(describe_model(model, false)),
        "{\"triangle_count\":1,\"vertex_count\":1,\"is_binary\":1,\"bbox\":[1.0000,2.0000,0.0000],"
        "\"center\":[0.5000,1.0000,0.0000],\"mins\":[0.0000,0.0000,0.0000],\"maxs\":[1.0000,2.0000,"
        "0.0000],"
        "\"voxel_grid\":5389}\n");
}

// The first axis is the plain case: 0.2 - (-0.1) = 0.3 and a half-sum of 0.05. The mesh checks
// were never filled in, so their keys are absent.
TEST(RenderMetaTest, FiguresInSinglePrecision) {
    RenderMeta meta;
    meta.triangle_count = 2;
    meta.vertex_count = 7;
    meta.mins[0] = -0.1f;
    meta.maxs[0] = 0.2f;
    meta.mins[1] = 3e38f;
    meta.maxs[1] = 3.2e38f;  // the half-sum overflows: printed as the largest float
    // The float nearest to 1.00005 is about 1.00004995, so four decimals give 1.0000.
    meta.mins[2] = -1.00005f;
    meta.maxs[2] = -1.00005f;
    meta.voxel_grid = 18446744073709551615ULL;
    EXPECT_EQ(format_render_meta(meta),
              "{\"triangle_count\":2,\"vertex_count\":7,\"is_binary\":0,"
              "\"bbox\":[0.3000,19999997332330424564964209759109513216.0000,0.0000],"
              "\"center\":[0.0500,340282346638528859811704183484516925440.0000,-1.0000],"
              "\"mins\":[-0.1000,300000000549775575777803994281145270272.0000,-1.0000],"
              "\"maxs\":[0.2000,319999997882106000342768204040254783488.0000,-1.0000],"
              "\"voxel_grid\":18446744073709551615}\n");
}

TEST(JsonStringTest, EscapesControlsQuotesAndBackslashes) {
    struct Case {
        std::string text;
        std::string json;
    };
    const Case cases[] = {
        {"C:\\models\\a.stl", "\"C:\\\\models\\\\a.stl\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"tab\there\nline\rend", "\"tab\\there\\nline\\rend\""},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {"Würfel/立方体.stl", "\"Würfel/立方体.stl\""},
        {"", "\"\""},
    };
    for (const Case& c : cases) {
        std::string out;
        append_json_string(out, c.text.c_str());
        EXPECT_EQ(out, c.json) << c.text;
    }
}

}  // namespace
