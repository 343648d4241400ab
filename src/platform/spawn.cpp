/*
 * Collects file actions and attributes in a Spawner, which posix_spawn then applies in the child.
 * The order of calls matters: redirect and open_null first, then finish, then spawn, because file
 * actions run in the order they were added. environment_with and c_strings prepare the arrays that
 * spawn passes on.
 */
#include "platform/spawn.h"

#include <signal.h>

#include <string_view>

extern char** environ;

namespace platform {
namespace {

void check(int err, const char* step) {
    if (err != 0) throw SpawnError(err, step);
}

}  // namespace

Spawner::Spawner() {
    check(posix_spawn_file_actions_init(&actions_), "posix_spawn_file_actions_init");
    // The destructor does not run when a constructor throws, so the file actions already
    // initialised are released here.
    if (int err = posix_spawnattr_init(&attributes_)) {
        posix_spawn_file_actions_destroy(&actions_);
        throw SpawnError(err, "posix_spawnattr_init");
    }
}

Spawner::~Spawner() {
    posix_spawnattr_destroy(&attributes_);
    posix_spawn_file_actions_destroy(&actions_);
}

void Spawner::redirect(int fd, int target) {
    check(posix_spawn_file_actions_adddup2(&actions_, fd, target),
          "posix_spawn_file_actions_adddup2");
}

void Spawner::open_null(int target, int flags) {
    check(posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0),
          "posix_spawn_file_actions_addopen");
}

void Spawner::finish(const std::filesystem::path& cwd, SpawnGroup group,
                     const std::vector<int>& default_signals) {
    // Must follow the queued redirects: a source descriptor of 3 or above has to be open still
    // when it is duplicated.
    check(posix_spawn_file_actions_addclosefrom_np(&actions_, 3),
          "posix_spawn_file_actions_addclosefrom_np");
    if (!cwd.empty()) {
        check(posix_spawn_file_actions_addchdir_np(&actions_, cwd.c_str()),
              "posix_spawn_file_actions_addchdir_np");
    }
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal_number : default_signals)
        check(sigaddset(&defaults, signal_number), "sigaddset");
    // A blocked mask and ignored signals both survive exec, so the child would otherwise inherit
    // them from the caller.
    check(posix_spawnattr_setsigmask(&attributes_, &none), "posix_spawnattr_setsigmask");
    check(posix_spawnattr_setsigdefault(&attributes_, &defaults), "posix_spawnattr_setsigdefault");
    // Group 0 means the child's own pid becomes its group id. It takes effect only with
    // POSIX_SPAWN_SETPGROUP; a new session brings its own group.
    check(posix_spawnattr_setpgroup(&attributes_, 0), "posix_spawnattr_setpgroup");
    const short group_flag =
        group == SpawnGroup::own_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    check(posix_spawnattr_setflags(&attributes_,
                                   POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | group_flag),
          "posix_spawnattr_setflags");
}

pid_t Spawner::spawn(const std::vector<std::string>& argv, char* const* envp,
                     const std::filesystem::path& program) {
    if (argv.empty() && program.empty()) throw SpawnError(EINVAL, "empty command");
    const std::vector<char*> args = c_strings(argv);
    pid_t pid = -1;
    // The error comes back as the return value, not in errno.
    const int err =
        program.empty()
            ? posix_spawnp(&pid, args[0], &actions_, &attributes_, args.data(), envp)
            : posix_spawn(&pid, program.c_str(), &actions_, &attributes_, args.data(), envp);
    if (err != 0) throw SpawnError(err, program.empty() ? argv.front() : program.string());
    return pid;
}

std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        // An entry without '=' counts as a name in full, since find then gives npos.
        const std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& [extra_name, value] : extra) replaced = replaced || extra_name == name;
        if (!replaced) entries.emplace_back(text);
    }
    // With PATH=/bin in `extra`, an inherited PATH=/usr/bin was skipped above and PATH=/bin is
    // appended here. A name given twice in `extra` yields two entries.
    for (const auto& [name, value] : extra) entries.push_back(name + "=" + value);
    return entries;
}

std::vector<char*> c_strings(const std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (const auto& word : words) pointers.push_back(const_cast<char*>(word.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace platform
