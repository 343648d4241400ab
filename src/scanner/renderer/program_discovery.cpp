/*
 * Looks up programs by name in an ordered folder list, remembers each outcome, and runs them
 * without arguments to learn from their usage text what they are. One Discovery object holds the
 * cached paths, the capability flag and the folder override, guarded by its mutex. The finders all
 * go through find_program; the probes call a finder first and run the child with the mutex free.
 * Misses are cached too, so a program installed later is seen only after reset_discovery.
 */
#include "scanner/renderer/program_discovery.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/paths.h"
#include "scanner/renderer/process_run.h"
#include "scanner/renderer/run_log.h"
#include "util/utf8.h"

namespace scanner::renderer {

namespace fs = std::filesystem;

namespace {

struct Discovery {
    std::mutex lock;
    // When set, it replaces the default folders entirely; an empty list makes every search miss.
    std::optional<std::vector<fs::path>> folder_override;
    std::map<std::string, std::optional<fs::path>> found;  // an entry once searched
    // Empty until the first probe ends; false is a cached answer as well.
    std::optional<bool> render_3mf_capable;
};

// The local static is built on first use, thread-safe by the language, and shared by all callers.
Discovery& discovery() {
    static Discovery state;
    return state;
}

// The error_code overload turns a missing or unreachable path into false instead of an exception.
// The regular-file test is needed because a folder can pass X_OK too.
bool is_executable_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<fs::path> default_search_folders() {
    const char* path_env = std::getenv("PATH");
    return renderer_search_folders(platform::program_dir(), path_env ? path_env : "");
}

// Holds the lock for the whole search, so callers racing for one name search once and the others
// read the entry. Never call it with the lock held: std::mutex is not recursive.
std::optional<fs::path> find_program(const std::string& name) {
    Discovery& state = discovery();
    std::lock_guard guard(state.lock);
    if (const auto it = state.found.find(name); it != state.found.end()) return it->second;
    std::optional<fs::path> hit;
    const auto folders = state.folder_override ? *state.folder_override : default_search_folders();
    for (const fs::path& folder : folders) {
        if (is_executable_file(folder / name)) {
            // The first folder wins, so with the default folders a program beside the running one
            // beats its namesake on PATH.
            hit = folder / name;
            break;
        }
    }
    state.found[name] = hit;
    return hit;
}

// Left-justifies text to width code points (longer text stays whole).
std::string ljust(std::string text, std::size_t width) {
    // Counts code points because the texts hold umlauts: "benötigt" is 9 bytes but 8 characters.
    const std::size_t length = util::utf8_length(text);
    if (length < width) text.append(width - length, ' ');
    return text;
}

// Takes a string and not a char because "═" is three bytes in UTF-8.
std::string repeat(std::string_view piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

std::string missing_renderer_message(const std::vector<std::string>& missing) {
    std::string names;
    for (const auto& name : missing) names += (names.empty() ? "" : " + ") + name;
    const std::vector<std::string> body = {
        "  Brimlow benötigt die kompilierten Renderer-Programme.",
        "  Ohne diese kann die Anwendung nicht starten.",
        "",
        "  Kompilierung:",
        "    " + ljust("Windows:", 10) + "nicht unterstützt",
        "    " + ljust("Linux:", 10) + "cmake --build build/release  oder  scripts/run",
        "",
        "  Manuell:",
        "    cmake --build --preset release --target trirender",
        "    cmake --build --preset release --target lumrender",
        "    cmake --build --preset release --target polyrender",
    };
    std::string message = "\n";
    message += "  ╔" + repeat("═", 62) + "╗\n";
    message += "  ║  FEHLER: Renderer fehlt — " + ljust(names, 32) + "║\n";
    message += "  ╠" + repeat("═", 62) + "╣\n";
    for (const auto& line : body) message += "  ║" + ljust(line, 60) + "║\n";
    message += "  ╚" + repeat("═", 62) + "╝\n";
    return message;
}

// A no-argument run whose captured output both streams show, stdout first.
std::pair<int, std::string> usage_run(const fs::path& program, double timeout) {
    const RunResult run = _run_subprocess_interruptible({program.string()}, std::nullopt, timeout);
    return {run.returncode, util::decode_utf8_replace(run.out + run.err)};
}

}  // namespace

std::vector<fs::path> renderer_search_folders(const fs::path& program_dir,
                                              std::string_view path_env) {
    std::vector<fs::path> folders = {program_dir, program_dir / "bin"};
    // For example "/usr/bin::tools:/opt" adds /usr/bin and /opt.
    while (!path_env.empty()) {
        const auto colon = path_env.find(':');
        const fs::path entry(path_env.substr(0, colon));
        if (entry.is_absolute()) folders.push_back(entry);
        // Without another colon the rest must be emptied here: npos + 1 wraps to 0, and the loop
        // would never advance.
        path_env =
            colon == std::string_view::npos ? std::string_view{} : path_env.substr(colon + 1);
    }
    return folders;
}

void reset_discovery(std::optional<std::vector<fs::path>> folders) {
    Discovery& state = discovery();
    // One lock covers all three changes, so no lookup can pair the new folders with old cached
    // paths.
    std::lock_guard guard(state.lock);
    state.folder_override = std::move(folders);
    state.found.clear();
    state.render_3mf_capable.reset();
}

std::optional<fs::path> _find_native_renderer() { return find_program("trirender"); }
std::optional<fs::path> _find_3mf_renderer() { return find_program("lumrender"); }
std::optional<fs::path> _find_obj_renderer() { return find_program("polyrender"); }

std::optional<fs::path> _find_3mf_binary() {
    if (auto lumrender = _find_3mf_renderer()) return lumrender;
    return _find_native_renderer();
}

bool has_native_renderer() { return _find_native_renderer().has_value(); }

// Looks up all three before throwing, so one message names every missing program.
void require_native_renderers() {
    std::vector<std::string> missing;
    if (!_find_native_renderer()) missing.push_back("trirender");
    if (!_find_3mf_renderer()) missing.push_back("lumrender");
    if (!_find_obj_renderer()) missing.push_back("polyrender");
    if (!missing.empty()) throw std::runtime_error(missing_renderer_message(missing));
}

std::pair<bool, std::string> _test_native_renderer(double timeout) {
    const auto program = _find_native_renderer();
    if (!program) return {false, "Binary nicht gefunden"};
    try {
        const auto [code, output] = usage_run(*program, timeout);
        // Only the usage title decides; the exit status merely appears in the failure text.
        if (output.find("STL Thumbnail Renderer") != std::string::npos) {
            return {true, "OK (" + program->string() + ")"};
        }
        return {false, "Unerwartete Ausgabe (exit=" + std::to_string(code) + ")"};
    } catch (const std::exception& e) {
        return {false, describe(e)};
    }
}

// The lock is taken twice, around the run but not during it: the finder needs the same mutex and
// would deadlock, and a slow child would block every other lookup.
bool _has_render_3mf_support(double timeout) {
    {
        Discovery& state = discovery();
        std::lock_guard guard(state.lock);
        if (state.render_3mf_capable) return *state.render_3mf_capable;
    }
    bool capable = false;
    if (const auto program = _find_3mf_binary()) {
        try {
            capable = usage_run(*program, timeout).second.find("--render-3mf") != std::string::npos;
        } catch (const std::exception&) {
            // A failed or timed-out run counts as no support.
            capable = false;
        }
    }
    Discovery& state = discovery();
    std::lock_guard guard(state.lock);
    // Another thread may have finished its probe meanwhile; the first stored answer stands, so all
    // callers agree.
    if (!state.render_3mf_capable) state.render_3mf_capable = capable;
    return *state.render_3mf_capable;
}

}  // namespace scanner::renderer
