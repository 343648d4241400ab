/*
 * Shows how strip_namespaces takes xmlns declarations and prefixes out of model text, and how
 * stripped_model_text does so for raw bytes. Both work on characters and not on parsed XML, so
 * malformed tags and plain text between tags are rewritten by the same rules.
 */
#include "scanner/threemf/xml_namespaces.h"

#include <gtest/gtest.h>

namespace scanner::threemf {
namespace {

// Declarations go before prefixes: once xmlns="u" is cut from p xmlns="u":tag, the rest reads
// p:tag and loses its prefix too. A declaration's value runs to the next double quote, even one
// that opens another value. An attribute prefix goes only if the equals sign follows the name
// directly, and a:b:c loses just its first part.
TEST(StripNamespaces, RemovesDeclarationsAndPrefixesAsTheThreeSubstitutionsDo) {
    const struct {
        std::string_view text;
        std::string_view stripped;
    } cases[] = {
        {R"(<model unit="millimeter" xml:lang="en-US" xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02" xmlns:slic3rpe="http://schemas.slic3r.org/3mf/2017/06">)",
         R"(<model unit="millimeter" lang="en-US">)"},
        {R"(<p:object p:UUID="1" id="2"></p:object>)", R"(<object UUID="1" id="2"></object>)"},
        {R"(<m:vertex x="1"/>)", R"(<vertex x="1"/>)"},
        // Single-quoted declarations stay; a prefixed one loses its prefix as an attribute.
        {"<m xmlns:q='u' xmlns='d'>", "<m q='u' xmlns='d'>"},
        {"<a xmlns:p=\"1\" xmlns:q=\"2\"\n  xmlns:r=\"3\">", "<a>"},
        {"<a\n\t  p:x=\"1\">", "<a x=\"1\">"},
        // White space and word characters in the Unicode sense.
        {"<a\u3000xmlns:b=\"x\"/>", "<a/>"},
        {"<a\u00a0p:x=\"1\"/>", "<a x=\"1\"/>"},
        {"<ns\u00e9:tag/>", "<tag/>"},
        {"<\u4e2d:\u6587 \u5c5e:\u6027=\"1\"/>", "<\u6587 \u6027=\"1\"/>"},
        {"<a\u0301:b/>", "<a\u0301:b/>"},
        {"<a \ufeffxmlns=\"a\"/>", "<a \ufeffxmlns=\"a\"/>"},
        {R"(<my-ns:tag xmlns:my-ns="u"/>)", R"(<my-ns:tag xmlns:my-ns="u"/>)"},
        {R"(<a xmlns:="x" p:x ="1"/>)", R"(<a xmlns:="x" p:x ="1"/>)"},
        {R"(<a xmlns="never closed>)", R"(<a xmlns="never closed>)"},
        {R"(<m xmlns="a xmlns="b">)", R"(<mb">)"},
        {"<a:b:c>", "<b:c>"},
        {"<t>note a:b=c</t>", "<t>note b=c</t>"},
        // Each substitution works on the text the one before left.
        {R"(<p xmlns="u":tag/>)", "<tag/>"},
        {R"(<t> ab xmlns="u"cd:ef=1</t>)", "<t> ef=1</t>"},
        {R"(<model xmlns="http://a" xmlns:p="http://p" unit="mm">)", R"(<model unit="mm">)"},
        {"<model xmlns:q='x'  \n xmlns=\"y\">", "<model q='x'>"},
        {"<a\txmlns:=\"x\" b:=\"1\" c:d:e=\"2\">", "<a\txmlns:=\"x\" b:=\"1\" c:d:e=\"2\">"},
        {"< p:x></:y><p:>", "< p:x></:y><>"},
        {"<\xC3\xA4:tag \xC3\xB6:attr=\"1\">", "<tag attr=\"1\">"},
        {"text xmlns=\"unterminated", "text xmlns=\"unterminated"},
        {"<m  \t p:UUID = \"x\">", "<m  \t p:UUID = \"x\">"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_namespaces(c.text), c.stripped) << c.text;
}

// The input is raw bytes here: the leading byte order mark is dropped, and the stray 0xFF becomes
// U+FFFD.
TEST(StripNamespaces, ModelBytesLoseTheirByteOrderMarkAndInvalidSequences) {
    EXPECT_EQ(stripped_model_text("\xEF\xBB\xBF<p:a xmlns:p=\"u\">\xFF</p:a>"), "<a>\uFFFD</a>");
    // Away from the start the same three bytes are content and stay as U+FEFF.
    EXPECT_EQ(stripped_model_text("<a>\xEF\xBB\xBF</a>"), "<a>\uFEFF</a>");
}

}  // namespace
}  // namespace scanner::threemf
