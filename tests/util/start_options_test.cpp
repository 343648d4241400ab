// The start options that the launcher, the supervisor and the API read alike:
// values after "=" or as the next argument, the flags, help, and what is
// refused.
#include "util/start_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Outcome = util::StartCommandLine::Outcome;

TEST(StartOptions, ReadsWhatEachProgramPassesOn) {
    const struct {
        std::vector<std::string> args;
        int port;
        std::string host;
        bool debug;
        bool no_browser;
    } cases[] = {
        {{}, 8776, "0.0.0.0", false, false},
        {{"--port", "9000"}, 9000, "0.0.0.0", false, false},
        {{"--port=9001", "--host=127.0.0.1"}, 9001, "127.0.0.1", false, false},
        {{"--host", "::1", "--debug", "--no-browser"}, 8776, "::1", true, true},
        {{"--port", "1", "--port", "2"}, 2, "0.0.0.0", false, false},
        {{"--host", "--debug"}, 8776, "--debug", false, false},
        {{"--port", "65535"}, 65535, "0.0.0.0", false, false},
    };
    for (const auto& c : cases) {
        const util::StartCommandLine read = util::parse_start_options(c.args);
        // ASSERT ends the test at the first row with another outcome, because the option values
        // below are expected only of a command line that may run.
        ASSERT_EQ(read.outcome, Outcome::run) << testing::PrintToString(c.args);
        EXPECT_EQ(read.options.port, c.port) << testing::PrintToString(c.args);
        EXPECT_EQ(read.options.host, c.host) << testing::PrintToString(c.args);
        EXPECT_EQ(read.options.debug, c.debug) << testing::PrintToString(c.args);
        EXPECT_EQ(read.options.no_browser, c.no_browser) << testing::PrintToString(c.args);
    }
}

// The first argument that settles the outcome wins: in --debug --help --bogus the help comes
// before --bogus matters, while --bogus --help is refused. A port can fail in two ways with
// separate messages: 80x and the empty text are no integers, whereas 0, 65536 and -5 are integers
// outside 1 to 65535.
TEST(StartOptions, RefusesWhatItCannotReadWithTheReason) {
    const struct {
        std::vector<std::string> args;
        Outcome outcome;
        std::string reason;
    } cases[] = {
        {{"--port", "80x"}, Outcome::refused, "argument --port: invalid int value: '80x'"},
        {{"--port="}, Outcome::refused, "argument --port: invalid int value: ''"},
        {{"--port"}, Outcome::refused, "argument --port: expected one argument"},
        // A port no server can bind would end the API at every restart.
        {{"--port", "0"}, Outcome::refused, "argument --port: not a port number (1 to 65535): '0'"},
        {{"--port=65536"},
         Outcome::refused,
         "argument --port: not a port number (1 to 65535): '65536'"},
        {{"--port", "-5"},
         Outcome::refused,
         "argument --port: not a port number (1 to 65535): '-5'"},
        {{"--host"}, Outcome::refused, "argument --host: expected one argument"},
        {{"--debug=1"}, Outcome::refused, "unrecognized arguments: --debug=1"},
        {{"--verbose"}, Outcome::refused, "unrecognized arguments: --verbose"},
        {{"-h"}, Outcome::help, ""},
        {{"--debug", "--help", "--bogus"}, Outcome::help, ""},
        {{"--bogus", "--help"}, Outcome::refused, "unrecognized arguments: --bogus"},
    };
    for (const auto& c : cases) {
        const util::StartCommandLine read = util::parse_start_options(c.args);
        EXPECT_EQ(read.outcome, c.outcome) << testing::PrintToString(c.args);
        // The whole text is compared, so its wording and the quoted value cannot change without
        // changing these rows. Help comes with an empty reason.
        EXPECT_EQ(read.reason, c.reason) << testing::PrintToString(c.args);
    }
}

TEST(StartOptions, TheHelpNamesTheProgramAndEveryOption) {
    EXPECT_EQ(util::start_usage("brimlow-core"),
              "usage: brimlow-core [-h] [--port PORT] [--host HOST] [--debug] [--no-browser]");
    const std::string help = util::start_help("brimlow", "Was es ist.");
    // The help has to begin with exactly the line that start_usage returns for the same program
    // name, so the two cannot drift apart.
    EXPECT_TRUE(help.starts_with(util::start_usage("brimlow") + "\n\nWas es ist.\n\noptions:\n"))
        << help;
    for (const char* line :
         {"  -h, --help ", "  --port PORT ", "  --host HOST ", "  --debug ", "  --no-browser "}) {
        // The newline in front ties the option to the start of a line, so its mention in the usage
        // line, which stands in brackets, does not count.
        EXPECT_NE(help.find(std::string("\n") + line), std::string::npos) << line;
    }
}

}  // namespace
