/*
 * Checks the tests for single code points (word character, white space, digit and decimal) and
 * then the stripping of UTF-8 text. The tables set members beside near misses, so that a class
 * drawn too wide fails as well as one drawn too narrow.
 */
#include "util/unicode_class.h"

#include <gtest/gtest.h>

namespace util {
namespace {

// Numbers that are not plain digits count too, such as superscript two and the Roman twelve.
// Combining marks (U+0301, U+0903), the middle dot and the unassigned U+10FFFF do not.
TEST(UnicodeClass, WordCharactersAreLettersAndDigitsOfEveryScriptAndUnderscore) {
    const struct {
        char32_t cp;
        bool word;
    } cases[] = {
        {U'a', true},    {U'Z', true},    {U'7', true},      {U'_', true},    {U'-', false},
        {U':', false},   {U'.', false},   {U' ', false},     {U'é', true},    {U'ß', true},
        {U'Ж', true},    {U'中', true},   {U'٣', true},      {U'²', true},    {U'Ⅻ', true},
        {U'ª', true},    {0x0301, false}, {0x0903, false},   {U'·', false},   {0x200B, false},
        {0xFEFF, false}, {0x1D400, true}, {0x10FFFF, false}, {0xFFFD, false},
    };
    for (const auto& c : cases) {
        // The cast makes the message show the code point as a hexadecimal number; since C++20 a
        // char32_t cannot be written to a narrow stream.
        EXPECT_EQ(is_word_char(c.cp), c.word) << std::hex << static_cast<std::uint32_t>(c.cp);
    }
}

// The control characters U+001C and U+001F count as space, but U+001B just below them does not.
// The zero-width U+200B and U+FEFF are no space either.
TEST(UnicodeClass, WhiteSpaceAsPythonSeesIt) {
    const struct {
        char32_t cp;
        bool space;
    } cases[] = {
        {U' ', true},   {U'\t', true},   {U'\n', true},   {0x0B, true},    {0x0C, true},
        {U'\r', true},  {0x1C, true},    {0x1F, true},    {0x85, true},    {0xA0, true},
        {0x1680, true}, {0x2000, true},  {0x200A, true},  {0x2028, true},  {0x202F, true},
        {0x3000, true}, {0x200B, false}, {0xFEFF, false}, {0x180E, false}, {U'x', false},
        {0x08, false},  {0x1B, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_unicode_space(c.cp), c.space) << std::hex << static_cast<std::uint32_t>(c.cp);
    }
}

// Each decimal here is also a digit, but not the reverse: superscript two and the circled one
// (U+2460) are digits only. The fraction U+00BD, the Roman numeral U+2167 and the ideograph U+4E09
// are neither.
TEST(UnicodeClass, DigitsAndDecimalsAsPythonSeesThem) {
    const struct {
        char32_t cp;
        bool digit;
        bool decimal;
    } cases[] = {
        {U'0', true, true},       {U'9', true, true},       {U'a', false, false},
        {U'\u00b2', true, false}, {U'\u00b9', true, false}, {U'\u00bd', false, false},
        {U'\u0663', true, true},  {U'\u0967', true, true},  {U'\u2460', true, false},
        {U'\u2075', true, false}, {U'\uff13', true, true},  {U'\u2167', false, false},
        {0x1D7CE, true, true},    {0x1F10A, true, false},   {U'\u4e09', false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_unicode_digit(c.cp), c.digit) << std::hex << static_cast<std::uint32_t>(c.cp);
        EXPECT_EQ(is_unicode_decimal(c.cp), c.decimal)
            << std::hex << static_cast<std::uint32_t>(c.cp);
    }
}

// A character that is not space shields what lies behind it: after a leading U+FEFF only the
// trailing blank goes, and a final U+200B stays.
TEST(UnicodeClass, StripRemovesWhiteSpaceAtBothEndsOnly) {
    const struct {
        std::string_view text;
        std::string_view stripped;
    } cases[] = {
        {"", ""},
        {"  \t\r\n", ""},
        {" a b ", "a b"},
        {"\u3000\u00a0layer_height = 0.2\x1f\u2028", "layer_height = 0.2"},
        {"\ufeff; comment ", "\ufeff; comment"},
        {"x\u200b", "x\u200b"},
        {"\u00e9t\u00e9\u2009", "\u00e9t\u00e9"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_unicode_space(c.text), c.stripped) << c.text;
}

}  // namespace
}  // namespace util
