#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "util/json_text.h"

namespace {

using Json = nlohmann::ordered_json;

TEST(JsonLoads, ReadsWhatPythonWritesAndWritesItBackUnchanged) {
    // Texts as Python's json.dumps writes them; json_dumps must give them back.
    const char* const kTexts[] = {
        R"({"prints": [{"weight": NaN, "length": Infinity, "t": -Infinity, "n": 1.5}]})",
        R"([NaN, "NaN", "x\"NaN", -1, -Infinity])",
        R"({"note": "Infinity and -Infinity stay words here"})",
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
    EXPECT_TRUE(std::isnan(value[0].get<double>()));
    EXPECT_EQ(value[1].get<double>(), INFINITY);
    EXPECT_EQ(value[2].get<double>(), -INFINITY);
    EXPECT_EQ(value[3], "NaN");
}

TEST(JsonLoads, TextThatIsNotJsonIsDiscarded) {
    const char* const kTexts[] = {"", "{", "NaNa", "[Infinityx]", "[-NaN]", "{NaN: 1}", "nan"};
    for (const char* text : kTexts) {
        EXPECT_TRUE(util::json_loads(text).is_discarded()) << text;
    }
}

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonLoads, TextNestedDeeperThanTheLimitIsRefusedAsNotJson) {
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    const std::string deep_object = [] {
        std::string text;
        for (int i = 0; i < 513; ++i) text += "{\"a\": ";
        return text + "1" + std::string(513, '}');
    }();
    const Case kCases[] = {
        {"arrays at the limit", nested_arrays(util::kMaxJsonDepth), true},
        {"arrays one deeper", nested_arrays(util::kMaxJsonDepth + 1), false},
        {"objects one deeper", deep_object, false},
        {"a 100,000-deep print log", "{\"prints\": " + nested_arrays(100000) + "}", false},
        {"brackets inside strings", "[\"" + std::string(2000, '[') + "\\\"{\"]", true},
        {"closing brackets first", std::string(600, ']') + nested_arrays(600), false},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(!util::json_loads(c.text).is_discarded(), c.accepted) << c.name;
        EXPECT_EQ(!util::json_parse_bounded(c.text).is_discarded(), c.accepted) << c.name;
    }
}

TEST(JsonLoads, BoundedParseIsStrictJson) {
    EXPECT_EQ(util::json_parse_bounded(R"({"cmd": "scan", "folders": ["/a"]})")["cmd"], "scan");
    EXPECT_TRUE(util::json_parse_bounded("[NaN]").is_discarded());
    EXPECT_TRUE(util::json_parse_bounded("{").is_discarded());
}

}  // namespace
