// Model documents of empty elements refused before a DOM is built.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "renderers/lumrender/lumrender_fixture.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace {

using namespace lumrender_test;
using test_support::TempFolder;

// Empty elements cost a DOM node each: text with more elements than its bytes
// could describe as geometry is refused before it is parsed.
TEST(Lumrender, DocumentsOfEmptyElementsAreRefusedBeforeTheyAreParsed) {
    TempFolder dir;
    auto empties = [](std::size_t count) {
        std::string text;
        text.reserve(4 * count);
        for (std::size_t i = 0; i < count; ++i) text += "<a/>";
        return text;
    };
    const std::string cube_object = mesh_object("1", cube());
    const std::string in_mesh =
        replaced(cube_object, "</vertices>", empties(1 << 20) + "</vertices>");
    const struct {
        const char* what;
        std::string xml;
        bool refused;
    } cases[] = {
        {"a million empty elements beside the mesh",
         model_doc(cube_object + empties(1 << 20), build(item("1"))), true},
        {"a million empty elements inside a mesh list", model_doc(in_mesh, build(item("1"))), true},
        {"a few thousand beside the mesh", model_doc(cube_object + empties(4000), build(item("1"))),
         false},
    };
    for (const auto& c : cases) {
        ProcessResult result = render(c.xml, (dir / "out.png").string(), 64);
        EXPECT_EQ(result.exit_code, c.refused ? 2 : 0) << c.what << ": " << result.err;
        EXPECT_EQ(result.err.find("ERROR: Cannot parse model data: more XML elements than the "
                                  "model's bytes could describe as geometry ("),
                  c.refused ? 0 : std::string::npos)
            << c.what << ": " << result.err;
    }
}

}  // namespace
