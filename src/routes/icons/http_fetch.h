// Plain GET requests to an outside HTTP(S) service over libcurl, bounded in
// time and in the bytes read, with the system's User-Agent.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace routes::icons {

struct FetchOptions {
    // For the connection and for each wait for data.
    std::chrono::seconds timeout{5};
    bool follow_redirects = false;
    // A body longer than this is not read further (too_large is set).
    std::size_t max_bytes = 1u << 20;
};

struct FetchResult {
    bool completed = false;  // an answer came, read to its end
    long status = 0;         // the final HTTP status, 0 without an answer
    bool too_large = false;  // the body passed max_bytes
    std::string body;        // at most max_bytes
    std::string error;       // why it did not complete

    bool ok() const { return completed && status >= 200 && status <= 299; }
};

// GET url ("http" and "https" only) with "User-Agent: Brimlow/1.0". Never
// throws for a failed request: the result tells.
FetchResult http_get(const std::string& url, const FetchOptions& options);

}  // namespace routes::icons
