#include "scanner/renderer/process_run.h"

#include <chrono>
#include <cmath>

#include "platform/process.h"

namespace scanner::renderer {

RunResult _run_subprocess_interruptible(const std::vector<std::string>& cmd,
                                        const std::optional<std::string>& input_data,
                                        double timeout) {
    platform::ProcessOptions options;
    options.argv = cmd;
    options.stdin_data = input_data;
    options.timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(timeout * 1000)));
    platform::ProcessResult done = platform::run_process(options);
    return RunResult{done.term_signal != 0 ? -done.term_signal : done.exit_code,
                     std::move(done.out), std::move(done.err)};
}

}  // namespace scanner::renderer
