// brimlow-scanner: the child process of brimlow-core that runs the library
// scans on its commands and reports their progress and log lines. It takes no
// options; its standard streams are the channel to the supervisor
// (src/scanner/scanner_process.h).
#include "scanner/scanner_process.h"

int main() { scanner::scanner_process::run_scanner_program(); }
