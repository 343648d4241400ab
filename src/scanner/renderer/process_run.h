// One run of a renderer program as a child process: its standard input fed,
// both outputs read at once, the whole run under one deadline and an
// address-space limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace scanner::renderer {

struct RunResult {
    int returncode = 0;  // exit status, or minus the signal that ended the child
    std::string out;
    std::string err;
};

// The address space a renderer run may take, in MiB, unless the
// configuration's "renderer_memory_limit_mb" says otherwise (0 or less: no
// limit): a hostile model then costs one failed run, never the machine's
// memory.
inline constexpr std::int64_t kDefaultRendererMemoryLimitMb = 4096;

// The limit in bytes for the next run, read from the configuration; none
// when it is switched off, and in sanitizer builds, whose programs reserve
// terabytes of address space for their own bookkeeping.
std::optional<std::uint64_t> renderer_address_space_limit();

// Runs cmd with input_data on standard input (the null device without it)
// and the renderers' address-space limit, writing the input and reading both
// outputs at once under one deadline. Throws
// platform::ProcessTimeout (the child's process group killed and reaped) or
// platform::ProcessStartError.
RunResult _run_subprocess_interruptible(const std::vector<std::string>& cmd,
                                        const std::optional<std::string>& input_data = std::nullopt,
                                        double timeout = 90.0);

}  // namespace scanner::renderer
