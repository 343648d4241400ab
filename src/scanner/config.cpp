/*
 * Holds the scan options of the process and tests paths against the excluded folders. Both
 * configure_scanner overloads replace all the options under one lock and normalise the folders at
 * that point, so that is_path_excluded can make do with a bare prefix test. The folder list is
 * read under the same lock, whereas the two flags are atomics read without it.
 * apply_scanner_config feeds the raw-value overload from the configuration file.
 */
#include "scanner/config.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/config.h"

namespace scanner::config {
namespace {

// Because flag readers skip the lock, they may see a new flag while the folder list is still being
// replaced.
struct Options {
    std::atomic<bool> ignore_hidden_dirs{true};
    std::atomic<bool> full_3mf_analysis{false};
    std::mutex lock;  // _config_lock: guards exclude_paths
    std::vector<std::string> exclude_paths;
};

Options& options() {
    // Built on first use, which C++ makes thread-safe, so it is ready even for callers that run
    // during static initialisation.
    static Options instance;
    return instance;
}

// True for an empty text as well, since all_of holds on an empty range. The unsigned char
// parameter keeps bytes above 127 from turning negative in the comparison.
bool is_blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// A folder entry gets a trailing "/" so that it matches only what lies inside
// it, not a sibling whose name merely begins the same way. An entry that ends
// in "/" already (the root among them) stays as it is.
std::string normalize_excluded_path(std::string_view path) {
    std::string entry(path);
    // "/a/b" is stored as "/a/b/", which matches "/a/b/x.stl" but neither "/a/bc/x.stl" nor the
    // bare "/a/b".
    if (!entry.ends_with('/')) entry += '/';
    return entry;
}

std::vector<std::string> normalize_all(const std::vector<std::string>& paths) {
    std::vector<std::string> normalized;
    for (const auto& path : paths) {
        // An empty entry would become "/" and exclude every file; blank ones name no folder.
        if (!is_blank(path)) normalized.push_back(normalize_excluded_path(path));
    }
    return normalized;
}

// Python's truth value of a JSON value.
bool truth_value(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            return false;
        case nlohmann::json::value_t::boolean:
            return value.get<bool>();
        case nlohmann::json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case nlohmann::json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        // Not-a-number differs from 0.0 and so counts as true, as it does in Python.
        case nlohmann::json::value_t::number_float:
            return value.get<double>() != 0.0;
        case nlohmann::json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case nlohmann::json::value_t::binary:
            return !value.get_binary().empty();
        default:  // array, object
            return !value.empty();
    }
}

std::optional<std::vector<std::string>> texts_of(const nlohmann::json& exclude_paths) {
    if (exclude_paths.is_null()) return std::nullopt;
    if (!exclude_paths.is_array()) {
        throw std::invalid_argument("exclude_paths must be a list of folder paths");
    }
    std::vector<std::string> texts;
    // The first entry that is not a text throws, so a partly converted list never reaches the
    // caller.
    for (const auto& entry : exclude_paths) {
        if (!entry.is_string()) {
            throw std::invalid_argument("exclude_paths entry is not text: " + entry.dump());
        }
        texts.push_back(entry.get<std::string>());
    }
    return texts;
}

}  // namespace

void configure_scanner(const ScanOptions& settings) {
    Options& state = options();
    std::lock_guard lock(state.lock);
    state.ignore_hidden_dirs = settings.ignore_hidden;
    state.full_3mf_analysis = settings.full_3mf_analysis;
    state.exclude_paths = settings.exclude_paths ? normalize_all(*settings.exclude_paths)
                                                 : std::vector<std::string>{};
}

void configure_scanner(const nlohmann::json& ignore_hidden, const nlohmann::json& full_3mf_analysis,
                       const nlohmann::json& exclude_paths) {
    Options& state = options();
    std::lock_guard lock(state.lock);
    state.ignore_hidden_dirs = truth_value(ignore_hidden);
    state.full_3mf_analysis = truth_value(full_3mf_analysis);
    // The conversion is finished before exclude_paths is assigned; that order is what preserves
    // the old list when texts_of throws.
    const auto texts = texts_of(exclude_paths);
    state.exclude_paths = texts ? normalize_all(*texts) : std::vector<std::string>{};
}

void apply_scanner_config() {
    const core::config::Json cfg = core::config::load_config();
    // The default stands in only for a key that is absent. A key present with null is passed on as
    // null, so "ignore_hidden": null switches the flag off although its default is true.
    auto member = [&cfg](const char* key, nlohmann::json absent) {
        auto found = cfg.find(key);
        return found == cfg.end() ? absent : nlohmann::json(*found);
    };
    configure_scanner(member("ignore_hidden", true), member("full_3mf_analysis", false),
                      member("exclude_paths", nlohmann::json::array()));
}

bool _ignore_hidden_dirs() { return options().ignore_hidden_dirs; }

bool _full_3mf_analysis() { return options().full_3mf_analysis; }

std::vector<std::string> _exclude_paths() {
    Options& state = options();
    std::lock_guard lock(state.lock);
    // The copy is made while the lock is held, so the caller can walk it freely while another
    // thread reconfigures.
    return state.exclude_paths;
}

bool is_path_excluded(std::string_view filepath_str) {
    Options& state = options();
    // Held for the whole walk, because configure_scanner may replace the list from another thread.
    // An empty list excludes nothing.
    std::lock_guard lock(state.lock);
    return std::any_of(state.exclude_paths.begin(), state.exclude_paths.end(),
                       [&](const std::string& folder) { return filepath_str.starts_with(folder); });
}

}  // namespace scanner::config
