// The head of a request as the connection stage reads it, before a worker
// takes the connection: where it ends, its request line and headers as a
// library request (enough for the access check), its limits, and a settled
// answer written out as bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/response.h"

namespace httplib {
struct Request;
}

namespace http {

// A request line may hold this much: the file lists' "ids" filter with a
// few thousand ids fits; a longer one answers 414.
inline constexpr std::size_t kMaxRequestLineBytes = 64 * 1024;
// The whole head (request line and headers); a longer one answers 431.
inline constexpr std::size_t kMaxHeadBytes = 128 * 1024;
// The request line the HTTP library itself takes (it answers 414 beyond);
// a longer target reaches it shortened and is given back whole.
inline constexpr std::size_t kLibraryLineBytes = 8000;

// The offset just past the blank line that ends the head in bytes (the
// search starts at from), or std::string_view::npos.
std::size_t head_end(std::string_view bytes, std::size_t from = 0);

// The request line of a head ("" when its end has not arrived).
std::string_view request_line(std::string_view bytes);

// Method, target, path and headers of a complete head; nothing when its
// request line is not "METHOD target VERSION".
std::optional<httplib::Request> parse_head(std::string_view head);

// The head with its request line's query left out ("GET /p?q HTTP/1.1" ->
// "GET /p HTTP/1.1"), for a target longer than the library takes.
std::string head_without_query(std::string_view head);

// A settled answer (Kind::bytes) as it goes on the wire, with
// "Connection: close".
std::string wire_answer(const Response& answer);

}  // namespace http
