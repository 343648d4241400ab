// Body models at the edges of the integers they take: every integer member is
// a signed 64-bit value, whether it stands alone, in a list or may be null.
#include "http/model.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http/params.h"
#include "util/json_text.h"

namespace {

using http::Json;

// Runs integers around both ends of the signed 64-bit range through the two ways a value enters: a
// JSON body checked against this model, and a text converted by itself. The model holds one
// integer in three shapes, each with a default, so a body may name a single member and an error
// can come from that member only. Values are compared as decimal texts, which shows a wrapped or
// rounded number that a numeric comparison might hide.
const http::Model kIntegers("Integers",
                            {
                                http::field("count", http::integer(), 0),
                                http::field("ids", http::list_of(http::integer()), Json::array()),
                                http::field("maybe", http::integer().nullable(), nullptr),
                            });

struct Checked {
    Json value;  // null when refused
    std::vector<Json> errors;
};

// The body as the application reads it (wide integers included) through the model.
Checked check(const std::string& body) {
    // The value starts as null and is replaced only when validation succeeds, so a refused body is
    // known by its null value as well as by its errors.
    Checked out;
    auto validated =
        http::validate_model(kIntegers, util::json_loads(body), Json::array({"body"}), out.errors);
    if (validated) out.value = std::move(validated->value);
    return out;
}

TEST(BodyModelIntegers, TakeExactlyTheSigned64BitRangeInEveryShape) {
    const struct {
        const char* literal;
        bool accepted;
    } cases[] = {
        {"9223372036854775807", true},    // 2^63-1
        {"9223372036854775808", false},   // 2^63
        {"18446744073709551615", false},  // 2^64-1
        {"18446744073709551616", false},  // 2^64
        {"-9223372036854775808", true},   // -2^63
        {"-9223372036854775809", false},  // -2^63-1
    };
    for (const auto& c : cases) {
        const std::string literal = c.literal;
        for (const char* member : {"count", "ids", "maybe"}) {
            SCOPED_TRACE(literal + " as " + member);
            // In the list the literal stands second, after a valid 1, so a refusal must name index
            // 1 and not just the member.
            const bool listed = std::string(member) == "ids";
            const Checked checked = check(std::string("{\"") + member + "\": " +
                                          (listed ? "[1, " + literal + "]" : literal) + "}");
            if (c.accepted) {
                ASSERT_TRUE(checked.errors.empty()) << checked.errors.front().dump();
                const Json& taken = listed ? checked.value[member][1] : checked.value[member];
                // The library's is_number_integer() also holds for unsigned values, so the second
                // test is what proves signed storage.
                EXPECT_TRUE(taken.is_number_integer() && !taken.is_number_unsigned());
                EXPECT_EQ(std::to_string(taken.get<std::int64_t>()), literal);
                continue;
            }
            ASSERT_TRUE(checked.value.is_null());
            ASSERT_EQ(checked.errors.size(), 1u);
            const Json& error = checked.errors.front();
            EXPECT_EQ(error["type"], "int_type");
            EXPECT_EQ(error["msg"], "Input should be a valid integer");
            EXPECT_EQ(error["loc"],
                      listed ? Json::array({"body", member, 1}) : Json::array({"body", member}));
            // The refused input must come back digit for digit, even 2^64, which fits no 64-bit
            // integer.
            EXPECT_EQ(util::json_dumps(error["input"]), literal);
        }
    }
}

// Path, query and form values arrive as text: the same range, their own error.
TEST(BodyModelIntegers, TextsBeyondTheRangeAreNoIntegers) {
    for (const char* text :
         {"9223372036854775808", "18446744073709551615", "-9223372036854775809"}) {
        SCOPED_TRACE(text);
        std::vector<Json> errors;
        EXPECT_FALSE(
            http::convert_text(http::integer(), text, Json::array({"query", "limit"}), errors));
        // One error of type int_parsing is expected here, where a JSON number out of range gives
        // int_type.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors.front()["type"], "int_parsing");
    }
    std::vector<Json> errors;
    EXPECT_EQ(http::convert_text(http::integer(), "9223372036854775807",
                                 Json::array({"path", "id"}), errors),
              Json(9223372036854775807LL));
    EXPECT_TRUE(errors.empty());
}

}  // namespace
