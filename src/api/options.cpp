/*
 * Reads the arguments in one pass from left to right and gathers what they say in a CommandLine.
 * An argument is split at "=" if it has that form, completed with the next argument if it still
 * needs a value, and then matched. A help flag or the first error ends the pass at once, so
 * nothing after it is looked at.
 */
#include "api/options.h"

#include <exception>
#include <optional>

namespace api {

namespace {

std::optional<int> port_number(const std::string& text) {
    try {
        std::size_t used = 0;
        const int port = std::stoi(text, &used);
        // Text left over after the number refuses it: "80x" converts to 80 with 2 of 3 characters
        // used.
        if (used == text.size()) return port;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

CommandLine refused(std::string reason) {
    CommandLine result;
    result.outcome = CommandLine::Outcome::refused;
    result.reason = std::move(reason);
    return result;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine result;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::optional<std::string> value;
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            // Only the first "=" splits, so "--host=a=b" gives the value "a=b".
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        const bool takes_value = arg == "--port" || arg == "--host";
        if (takes_value && !value) {
            if (i + 1 >= args.size()) return refused("argument " + arg + ": expected one argument");
            // Steps over the value, so that the loop does not read it again as an argument.
            value = args[++i];
        }
        if (arg == "--port") {
            const auto port = port_number(*value);
            if (!port) return refused("argument --port: invalid int value: '" + *value + "'");
            result.options.port = *port;
        } else if (arg == "--host") {
            result.options.host = *value;
        } else if (arg == "--debug" && !value) {
            // With a value, as in "--debug=1", the flag falls through to the refusal below.
            result.options.debug = true;
        } else if (arg == "--no-browser" && !value) {
            // accepted and ignored
        } else if (arg == "-h" || arg == "--help") {
            result.outcome = CommandLine::Outcome::help;
            return result;
        } else {
            return refused("unrecognized arguments: " + args[i]);
        }
    }
    return result;
}

}  // namespace api
