#include "util/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

// Expected texts are what Python's base64.b64encode / b64decode give.

TEST(Base64, EncodesWithPadding) {
    const struct {
        std::string_view bytes;
        std::string_view python;
    } cases[] = {
        {""sv, ""sv},
        {"f"sv, "Zg=="sv},
        {"fo"sv, "Zm8="sv},
        {"foo"sv, "Zm9v"sv},
        {"foob"sv, "Zm9vYg=="sv},
        {"fooba"sv, "Zm9vYmE="sv},
        {"foobar"sv, "Zm9vYmFy"sv},
        {"\xfa\xfb\xfc\xfd\xfe\xff"sv, "+vv8/f7/"sv},
        {"\x00\x00\x00"sv, "AAAA"sv},
        {"\xff\xfe\xfd\xfc"sv, "//79/A=="sv},
    };
    for (const auto& c : cases) EXPECT_EQ(util::b64encode(c.bytes), c.python) << c.python;
}

TEST(Base64, DecodesLenientlyLikePython) {
    const struct {
        std::string_view text;
        std::optional<std::string_view> python;  // nothing where Python raises
    } cases[] = {
        {""sv, ""sv},
        {"QUJD"sv, "ABC"sv},
        {"QUI="sv, "AB"sv},
        {"QQ=="sv, "A"sv},
        {"QUJDRA=="sv, "ABCD"sv},
        // characters outside the alphabet are skipped
        {"QUJD\nREVG\r\n"sv, "ABCDEF"sv},
        {" Q U I = "sv, "AB"sv},
        {"QU*J#D"sv, "ABC"sv},
        {"-_-_"sv, ""sv},
        {"QQ=\n="sv, "A"sv},
        // an incomplete last group without its "=" is incorrect padding
        {"Q"sv, std::nullopt},
        {"QQ"sv, std::nullopt},
        {"QUI"sv, std::nullopt},
        {"QUJDR"sv, std::nullopt},
        {"QQ="sv, std::nullopt},
        {"QQ=Q"sv, std::nullopt},
        // the first completed group ends the decoding
        {"QQ==QUFB"sv, "A"sv},
        {"QUI=junk"sv, "AB"sv},
        {"QUI=="sv, "AB"sv},
        {"QUJD===="sv, "ABC"sv},
        // "=" that cannot complete a group is skipped
        {"=QUFB"sv, "AAA"sv},
        {"QUFB="sv, "AAA"sv},
        {"Q=Q=="sv, "A"sv},
        // a data character between "=" starts their count afresh
        {"QQ=x="sv, "A\x0c"sv},
        {"QQ=A="sv, "A\x00"sv},
        // unused low bits of the last character are ignored
        {"QR=="sv, "A"sv},
        // Python refuses text beyond ASCII
        {"QUJD\xc3\xa9"sv, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<std::string> decoded = util::b64decode_lenient(c.text);
        ASSERT_EQ(decoded.has_value(), c.python.has_value()) << c.text;
        if (decoded) {
            EXPECT_EQ(*decoded, *c.python) << c.text;
        }
    }
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    for (std::size_t length = 0; length <= 4; ++length) {
        const std::string sample = bytes.substr(0, bytes.size() - length);
        EXPECT_EQ(util::b64decode_lenient(util::b64encode(sample)), sample);
    }
}

}  // namespace
