/*
 * Checks two ways of lowering UTF-8 text that differ only at undecodable bytes: one puts U+FFFD
 * there, the other leaves the byte. Every row goes through both, so the letters around a bad byte
 * must come out the same. Lowering can change the length: U+0130 becomes an i followed by U+0307.
 */
#include "util/unicode_case.h"

#include <gtest/gtest.h>

namespace util {
namespace {

// Each text lowered, and lowered with undecodable bytes kept as they are.
TEST(UnicodeCase, LowersAsPythonDoes) {
    const struct {
        std::string_view text;
        std::string_view lower;
        std::string_view keeping_invalid;
    } cases[] = {
        {"", "", ""},
        {"Gear ZAHNRAD", "gear zahnrad", "gear zahnrad"},
        {"\u00c4PFEL\u00d6L \u00dcBER", "\u00e4pfel\u00f6l \u00fcber",
         "\u00e4pfel\u00f6l \u00fcber"},
        {"STRASSE \u1e9e", "strasse \u00df", "strasse \u00df"},
        {"\u0130stanbul", "i\u0307stanbul", "i\u0307stanbul"},
        {"\u039f\u0394\u039f\u03a3 \u03a3\u039f", "\u03bf\u03b4\u03bf\u03c2 \u03c3\u03bf",
         "\u03bf\u03b4\u03bf\u03c2 \u03c3\u03bf"},
        {"\u0416\u0423\u041a \u0531", "\u0436\u0443\u043a \u0561", "\u0436\u0443\u043a \u0561"},
        {"\u2160 \uff21 \U00010400", "\u2170 \uff41 \U00010428", "\u2170 \uff41 \U00010428"},
        {"\u00df \u01c5 123", "\u00df \u01c6 123", "\u00df \u01c6 123"},
        {"bad\xff", "bad\ufffd", "bad\xff"},
        {"B\xff"
         "AD\xC3",
         "b\ufffd"
         "ad\ufffd",
         "b\xff"
         "ad\xC3"},
        {"\u00c4PFEL\xfe\u039f\u03a3", "\u00e4pfel\ufffd\u03bf\u03c2",
         "\u00e4pfel\xfe\u03bf\u03c2"},
        {"\u03a3\xff\u039f", "\u03c3\ufffd\u03bf", "\u03c3\xff\u03bf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_lower_utf8(c.text), c.lower) << c.text;
        EXPECT_EQ(to_lower_utf8_keeping_invalid(c.text), c.keeping_invalid) << c.text;
    }
}

}  // namespace
}  // namespace util
