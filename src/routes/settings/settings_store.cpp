/*
 * Serves the stored settings with defaults filled in, and saves changes by merging them into the
 * configuration. One table of defaults drives both directions: it gives the keys and fallbacks of
 * a read and the field types of the save's body. A save first merges inside a single configuration
 * update that also keeps the excluded folders from before and after, then works from those copies
 * to adjust the hidden rows, and last applies or announces the new settings to the scanner, the
 * bridge and the watcher.
 */
#include "routes/settings/settings_store.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/config.h"
#include "core/ipc_bridge/relayed_state.h"
#include "core/ipc_bridge/requests.h"
#include "http/model.h"
#include "http/params.h"
#include "http/response.h"
#include "routes/settings/exclude_sync.h"
#include "routes/settings/slicer_path_check.h"
#include "scanner/config.h"
#include "util/unicode_class.h"

namespace routes::settings {

namespace {

using Json = nlohmann::ordered_json;

constexpr long long kDefaultScanWorkers = 4;
constexpr long long kMaxScanWorkers = 8;
constexpr long long kMaxWatcherInterval = 86400;  // one day
// "auto" or a language code such as "de", "pt-BR" or "zh_Hant".
constexpr const char* kLanguagePattern = "auto|[a-z]{2,3}([-_][A-Za-z0-9]{2,8})?";

// The served keys in their order, with the defaults served in place of a
// missing key.
const Json& served_defaults() {
    // The JSON type of a default also picks the field type in SaveSettingsBody, so 60 yields an
    // integer and false a boolean. A new key whose default is a list needs a branch of its own
    // there, since it would otherwise end up as text.
    static const Json defaults = {
        {"slicers", Json::array()},
        {"printers", Json::array()},
        {"print_popup_minutes", 5},
        {"modelColorLight", "#cc6622"},
        {"modelColorDark", "#cc6622"},
        {"badgeStl", "#1e88e5"},
        {"badge3mf", "#7b1fa2"},
        {"badgeObj", "#388e3c"},
        {"invertRotH", false},
        {"invertRotV", false},
        {"invertPanH", false},
        {"invertPanV", true},
        {"ui_scale", 110},
        {"watcher_enabled", true},
        {"watcher_interval", 60},
        {"notify_on_scan", false},
        {"debug_enabled", false},
        {"ui_language", "auto"},
        {"group_mode", "off"},
        {"group_default", false},
        {"show_ratings", true},
        {"ignore_hidden", true},
        {"scan_workers", 4},
        {"delete_no_confirm", false},
        {"show_print_bed", false},
        {"bed_preset", ""},
        {"bed_size_x", 220},
        {"bed_size_y", 220},
        {"bed_size_z", 250},
        {"exclude_paths", Json::array()},
        {"thumb_quality", "medium"},
        {"tmf_thumb_mode", "preview"},
        {"gcode_watch_enabled", true},
        {"gcode_watch_folders", Json::array()},
    };
    return defaults;
}

// The texts of a list that are not blank once trimmed, as they were.
std::vector<std::string> non_blank_texts(const Json& list) {
    std::vector<std::string> kept;
    if (!list.is_array()) return kept;
    for (const Json& entry : list) {
        if (!entry.is_string()) continue;
        const std::string& text = entry.get_ref<const std::string&>();
        if (!util::strip_unicode_space(text).empty()) kept.push_back(text);
    }
    return kept;
}

// A stored value is returned whatever its type, null included, so callers must cope with something
// that is not a list; same_when_sorted and non_blank_texts both treat that as empty.
Json stored_list(const Json& cfg, const char* key) {
    const auto found = cfg.find(key);
    return found != cfg.end() ? *found : Json::array();
}

// Takes copies because it sorts them. Order is ignored but duplicates count: ["b","a"] equals
// ["a","b"], while ["a","a"] differs from ["a"].
bool same_when_sorted(Json a, Json b) {
    if (!a.is_array()) a = Json::array();
    if (!b.is_array()) b = Json::array();
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

// The standard library may answer 0 when the count is unknown; that is taken as one processor.
unsigned logical_processors() {
    const unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
}

// Steps that change the configuration; a refused slicer leaves it alone.
struct MergeOutcome {
    std::optional<std::string> refused_stem;
    Json old_excludes;
    Json new_excludes;
    Json cfg;
};

MergeOutcome merge_into_config(const Json& present) {
    MergeOutcome outcome;
    core::config::update_config([&](Json& cfg) {
        // Must be read before the merge below overwrites it, because the caller compares the old
        // and new lists.
        outcome.old_excludes = stored_list(cfg, "exclude_paths");
        if (present.contains("slicers")) {
            outcome.refused_stem = first_refused_slicer(present["slicers"]);
            // Returning before the first assignment leaves cfg untouched, and the outcome then
            // holds no new configuration; the caller has to look at refused_stem first.
            if (outcome.refused_stem) return false;
        }
        // Keys that were not sent keep their stored values, and a sent null is stored as null.
        for (const auto& [key, value] : present.items()) cfg[key] = value;
        if (cfg.contains("exclude_paths") && cfg["exclude_paths"].is_array()) {
            cfg["exclude_paths"] = non_blank_texts(cfg["exclude_paths"]);
        }
        // Applies to the stored count as well, even when this save did not send it. A stored 8 on
        // a machine with 4 processors becomes 4 with the next save of any setting.
        if (cfg.contains("scan_workers")) {
            cfg["scan_workers"] = clamp_scan_workers(cfg["scan_workers"], logical_processors());
        }
        outcome.new_excludes = stored_list(cfg, "exclude_paths");
        outcome.cfg = cfg;
        return true;
    });
    return outcome;
}

// Brings the watcher in line with the saved settings. With the watcher enabled but no library
// folders it returns early and leaves a running one as it is. A sent interval, even an unchanged
// one, stops a running watcher; the state is then asked again, so the same call that sees it
// stopped starts it anew.
void request_watcher(const Json& cfg, const Json& present) {
    const Json enabled = cfg.value("watcher_enabled", Json(true));
    if (core::config::is_truthy(enabled)) {
        if (!core::config::is_truthy(cfg.value("library_folders", Json::array()))) return;
        if (core::ipc_bridge::is_watcher_running() && present.contains("watcher_interval")) {
            core::ipc_bridge::stop_watcher();
        }
        if (!core::ipc_bridge::is_watcher_running()) core::ipc_bridge::start_watcher();
    } else if (core::ipc_bridge::is_watcher_running()) {
        core::ipc_bridge::stop_watcher();
    }
}

// The keys whose values have a declared set or range; a value outside it is
// refused before anything is stored. The interface offers these; an interval
// of 0 would poll without a pause, a negative worker count means nothing (0
// and counts above the processors are still taken and clamped), and the
// language code names a language file.
std::optional<http::Type> narrowed_type(const std::string& key) {
    if (key == "thumb_quality") return http::text().one_of({"low", "medium", "high"});
    if (key == "watcher_interval") return http::integer().between(1, kMaxWatcherInterval);
    if (key == "scan_workers") return http::integer().at_least(0);
    if (key == "ui_language") return http::text().matching(kLanguagePattern);
    return std::nullopt;
}

}  // namespace

// Built once, on the first call. The order of the branches matters: a narrowed type wins over the
// type derived from the default, and the list keys must be caught before the final branch turns
// what is left into text.
const http::Model& SaveSettingsBody() {
    static const http::Model model = [] {
        std::vector<http::Field> fields;
        const auto add = [&](const char* name, const http::Type& type) {
            fields.push_back(http::field(name, type.nullable(), nullptr));
        };
        for (const auto& [key, fallback] : served_defaults().items()) {
            if (auto narrowed = narrowed_type(key)) {
                add(key.c_str(), *narrowed);
            } else if (key == "slicers" || key == "printers") {
                add(key.c_str(), http::list_of(http::any_json()));
            } else if (key == "exclude_paths" || key == "gcode_watch_folders") {
                add(key.c_str(), http::list_of(http::text()));
            } else if (fallback.is_boolean()) {
                add(key.c_str(), http::boolean());
            } else if (fallback.is_number_integer()) {
                add(key.c_str(), http::integer());
            } else {
                add(key.c_str(), http::text());
            }
        }
        // These four are accepted and stored by a save but have no entry in the defaults, so
        // api_get_settings does not return them.
        add("full_3mf_analysis", http::boolean());
        add("default_sort", http::text());
        add("default_sort_order", http::text());
        add("auto_tag_overwrite", http::boolean());
        return http::Model("SaveSettingsBody", std::move(fields));
    }();
    return model;
}

Json api_get_settings() {
    const Json cfg = core::config::load_config();
    Json answer = Json::object();
    for (const auto& [key, fallback] : served_defaults().items()) {
        const auto stored = cfg.find(key);
        answer[key] = stored != cfg.end() ? *stored : fallback;
    }
    // Facts of this machine beside the settings, never stored: the most
    // workers a save keeps, and the folders watched for G-code before the
    // user's own (while the G-code watch is on).
    answer["scan_workers_max"] = scan_workers_upper(logical_processors());
    answer["gcode_default_folders"] = core::ipc_bridge::default_gcode_folders();
    return answer;
}

// Gives 1 for 0 processors, 4 for 4 and 8 for 16. The lower bound of 1 also matters to
// clamp_scan_workers, because std::clamp is undefined when its lower limit exceeds its upper one.
long long scan_workers_upper(unsigned processors) {
    return std::min<long long>(kMaxScanWorkers, std::max(1u, processors));
}

// The default goes through the final clamp too: null on a machine with 2 processors starts as 4
// and ends as 2. Infinite and NaN numbers, and texts that do not parse, keep the default in the
// same way.
long long clamp_scan_workers(const Json& value, unsigned processors) {
    long long workers = kDefaultScanWorkers;
    if (value.is_number_integer()) {
        workers = value.get<long long>();
    } else if (value.is_number_float() && std::isfinite(value.get<double>())) {
        // Converting a double outside the range of long long is undefined, so it is limited first.
        // 3.9 becomes 3, and 1e30 becomes 1e18, which the last line cuts to the upper limit.
        workers = static_cast<long long>(
            std::clamp(std::trunc(value.get<double>()), -1e18, 1e18));  // truncated toward zero
    } else if (value.is_string()) {
        if (auto parsed = http::parse_integer_text(value.get<std::string>())) workers = *parsed;
    }
    return std::clamp(workers, 1LL, scan_workers_upper(processors));
}

// Nothing after the merge runs for a refused slicer. The later steps come after the configuration
// update has returned, so whatever they reload is the new state.
Json api_save_settings(const Json& present) {
    MergeOutcome outcome = merge_into_config(present);
    if (outcome.refused_stem) {
        throw http::HttpError(400, "Ungültiger Slicer-Pfad: " + *outcome.refused_stem);
    }
    // Compares the old list as stored with the new one after tidying. An old ["/a", " "] that
    // becomes ["/a"] therefore counts as changed, although the row sync on the next line gets the
    // same texts for both.
    const bool exclude_changed = !same_when_sorted(outcome.old_excludes, outcome.new_excludes);
    sync_hidden_rows(non_blank_texts(outcome.old_excludes), non_blank_texts(outcome.new_excludes));

    const Json& cfg = outcome.cfg;
    core::config::set_debug_enabled(
        core::config::is_truthy(cfg.value("debug_enabled", Json(false))));
    scanner::config::apply_scanner_config();
    core::ipc_bridge::notify_config_changed();
    // Sending either key is enough, whether or not its value differs from the stored one.
    if (present.contains("gcode_watch_enabled") || present.contains("gcode_watch_folders")) {
        core::ipc_bridge::send_gcode_folders_config();
    }
    request_watcher(cfg, present);
    return Json{{"saved", true}, {"exclude_changed", exclude_changed}};
}

}  // namespace routes::settings
