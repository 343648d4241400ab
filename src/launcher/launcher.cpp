/*
 * Starts the supervisor in the foreground and reports when that fails. run reads the options,
 * finds the installation folder and passes what supervisor_start builds to the platform's process
 * runner. The failure path writes to standard error first and only then tries a desktop
 * notification, so the message does not depend on a desktop.
 */
#include "launcher/launcher.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "platform/paths.h"
#include "util/start_options.h"

extern char** environ;

namespace launcher {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPath = "PATH";
constexpr std::string_view kDataDir = "BRIMLOW_DATA_DIR";
constexpr std::chrono::seconds kNotificationTimeout{2};
constexpr std::string_view kDescription = "Brimlow — library of 3D-printing model files";

// An entry without "=" counts as a name as a whole, since substr accepts npos as "to the end".
std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The value of the first entry named `name` (as getenv finds it).
std::optional<std::string_view> variable_value(const char* const* environment,
                                               std::string_view name) {
    for (const char* const* entry = environment; entry && *entry; ++entry) {
        const std::string_view text = *entry;
        // The "=" right after the name rules out longer names: looking for "PATH" skips
        // "PATHEXT=x". The size check comes first so that the index stays within the text. The
        // result points into the environment block.
        if (text.size() > name.size() && text[name.size()] == '=' && text.starts_with(name)) {
            return text.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

// An empty old value stays out: a trailing ":" would put the working folder
// on the search path.
std::string search_path(const fs::path& app_dir, std::optional<std::string_view> old_value) {
    std::string value = app_dir.string();
    if (old_value && !old_value->empty()) value.append(":").append(*old_value);
    return value;
}

// A variable set to the empty text counts as not set, so DISPLAY= does not announce a desktop.
bool variable_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

bool desktop_present() { return variable_set("DISPLAY") || variable_set("WAYLAND_DISPLAY"); }

bool is_executable_file(const fs::path& path) {
    std::error_code error;
    // The regular-file test is needed besides access, because a folder with search permission also
    // passes X_OK. The error code keeps a missing path from throwing.
    return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

void notify(const fs::path& notify_send) {
    platform::ProcessOptions options;
    options.argv = {notify_send.string(),
                    "--app-name=Brimlow",
                    "--urgency=critical",
                    "--icon=dialog-error",
                    "Brimlow",
                    std::string(START_FAILED_TEXT)};
    options.timeout = kNotificationTimeout;
    try {
        platform::run_process(options);
    } catch (const std::exception&) {
        // The text is on standard error already; a notification is a courtesy.
    }
}

}  // namespace

std::vector<std::string> supervisor_environment(const fs::path& installation,
                                                const char* const* environment) {
    std::vector<std::string> entries;
    for (const char* const* entry = environment; entry && *entry; ++entry) {
        const std::string_view name = variable_name(*entry);
        // Every entry with one of these two names is dropped, duplicates too, so the ones appended
        // below are the only ones the supervisor sees. A data directory set by the user is
        // overridden as well.
        if (name != kPath && name != kDataDir) entries.emplace_back(*entry);
    }
    const fs::path app_dir = installation / "app";
    entries.push_back(std::string(kPath) + "=" +
                      search_path(app_dir, variable_value(environment, kPath)));
    entries.push_back(std::string(kDataDir) + "=" + (installation / "data").string());
    return entries;
}

platform::ForegroundOptions supervisor_start(const fs::path& installation,
                                             std::vector<std::string> argv,
                                             const char* const* environment) {
    platform::ForegroundOptions options;
    options.program = installation / "app" / "brimlow-core";
    // The first argument stays the name the launcher was called by, although program names another
    // file.
    options.argv = std::move(argv);
    options.env = supervisor_environment(installation, environment);
    options.cwd = installation;
    options.forwarded_signals = {SIGINT, SIGTERM, SIGHUP};
    return options;
}

std::optional<fs::path> find_notify_send(std::string_view path_value) {
    while (!path_value.empty()) {
        const size_t end = path_value.find(':');
        const fs::path folder(path_value.substr(0, end));
        // The remainder is taken before any test, so a skipped folder still moves the loop on. For
        // "/usr/bin::bin" the folders are "/usr/bin", an empty one and "bin", and the last two are
        // skipped as not absolute.
        path_value =
            end == std::string_view::npos ? std::string_view() : path_value.substr(end + 1);
        if (!folder.is_absolute()) continue;
        const fs::path candidate = folder / "notify-send";
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

void report_start_failure() {
    // The precision passes the length along, because a string_view does not promise a terminating
    // zero.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(START_FAILED_TEXT.size()),
                 START_FAILED_TEXT.data());
    std::fflush(stderr);
    if (!desktop_present()) return;
    // This is the launcher's own search path, without the app folder that is put in front for the
    // supervisor.
    const char* path_value = std::getenv("PATH");
    if (auto notify_send = find_notify_send(path_value ? path_value : "")) notify(*notify_send);
}

int run(int argc, char** argv) {
    // Read here so that neither help nor a mistyped option starts anything.
    const std::vector<std::string> options(argv + std::min(argc, 1), argv + argc);
    if (const auto status = util::answer_help_or_refusal(util::parse_start_options(options),
                                                         "brimlow", kDescription))
        return *status;
    try {
        const fs::path installation = platform::program_dir();
        // Unlike the parsed options, the arguments passed on include the program name.
        return platform::run_in_foreground(
            supervisor_start(installation, std::vector<std::string>(argv, argv + argc), environ));
    } catch (const platform::ProcessStartError&) {
        report_start_failure();
    } catch (const fs::filesystem_error&) {
        // /proc/self/exe unreadable: there is no installation folder to start from.
        report_start_failure();
    } catch (const std::exception& error) {
        // Other failures print their own message, since the start text would point to the wrong
        // cause. This handler has to come after the filesystem_error one, which it would otherwise
        // swallow as its base class.
        std::fprintf(stderr, "brimlow: %s\n", error.what());
    }
    // Reached only from the handlers; a supervisor that ran has its status returned above.
    return 1;
}

}  // namespace launcher
