// The API program's command line as the supervisor passes it on: values after
// "=" or as the next argument, the flags, help, and what is refused.
#include "api/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Outcome = api::CommandLine::Outcome;

TEST(ApiOptions, ReadsWhatTheSupervisorPassesOn) {
    const struct {
        std::vector<std::string> args;
        int port;
        std::string host;
        bool debug;
    } cases[] = {
        {{}, 8776, "0.0.0.0", false},
        {{"--port", "9000"}, 9000, "0.0.0.0", false},
        {{"--port=9001", "--host=127.0.0.1"}, 9001, "127.0.0.1", false},
        {{"--host", "::1", "--debug", "--no-browser"}, 8776, "::1", true},
        {{"--port", "1", "--port", "2"}, 2, "0.0.0.0", false},
        {{"--host", "--debug"}, 8776, "--debug", false},
    };
    for (const auto& c : cases) {
        const api::CommandLine read = api::parse_command_line(c.args);
        // A wrong outcome ends the test here, so the options are compared only after a successful
        // read.
        ASSERT_EQ(read.outcome, Outcome::run) << testing::PrintToString(c.args);
        EXPECT_EQ(read.options.port, c.port) << testing::PrintToString(c.args);
        EXPECT_EQ(read.options.host, c.host) << testing::PrintToString(c.args);
        EXPECT_EQ(read.options.debug, c.debug) << testing::PrintToString(c.args);
    }
}

// Arguments are judged from left to right and the first decisive one settles the outcome: --help
// before --bogus gives help, --bogus before --help is refused. A value that is present but empty,
// as in "--port=", is a bad integer, while a missing one is "expected one argument".
TEST(ApiOptions, RefusesWhatItCannotReadWithTheReason) {
    const struct {
        std::vector<std::string> args;
        Outcome outcome;
        std::string reason;
    } cases[] = {
        {{"--port", "80x"}, Outcome::refused, "argument --port: invalid int value: '80x'"},
        {{"--port="}, Outcome::refused, "argument --port: invalid int value: ''"},
        {{"--port"}, Outcome::refused, "argument --port: expected one argument"},
        {{"--host"}, Outcome::refused, "argument --host: expected one argument"},
        {{"--debug=1"}, Outcome::refused, "unrecognized arguments: --debug=1"},
        {{"--verbose"}, Outcome::refused, "unrecognized arguments: --verbose"},
        {{"-h"}, Outcome::help, ""},
        {{"--debug", "--help", "--bogus"}, Outcome::help, ""},
        {{"--bogus", "--help"}, Outcome::refused, "unrecognized arguments: --bogus"},
    };
    for (const auto& c : cases) {
        const api::CommandLine read = api::parse_command_line(c.args);
        // These checks do not stop the loop, so one run reports each row that differs, with its
        // arguments.
        EXPECT_EQ(read.outcome, c.outcome) << testing::PrintToString(c.args);
        EXPECT_EQ(read.reason, c.reason) << testing::PrintToString(c.args);
    }
}

}  // namespace
