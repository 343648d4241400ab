/*
 * Sends one HTTP request through curl and blocks until the answer is complete or given up.
 * send_request sets up a Transfer on its stack, and curl hands it back to two callbacks:
 * take_piece receives the body and watch_deadline ends a transfer that runs too long. A callback
 * that stops the transfer first leaves its reason in stop_reason, which send_request then puts
 * into the OutgoingError in place of curl's general text. Only the time rule is shared between
 * requests, under its mutex.
 */
#include "routes/net/outgoing.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

namespace routes::net {

namespace {

// curl's global set-up must not run in several threads at once, so the first request does it and
// others arriving meanwhile wait in call_once.
void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Clock = std::chrono::steady_clock;

std::mutex total_time_mutex;
TotalTimeRule total_time_rule;

// The state of one request, reached by the callbacks through curl's user pointer. It only points
// to the request, which has to live until curl_easy_perform returns.
struct Transfer {
    const OutgoingRequest* request = nullptr;
    CURL* handle = nullptr;
    std::string body;
    std::size_t received = 0;
    bool length_told = false;
    std::string stop_reason;
    long limit_seconds = 0;
    Clock::time_point deadline;
};

// curl's own whole-request time-out says only "Timeout was reached", as its
// connect and stall time-outs do; this one names the limit.
int watch_deadline(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (Clock::now() < transfer.deadline) return 0;
    transfer.stop_reason =
        "Zeitlimit von " + std::to_string(transfer.limit_seconds) + " s überschritten";
    // Any value other than 0 makes curl abort the transfer.
    return 1;
}

// Calls on_length at most once, with no value when curl reports -1 for an unknown length. The flag
// is needed because each kept piece comes through here, and send_request calls it once more at the
// end.
void tell_length(Transfer& transfer) {
    if (transfer.length_told) return;
    transfer.length_told = true;
    if (!transfer.request->on_length) return;
    curl_off_t length = -1;
    curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    transfer.request->on_length(length >= 0 ? std::optional<long long>(length) : std::nullopt);
}

std::size_t take_piece(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    long status = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
    const bool failed = status < 200 || status > 299;
    if (failed && !transfer.request->any_status) return bytes;  // an error page: read, not kept
    // Added and checked before the piece is passed on, so neither on_piece nor body ever gets more
    // than max_answer_bytes. Returning fewer bytes than were offered, as with 0 here, makes curl
    // stop with a write error.
    transfer.received += bytes;
    if (transfer.received > transfer.request->max_answer_bytes) {
        transfer.stop_reason = "Antwort zu groß";
        return 0;
    }
    tell_length(transfer);
    if (transfer.request->on_piece) {
        if (!transfer.request->on_piece(std::string_view(data, bytes))) {
            transfer.stop_reason = "abgebrochen";
            return 0;
        }
    } else {
        transfer.body.append(data, bytes);
    }
    return bytes;
}

bool is_loopback_url(const std::string& url) {
    for (const char* prefix : {"http://127.", "http://localhost:", "http://localhost/",
                               "http://[::1]:", "http://[::1]/"})
        if (url.rfind(prefix, 0) == 0) return true;
    return url == "http://localhost";
}

// Frees the header list and the curl handle on every way out of send_request, the throws included.
// curl does not copy the list, so it has to last as long as the transfer.
struct Handle {
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    ~Handle() {
        curl_slist_free_all(headers);
        if (curl) curl_easy_cleanup(curl);
    }
};

}  // namespace

void set_total_time_rule(const TotalTimeRule& rule) {
    std::lock_guard lock(total_time_mutex);
    total_time_rule = rule;
}

// A limit set in the request wins. Otherwise the time is the margin plus the largest possible
// traffic divided by the assumed rate: with a margin of 30 s, 1,000,000 bytes per second and
// 50,000,000 bytes in all it is 80 s, unless max_seconds is lower. The cap is applied before the
// cast, so that a very large max_answer_bytes cannot overflow long; fractions of a second are
// dropped.
long total_time_limit(const OutgoingRequest& request) {
    if (request.total_timeout_seconds > 0) return request.total_timeout_seconds;
    std::lock_guard lock(total_time_mutex);
    const double bytes =
        static_cast<double>(request.body.size()) + static_cast<double>(request.max_answer_bytes);
    const double seconds = static_cast<double>(total_time_rule.margin_seconds) +
                           bytes / total_time_rule.bytes_per_second;
    return static_cast<long>(std::min(seconds, static_cast<double>(total_time_rule.max_seconds)));
}

OutgoingReply send_request(const OutgoingRequest& request) {
    global_init_once();
    if (request.https_or_loopback_only && request.url.rfind("https://", 0) != 0 &&
        !is_loopback_url(request.url))
        throw OutgoingError("nur https:// erlaubt: " + request.url);
    Handle handle;
    if (!handle.curl) throw OutgoingError("curl_easy_init failed");
    CURL* curl = handle.curl;
    Transfer transfer{&request, curl, {}, 0, false, {}, total_time_limit(request), {}};
    // Counted from before the connection is made, so name lookup, connecting and redirects all use
    // up the same limit.
    transfer.deadline = Clock::now() + std::chrono::seconds(transfer.limit_seconds);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // The loopback exception holds for the address given, never for a redirect.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR,
                     request.https_or_loopback_only ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, request.max_redirects);
    // Keeps curl from using signals for its time-outs, which would not be sound in a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, request.timeout_seconds);
    // No byte for the whole time-out counts as a stalled read.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, request.timeout_seconds);
    // Without this curl leaves the progress function uncalled, and the deadline would not be
    // watched.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watch_deadline);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, take_piece);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    for (const auto& [name, value] : request.headers)
        handle.headers = curl_slist_append(handle.headers, (name + ": " + value).c_str());
    // A header name without a value removes the header: curl would otherwise announce larger POST
    // bodies with "Expect: 100-continue" and wait for the server's consent.
    handle.headers = curl_slist_append(handle.headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handle.headers);
    if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // curl keeps only the pointer, so request.body must stay unchanged during the transfer.
        // The size is given separately, so a body containing zero bytes is sent whole.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    }
    const CURLcode code = curl_easy_perform(curl);
    OutgoingReply reply;
    // Read before the result is judged, so that the error can carry the status as well; it is 0
    // when no answer came.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    if (code != CURLE_OK)
        throw OutgoingError(
            transfer.stop_reason.empty() ? curl_easy_strerror(code) : transfer.stop_reason,
            reply.status);
    if ((reply.status < 200 || reply.status > 299) && !request.any_status)
        throw OutgoingError("HTTP " + std::to_string(reply.status), reply.status);
    // An answer without a body never reaches take_piece, so on_length is told here; after a body
    // this does nothing.
    tell_length(transfer);
    // Stays empty when on_piece took the pieces.
    reply.body = std::move(transfer.body);
    return reply;
}

}  // namespace routes::net
