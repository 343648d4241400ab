// The self-update: the update site is asked once more for a newer version,
// the package is downloaded beside the data with its SHA-256 checked against
// the published sum and its signature against the configured key, unpacked
// beside app/, and the updater script takes over once the system has ended.
// Its progress is streamed as server-sent events.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::transfer {

struct UpdateProgress {
    std::string phase;  // "", "download", "preparing", "done"
    std::int64_t bytes = 0;
    std::int64_t total = 0;
};

// The shared state, read as one consistent copy.
UpdateProgress update_progress();
bool update_in_progress();
// Back to idle, no starter and no launcher arguments (tests).
void reset_update_state();

// How the updater script is started: by default /bin/sh <script>, detached.
void set_updater_starter(std::function<void(const std::vector<std::string>& argv)> starter);

// The start options the launcher was started with (which every program
// hands on unchanged, so the API's own); the updater starts the new
// launcher with them, so that "--port 9000" survives an update.
void set_launcher_arguments(std::vector<std::string> args);

// The new program folder the package is unpacked into, beside app/.
std::filesystem::path staged_app_dir();

// POST /api/update/install
http::Response api_update_install(http::Request& req);
// GET /api/update/progress
http::Response api_update_progress(http::Request& req);

}  // namespace routes::transfer
