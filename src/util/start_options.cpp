/*
 * Reads a program's start options and answers a line that is not to run. parse_start_options walks
 * the arguments from left to right and stops at the first help request or refusal. Its result then
 * goes to answer_help_or_refusal, which prints the text and gives the exit status, or gives
 * nothing when the program should go on.
 */
#include "util/start_options.h"

#include <cstdio>
#include <exception>

namespace util {

namespace {

constexpr int kHighestPort = 65535;

// stoi throws for text without a leading number or beyond the range of int, but stops quietly at
// trailing characters; comparing used with the length catches those, so "80x" gives nothing.
std::optional<int> whole_number(const std::string& text) {
    try {
        std::size_t used = 0;
        const int number = std::stoi(text, &used);
        if (used == text.size()) return number;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

StartCommandLine refused(std::string reason) {
    StartCommandLine result;
    result.outcome = StartCommandLine::Outcome::refused;
    result.reason = std::move(reason);
    return result;
}

// A port the server cannot bind would end the API at every start.
std::optional<std::string> port_refusal(const std::string& value, int& port) {
    const auto number = whole_number(value);
    if (!number) return "argument --port: invalid int value: '" + value + "'";
    if (*number < 1 || *number > kHighestPort)
        return "argument --port: not a port number (1 to 65535): '" + value + "'";
    // Written only after both checks, so a refused value leaves the caller's port as it was.
    port = *number;
    return std::nullopt;
}

void write_text(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

StartCommandLine parse_start_options(const std::vector<std::string>& args) {
    StartCommandLine result;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::optional<std::string> value;
        // Splits at the first "=" only: "--host=a=b" gives the value "a=b". "--port=" gives an
        // empty value, which counts as present and is then refused as no number.
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        const bool takes_value = arg == "--port" || arg == "--host";
        if (takes_value && !value) {
            if (i + 1 >= args.size()) return refused("argument " + arg + ": expected one argument");
            // Steps over the value, so the loop does not read it again as an option.
            value = args[++i];
        }
        if (arg == "--port") {
            if (auto reason = port_refusal(*value, result.options.port)) return refused(*reason);
        } else if (arg == "--host") {
            result.options.host = *value;
        } else if (arg == "--debug" && !value) {
            result.options.debug = true;
        } else if (arg == "--no-browser" && !value) {
            result.options.no_browser = true;
        } else if (arg == "-h" || arg == "--help") {
            // Later arguments are not looked at: "-h --port x" shows the help, while "--port x -h"
            // has already been refused.
            result.outcome = StartCommandLine::Outcome::help;
            return result;
        } else {
            // Quotes args[i] because arg may have lost its "=" part: "--debug=1" lands here, as
            // that flag takes no value, and is shown in full.
            return refused("unrecognized arguments: " + args[i]);
        }
    }
    return result;
}

std::string start_usage(std::string_view program) {
    return "usage: " + std::string(program) +
           " [-h] [--port PORT] [--host HOST] [--debug] [--no-browser]";
}

std::string start_help(std::string_view program, std::string_view description) {
    return start_usage(program) + "\n\n" + std::string(description) +
           "\n\n"
           "options:\n"
           "  -h, --help    show this help message and exit\n"
           "  --port PORT   port of the web interface (default: 8776)\n"
           "  --host HOST   address the web interface listens on (default: 0.0.0.0)\n"
           "  --debug       log every HTTP request\n"
           "  --no-browser  accepted for compatibility; no browser is opened\n";
}

std::optional<int> answer_help_or_refusal(const StartCommandLine& command_line,
                                          std::string_view program, std::string_view description) {
    switch (command_line.outcome) {
        case StartCommandLine::Outcome::run:
            return std::nullopt;
        case StartCommandLine::Outcome::help:
            write_text(stdout, start_help(program, description));
            return 0;
        case StartCommandLine::Outcome::refused:
            write_text(stderr, start_usage(program) + "\n" + std::string(program) +
                                   ": error: " + command_line.reason + "\n");
            return 2;
    }
    // Reached only if outcome holds none of the three named values, which then counts as a line to
    // run.
    return std::nullopt;
}

}  // namespace util
