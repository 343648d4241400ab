/*
 * Installs an update in one request and streams its progress to others. The install route claims
 * the shared UpdateState, compares versions, downloads the package while hashing it, checks sum
 * and signature, and only then gives it its final name, unpacks it and starts the updater script.
 * Once the script has been started the claim is handed over and the shutdown queued; a failure
 * before that releases the claim and resets the progress. The progress route polls the same state,
 * so the two meet only through its mutex.
 */
#include "routes/transfer/update_install.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iomanip>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "core/config.h"
#include "core/storage_failure.h"
#include "http/events.h"
#include "http/request.h"
#include "http/response.h"
#include "platform/file_ops.h"
#include "platform/process.h"
#include "routes/net/outgoing.h"
#include "routes/transfer/bundle.h"
#include "routes/transfer/shutdown.h"
#include "routes/transfer/update_check.h"
#include "routes/transfer/update_package.h"
#include "util/json_text.h"

namespace routes::transfer {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr long kSumTimeoutSeconds = 10;
constexpr long kPackageTimeoutSeconds = 120;
// 1 << 30 is 1 GiB, the limit handed to the request for the package.
constexpr std::size_t kMaxPackageBytes = std::size_t{1} << 30;
constexpr std::size_t kPieceBytes = 8192;
constexpr const char* kAborted = " — Update aus Sicherheitsgründen abgebrochen.";

// The mutex guards the other fields. It is not recursive, so the starter is copied out and called
// after the lock is released; otherwise a starter that calls a function of this file that locks
// would block forever.
struct UpdateState {
    std::mutex mutex;
    bool in_progress = false;
    UpdateProgress progress;
    std::uint64_t failures = 0;  // ends the streams that saw a failed installation
    std::function<void(const std::vector<std::string>&)> starter;
    std::vector<std::string> launcher_args;
};

UpdateState& state() {
    static UpdateState instance;
    return instance;
}

// Replaces the three values together, so a reader cannot see the phase of one step with the byte
// count of another.
void set_progress(const UpdateProgress& progress) {
    std::lock_guard lock(state().mutex);
    state().progress = progress;
}

std::uint64_t failures() {
    std::lock_guard lock(state().mutex);
    return state().failures;
}

// The flag set by the request that passed the test; cleared with the
// progress by every failure unless the installation was handed over.
class InstallationClaim {
  public:
    // Test and set happen under one lock, so of two simultaneous requests one gets the claim and
    // the other nullptr, which the route answers with 409.
    static std::unique_ptr<InstallationClaim> take() {
        std::lock_guard lock(state().mutex);
        if (state().in_progress) return nullptr;
        state().in_progress = true;
        return std::unique_ptr<InstallationClaim>(new InstallationClaim);
    }
    // Runs on each way out of the install route, exceptions included. A refusal after the claim
    // was taken, such as "Bereits auf dem neuesten Stand", counts as a failure too and ends the
    // open progress streams.
    ~InstallationClaim() {
        if (handed_over_) return;
        std::lock_guard lock(state().mutex);
        state().in_progress = false;
        state().progress = {};
        ++state().failures;
    }
    void hand_over() { handed_over_ = true; }

