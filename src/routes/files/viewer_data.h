// The geometry of one indexed 3MF model for the browser's 3D viewer: the
// mesh objects of its model members as one small XML document, or the packed
// mesh stream that lumrender --parse-3mf prints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace http {
class Response;
}

namespace routes::files {

// Largest uncompressed model member read, and the most read per request.
inline constexpr std::uint64_t MAX_MODEL_SIZE = 52428800;
inline constexpr std::uint64_t kMaxModelBytesInAll = 512ull << 20;

// "application/xml": the kept mesh objects in one <model><resources> frame.
http::Response api_model_xml(std::int64_t file_id);

// The largest mesh stream the viewer gets (about five million triangles):
// components can place one mesh thousands of times, so a small archive can
// stand for gigabytes, which the answer would hold whole in memory.
inline constexpr std::uint64_t kMaxModelBinBytes = 64ull << 20;
// lumrender's exit code when the stream would exceed its --max-bytes.
inline constexpr int kModelBinTooLargeExit = 4;

// "application/octet-stream": lumrender's --parse-3mf output, unchanged;
// 413 when it would be larger than kMaxModelBinBytes.
http::Response api_model_bin(std::int64_t file_id);

// The "<object ...>...</object>" spans of a text whose content holds
// "<mesh>" and "<vertex", in document order.
std::vector<std::string> mesh_objects(std::string_view text);

}  // namespace routes::files
