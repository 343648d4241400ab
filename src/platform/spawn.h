// One posix_spawn of a program: the child's standard streams redirected or
// put on /dev/null, every other descriptor closed, the folder entered, a
// process group (or session) of its own, no blocked signals and default
// handling of the named signals. Every set-up call is checked; a failed one
// throws SpawnError, as does a program that cannot be started.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace platform {

struct SpawnError : std::system_error {
    SpawnError(int err, std::string failed)
        : std::system_error(err, std::generic_category(), failed), subject(std::move(failed)) {}
    std::string subject;  // the program, or the set-up step that failed
};

enum class SpawnGroup { own_group, own_session };

// glibc runs the file actions and attributes in the child between clone and
// exec, where only async-signal-safe work is allowed.
class Spawner {
  public:
    Spawner();
    ~Spawner();
    Spawner(const Spawner&) = delete;
    Spawner& operator=(const Spawner&) = delete;

    void redirect(int fd, int target);
    void open_null(int target, int flags);

    // The last set-up: close every descriptor above standard error, enter
    // `cwd` (unless empty), start with no blocked signals, `default_signals`
    // at their default action and the group or session of its own.
    void finish(const std::filesystem::path& cwd, SpawnGroup group,
                const std::vector<int>& default_signals);

    // argv[0] is looked up in PATH unless the program's path is given.
    pid_t spawn(const std::vector<std::string>& argv, char* const* envp,
                const std::filesystem::path& program = {});

  private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attributes_{};
};

// This process's environment with `extra` added, replacing entries of the
// same names.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& extra);

// The null-terminated pointer array of argv or envp; valid while `words` is.
std::vector<char*> c_strings(const std::vector<std::string>& words);

}  // namespace platform
