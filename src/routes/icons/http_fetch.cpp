/*
 * Runs one GET request through net::send_request and turns its outcome into a FetchResult. The
 * body is gathered piece by piece in a callback that keeps to options.max_bytes; a
 * net::OutgoingError becomes a status and an error text, with completed left false.
 */
#include "routes/icons/http_fetch.h"

#include <limits>
#include <string_view>

#include "routes/net/outgoing.h"

namespace routes::icons {

namespace {

constexpr long kMaxRedirects = 5;
constexpr auto kWholeRequestLimit = std::chrono::seconds(30);

}  // namespace

FetchResult http_get(const std::string& url, const FetchOptions& options) {
    FetchResult result;
    net::OutgoingRequest request;
    request.url = url;
    request.headers = {{"User-Agent", "Brimlow/1.0"}};
    request.timeout_seconds = static_cast<long>(options.timeout.count());
    request.total_timeout_seconds = static_cast<long>(kWholeRequestLimit.count());
    request.max_redirects = kMaxRedirects;
    request.follow_redirects = options.follow_redirects;
    request.any_status = true;
    // The bound is kept here, so that a body too large still tells its status.
    request.max_answer_bytes = std::numeric_limits<std::size_t>::max();
    request.on_piece = [&](std::string_view piece) {
        // The piece that would pass the limit is dropped whole: with a limit of 50000 and 49000
        // bytes held, a piece of 2000 is refused and the body stays at 49000. A body of exactly
        // max_bytes is accepted.
        if (result.body.size() + piece.size() > options.max_bytes) {
            result.too_large = true;
            return false;  // ends the transfer
        }
        result.body.append(piece);
        return true;
    };
    try {
        result.status = net::send_request(request).status;
        result.completed = true;
    } catch (const net::OutgoingError& error) {
        result.status = error.status;
        result.error = error.what();
    }
    return result;
}

}  // namespace routes::icons
