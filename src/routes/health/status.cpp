/*
 * Answers the start-up status request, records heartbeats and gathers what the status reports:
 * library counts, slicers found on disk, the LAN address and the host name. A status request that
 * carries a challenge leaves early with the proof alone; without one it counts as a contact and
 * then collects its figures from the database, the configuration and the system. Status and
 * heartbeat requests share one atomic time of the last contact. The heartbeat request is also
 * passed on through the IPC bridge.
 */
#include "routes/health/status.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/database.h"
#include "core/database_check.h"
#include "core/ipc_bridge/requests.h"
#include "http/access.h"
#include "http/request.h"
#include "http/response.h"
#include "platform/unique_fd.h"
#include "routes/net/peer_proof.h"
#include "util/clock.h"

namespace routes::health {

namespace {

using Json = nlohmann::ordered_json;

// Any routable public address: connecting a datagram socket only picks the route.
constexpr const char* kProbeAddress = "8.8.8.8";
constexpr int kProbePort = 80;

// Atomic, so that one thread can store a contact while another reads it without a lock. It starts
// at the load time, so an age computed before the first contact is already meaningful.
std::atomic<double> last_contact{util::monotonic_seconds()};

struct LibraryCounts {
    std::int64_t files = 0;
    std::int64_t folders = 0;
    std::int64_t thumbnails = 0;
};

// Takes the three counts in one database session. The thumbnails come from a subtraction: with
// 1000 files of which 30 match the condition for no thumbnail, the query yields 970.
LibraryCounts count_library() {
    return core::database::db_session([](core::database::Connection& conn) {
        LibraryCounts counts;
        counts.files = conn.scalar_int("SELECT COUNT(*) as c FROM stl_files");
        counts.folders = conn.scalar_int("SELECT COUNT(*) as c FROM library_folders");
        // The files without a picture are few and have an index of their
        // own; the files with one would take reading every row.
        counts.thumbnails =
            conn.scalar_int(std::string("SELECT (SELECT COUNT(*) FROM stl_files) - (SELECT "
                                        "COUNT(*) FROM stl_files WHERE ") +
                            core::database::kWithoutThumbnail + ")");
        return counts;
    });
}

// The error_code overload reports a missing or unreadable path as false instead of throwing. Links
// are followed, so a link to a regular file counts.
bool is_regular_file(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

std::string host_name() {
    // The array is zeroed and gethostname may fill all but its last byte, so the text stays
    // terminated even when the name uses the full length.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

// null, or where the damaged database found at start-up now lies.
Json database_rebuilt() {
    const auto moved = core::database_check::database_set_aside();
    if (!moved) return nullptr;
    return Json{
        {"moved_to", moved->moved_to.string()}, {"reason", moved->reason}, {"at", moved->at}};
}

// Answered without any credential, so it holds the proof alone. The proof
// names the address this connection was made to: a relay in between gets one
// for the address it contacted, never for its own.
http::Response proof_answer(const http::Request& req) {
    const std::string& challenge = req.query_text(std::string(http::kChallengeParameter));
    // The challenge is checked before the token is used, so a malformed one ends in a 400 without
    // a proof being computed.
    if (!net::is_challenge(challenge))
        throw http::HttpError(400, std::string("Ungültige Challenge"));
    const std::string proof = net::installation_proof(
        http::configured_access_token(), challenge,
        net::contacted_address(req.local_host(), std::to_string(req.local_port())));
    return http::Response::json(Json{{"proof", proof.empty() ? Json(nullptr) : Json(proof)}});
}

}  // namespace

void _touch_heartbeat() { last_contact = util::monotonic_seconds(); }

double _last_heartbeat() { return last_contact; }

Json _installed_slicers(const std::vector<slicers::KnownSlicer>& catalogue) {
    Json found = Json::array();
    for (const slicers::KnownSlicer& slicer : catalogue) {
        for (const std::string& path : slicer.paths) {
            if (!is_regular_file(path)) continue;
            found.push_back({{"name", slicer.name}, {"icon", slicer.icon}});
            // The first existing path settles the entry, so a slicer found under two of its paths
            // is still listed once.
            break;
        }
    }
    return found;
}

std::string _lan_ip() {
    const platform::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) return "127.0.0.1";
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(kProbePort);
    ::inet_pton(AF_INET, kProbeAddress, &remote.sin_addr);
    // Connecting gives the socket the source address of the chosen route, which getsockname reads
    // below; an unconnected socket would only show 0.0.0.0.
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
        return "127.0.0.1";
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    char text[INET_ADDRSTRLEN] = {};
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) {
        return "127.0.0.1";
    }
    return text;
}

http::Response api_health(http::Request& req) {
    // Must stay ahead of the heartbeat: a caller asking for a proof is not counted as a contact
    // and gets none of the figures below.
    if (req.query_sent(std::string(http::kChallengeParameter))) return proof_answer(req);
    _touch_heartbeat();
    const LibraryCounts counts = count_library();
    const Json slicers_detected = _installed_slicers(slicers::KNOWN_SLICERS());
    const Json config = core::config::load_config();
    const auto setup = config.find("setup_complete");
    // A missing key means a first start, just as a false value does. Testing for end() first also
    // keeps the iterator from being dereferenced when the key is absent.
    const bool first_start = setup == config.end() || !core::config::is_truthy(*setup);
    const auto external = core::config::external_access_ip();

    Json answer = Json::object();
    answer["status"] = "ok";
    answer["version"] = core::config::APP_VERSION;
    answer["database"] = core::config::DB_PATH().string();
    answer["files_indexed"] = counts.files;
    answer["library_folders"] = counts.folders;
    answer["renderer"] = "native";
    answer["slicers_detected"] = slicers_detected;
    answer["thumbnail_count"] = counts.thumbnails;
    answer["first_start"] = first_start;
    answer["is_packaged_build"] = core::config::_is_packaged_build();
    answer["external_access_ip"] = external ? Json(*external) : Json(nullptr);
    answer["app_dir"] = core::config::APP_DIR().string();
    answer["lan_ip"] = _lan_ip();
    answer["hostname"] = host_name();
    answer["database_rebuilt"] = database_rebuilt();
    return http::Response::json(answer);
}

http::Response api_heartbeat(http::Request&) {
    _touch_heartbeat();
    // The outcome of this call is not part of the answer, so "ok" does not tell whether the
    // supervisor got the heartbeat.
    core::ipc_bridge::send_heartbeat();
    return http::Response::json({{"ok", true}});
}

http::Response api_defender_status(http::Request&) {
    return http::Response::json(
        Json{{"platform", "linux"}, {"app_dir", core::config::APP_DIR().string()}});
}

}  // namespace routes::health