  private:
    InstallationClaim() = default;
    bool handed_over_ = false;
};

[[noreturn]] void fail(int status, const std::string& detail) {
    throw http::HttpError(status, detail);
}

// Splits at the dots so that versions compare by number: "1.10" gives {1, 10}, which is above {1,
// 9}, while as text it would be below. A shorter list that is a prefix of the other is the smaller
// one, so "1.2" is below "1.2.0". After the last part start becomes size + 1, which ends the loop.
std::vector<long long> version_numbers(const std::string& version) {
    std::vector<long long> numbers;
    std::size_t start = 0;
    while (start <= version.size()) {
        const std::size_t dot = std::min(version.find('.', start), version.size());
        numbers.push_back(std::stoll(version.substr(start, dot - start)));  // "" throws
        start = dot + 1;
    }
    return numbers;
}

std::string fetch_small(const std::string& url) {
    net::OutgoingRequest request;
    request.url = url;
    request.headers = {{"User-Agent", "Brimlow-UpdateCheck"}};
    request.timeout_seconds = kSumTimeoutSeconds;
    request.max_answer_bytes = 64 * 1024;
    request.https_or_loopback_only = true;
    return net::send_request(request).body;
}

std::string expected_digest(const std::string& base) {
    std::string token;
    try {
        std::istringstream words(fetch_small(base + "/Brimlow.zip.sha256"));
        // Only the first word is used, so a line in the usual form of sum followed by file name
        // works. An empty file is turned into the same error type as a failed request and gets the
        // same answer.
        if (!(words >> token)) throw net::OutgoingError("leere Prüfsummendatei");
    } catch (const net::OutgoingError& error) {
        fail(500, std::string("SHA256-Hash nicht verfügbar (Brimlow.zip.sha256): ") + error.what() +
                      kAborted + " Bitte später erneut versuchen.");
    }
    // hex() writes lower case and the sums are compared as text, so a sum published in upper case
    // must be lowered first. 64 characters are the 32 bytes of a SHA-256 at two digits each.
    for (char& c : token) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (token.size() != 64) fail(500, std::string("SHA256-Hash ungültig oder leer") + kAborted);
    return token;
}

struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// std::setw holds for one output only and is therefore set again for each byte; without it and the
// fill, 0x0a would become "a" instead of "0a" and the text would be shorter than 64 characters.
std::string hex(const unsigned char* bytes, unsigned length) {
    std::ostringstream out;
    for (unsigned i = 0; i < length; ++i)
        out << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(bytes[i]);
    return out.str();
}

// Downloads the package into temporary, counting progress; returns its SHA-256.
std::string download_package(const std::string& base, const fs::path& temporary) {
    std::unique_ptr<EVP_MD_CTX, DigestFree> sha(EVP_MD_CTX_new());
    EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file) throw net::OutgoingError("update.zip.tmp nicht schreibbar");
    std::int64_t count = 0;
    std::int64_t total = 0;
    net::OutgoingRequest request;
    request.url = base + "/Brimlow.zip";
    request.headers = {{"User-Agent", "Brimlow-UpdateCheck"}};
    request.timeout_seconds = kPackageTimeoutSeconds;
    request.max_answer_bytes = kMaxPackageBytes;
    request.https_or_loopback_only = true;
    // A length that is not announced is shown as total 0, so a reader of the progress must not
    // divide by it.
    request.on_length = [&](std::optional<long long> length) {
        total = length.value_or(0);
        set_progress({"download", count, total});
    };
    request.on_piece = [&](std::string_view piece) {
        // Large pieces are cut so that the progress moves in small steps: 20,000 bytes are counted
        // as 8192, 8192 and 3616. File and digest receive the same parts in the same order, so the
        // sum belongs to what was written.
        for (std::size_t at = 0; at < piece.size(); at += kPieceBytes) {
            const std::string_view part = piece.substr(at, kPieceBytes);
            file.write(part.data(), static_cast<std::streamsize>(part.size()));
            EVP_DigestUpdate(sha.get(), part.data(), part.size());
            count += static_cast<std::int64_t>(part.size());
            set_progress({"download", count, total});
        }
        return static_cast<bool>(file);
    };
    net::send_request(request);
    // Closing writes out what the stream still buffers, so a full drive may show only here. The
    // test has to follow the close, before the digest is returned as that of a complete file.
    file.close();
    if (!file) throw net::OutgoingError("update.zip.tmp nicht schreibbar");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(sha.get(), digest, &length);
    return hex(digest, length);
}

// The published sum comes from the same site as the package and so shows only that the two match;
// the signature ties the package to the configured key. A failed fetch, an unusable key and a
// wrong signature all remove the download and give the same answer.
void check_signature(const std::string& base, const fs::path& temporary, const std::string& key) {
    try {
        verify_package_signature(temporary, fetch_small(base + "/Brimlow.zip.sig"), key);
    } catch (const std::exception&) {
        fs::remove(temporary);
        fail(500, "Signaturprüfung fehlgeschlagen — Update aus Sicherheitsgründen abgebrochen.");
    }
}

