/*
 * Checks UTF-8 in both directions. One table of byte strings drives decoding with replacement, the
 * length count and the validity check together, so a row fixes all three. Encoding is checked at
 * the borders between one, two, three and four bytes, and finally each scalar value is encoded and
 * read back.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

// Inputs beside the text and length Python gives for
// bytes.decode("utf-8", errors="replace").
struct DecodeCase {
    // A view carries its own length, which the row with a zero byte needs: a plain C string would
    // end after the a.
    std::string_view bytes;
    std::string_view python_text;
    // Counted in code points of the decoded text, not in bytes: the four bytes of U+1F600 count 1,
    // and so does each replacement character.
    std::size_t python_length;
};

// A replacement covers the longest run that could still have begun a valid sequence. F0 9F 98 is
// such a run and gives one; in ED A0 80 the A0 may not follow ED, so each of the three bytes gives
// its own.
const DecodeCase kDecodeCases[] = {
    {"plain ascii"sv, "plain ascii"sv, 11},
    {"\xc3\xa4\xc3\xb6\xc3\xbc \xc3\x9f \xe2\x82\xac"sv,
     "\xc3\xa4\xc3\xb6\xc3\xbc \xc3\x9f \xe2\x82\xac"sv, 7},
    {"\xf0\x9f\x98\x80"sv, "\xf0\x9f\x98\x80"sv, 1},
    // a truncated sequence is one replacement, whatever follows it
    {"\xe2\x82"sv, "\xef\xbf\xbd"sv, 1},
    {"\xe2\x82x"sv, "\xef\xbf\xbdx"sv, 2},
    {"a\xc3"sv, "a\xef\xbf\xbd"sv, 2},
    {"\xc3("sv, "\xef\xbf\xbd("sv, 2},
    {"\xe0\xa0"sv, "\xef\xbf\xbd"sv, 1},
    {"\xf0\x90\x80"sv, "\xef\xbf\xbd"sv, 1},
    {"\xf0\x9f\x98"sv, "\xef\xbf\xbd"sv, 1},
    // bytes that never start a sequence are one replacement each
    {"\xff\xfe"sv, "\xef\xbf\xbd\xef\xbf\xbd"sv, 2},
    {"\x80\x80"sv, "\xef\xbf\xbd\xef\xbf\xbd"sv, 2},
    {"\xf5\x80\x80\x80"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv, 4},
    {"\xf0\x9f\x98\x80\x80"sv, "\xf0\x9f\x98\x80\xef\xbf\xbd"sv, 2},
    // overlong forms, surrogates and values above U+10FFFF break at the second byte
    {"\xc0\x80"sv, "\xef\xbf\xbd\xef\xbf\xbd"sv, 2},
    {"\xc1\xbf"sv, "\xef\xbf\xbd\xef\xbf\xbd"sv, 2},
    {"\xe0\x80\x80"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv, 3},
    {"\xed\xa0\x80"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv, 3},
    {"\xf0\x80\x80\x80"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv, 4},
    {"\xf4\x90\x80\x80"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv, 4},
    // the valid neighbours of those limits
    {"\xed\x9f\xbf"sv, "\xed\x9f\xbf"sv, 1},
    {"\xee\x80\x80"sv, "\xee\x80\x80"sv, 1},
    {"\xef\xbf\xbf"sv, "\xef\xbf\xbf"sv, 1},
    {"\xf4\x8f\xbf\xbf"sv, "\xf4\x8f\xbf\xbf"sv, 1},
    {""sv, ""sv, 0},
    {"a\x00"
     "b"sv,
     "a\x00"
     "b"sv,
     3},
};

TEST(Utf8, DecodesWithReplacementLikePython) {
    for (const DecodeCase& c : kDecodeCases) {
        const std::string decoded = util::decode_utf8_replace(c.bytes);
        EXPECT_EQ(decoded, c.python_text) << testing::PrintToString(std::string(c.bytes));
        EXPECT_EQ(util::utf8_length(decoded), c.python_length)
            << testing::PrintToString(std::string(c.bytes));
        // Decoded text is itself valid UTF-8, so it equals the input exactly when the input was
        // valid; the table needs no column for this.
        EXPECT_EQ(util::is_valid_utf8(c.bytes), c.bytes == c.python_text)
            << testing::PrintToString(std::string(c.bytes));
    }
}

TEST(Utf8, AppendsCodePoints) {
    const struct {
        char32_t cp;
        std::string_view bytes;
    } cases[] = {
        {0x0, "\x00"sv},
        {0x41, "A"sv},
        {0x7f, "\x7f"sv},
        {0x80, "\xc2\x80"sv},
        {0x7ff, "\xdf\xbf"sv},
        {0x800, "\xe0\xa0\x80"sv},
        {0xfffd, "\xef\xbf\xbd"sv},
        {0xffff, "\xef\xbf\xbf"sv},
        {0x10000, "\xf0\x90\x80\x80"sv},
        {0x1f600, "\xf0\x9f\x98\x80"sv},
        {0x10ffff, "\xf4\x8f\xbf\xbf"sv},
        // no UTF-8 form: the replacement character instead
        {0xd800, "\xef\xbf\xbd"sv},
        {0xdfff, "\xef\xbf\xbd"sv},
        {0x110000, "\xef\xbf\xbd"sv},
    };
    for (const auto& c : cases) {
        // Starts with a character in it, so that a call which replaced the text instead of
        // appending would show.
        std::string out = "x";
        util::append_utf8(out, c.cp);
        EXPECT_EQ(out, "x" + std::string(c.bytes)) << std::hex << static_cast<unsigned>(c.cp);
    }
}

TEST(Utf8, EveryScalarValueRoundTrips) {
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        // Surrogates are encoded as U+FFFD and would not read back as themselves.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        std::string bytes;
        util::append_utf8(bytes, cp);
        const util::CodePoint step = util::next_code_point(bytes, 0);
        // ASSERT stops at the first bad value; a general fault would otherwise report over a
        // million failures.
        ASSERT_TRUE(step.valid) << std::hex << static_cast<unsigned>(cp);
        ASSERT_EQ(step.cp, cp);
        // The step has to consume all the bytes written, with none left over.
        ASSERT_EQ(step.length, bytes.size());
    }
}

}  // namespace
