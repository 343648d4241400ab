// lumrender reading 3MF archives from a file or a pipe, damaged or not.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "renderers/lumrender/lumrender_fixture.h"
#include "support/png_picture.h"
#include "support/temp_folder.h"
#include "support/test_files.h"
#include "support/zip_fixture.h"

namespace {

using namespace lumrender_test;
using namespace std::chrono_literals;
using platform::ProcessOptions;
using test_support::built_program;
using test_support::real_file;
using test_support::TempFolder;
using zip_fixture::find_entry;
using zip_fixture::read_zip;
using zip_fixture::write_zip;

// Runs lumrender as a child process on 3MF archives and checks its exit code, its messages and the
// mesh it reports. One real archive goes through both modes: render mode gets the model XML taken
// out of the zip, while the mesh mode gets the whole archive. Their figures must then agree.
// Damaged archives go in as bytes on standard input and must end in an error exit, not a signal.
// The last test limits the child's address space to show that an oversized part is refused early.
TEST(Lumrender, RealArchiveInBothModesDescribesTheSameMesh) {
    TempFolder dir;
    const std::string archive = real_file("torus_and_nut.3mf");
    // Render mode takes model XML on standard input, not a zip, so the model part is unpacked here
    // first.
    ProcessResult drawn =
        render(find_entry(read_zip(archive), "3D/3dmodel.model")->data, (dir / "nut.png").string(),
               256, {"--max-tris", "500000", "--per-object", (dir / "nut_obj").string()});
    json meta = figures(drawn);
    EXPECT_EQ(meta.at("triangle_count"), 620);
    EXPECT_EQ(meta.at("vertex_count"), 312);
    EXPECT_EQ(meta.at("objects"),
              json::parse(R"([{"name":"Object 1","tri_start":0,"tri_end":620}])"));
    EXPECT_EQ(png_size(dir / "nut.png"), std::make_pair(256u, 256u));
    EXPECT_GT(test_support::decode_png((dir / "nut.png").string()).drawn_pixels(), 5000u);
    EXPECT_EQ(png_size(dir / "nut_obj0.png"), std::make_pair(256u, 256u));

    ProcessResult streamed = parse_3mf_file(archive);
    ASSERT_EQ(streamed.exit_code, 0) << streamed.err;
    std::vector<BinObject> objects = read_model_bin(streamed.out);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].name, "Object 1");
    EXPECT_EQ(objects[0].vertices.size(), 3u * 312);
    ASSERT_EQ(objects[0].triangles.size(), 3u * 620);
    EXPECT_EQ(objects[0].vertices[0], -1.375f);
    EXPECT_EQ(objects[0].vertices[1], -2.38156986f);
    // Starting from the infinities lets the first corner set both bounds. Going through the
    // triangle indices leaves out vertices that no triangle uses.
    float mins[3] = {INFINITY, INFINITY, INFINITY}, maxs[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (uint32_t index : objects[0].triangles) {
        ASSERT_LT(index, 312u);
        for (int axis = 0; axis < 3; ++axis) {
            mins[axis] = std::min(mins[axis], objects[0].vertices[3 * index + axis]);
            maxs[axis] = std::max(maxs[axis], objects[0].vertices[3 * index + axis]);
        }
    }
    for (int axis = 0; axis < 3; ++axis) {
        // The figures come as JSON text and the stream as raw floats, so the two bounds are
        // compared with a tolerance instead of for equality.
        EXPECT_NEAR(triple(meta, "mins")[axis], mins[axis], 5e-5);
        EXPECT_NEAR(triple(meta, "maxs")[axis], maxs[axis], 5e-5);
    }
}

TEST(Lumrender, ArchiveThroughAPipeReadsLikeAFile) {
    const std::string archive = real_file("torus_and_nut.3mf");
    ProcessResult piped =
        run({built_program("lumrender"), "--parse-3mf"}, test_support::read_file(archive));
    ASSERT_EQ(piped.exit_code, 0) << piped.err;
    // Comparing inside EXPECT_TRUE keeps a failure from printing two binary streams.
    EXPECT_TRUE(piped.out == parse_3mf_file(archive).out);
}

TEST(Lumrender, DamagedArchivesEndWithAMessage) {
    TempFolder dir;
    const std::string real = test_support::read_file(real_file("torus_and_nut.3mf"));
    std::string flipped = real;
    // XOR with a non-zero value changes each of the 400 bytes from 1000 to 1399. The archive must
    // be at least 1400 bytes long for the indexing to hold.
    for (std::size_t i = 1000; i < 1400; ++i) flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
    const std::string no_model = (dir / "no_model.3mf").string();
    // A readable zip without 3D/3dmodel.model, so the failure has to come from looking for the
    // part and not from unpacking.
    write_zip(no_model, {{"Metadata/readme.txt", "nothing"}});
    const std::string broken_xml = (dir / "broken.3mf").string();
    write_zip(broken_xml, {{"3D/3dmodel.model", "<model><resources><object"}});

    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"not a zip", "PK\x03\x04 but nothing else"},
        {"cut in half", real.substr(0, real.size() / 2)},
        {"compressed data damaged", flipped},
        {"no model part", test_support::read_file(no_model)},
        {"model part not XML", test_support::read_file(broken_xml)},
    };
    for (const auto& [what, bytes] : cases) {
        ProcessResult result = run({built_program("lumrender"), "--parse-3mf"}, bytes);
        // A crash would show up as a signal, so it is told apart from an orderly exit with code 2.
        EXPECT_EQ(result.term_signal, 0) << what;
        EXPECT_EQ(result.exit_code, 2) << what << ": " << result.err;
        // rfind with position 0 matches only at the start, so nothing may be printed before the
        // error.
        EXPECT_EQ(result.err.rfind("ERROR: ", 0), 0u) << what << ": " << result.err;
    }
}

// 32 MiB of empty elements deflate to a small archive; the mesh mode stops at
// its first mebibyte instead of holding the part and its DOM.
TEST(Lumrender, MeshModeRefusesAPartOfEmptyElementsBeforeReadingItAll) {
    TempFolder dir;
    // The opening tags take 18 bytes and each element 4, so the loop stops after 8,388,604
    // elements, at 33,554,434 bytes.
    std::string part = "<model><resources>";
    part.reserve(32 << 20);
    while (part.size() < (32u << 20)) part += "<a/>";
    part += "</resources></model>";
    const std::string archive = (dir / "empties.3mf").string();
    write_zip(archive, {{"3D/3dmodel.model", part}});
    // Swapping with an empty string gives the 32 MiB back before the child starts; clear() could
    // keep the capacity.
    std::string().swap(part);
    ProcessOptions options;
    options.argv = {built_program("lumrender"), "--parse-3mf"};
    options.stdin_data = test_support::read_file(archive);
    options.timeout = 120s;
#if !defined(__SANITIZE_ADDRESS__)
    // Set only without AddressSanitizer, whose shadow memory needs far more address space than
    // this limit allows.
    options.limits = {{RLIMIT_AS, 32u << 20}};  // no room for the part itself
#endif
    ProcessResult result = platform::run_process(options);
    // The input itself is under 1 MiB, so the child can hold the archive within its limit and the
    // refusal concerns the unpacked part.
    EXPECT_LT(options.stdin_data->size(), 1u << 20);
    EXPECT_EQ(result.exit_code, 2) << result.err;
    EXPECT_EQ(result.err.rfind("ERROR: Cannot parse 3MF archive: 3D/3dmodel.model: more XML "
                               "elements than the model's bytes could describe as geometry (",
                               0),
              0u)
        << result.err;
}

}  // namespace