// The verified package as DATA_DIR/update.zip; the failures with texts of their own pass.
void fetch_verified_package(const std::string& base, const std::string& key) {
    // Fetched before the try and before the download: without a usable sum nothing is written, and
    // the failure keeps its own text.
    const std::string expected = expected_digest(base);
    const fs::path temporary = core::config::DATA_DIR() / "update.zip.tmp";
    try {
        const std::string digest = download_package(base, temporary);
        if (digest != expected) {
            fs::remove(temporary);
            fail(500, "SHA256-Prüfung fehlgeschlagen! Erwartet: " + expected.substr(0, 16) +
                          "..., Erhalten: " + digest.substr(0, 16) +
                          "... — Download möglicherweise manipuliert.");
        }
        check_signature(base, temporary, key);
        // The name update.zip is given last, after both checks, so the unpacking step does not
        // meet a half-written or unchecked download under it. Both names lie in the same folder,
        // which lets the rename replace an older package in one step.
        fs::rename(temporary, core::config::DATA_DIR() / "update.zip");
    } catch (const http::HttpError&) {
        // The failed sum and the failed signature have already removed the temporary file; their
        // texts go out without the "Download fehlgeschlagen" prefix.
        throw;
    } catch (const std::exception& error) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        fail(500, std::string("Download fehlgeschlagen: ") + error.what());
    }
}

// A signed package can still hold members that would leave the staging
// folder (a name with "..", an absolute name, a symbolic link): it is
// refused with its reason and the download removed, so nothing points to it.
void unpack_verified_package() {
    const fs::path package = core::config::DATA_DIR() / "update.zip";
    try {
        // Only PackageError becomes a refusal here. Other exceptions, such as a full drive while
        // writing, pass on to start_updater, which can tell a storage failure from the rest.
        unpack_package(package, staged_app_dir());
    } catch (const PackageError& error) {
        std::error_code ignored;
        fs::remove(package, ignored);
        fail(500, std::string("Update-Paket abgelehnt: ") + error.what());
    }
}

// The missing template is reported with an error code of its own, which start_updater passes to
// fail_installation like other errors that are not an HttpError.
std::string load_updater_template(const std::string& name) {
    const fs::path path = core::config::STATIC_DIR() / name;
    if (!fs::exists(path))
        throw fs::filesystem_error("Updater-Template nicht gefunden: " + path.string(),
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    return read_whole_file(path);
}

// The order matters: the new program folder must be complete before the script that relies on it
// is written, and the script must be on disk before it is started. An exception at one of these
// steps leaves the later ones undone, and start_updater clears up.
void unpack_and_start_updater(const fs::path& root) {
    unpack_verified_package();
    std::vector<std::string> launcher_args;
    {
        std::lock_guard lock(state().mutex);
        launcher_args = state().launcher_args;
    }
    const std::string script = render_updater_template(
        load_updater_template("updater_template.sh"), path_without_trailing_slash(root),
        path_without_trailing_slash(core::config::DATA_DIR()), launcher_args);
    const fs::path script_path = core::config::DATA_DIR() / "updater.sh";
    platform::write_file_atomic(script_path, script, fs::perms::owner_all);
    std::function<void(const std::vector<std::string>&)> starter;
    {
        std::lock_guard lock(state().mutex);
        starter = state().starter;
    }
    const std::vector<std::string> argv{"/bin/sh", script_path.string()};
    if (starter)
        starter(argv);
    else
        platform::start_detached(argv, root);
}

// What an installation that failed before the updater took over leaves on
// the disk: the package, the new program folder and the updater script.
void remove_failed_update() noexcept {
    // The error code overloads keep a file that is missing or cannot be removed from throwing, so
    // clean-up goes on and the original failure is the one reported.
    std::error_code ignored;
    fs::remove(core::config::DATA_DIR() / "update.zip", ignored);
    fs::remove_all(staged_app_dir(), ignored);
    fs::remove(core::config::DATA_DIR() / "updater.sh", ignored);
}

// A full or read-only drive is answered as such, naming the installation's
// folder (the new program folder that failed is gone by now); any other
// failure passes on.
[[noreturn]] void fail_installation(const std::exception_ptr& failure, const fs::path& root) {
    namespace storage = core::storage_failure;
    auto cause = storage::storage_failure_of(failure);
    if (!cause) std::rethrow_exception(failure);
    // A failure outside the data folder is reported for the installation folder instead of the
    // place recorded in it.
    if (!cause->data_folder) cause->place = root;
    fail(storage::storage_failure_status(*cause),
         "Update nicht installiert: " + storage::storage_failure_text(*cause));
}

void start_updater() {
    const fs::path root = core::config::APP_DIR().parent_path();
    try {
        unpack_and_start_updater(root);
    } catch (const http::HttpError&) {
        remove_failed_update();
        throw;
    } catch (...) {
        // Clean-up comes before the answer is built, because fail_installation does not return.
        // The exception being handled stays available to std::current_exception() meanwhile.
        remove_failed_update();
        fail_installation(std::current_exception(), root);
    }
}

// The text doubles as the comparison key of the progress stream: equal states give equal text and
// are not sent twice.
std::string progress_text(const UpdateProgress& progress) {
    return util::json_dumps(
        Json{{"phase", progress.phase}, {"bytes", progress.bytes}, {"total", progress.total}});
}

}  // namespace

