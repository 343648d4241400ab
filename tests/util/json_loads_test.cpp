#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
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

}  // namespace
