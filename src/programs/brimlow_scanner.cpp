// brimlow-scanner: the child process of brimlow-core that runs the library
// scans on its commands and reports their progress and log lines. It takes no
// options; its standard streams are the channel to the supervisor.
#include <exception>
#include <string>

#include "core/ipc/child_log.h"
#include "core/tee.h"
#include "scanner/scanner_process.h"

int main() {
    namespace process = scanner::scanner_process;
    int status = 1;
    try {
        status = process::run_scanner_process(process::orchestrator_control());
    } catch (...) {
        core::tee::write_stderr_line("Scanner process failed: " +
                                     core::ipc::current_exception_trace());
    }
    process::end_process(status);
}
