// A stand-in supervisor for the launcher's tests, placed as app/brimlow-core:
// it becomes a shell (same process, so $$ is what the launcher started) that
// runs the script file named by STAND_IN_SCRIPT with its own argv[0] as $0
// and its arguments as "$@".
#include <unistd.h>

#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (std::getenv("STAND_IN_SCRIPT") == nullptr) return 125;
    char shell[] = "sh";
    char dash_c[] = "-c";
    char source[] = ". \"$STAND_IN_SCRIPT\"";
    std::vector<char*> words{shell, dash_c, source};
    for (int i = 0; i < argc; ++i) words.push_back(argv[i]);
    words.push_back(nullptr);
    ::execv("/bin/sh", words.data());
    return 127;
}
