// One run of a renderer program as a child process: its standard input fed,
// both outputs read at once, the whole run under one deadline.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace scanner::renderer {

struct RunResult {
    int returncode = 0;  // exit status, or minus the signal that ended the child
    std::string out;
    std::string err;
};

// Runs cmd with input_data on standard input (the null device without it),
// writing it and reading both outputs at once under one deadline. Throws
// platform::ProcessTimeout (the child's process group killed and reaped) or
// platform::ProcessStartError.
RunResult _run_subprocess_interruptible(const std::vector<std::string>& cmd,
                                        const std::optional<std::string>& input_data = std::nullopt,
                                        double timeout = 90.0);

}  // namespace scanner::renderer
