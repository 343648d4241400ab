// A stand-in for a program that holds some of its runs at a gate the test
// opens: a test can then act (kill a process, look at the disk) while an
// operation is known to be under way.
#pragma once

#include <filesystem>
#include <string>

#include "support/temp_folder.h"

namespace test_support {

// A script at `path` that runs `program` with its arguments; when the shell
// condition `hold_when` holds, it first waits until the file `gate`/open
// exists or the folder `gate` is gone. `gate` is made; a condition may make
// `gate`/first to tell the first run from later ones.
inline void write_gated_program(const std::filesystem::path& path,
                                const std::filesystem::path& program,
                                const std::filesystem::path& gate, const std::string& hold_when) {
    std::filesystem::create_directories(gate);
    const std::string g = "'" + gate.string() + "'";
    write_script(path, "if " + hold_when + "; then\n  while [ -d " + g + " ] && [ ! -e " + g +
                           "/open ]; do sleep 0.05; done\nfi\nexec '" + program.string() +
                           "' \"$@\"");
}

}  // namespace test_support
