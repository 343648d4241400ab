// brimlow-watcher: the child process of brimlow-core that polls the library
// folders and the G-code output folders and reports what changed. It takes
// no options; its standard streams are the channel to the supervisor.
#include <exception>
#include <string>

#include "core/ipc.h"
#include "core/tee.h"
#include "scanner/scanner_process.h"
#include "scanner/watcher/watcher_process.h"

int main() {
    int status = 1;
    try {
        status = scanner::watcher::process::run_watcher_process();
    } catch (...) {
        core::tee::write_stderr_line("Watcher process failed: " +
                                     core::ipc::current_exception_trace());
    }
    // The poll threads are not waited for: end at once, without running
    // static destructors under them.
    scanner::scanner_process::end_process(status);
}
