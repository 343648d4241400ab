// The start options as brimlow, brimlow-core and brimlow-api all answer
// them before they start anything: the help on standard output with status
// 0, or the usage and the reason on standard error with status 2.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct StartOptionCase {
    std::vector<std::string> args;
    int status;
    std::string reason;  // for status 2
};

inline std::vector<StartOptionCase> start_option_cases() {
    return {
        {{"--help"}, 0, ""},
        {{"-h"}, 0, ""},
        {{"--port", "9000", "--help"}, 0, ""},
        {{"--bogus"}, 2, "unrecognized arguments: --bogus"},
        {{"extra"}, 2, "unrecognized arguments: extra"},
        {{"--port", "x"}, 2, "argument --port: invalid int value: 'x'"},
        {{"--port", "99999"}, 2, "argument --port: not a port number (1 to 65535): '99999'"},
        {{"--host"}, 2, "argument --host: expected one argument"},
    };
}

inline void expect_start_option_answer(const std::string& program, const StartOptionCase& c,
                                       std::optional<int> status, const std::string& out,
                                       const std::string& err) {
    const std::string usage =
        "usage: " + program + " [-h] [--port PORT] [--host HOST] [--debug] [--no-browser]\n";
    const std::string name = program + " " + testing::PrintToString(c.args);
    EXPECT_EQ(status, c.status) << name;
    if (c.status != 0) {
        EXPECT_EQ(out, "") << name;
        EXPECT_EQ(err, usage + program + ": error: " + c.reason + "\n") << name;
        return;
    }
    EXPECT_EQ(err, "") << name;
    EXPECT_TRUE(out.starts_with(usage)) << name << "\n" << out;
    for (const char* option :
         {"-h, --help", "--port PORT", "--host HOST", "--debug", "--no-browser"}) {
        EXPECT_NE(out.find("\n  " + std::string(option) + " "), std::string::npos)
            << name << ": " << option;
    }
}

}  // namespace test_support
