/*
 * Checks util::shell_split from both sides: text that splits into words, and text that ends inside
 * a quote or right after a backslash, which must throw. Adjoining quoted and bare pieces join into
 * one word, while $HOME, *.gcode and # stay plain text.
 */
#include "util/shell_words.h"

#include <gtest/gtest.h>

namespace {

using Words = std::vector<std::string>;

// Inside single quotes a backslash is kept. Inside double quotes it escapes a backslash or a quote
// but stays before x. Outside quotes it vanishes, so C:\dir becomes C:dir.
TEST(ShellWords, SplitsAsAPosixShell) {
    const struct {
        const char* text;
        Words words;
    } cases[] = {
        {"{file}", {"{file}"}},
        {"--load {file}", {"--load", "{file}"}},
        {"  --load={file}\t-x\n", {"--load={file}", "-x"}},
        {"", {}},
        {"   ", {}},
        {"'a b' \"c d\"", {"a b", "c d"}},
        {"a'b c'd", {"ab cd"}},
        {"'' \"\"", {"", ""}},
        {R"('C:\Program Files\x' "C:\\dir\x" C:\dir)",
         {R"(C:\Program Files\x)", R"(C:\dir\x)", "C:dir"}},
        {R"("say \"hi\"")", {"say \"hi\""}},
        {R"(a\ b)", {"a b"}},
        {"# not a comment", {"#", "not", "a", "comment"}},
        {"$HOME *.gcode", {"$HOME", "*.gcode"}},
        {"'it''s'", {"its"}},
    };
    for (const auto& c : cases) EXPECT_EQ(util::shell_split(c.text), c.words) << c.text;
}

TEST(ShellWords, UnfinishedTextIsAnError) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"'open", "No closing quotation"},
        {"\"open", "No closing quotation"},
        {"\"a\\", "No escaped character"},
        {"end\\", "No escaped character"},
    };
    for (const auto& c : cases) {
        try {
            util::shell_split(c.text);
            // Reached only when the call returns; without it, unfinished text that was accepted
            // would pass unnoticed.
            ADD_FAILURE() << c.text;
        } catch (const util::ShellSplitError& error) {
            EXPECT_STREQ(error.what(), c.error) << c.text;
        }
    }
}

}  // namespace
