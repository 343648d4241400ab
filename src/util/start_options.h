// The start options of brimlow, brimlow-core and brimlow-api, which each
// hands on unchanged to the next: `[-h] [--port PORT] [--host HOST]
// [--debug] [--no-browser]`, values as the next argument or after "=". Each
// program reads them before it starts anything, so that a line it refuses
// never reaches a child that the supervisor would restart for ever.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

struct StartOptions {
    int port = 8776;
    std::string host = "0.0.0.0";
    bool debug = false;
    bool no_browser = false;  // accepted; nothing opens a browser
};

struct StartCommandLine {
    enum class Outcome { run, help, refused };
    Outcome outcome = Outcome::run;
    StartOptions options;  // for run
    std::string reason;    // for refused: "argument --port: invalid int value: 'x'", ...
};

// The arguments after the program name. Reading them has no effects.
StartCommandLine parse_start_options(const std::vector<std::string>& args);

// "usage: <program> [-h] [--port PORT] [--host HOST] [--debug] [--no-browser]"
std::string start_usage(std::string_view program);

// The usage, the program's description and one line per option.
std::string start_help(std::string_view program, std::string_view description);

// What a program does with a line that is not to run: the help on standard
// output and status 0, or the usage and "<program>: error: <reason>" on
// standard error and status 2. None for a line to run.
std::optional<int> answer_help_or_refusal(const StartCommandLine& command_line,
                                          std::string_view program, std::string_view description);

}  // namespace util
