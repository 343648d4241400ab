// brimlow-api: the child process of brimlow-core that serves the HTTP API and
// the web interface (src/api/api_process.h).
#include <string>
#include <vector>

#include "api/api_process.h"

int main(int argc, char** argv) {
    api::end_api_process(api::run_api_process(std::vector<std::string>(argv + 1, argv + argc)));
}
