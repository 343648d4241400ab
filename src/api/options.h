// The command line of brimlow-api, read the way the supervisor writes it:
// `[-h] [--port PORT] [--host HOST] [--debug] [--no-browser]`, values as the
// next argument or after "=". Reading it has no effects; the process prints
// and exits as the result says.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace api {

struct Options {
    int port = 8776;
    std::string host = "0.0.0.0";
    bool debug = false;
};

inline constexpr std::string_view kUsage =
    "usage: brimlow-api [-h] [--port PORT] [--host HOST] [--debug] [--no-browser]";

struct CommandLine {
    enum class Outcome { run, help, refused };
    Outcome outcome = Outcome::run;
    Options options;     // for run
    std::string reason;  // for refused: "argument --port: invalid int value: 'x'", ...
};

// The arguments after the program name. "--no-browser" is accepted and ignored.
CommandLine parse_command_line(const std::vector<std::string>& args);

}  // namespace api
