// brimlow-watcher: the child process of brimlow-core that polls the library
// folders and the G-code output folders and reports what changed. It takes
// no options; its standard streams are the channel to the supervisor
// (src/scanner/watcher/watcher_process.h).
#include "scanner/watcher/watcher_process.h"

int main() { scanner::watcher::process::run_watcher_program(); }
