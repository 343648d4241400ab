/*
 * Builds one flat JSON object from the collector's last sample, the scan state, facts of this
 * process and what the bridge relays. No CPU load is measured here, so a request does not wait for
 * a sampling interval. Scan members that are missing get idle defaults, which keeps the set of
 * keys the same. The debug mode check is shared with other handlers and runs before anything is
 * gathered.
 */
#include "routes/health/debug_metrics.h"

#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "core/config.h"
#include "core/ipc_bridge/relayed_state.h"
#include "http/response.h"
#include "routes/health/metrics_collector.h"
#include "util/number_format.h"

namespace routes::health {

namespace {

using Json = nlohmann::ordered_json;

// Two steps are needed: # does not expand its argument, so one macro alone would give the text
// "__cplusplus" instead of its value.
#define BRIMLOW_STRINGIFY_VALUE(x) #x
#define BRIMLOW_STRINGIFY(x) BRIMLOW_STRINGIFY_VALUE(x)

// Linux keeps one entry per thread in this directory. An error ends the loop, leaving the count so
// far, or 0 if the directory did not open.
std::int64_t thread_count() {
    std::error_code ec;
    std::int64_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++count;
    }
    return count;
}

// The fallback stands in for a missing key only; a stored null is returned as null.
Json member_or(const Json& object, const char* key, const Json& fallback) {
    const auto found = object.find(key);
    return found == object.end() ? fallback : *found;
}

// A count as Python's str() writes it.
std::string count_text(const Json& value) {
    // dump() would put quotes around a string. The numbers 12 and 340 end up as "12/340" in
    // scanner_progress.
    return value.is_string() ? value.get<std::string>() : value.dump();
}

Json cpu_percent(const MetricsSample& sample) {
    // Null tells the monitor that there is no reading, which 0.0 would hide.
    if (!sample.cpu) return nullptr;
    return util::python_round(*sample.cpu, 1);
}

Json rss_mb(const MetricsSample& sample) {
    if (sample.rss == 0) return 0;
    // Bytes to MiB: 157286400 gives 150.0.
    return util::python_round(static_cast<double>(sample.rss) / 1048576.0, 1);
}

}  // namespace

void require_debug_mode() {
    const Json config = core::config::load_config();
    const auto flag = config.find("debug_enabled");
    if (flag == config.end() || !core::config::is_truthy(*flag)) {
        throw http::HttpError(403, std::string("Debug-Modus nicht aktiviert"));
    }
}

// Clang defines __GNUC__ as well, so it has to be tested first. The parts are literals joined at
// compile time, so the pointer stays valid for the life of the program.
const char* runtime_version() {
#if defined(__clang__)
    return "clang " __clang_version__ ", C++ " BRIMLOW_STRINGIFY(__cplusplus);
#elif defined(__GNUC__)
    return "g++ " __VERSION__ ", C++ " BRIMLOW_STRINGIFY(__cplusplus);
#else
    return "C++ " BRIMLOW_STRINGIFY(__cplusplus);
#endif
}

http::Response api_debug_metrics(http::Request&) {
    require_debug_mode();
    const MetricsSample sample = _metrics_cache();
    // Read once, so that the scan members below come from the same state.
    const Json state = core::ipc_bridge::get_scan_progress();

    Json answer = Json::object();
    answer["cpu_percent"] = cpu_percent(sample);
    answer["rss_mb"] = rss_mb(sample);
    answer["runtime_version"] = runtime_version();
    answer["platform"] = "linux";
    answer["pid"] = static_cast<std::int64_t>(::getpid());
    answer["thread_count"] = thread_count();
    answer["scanner_running"] = member_or(state, "running", false);
    answer["scanner_folder"] = member_or(state, "folder", "");
    answer["scanner_progress"] = count_text(member_or(state, "processed", 0)) + "/" +
                                 count_text(member_or(state, "total_files", 0));
    answer["scanner_errors"] = member_or(state, "errors", 0);
    answer["scan_phase"] = member_or(state, "phase", "idle");
    answer["discovery_duration"] = member_or(state, "discovery_duration", nullptr);
    answer["processing_duration"] = member_or(state, "processing_duration", nullptr);
    answer["perf_summary"] = member_or(state, "perf_summary", nullptr);
    answer["watcher_active"] = core::ipc_bridge::is_watcher_running();
    answer["uptime_seconds"] = core::config::_get_uptime();
    answer["scan_workers"] = member_or(core::config::load_config(), "scan_workers", 4);
    answer["process_metrics"] = core::ipc_bridge::get_process_metrics();
    answer["supervisor_status"] = core::ipc_bridge::get_supervisor_status();
    return http::Response::json(answer);
}

}  // namespace routes::health