UpdateProgress update_progress() {
    std::lock_guard lock(state().mutex);
    return state().progress;
}

bool update_in_progress() {
    std::lock_guard lock(state().mutex);
    return state().in_progress;
}

// The failure count is kept on purpose of the streams: they compare it with the value at their
// start, so a reset does not end them.
void reset_update_state() {
    std::lock_guard lock(state().mutex);
    state().in_progress = false;
    state().progress = {};
    state().starter = nullptr;
    state().launcher_args.clear();
}

void set_updater_starter(std::function<void(const std::vector<std::string>&)> starter) {
    std::lock_guard lock(state().mutex);
    state().starter = std::move(starter);
}

void set_launcher_arguments(std::vector<std::string> args) {
    std::lock_guard lock(state().mutex);
    state().launcher_args = std::move(args);
}

fs::path staged_app_dir() { return core::config::APP_DIR().parent_path() / "app.new"; }

http::Response api_update_install(http::Request& req) {
    if (!is_packaged_build()) fail(400, "Auto-Update nur im Paket-Build verfügbar");
    // Lives until the route returns, so the exceptions below release it. It is taken before the
    // site is asked, which keeps two requests from downloading into the same temporary file.
    const auto claim = InstallationClaim::take();
    if (!claim) fail(409, "Update läuft bereits");
    const Json cfg = core::config::load_config();
    // The type is tested first because value() with a string default throws when the entry exists
    // with another type; such an entry counts as no key.
    const std::string key = cfg.value("update_public_key", Json("")).is_string()
                                ? cfg.value("update_public_key", std::string())
                                : std::string();
    if (key.empty()) fail(400, "Kein Update-Schlüssel konfiguriert");
    const Json check = check_update();
    if (!check.value("ok", false)) fail(400, "Kein Update verfügbar");
    const std::string latest = check["latest"];
    if (version_numbers(latest) <= version_numbers(check["local"]))
        fail(400, "Bereits auf dem neuesten Stand");

    set_progress({"download", 0, 0});
    fetch_verified_package(update_base_url(), key);
    // The byte counts of the download are carried over, so the display keeps its final numbers
    // while the phase changes. This request is the sole writer while it holds the claim.
    set_progress({"preparing", update_progress().bytes, update_progress().total});
    start_updater();
    set_progress({"done", update_progress().bytes, update_progress().total});
    // From here on in_progress stays set, so a further install request is answered with 409 until
    // the process ends.
    claim->hand_over();
    // One second here and the second inside shutdown_sequence make about 2 s from the start of the
    // task to the exit.
    req.add_background_task([] { shutdown_sequence(std::chrono::seconds(1)); });
    Json answer = Json::object();
    answer["ok"] = true;
    answer["message"] = "Update auf v" + latest + " wird installiert...";
    return http::Response::json(answer);
}

http::Response api_update_progress(http::Request&) {
    return http::Response::events([](http::StreamWriter& out) {
        // Taken before the first look at the progress, so a failure that happens after this point
        // is noticed even if it falls between two polls. An idle state alone does not end the
        // stream, which may have been opened before the installation began.
        const std::uint64_t failures_at_start = failures();
        std::string last_sent;
        for (;;) {
            const UpdateProgress progress = update_progress();
            const std::string text = progress_text(progress);
            // last_sent starts empty and the JSON text is never empty, so the current state is
            // sent at once, idle included.
            if (text != last_sent) {
                if (!out.write(http::event_data(text))) return;
                last_sent = text;
            }
            if (progress.phase == "done") return;
            // A failed installation returns to idle for good: that state has been sent.
            if (progress.phase.empty() && failures() != failures_at_start) return;
            // The state is polled about every 300 ms, so a phase shorter than that can be skipped.
            // The stream also ends when the wait reports false.
            if (!out.wait(std::chrono::milliseconds(300))) return;
        }
    });
}

}  // namespace routes::transfer
