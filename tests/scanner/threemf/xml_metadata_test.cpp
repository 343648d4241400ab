/*
 * Pins down what read_metadata takes out of a model's XML and which documents it refuses. Two
 * tests check the values: one starts from empty fields through metadata_of, the other from a title
 * that is already set. The last two run through short documents, most without metadata, to fix the
 * line between XML that is refused and XML that is accepted.
 */
#include "scanner/threemf/xml_metadata.h"

#include <gtest/gtest.h>

#include <optional>

namespace scanner::threemf {
namespace {

// Starts from empty fields, so whatever comes back was read from xml. A refused document turns
// into nullopt, which a caller can tell from an accepted one without metadata.
std::optional<ModelMetadata> metadata_of(std::string_view xml) {
    ModelMetadata metadata;
    if (!read_metadata(xml, metadata)) return std::nullopt;
    return metadata;
}

// Kinds are told apart by words inside the name, with Title and title alike. DesignerUserId
// therefore claims the author with 42, and the later Designer with Ann comes too late. TitleAuthor
// holds words of two kinds and feeds the author here because the title is already T. An element
// x:metadata counts once x is bound, but an attribute x:name does not stand in for name.
TEST(ReadMetadata, FirstNonEmptyValueOfEachKindWins) {
    const struct {
        const char* what;
        std::string_view xml;
        std::string title, author, description;
    } cases[] = {
        {"slicer document",
         R"(<?xml version="1.0" encoding="UTF-8"?>
<model unit="millimeter"><metadata name="Title">Torus</metadata><metadata name="Designer">Ann</metadata>
<metadata name="Description"> A torus 
</metadata><resources/><build/></model>)",
         "Torus", "Ann", "A torus"},
        {"an empty title leaves room for the next",
         R"(<model><metadata name="Title"></metadata><metadata name="title"> Second </metadata></model>)",
         "Second", "", ""},
        {"a name that merely contains designer",
         R"(<model><metadata name="DesignerUserId">42</metadata><metadata name="Designer">Ann</metadata></model>)",
         "", "42", ""},
        {"title and author in one name once the title is set",
         R"(<model><metadata name="Title">T</metadata><metadata name="TitleAuthor">A</metadata></model>)",
         "T", "A", ""},
        {"creator", R"(<model><metadata name="dc:creator">C</metadata></model>)", "", "C", ""},
        {"references, character data and comments make one text",
         "<model><metadata name='Title'>A&amp;&#xE4;<!-- x "
         "--><![CDATA[<b>]]>&lt;</metadata></model>",
         "A&\u00e4<b><", "", ""},
        {"only the text before the first child",
         R"(<model><metadata name="Title"> lead <b>inner</b> tail</metadata></model>)", "lead", "",
         ""},
        {"unicode white space is trimmed",
         "<model><metadata name=\"Title\">\u3000 T \u00a0</metadata></model>", "T", "", ""},
        {"metadata in a namespace that survived",
         "<model xmlns='urn:core'><metadata name=\"Title\">T</metadata></model>", "T", "", ""},
        {"a bound prefix", "<m xmlns:x='u'><x:metadata name='Title'>T</x:metadata></m>", "T", "",
         ""},
        {"a prefixed name attribute is another attribute",
         "<m xmlns:x='u'><metadata x:name='Title'>T</metadata></m>", "", "", ""},
        {"entity of the document type",
         "<!DOCTYPE m [<!ENTITY t \"Ti&#116;le\">]><m><metadata name='&t;'>&t;</metadata></m>",
         "Title", "", ""},
        {"line ends", "<m><metadata name='Description'>a\r\nb\rc</metadata></m>", "", "",
         "a\nb\nc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto metadata = metadata_of(c.xml);
        // Ends the test on a refused document, since the checks below dereference the optional.
        ASSERT_TRUE(metadata);
        EXPECT_EQ(metadata->title, c.title);
        EXPECT_EQ(metadata->author, c.author);
        EXPECT_EQ(metadata->description, c.description);
    }
}

// A title set beforehand acts like one found earlier in the document: New is dropped, and Title
// Author goes on to the author.
TEST(ReadMetadata, FillsOnlyWhatIsStillEmpty) {
    ModelMetadata metadata{"Kept", "", ""};
    ASSERT_TRUE(read_metadata(
        R"(<m><metadata name="Title">New</metadata><metadata name="Title Author">A</metadata></m>)",
        metadata));
    EXPECT_EQ(metadata.title, "Kept");
    EXPECT_EQ(metadata.author, "A");
    EXPECT_EQ(metadata.description, "");
}

// Namespace rules count as well: p:a and x:m fail because nothing binds their prefixes, and a
// prefix may not be bound to an empty name. An entity that refers to itself, or whose text is
// external, fails when the content uses it.
TEST(ReadMetadata, DocumentsThatAreNotWellFormedGiveNothing) {
    const std::string_view cases[] = {
        "",
        "<m>",
        "<m></n>",
        "<m/><n/>",
        "text<m/>",
        "<m/>junk",
        "<m a='1' a='2'/>",
        "<m a='1'b='2'/>",
        "<m a=1/>",
        "<m a='<'/>",
        "<m>&unknown;</m>",
        "<m>&#0;</m>",
        "<m>\x01</m>",
        "<m>\xEF\xBF\xBE</m>",
        "<m>]]></m>",
        "<m><!-- a -- b --></m>",
        "<m><?xml version='1.0'?></m>",
        " <?xml version='1.0'?><m/>",
        "<?xml version='1.0'?><?xml version='1.0'?><m/>",
        "<![CDATA[x]]><m/>",
        "<a:b:c/>",
        "<:m/>",
        "<x:m/>",
        "<m xmlns:p=''/>",
        "<m p:a='1'/>",
        "<m><metadata name='Title'>T</metadata>",
        "<!DOCTYPE m [<!ENTITY e SYSTEM 'x'>]><m>&e;</m>",
        "<!DOCTYPE m [<!ENTITY e '&e;'>]><m>&e;</m>",
        "<!DOCTYPE m [<!ENTIT e 'x'>]><m/>",
        "<m/><!DOCTYPE m>",
    };
    for (const auto xml : cases) {
        ModelMetadata metadata{"unchanged", "", ""};
        EXPECT_FALSE(read_metadata(xml, metadata)) << xml;
        EXPECT_EQ(metadata.title, "unchanged") << xml;
    }
}

// An undeclared entity passes beside the external m.dtd, which could declare it; without a
// document type such a reference is refused above. The prefix xml needs no declaration, and p:a
// and a on one element are two attributes, not a repeated one.
TEST(ReadMetadata, WellFormedFormsAreAccepted) {
    const std::string_view cases[] = {
        "<m/>",
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone='yes'?>\n<m/>\n",
        "<!-- before --><?pi data?><m/><!-- after -->",
        "<!DOCTYPE m SYSTEM \"m.dtd\"><m a='&undeclared;'/>",
        "<!DOCTYPE m [<!ELEMENT m (#PCDATA)><!ATTLIST m a CDATA #IMPLIED>]><m/>",
        "<m xmlns:p='u'><p:n p:a='1' a='2'/></m>",
        "<xml:m xml:lang='en'/>",
        "<m a='x&#x9;y&gt;' b=\"'\" c='\"'/>",
        "<m\n>text &amp; more</m\n>",
        "<\u00e9l\u00e9ment attribut='\u00e9'>\u4e2d\u6587</\u00e9l\u00e9ment>",
    };
    for (const auto xml : cases) {
        ModelMetadata metadata;
        EXPECT_TRUE(read_metadata(xml, metadata)) << xml;
    }
}

}  // namespace
}  // namespace scanner::threemf
