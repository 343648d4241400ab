/*
 * Compares the JSON writers of util/json_text.h with fixed texts in Python's format. Numbers and
 * strings are first tested alone, where rounding, exponents and broken UTF-8 matter. One shared
 * sample document then goes through the ASCII, UTF-8, compact and indented forms, so their
 * expected texts differ only in escaping and white space. The last test covers a value that JSON
 * cannot express. Comparisons are exact, so a changed space or digit fails.
 */
#include "util/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

// Every expected text below is what Python 3 prints for the same value.

TEST(JsonText, FloatsAsPythonRepr) {
    // Expected are the fewest digits that read back as the same double: 0.1 + 0.2 needs all 17,
    // while 2.675 needs four. 9007199254740993 is 2^53 + 1, which no double holds, so the literal
    // itself already becomes ...992.
    const struct {
        double value;
        const char* python;
    } cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-1.5, "-1.5"},
        {0.5, "0.5"},
        {100.0, "100.0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3.0, "0.3333333333333333"},
        {2.0 / 3.0, "0.6666666666666666"},
        {2.675, "2.675"},
        {12345.678, "12345.678"},
        // positional up to 16 integer digits, exponent form from 1e16 on
        {123456789012345.0, "123456789012345.0"},
        {1234567890123456.0, "1234567890123456.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {9007199254740993.0, "9007199254740992.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {-1.5e16, "-1.5e+16"},
        {12345678901234567890.0, "1.2345678901234567e+19"},
        {1e22, "1e+22"},
        {1e100, "1e+100"},
        // positional down to 1e-4, exponent form below
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {0.00001, "1e-05"},
        {5e-5, "5e-05"},
        {9.999e-5, "9.999e-05"},
        {1.5e-5, "1.5e-05"},
        {1e-7, "1e-07"},
        {-2.5e-10, "-2.5e-10"},
        {1e-100, "1e-100"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::epsilon(), "2.220446049250313e-16"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::python_float_repr(c.value), c.python) << c.python;
        // A float inside a Json value must take the same path as the direct call, not the
        // library's own number format.
        EXPECT_EQ(util::json_dumps(Json(c.value)), c.python) << c.python;
    }
}

TEST(JsonText, NonFiniteFloatsAsPythonWritesThem) {
    const Json values = {std::nan(""), std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()};
    // The library's own dump() writes null for these values, so json_dumps has to handle them
    // itself.
    EXPECT_EQ(util::json_dumps(values), "[NaN, Infinity, -Infinity]");
}

TEST(JsonText, IntegersUnchanged) {
    // The last value fits only the unsigned type; written as signed it would come out as -1.
    const Json values = {0, -1, std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max(),
                         std::numeric_limits<std::uint64_t>::max()};
    EXPECT_EQ(util::json_dumps(values),
              "[0, -1, -9223372036854775808, 9223372036854775807, 18446744073709551615]");
}

TEST(JsonText, StringsEscapedAsPython) {
    // Each input has two expected texts. The ASCII form escapes everything outside printable
    // ASCII, including 0x7f, while the UTF-8 form keeps that byte but still escapes control
    // characters such as 0x1b. Characters above U+FFFF become two escapes: U+1D11E gives d834 and
    // dd1e. The cut-off sequence e2 82 counts as one error, but in ed a0 80 no byte can begin or
    // continue a valid character, so it gives three.
    const struct {
        std::string bytes;
        const char* ascii;  // json.dumps(s)
        const char* utf8;   // json.dumps(s, ensure_ascii=False)
    } cases[] = {
        {"a/b", "\"a/b\"", "\"a/b\""},
        {"\x1b[0m", "\"\\u001b[0m\"", "\"\\u001b[0m\""},
        {"\x7f", "\"\\u007f\"", "\"\x7f\""},
        {"\xc3\xa9", "\"\\u00e9\"", "\"\xc3\xa9\""},
        {"\xe2\x80\xa8", "\"\\u2028\"", "\"\xe2\x80\xa8\""},
        {"\xf0\x9d\x84\x9e", "\"\\ud834\\udd1e\"", "\"\xf0\x9d\x84\x9e\""},
        // invalid UTF-8: one U+FFFD per invalid sequence
        {"ok\xff", "\"ok\\ufffd\"", "\"ok\xef\xbf\xbd\""},
        {"\xe2\x82", "\"\\ufffd\"", "\"\xef\xbf\xbd\""},
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\"", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        {"\xd6l", "\"\\ufffdl\"", "\"\xef\xbf\xbdl\""},
        {"\xc0\x80z", "\"\\ufffd\\ufffdz\"", "\"\xef\xbf\xbd\xef\xbf\xbdz\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::json_dumps(Json(c.bytes)), c.ascii) << c.ascii;
        EXPECT_EQ(util::json_dumps_utf8(Json(c.bytes)), c.utf8) << c.ascii;
    }
}

TEST(JsonText, InvalidUtf8InKeysIsReplaced) {
    Json object = Json::object();
    // The object accepts the broken byte as a key; the replacement happens only when the text is
    // written.
    object["\xff"] = 1;
    EXPECT_EQ(util::json_dumps(object), R"({"\ufffd": 1})");
}

// A document with every kind of value, members deliberately out of
// alphabetical order.
Json sample_document() {
    return Json::parse(R"({
        "name": "Schraube M3 \u2013 \u00d8 3 mm", "b": 1,
        "a": [1, -2, 2.5, true, false, null, [], {}],
        "emoji": "\ud83d\ude00",
        "ctrl": "\u0000\u0001\u001f\b\f\n\r\t\"\\/",
        "nested": {"list": [{"x": 1.0}], "empty": ""},
        "big": 18446744073709551615, "min": -9223372036854775808,
        "\u00fcn\u00efcode key": "\u20ac"})");
}

