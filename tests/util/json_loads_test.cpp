/*
 * Checks how JSON text is read, by the lenient util::json_loads and the strict
 * util::json_parse_bounded. The lenient reader accepts Python's NaN and Infinity and keeps
 * integers too wide for 64 bits; its results go back through the writers to show that no digit is
 * lost. Both report refused text as a discarded value instead of throwing, so the tests ask
 * is_discarded() before they use a result. Each reader also has a nesting limit, tested on both
 * sides of its edge.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "util/json_text.h"

namespace {

using Json = nlohmann::ordered_json;

// The whole text is compared, so the inputs must already have Python's spacing and number forms.
// NaN and Infinity inside strings, even after an escaped quote, must stay text.
TEST(JsonLoads, ReadsWhatPythonWritesAndWritesItBackUnchanged) {
    // Texts as Python's json.dumps writes them; json_dumps must give them back.
    const char* const kTexts[] = {
        R"({"prints": [{"weight": NaN, "length": Infinity, "t": -Infinity, "n": 1.5}]})",
        R"([NaN, "NaN", "x\"NaN", -1, -Infinity])",
        R"({"note": "Infinity and -Infinity stay words here"})",
        R"({"id": 123456789012345678901234567890, "low": -99999999999999999999, "e": 1e+30})",
        R"({})",
    };
    for (const char* text : kTexts) {
        const Json value = util::json_loads(text);
        ASSERT_FALSE(value.is_discarded()) << text;
        EXPECT_EQ(util::json_dumps(value), text);
    }
}

TEST(JsonLoads, SpecialNumbersBecomeDoubles) {
    const Json value = util::json_loads(R"([NaN, Infinity, -Infinity, "NaN"])");
    ASSERT_TRUE(value.is_array());
    // NaN differs even from itself, so an equality check could not pass here.
    EXPECT_TRUE(std::isnan(value[0].get<double>()));
    EXPECT_EQ(value[1].get<double>(), INFINITY);
    EXPECT_EQ(value[2].get<double>(), -INFINITY);
    EXPECT_EQ(value[3], "NaN");
}

TEST(JsonLoads, IntegersBeyondSixtyFourBitsKeepTheirDigits) {
    struct Case {
        const char* literal;
        bool wide;
    };
    // Pairs on both sides of the 64-bit edges: 18446744073709551615 is the largest unsigned value
    // and -9223372036854775808 the smallest signed one. One step further out the number counts as
    // wide.
    const Case cases[] = {
        {"18446744073709551615", false},
        {"18446744073709551616", true},
        {"-9223372036854775808", false},
        {"-9223372036854775809", true},
        {"100000000000000000000000000000000000000000", true},
    };
    for (const Case& c : cases) {
        const Json value = util::json_loads(std::string("[") + c.literal + "]");
        ASSERT_TRUE(value.is_array()) << c.literal;
        // A number is either an ordinary integer or a wide literal, not both, and the writer gives
        // the same digits for either.
        EXPECT_EQ(util::wide_integer_literal(value[0]).has_value(), c.wide) << c.literal;
        EXPECT_EQ(value[0].is_number_integer(), !c.wide) << c.literal;
        EXPECT_EQ(util::json_dumps_indent(value, 2), std::string("[\n  ") + c.literal + "\n]");
    }
    const Json look_alike = util::json_loads(R"(["\u0000\u0002abc", "\u0000\u00021"])");
    // The lengths 5 and 3 are needed because the strings start with a zero byte, where a plain
    // literal would end. The literals are split since "\x02abc" would read as one long hex escape.
    EXPECT_EQ(look_alike, Json::array({std::string("\0\x02"
                                                   "abc",
                                                   5),
                                       std::string("\0\x02"
                                                   "1",
                                                   3)}))
        << "strings of the text stay strings";
}

TEST(JsonLoads, TextThatIsNotJsonIsDiscarded) {
    // The special words count only as whole values in exact spelling: no extra letters, no lower
    // case, no sign before NaN, no use as a key. A wide integer is no key either, and a bare point
    // after its digits is an error.
    const char* const kTexts[] = {"",
                                  "{",
                                  "NaNa",
                                  "[Infinityx]",
                                  "[-NaN]",
                                  "{NaN: 1}",
                                  "nan",
                                  "{123456789012345678901234: 1}",
                                  "[1234567890123456789012345678.]"};
    for (const char* text : kTexts) {
        EXPECT_TRUE(util::json_loads(text).is_discarded()) << text;
    }
}

TEST(JsonLoads, NestingIsBounded) {
    const auto nested = [](int levels) {
        return std::string(levels, '[') + std::string(levels, ']');
    };
    // 990 levels pass and 991 do not. The text with two million levels must be refused in the
    // ordinary way, without exhausting the stack.
    EXPECT_FALSE(util::json_loads(nested(990)).is_discarded());
    EXPECT_TRUE(util::json_loads(nested(991)).is_discarded());
    EXPECT_TRUE(util::json_loads("{\"a\": " + nested(2'000'000) + "}").is_discarded());
    // Brackets inside texts do not count.
    EXPECT_FALSE(util::json_loads("[\"" + std::string(5000, '[') + "\\\"\"]").is_discarded());
}

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonParseBounded, TextNestedDeeperThanTheLimitIsRefusedAsNotJson) {
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    // The depth 513 is written out, not derived from kMaxJsonDepth, so it has to move along when
    // that limit changes.
    const std::string deep_object = [] {
        std::string text;
        for (int i = 0; i < 513; ++i) text += "{\"a\": ";
        return text + "1" + std::string(513, '}');
    }();
    // The last case guards the depth count: 600 closing brackets would take a plain counter to
    // -600, and the 600 opening ones would only bring it back to 0, hiding the real depth.
    const Case kCases[] = {
        {"arrays at the limit", nested_arrays(util::kMaxJsonDepth), true},
        {"arrays one deeper", nested_arrays(util::kMaxJsonDepth + 1), false},
        {"objects one deeper", deep_object, false},
        {"a 100,000-deep print log", "{\"prints\": " + nested_arrays(100000) + "}", false},
        {"brackets inside strings", "[\"" + std::string(2000, '[') + "\\\"{\"]", true},
        {"closing brackets first", std::string(600, ']') + nested_arrays(600), false},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(util::json_depth_within(c.text), c.accepted) << c.name;
        // The depth check and the parser must agree on each text, so every accepted case has to be
        // valid JSON as well.
        EXPECT_EQ(!util::json_parse_bounded(c.text).is_discarded(), c.accepted) << c.name;
    }
}

TEST(JsonParseBounded, IsStrictJson) {
    EXPECT_EQ(util::json_parse_bounded(R"({"cmd": "scan", "folders": ["/a"]})")["cmd"], "scan");
    // json_loads accepts this same text; the strict reader must not.
    EXPECT_TRUE(util::json_parse_bounded("[NaN]").is_discarded());
    EXPECT_TRUE(util::json_parse_bounded("{").is_discarded());
}

}  // namespace
