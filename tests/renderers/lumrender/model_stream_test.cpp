// The vertex and triangle lists read in one pass: errors and every XML spelling.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "renderers/lumrender/lumrender_fixture.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace {

using namespace lumrender_test;
using test_support::TempFolder;

// Errors inside the mesh lists name the element and where its name starts.
TEST(Lumrender, ErrorsInMeshListsNameTheElementAndItsByte) {
    TempFolder dir;
    // The decimal comma makes z unreadable. The text starts at the element name without its
    // bracket, so searching for it gives the byte the message should name.
    const std::string bad_vertex = "vertex x=\"0\" y=\"0\" z=\"0,5\"";
    // The lists hold three vertices, so 2 is the highest valid index and 3 is just past the end.
    const std::string bad_triangle = "triangle v1=\"0\" v2=\"1\" v3=\"3\"";
    // Left open after two vertices, so one case can add the bad vertex and the other a good third
    // one before closing the list.
    const std::string vertices =
        "<vertices><vertex x=\"0\" y=\"0\" z=\"0\"/><vertex x=\"1\" y=\"0\" z=\"0\"/>";
    const std::string coordinate = model_doc("<object id=\"1\"><mesh>" + vertices + "<" +
                                             bad_vertex + "/></vertices></mesh></object>");
    const std::string index = model_doc("<object id=\"1\"><mesh>" + vertices +
                                        "<vertex x=\"0\" y=\"1\" z=\"0\"/></vertices><triangles><" +
                                        bad_triangle + "/></triangles></mesh></object>");
    // Positions are zero-based and count from the start of the document, with the XML declaration
    // included.
    const std::pair<std::string, std::string> cases[] = {
        {coordinate, "bad or missing coordinate z in <vertex> at byte " +
                         std::to_string(coordinate.find(bad_vertex))},
        {index, "bad or missing vertex index v3 in <triangle> at byte " +
                    std::to_string(index.find(bad_triangle))},
    };
    for (const auto& [xml, message] : cases) {
        ProcessResult result = render(xml, (dir / "out.png").string(), 64);
        EXPECT_EQ(result.exit_code, 2);
        // Comparing the whole error text also rules out further messages.
        EXPECT_EQ(result.err, "ERROR: Cannot parse model data: " + message + "\n");
    }
}

// Every way XML lets the mesh lists be written reads as the plain form:
// same figures, same picture.
TEST(Lumrender, MeshListsReadTheSameInEveryXmlSpelling) {
    TempFolder dir;
    // An edge of 2 puts y="2" into the text, which the character reference case needs to find.
    const std::string plain = model_doc(mesh_object("1", cube(2)), build(item("1")));
    ProcessResult expected = render(plain, (dir / "plain.png").string(), 64);
    ASSERT_EQ(expected.exit_code, 0) << expected.err;
    const std::string picture = test_support::read_file(dir / "plain.png");
    // The blank after "<triangle " keeps the list tag <triangles> from matching. &#50; stands for
    // the digit 2 and &#x20; for a blank before an index. The stray vertex inside the note and the
    // second triangle list hold the value q, which would be an error if it were read, so success
    // shows that they are skipped.
    const std::pair<const char*, std::string> spellings[] = {
        {"prefixes",
         replaced(replaced(plain, "<vertex ", "<m:vertex "), "<triangle ", "<m:triangle ")},
        {"single_quotes", replaced(plain, "\"", "'")},
        {"white_space", replaced(replaced(plain, "\" y=", "\"\r\n\ty = "), "/>", " />\r\n")},
        {"comments_and_instructions", replaced(plain, "<vertex ", "<!-- v --><?note a?><vertex ")},
        {"cdata_and_text", replaced(plain, "<triangle ", "<![CDATA[<triangle/>]]>t<triangle ")},
        {"character_references",
         replaced(replaced(plain, "y=\"2\"", "y=\"&#50;\""), "v1=\"", "v1=\"&#x20;")},
        {"other_elements_ignored",
         replaced(plain, "</vertices>", "<note a=\"b\"><vertex x=\"q\"/></note></vertices>")},
        {"later_lists_ignored",
         replaced(plain, "</triangles>",
                  "</triangles><triangles><triangle v1=\"q\"/></triangles>")},
    };
    for (const auto& [what, xml] : spellings) {
        SCOPED_TRACE(what);
        ProcessResult result = render(xml, (dir / "out.png").string(), 64);
        // An ASSERT leaves the test function, so a failing spelling also ends the loop; the trace
        // above names the spelling.
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, expected.out);
        EXPECT_TRUE(test_support::read_file(dir / "out.png") == picture);
    }
}

}  // namespace
