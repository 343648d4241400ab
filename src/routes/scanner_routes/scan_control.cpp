#include "routes/scanner_routes/scan_control.h"

#include <nlohmann/json.hpp>
#include <string>

#include "core/config.h"
#include "core/ipc_bridge/relayed_state.h"
#include "core/ipc_bridge/requests.h"
#include "core/tee.h"
#include "http/request.h"
#include "http/response.h"
#include "scanner/config.h"

namespace routes::scanner_routes {

namespace {

using Json = nlohmann::ordered_json;

// A folder that is no library folder and lies in none would let any
// request have the scanner index any folder of the machine.
void require_library_path(const std::string& path) {
    const std::vector<std::string> roots = core::config::get_library_roots();
    // A NUL byte would cut the path that is checked, not the one sent.
    if (path.find('\0') != std::string::npos ||
        core::config::_resolve_library_folder(path, roots).empty()) {
        throw http::HttpError(400, std::string("Pfad liegt in keinem Bibliotheksordner"));
    }
}

bool request_one_folder(const std::string& path) {
    require_library_path(path);
    core::tee::write_stderr_line("  \u25B6 Rescan requested: " + path);
    scanner::config::apply_scanner_config();
    return core::ipc_bridge::start_scan(path);
}

bool request_all_folders() {
    const Json cfg = core::config::load_config();
    const Json folders = cfg.value("library_folders", Json::array());
    if (!core::config::is_truthy(folders)) {
        throw http::HttpError(400, std::string("Keine Ordner in der Bibliothek"));
    }
    scanner::config::apply_scanner_config();
    return core::ipc_bridge::start_scan_all(folders);
}

}  // namespace

http::Response api_rescan(http::Request& req) {
    const std::string& path = req.body()["path"].get_ref<const std::string&>();
    const bool handed_on = path.empty() ? request_all_folders() : request_one_folder(path);
    // Without the supervisor nobody scans: that is no running scan.
    if (!handed_on) throw http::HttpError(503, std::string("Scanner nicht erreichbar"));
    return http::Response::json(Json{{"status", "scanning"}});
}

http::Response api_scan_progress(http::Request&) {
    return http::Response::json(core::ipc_bridge::get_scan_progress());
}

}  // namespace routes::scanner_routes
