/*
 * Checks how a JSON message becomes one line of text and how raw bytes become lines and messages
 * again. Encoded text goes straight back through parse_line, which holds both directions to one
 * format. The reader runs on a real pipe: a thread writes and then closes it, while the test calls
 * next() until it yields nothing. Splitting and stripping are separate steps, since the reader
 * leaves a carriage return in place and the parser drops it.
 */
#include "core/ipc/line_format.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/ipc/ipc_test_support.h"

namespace core::ipc {
namespace {

using ipc_test::LogCapture;
using ipc_test::Pipe;

TEST(IpcLineFormat, EncodesOneLineWithSpacedSeparatorsAndRawUtf8) {
    struct Case {
        Json message;
        std::string line;
    };
    // Escaping keeps a message on one line: the line feed inside "a\nb" leaves as a backslash and
    // an n, so the only real one is at the end. 0.0 keeps its fraction and so reads back as a
    // floating-point number.
    const Case cases[] = {
        {Json{{"evt", "ready"}, {"pid", 42}}, "{\"evt\": \"ready\", \"pid\": 42}\n"},
        {Json{{"evt", "log"}, {"msg", "a\nb\t\"c\"\\"}},
         "{\"evt\": \"log\", \"msg\": \"a\\nb\\t\\\"c\\\"\\\\\"}\n"},
        {Json{{"cmd", "scan"}, {"folders", {"/m/Zahnräder", "/m/日本"}}},
         "{\"cmd\": \"scan\", \"folders\": [\"/m/Zahnräder\", \"/m/日本\"]}\n"},
        {Json{{"evt", "metrics"}, {"ram_mb", 120.6}, {"cpu_pct", 0.0}},
         "{\"evt\": \"metrics\", \"ram_mb\": 120.6, \"cpu_pct\": 0.0}\n"},
        {Json{{"evt", "x"}, {"nested", {{"a", nullptr}, {"b", true}}}, {"empty", Json::array()}},
         "{\"evt\": \"x\", \"nested\": {\"a\": null, \"b\": true}, \"empty\": []}\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_line(c.message), c.line);
        ParsedLine back = parse_line(c.line);
        ASSERT_EQ(back.kind, ParsedLine::Kind::ok) << c.line;
        EXPECT_EQ(back.value, c.message);
    }
}

TEST(IpcLineFormat, ReadsLinesStrippedAndSkipsWhatIsNotJson) {
    using Kind = ParsedLine::Kind;
    struct Case {
        std::string bytes;
        Kind kind;
        Json value;
    };
    const Case cases[] = {
        {"{\"evt\": \"ready\"}\r", Kind::ok, Json{{"evt", "ready"}}},
        {"  \t{\"evt\":\"ready\"}  ", Kind::ok, Json{{"evt", "ready"}}},
        {"", Kind::empty, {}},
        {"   \t\r", Kind::empty, {}},
        {"{", Kind::invalid, {}},
        {"not json", Kind::invalid, {}},
        {"[1, 2]", Kind::ok, Json{1, 2}},
        {"7", Kind::ok, Json(7)},
        // Undecodable bytes become U+FFFD and the line still parses.
        {"{\"path\": \"caf\xff\xfe.stl\"}", Kind::ok, Json{{"path", "caf\uFFFD\uFFFD.stl"}}},
        {"{\"path\": \"\xe2\x82\"}", Kind::ok, Json{{"path", "\uFFFD"}}},
        // Nesting deeper than any message has is refused before a value is built.
        {"{\"evt\": \"log\", \"msg\": " + std::string(20000, '[') + std::string(20000, ']') + "}",
         Kind::invalid,
         {}},
    };
    for (const auto& c : cases) {
        ParsedLine parsed = parse_line(c.bytes);
        EXPECT_EQ(parsed.kind, c.kind) << c.bytes;
        // An empty or invalid line is judged by its kind alone; only an ok one has a value to
        // compare.
        if (c.kind == Kind::ok) {
            EXPECT_EQ(parsed.value, c.value) << c.bytes;
        }
    }
}

TEST(IpcLineReader, SplitsAtLineFeedsKeepsALastLineAndLongLines) {
    Pipe pipe;
    std::string long_line(200000, 'x');
    // The long line exceeds the default capacity of a Linux pipe, so a write on the reading thread
    // would block for good.
    std::thread writer([&] {
        pipe.put("one\n\ntwo\r\n" + long_line + "\nlast without feed");
        pipe.close_write();
    });
    LineReader reader(pipe.read);
    std::vector<std::string> lines;
    while (auto line = reader.next()) lines.push_back(*line);
    writer.join();
    // Two feeds in a row give an empty line, and the end of the input completes the last one.
    EXPECT_EQ(lines,
              (std::vector<std::string>{"one", "", "two\r", long_line, "last without feed"}));
}

TEST(IpcLineReader, ALineLongerThanTheLimitIsSkippedToItsLineFeedWithAWarning) {
    LogCapture log;
    Pipe pipe;
    const std::string at_limit(100, 'y');
    std::thread writer([&] {
        pipe.put("short\n" + std::string(101, 'x') + "\nnext\n" + at_limit + "\n");
        pipe.put(std::string(300000, 'z'));              // many reads long, then its line feed
        pipe.put("\nafter\n" + std::string(5000, 'w'));  // a last line without one
        pipe.close_write();
    });
    // The limit is inclusive and leaves out the line feed: 100 y's are kept, 101 x's are not.
    LineReader reader(pipe.read, -1, "test", 100);
    std::vector<std::string> lines;
    while (auto line = reader.next()) lines.push_back(*line);
    writer.join();
    EXPECT_EQ(lines, (std::vector<std::string>{"short", "next", at_limit, "after"}));
    // One warning per skipped line, however many reads it took: the x's, the z's and the w's.
    EXPECT_EQ(log.count("WARNING ipc: [test] line longer than 100 bytes skipped"), 3u);
}

}  // namespace
}  // namespace core::ipc
