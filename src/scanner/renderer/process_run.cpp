/*
 * Turns a command line into one blocking child run: the timeout and memory limit go into
 * ProcessOptions, run_process does the work, and its result is folded into a RunResult. The limit
 * is worked out again for each run.
 */
#include "scanner/renderer/process_run.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "platform/process.h"

namespace scanner::renderer {

std::optional<std::uint64_t> renderer_address_space_limit() {
#if defined(__SANITIZE_ADDRESS__)
    return std::nullopt;
#else
    const core::config::Json config = core::config::load_config();
    const auto setting = config.find("renderer_memory_limit_mb");
    double mib = static_cast<double>(kDefaultRendererMemoryLimitMb);
    if (setting != config.end() && setting->is_number()) mib = setting->get<double>();
    // Negated so that NaN, too, means no limit.
    if (!(mib > 0)) return std::nullopt;
    // The cap keeps the product near 1.05e18, which fits 64 bits; 4096 gives 4294967296 bytes.
    return static_cast<std::uint64_t>(std::min(mib, 1e12) * 1024 * 1024);
#endif
}

RunResult _run_subprocess_interruptible(const std::vector<std::string>& cmd,
                                        const std::optional<std::string>& input_data,
                                        double timeout) {
    platform::ProcessOptions options;
    options.argv = cmd;
    options.stdin_data = input_data;
    // Rounded up, so 0.0004 s becomes 1 ms and not 0.
    options.timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(timeout * 1000)));
    if (const std::optional<std::uint64_t> limit = renderer_address_space_limit()) {
        options.limits.push_back({RLIMIT_AS, *limit});
    }
    platform::ProcessResult done = platform::run_process(options);
    // A child ended by signal 9 gives -9.
    return RunResult{done.term_signal != 0 ? -done.term_signal : done.exit_code,
                     std::move(done.out), std::move(done.err)};
}

}  // namespace scanner::renderer
