// STEP files: a fixed record without geometry, and a thumbnail when the
// optional tessellation plugin is installed: the plugin writes an OBJ mesh,
// polyrender draws it.

#include <dlfcn.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/file_ops.h"
#include "platform/paths.h"
#include "scanner/file_processor/file_processor_branch.h"
#include "scanner/logging.h"
#include "scanner/renderer/process_run.h"
#include "scanner/renderer/program_discovery.h"
#include "scanner/renderer/staging.h"
#include "util/clock.h"
#include "util/unicode_class.h"

namespace scanner::file_processor {
namespace fs = std::filesystem;

namespace {

using StepToObj = int (*)(const char* step_path, const char* obj_path);

constexpr double kPolyrenderTimeout = 15.0;
constexpr const char* kStepThumbSize = "256";

std::mutex plugin_mutex;
std::optional<fs::path> plugin_dir_override;
// Loaded plugins by file path; a plugin stays loaded for the process's life.
std::map<fs::path, StepToObj> loaded_plugins;

// The plugin's entry point, loading it on first use. Only the absolute path
// in our own plugin folder is tried: never a folder above the application
// and never the loader's search path, so nothing else can stand in for it.
StepToObj load_step_plugin() {
    const fs::path file = step_plugin_dir() / kStepPluginFile;
    std::lock_guard lock(plugin_mutex);
    if (const auto found = loaded_plugins.find(file); found != loaded_plugins.end())
        return found->second;
    if (!file.is_absolute() || !fs::is_regular_file(file)) return nullptr;
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    auto entry = reinterpret_cast<StepToObj>(::dlsym(handle, "step_to_obj"));
    if (entry == nullptr) {
        ::dlclose(handle);
        return nullptr;
    }
    loaded_plugins.emplace(file, entry);
    return entry;
}

// A fresh name in this process's private temporary folder; the file itself
// is made by whoever writes it.
fs::path temp_name(const char* suffix) {
    static std::atomic<unsigned long> counter{0};
    return platform::private_temp_dir() /
           ("brml_step_" + std::to_string(counter.fetch_add(1)) + suffix);
}

void log_step(const std::string& text) { logging::_print("  │ STEP: " + text); }

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw fs::filesystem_error("cannot read", path, std::make_error_code(std::errc::io_error));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Tessellates, renders and copies the picture into place. Throws on
// failures other than the ones it reports itself.
bool tessellate_and_render(StepToObj step_to_obj, const fs::path& polyrender,
                           const fs::path& step_input, const fs::path& thumb_path) {
    const platform::RemovedAtEnd tmp_obj(temp_name(".obj"));
    const platform::RemovedAtEnd tmp_png(temp_name(".png"));
    const int status = step_to_obj(step_input.c_str(), tmp_obj.path().c_str());
    if (status != 0 || !fs::exists(tmp_obj.path())) {
        log_step("Tessellation fehlgeschlagen (rc=" + std::to_string(status) + ")");
        return false;
    }
    const auto run = renderer::_run_subprocess_interruptible(
        {polyrender.string(), tmp_obj.path().string(), tmp_png.path().string(), kStepThumbSize},
        std::nullopt, kPolyrenderTimeout);
    if (run.returncode != 0 || !fs::exists(tmp_png.path())) {
        log_step("polyrender Render fehlgeschlagen (rc=" + std::to_string(run.returncode) + ")");
        return false;
    }
    platform::write_file_atomic(thumb_path, read_file(tmp_png.path()));
    fs::last_write_time(thumb_path, fs::last_write_time(tmp_png.path()));
    return true;
}

file_meta step_record(const std::string& file_type) {
    using nlohmann::ordered_json;
    return file_meta{{"triangle_count", 0},
                     {"vertex_count", 0},
                     {"bbox", ordered_json::array({0, 0, 0})},
                     {"center", ordered_json::array({0, 0, 0})},
                     {"is_binary", true},
                     {"file_type", file_type},
                     {"object_count", 1},
                     {"objects", ordered_json::array()},
                     {"profiles", ordered_json::array()},
                     {"title", ""},
                     {"author", ""},
                     {"description", ""},
                     {"geometry_parsed", 1}};
}

std::string lower_suffix_without_dot(const fs::path& path) {
    const std::string suffix = path.extension().string();
    return util::ascii_lower(suffix.empty() ? suffix : suffix.substr(1));
}

}  // namespace

fs::path step_plugin_dir() {
    {
        std::lock_guard lock(plugin_mutex);
        if (plugin_dir_override) return *plugin_dir_override;
    }
    return platform::program_dir() / "plugins" / "step" / "libs";
}

void set_step_plugin_dir_for_testing(std::optional<fs::path> folder) {
    std::lock_guard lock(plugin_mutex);
    plugin_dir_override = std::move(folder);
}

bool _generate_step_thumbnail(const fs::path& filepath, const fs::path& thumb_path) {
    const StepToObj step_to_obj = load_step_plugin();
    if (step_to_obj == nullptr) {
        log_step("Tessellierungsmodul nicht verfügbar (kein Thumbnail möglich)");
        return false;
    }
    const auto polyrender = renderer::_find_obj_renderer();
    if (!polyrender) {
        log_step("polyrender nicht gefunden (kein Thumbnail möglich)");
        return false;
    }
    const auto staged = renderer::_ensure_ascii_input_path(filepath);
    try {
        return tessellate_and_render(step_to_obj, *polyrender, staged.path(), thumb_path);
    } catch (const std::exception& error) {
        log_step(std::string("Thumbnail-Fehler: ") + error.what());
        return false;
    }
}

void process_step(branch_state& state) {
    state.t_parse_start = util::monotonic_seconds();
    state.meta = step_record(lower_suffix_without_dot(state.file_path));
    state.t_parse_end = util::monotonic_seconds();

    state.generate_main_thumbnail(_generate_step_thumbnail);

    if (state.thumb_ok) {
        log_step(state.file_name + " — Thumbnail generiert");
    } else {
        log_step(state.file_name + " — kein Thumbnail (Tessellierungsmodul fehlt?)");
    }
}

}  // namespace scanner::file_processor