TEST(JsonText, CompactFormKeepsMemberOrder) {
    // Control characters, quotes and backslashes are escaped in both forms, the slash in neither.
    // Only the characters beyond ASCII tell the two outputs apart.
    EXPECT_EQ(
        util::json_dumps(sample_document()),
        R"({"name": "Schraube M3 \u2013 \u00d8 3 mm", "b": 1, "a": [1, -2, 2.5, true, false, null, [], {}], "emoji": "\ud83d\ude00", "ctrl": "\u0000\u0001\u001f\b\f\n\r\t\"\\/", "nested": {"list": [{"x": 1.0}], "empty": ""}, "big": 18446744073709551615, "min": -9223372036854775808, "\u00fcn\u00efcode key": "\u20ac"})");
    EXPECT_EQ(
        util::json_dumps_utf8(sample_document()),
        R"({"name": "Schraube M3 – Ø 3 mm", "b": 1, "a": [1, -2, 2.5, true, false, null, [], {}], "emoji": "😀", "ctrl": "\u0000\u0001\u001f\b\f\n\r\t\"\\/", "nested": {"list": [{"x": 1.0}], "empty": ""}, "big": 18446744073709551615, "min": -9223372036854775808, "ünïcode key": "€"})");
}

TEST(JsonText, AnswerFormHasTightSeparatorsAndRefusesNaN) {
    EXPECT_EQ(
        util::json_dumps_compact(sample_document()),
        R"({"name":"Schraube M3 – Ø 3 mm","b":1,"a":[1,-2,2.5,true,false,null,[],{}],"emoji":"😀","ctrl":"\u0000\u0001\u001f\b\f\n\r\t\"\\/","nested":{"list":[{"x":1.0}],"empty":""},"big":18446744073709551615,"min":-9223372036854775808,"ünïcode key":"€"})");
    // The notation of the input is not kept: 1e15 lies below 1e16, so it is written out in full
    // with ".0" to remain a float.
    EXPECT_EQ(util::json_dumps_compact(Json::parse("[1e15]")), "[1000000000000000.0]");
    // NaN has no form in standard JSON, so this writer throws where json_dumps would write the
    // word.
    EXPECT_THROW(util::json_dumps_compact(Json(std::nan(""))), std::invalid_argument);
}

TEST(JsonText, IndentedForm) {
    // Called without further arguments, which pins the defaults: two spaces per level and
    // characters beyond ASCII left as they are. Empty arrays and objects stay on one line.
    EXPECT_EQ(util::json_dumps_indent(sample_document()), R"({
  "name": "Schraube M3 – Ø 3 mm",
  "b": 1,
  "a": [
    1,
    -2,
    2.5,
    true,
    false,
    null,
    [],
    {}
  ],
  "emoji": "😀",
  "ctrl": "\u0000\u0001\u001f\b\f\n\r\t\"\\/",
  "nested": {
    "list": [
      {
        "x": 1.0
      }
    ],
    "empty": ""
  },
  "big": 18446744073709551615,
  "min": -9223372036854775808,
  "ünïcode key": "€"
})");
}

TEST(JsonText, IndentWidthAndEscaping) {
    const Json nested = Json::parse(R"({"a": [1, {"b": []}]})");
    const Json unicode = Json::parse(R"({"Ø": ["€"]})");
    // Widths 0 and -1 both still break lines, only without spaces in front. This differs from the
    // library's dump(), where -1 means everything on one line. Empty containers and plain values
    // have nothing to indent and come out the same at any width.
    const struct {
        Json value;
        int indent;
        bool ensure_ascii;
        const char* python;
    } cases[] = {
        {nested, 4, false,
         "{\n    \"a\": [\n        1,\n        {\n            \"b\": []\n        }\n    ]\n}"},
        {nested, 0, false, "{\n\"a\": [\n1,\n{\n\"b\": []\n}\n]\n}"},
        {nested, -1, false, "{\n\"a\": [\n1,\n{\n\"b\": []\n}\n]\n}"},
        {unicode, 2, true, "{\n  \"\\u00d8\": [\n    \"\\u20ac\"\n  ]\n}"},
        {Json::array(), 2, false, "[]"},
        {Json::object(), 2, false, "{}"},
        {Json("x"), 2, false, "\"x\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::json_dumps_indent(c.value, c.indent, c.ensure_ascii), c.python) << c.python;
    }
}

TEST(JsonText, BinaryValuesHaveNoTextForm) {
    // The library can hold raw bytes as a value, but JSON has no type for them. The writer must
    // throw instead of putting out something a reader would take for another type.
    const Json binary = Json::binary({1, 2, 3});
    EXPECT_THROW(util::json_dumps(binary), std::invalid_argument);
}

}  // namespace
