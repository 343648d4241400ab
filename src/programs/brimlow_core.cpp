// brimlow-core: the supervisor of brimlow-api, brimlow-scanner and
// brimlow-watcher (src/supervisor/supervisor_process.h).
#include <string>
#include <vector>

#include "supervisor/supervisor_process.h"

int main(int argc, char** argv) {
    return supervisor::run_supervisor_process(std::vector<std::string>(argv + 1, argv + argc));
}
