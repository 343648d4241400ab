/*
 * Checks how a text is cut into the lower-case words that keywords are compared with, using one
 * table of inputs and results. The text loses a final model extension, is split at separators and
 * before capitals, and is lowered. Words that are too short, all digits or a version number are
 * dropped.
 */
#include "scanner/auto_tagger/words.h"

#include <gtest/gtest.h>

namespace scanner::auto_tagger {
namespace {

using Words = std::vector<std::string>;

TEST(ExtractWords, CutsNamesFoldersAndTitlesIntoLowerCaseWords) {
    // "DragonHead_v2.stl" loses its extension, splits at the underscore and between "n" and "H",
    // and then drops "v2", which leaves "dragon" and "head". In "V2 V10 v2b x2 a" the first two
    // are versions and "a" is too short, but "v2b" and "x2" stay.
    const struct {
        const char* name;
        std::string text;
        Words words;
    } cases[] = {
        {"version and extension dropped", "DragonHead_v2.stl", {"dragon", "head"}},
        {"bracketed copy number", "Benchy (1).3mf", {"benchy"}},
        {"digits only dropped", "2024_calendar", {"calendar"}},
        {"upper-case versions dropped", "V2 V10 v2b x2 a", {"v2b", "x2"}},
        {"repetitions kept", "gear-gear GEAR", {"gear", "gear", "gear"}},
        {"no split between capitals", "STLFile", {"stlfile"}},
        {"split after a lower-case letter only", "myURLParser", {"my", "urlparser"}},
        {"umlauts lowered, no split next to them", "\u00c4pfel\u00d6l", {"\u00e4pfel\u00f6l"}},
        {"tilde and hash separate", "clip~45#tight", {"clip", "tight"}},
        {"ampersand does not separate", "nuts&bolts", {"nuts&bolts"}},
        {"apostrophe does not separate", "kid's_box", {"kid's", "box"}},
        {"other extensions become words", "part.STEP", {"part", "step"}},
        {"only a final model extension goes", "model.stl.bak", {"model", "stl", "bak"}},
        {"extension in any case", "Model.OBJ", {"model"}},
        {"long s matches the extension's s", "Halter.\u017ftl", {"halter"}},
        {"extension before a final line feed", "Vase.stl\n", {"vase"}},
        {"only separators", "._. _ .", {}},
        {"empty", "", {}},
        {"no-break space and ideographic space separate",
         "Rad\u00a0Halter\u3000Set",
         {"rad", "halter", "set"}},
        {"superscript digits count as digits", "\u00b2\u00b3 Ma\u00df", {"ma\u00df"}},
        {"arabic-indic version dropped", "v\u0663\u0664 Teil", {"teil"}},
        {"superscript after v is no version", "v\u00b2", {"v\u00b2"}},
        {"two-character word kept", "M3 x", {"m3"}},
        {"characters, not bytes, counted", "\u00e4", {}},
        {"dotted capital I lowers to two characters", "\u0130", {"i\u0307"}},
        {"final sigma", "\u039f\u0394\u039f\u03a3", {"\u03bf\u03b4\u03bf\u03c2"}},
        {"separators of every kind",
         "a1;b2,c3:d4!e5?f6/g7\\h8+i9=j0@k1[l2]m3",
         {"a1", "b2", "c3", "d4", "e5", "f6", "g7", "h8", "i9", "j0", "k1", "l2", "m3"}},
        {"invalid UTF-8 becomes a replacement character", "ab\xff", {"ab\ufffd"}},
    };
    for (const auto& c : cases) EXPECT_EQ(_extract_words(c.text), c.words) << c.name;
}

}  // namespace
}  // namespace scanner::auto_tagger
