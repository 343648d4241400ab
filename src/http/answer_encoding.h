// How an answer travels to its client: compressed only where that saves more
// time than it costs. The library would compress every text answer at
// Brotli's slowest setting, which takes twenty times as long as sending a
// large answer plain; this machine's own browser gets answers plain, other
// clients gzip at zlib's default level.
#pragma once

#include <string_view>

namespace http {

enum class AnswerEncoding { none, gzip };

// The encoding for a client at `peer_address` that sent `accept_encoding`
// (the header's value, "" when it sent none): none for loopback, gzip when
// the header accepts it with a weight above 0 (by name or "*").
AnswerEncoding answer_encoding(std::string_view accept_encoding, std::string_view peer_address);

// An answer of this Content-Type is compressed when its client accepts it, as
// the library decides: text other than event streams, and exactly JSON,
// JavaScript, SVG and XML (a type with parameters other than text/ is not).
bool compressible_type(std::string_view content_type);

}  // namespace http
