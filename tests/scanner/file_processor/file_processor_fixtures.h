// Inputs for the file processor's tests and benchmark, made on the spot:
// pictures from the real encoders, G-code picture blocks, meshes, and a
// capture of the scanner log.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "scanner/log_capture.h"
#include "scanner/renderer/program_discovery.h"
#include "support/image_fixtures.h"
#include "support/temp_folder.h"
#include "support/zip_fixture.h"

namespace file_processor_fixtures {

// ---- pictures ----

// RGB pixels in a pattern that depends on `seed`, so that pictures differ.
inline std::vector<std::uint8_t> pattern(int width, int height, int seed) {
    std::vector<std::uint8_t> rgb;
    rgb.reserve(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            rgb.push_back(static_cast<std::uint8_t>(x * 7 + seed * 31));
            rgb.push_back(static_cast<std::uint8_t>(y * 5 + seed * 17));
            rgb.push_back(static_cast<std::uint8_t>((x ^ y) + seed));
        }
    }
    return rgb;
}

// The pattern as PNG, JPEG and lossless WebP.
inline std::string png_picture(int width, int height, int seed = 0) {
    return image_fixtures::png(width, height, pattern(width, height, seed));
}

inline std::string jpeg_picture(int width, int height, int seed = 0) {
    return image_fixtures::jpeg(width, height, JCS_RGB, 3, pattern(width, height, seed));
}

inline std::string webp_picture(int width, int height, int seed = 0) {
    return image_fixtures::webp_lossless_rgb(width, height, pattern(width, height, seed));
}

inline bool is_png(const std::string& bytes) { return bytes.rfind("\x89PNG", 0) == 0; }

// ---- ZIP archives: see support/zip_fixture.h ----

// A member compressed with a method no reader knows.
inline zip_fixture::RawMember unknown_method_member(const std::string& name,
                                                    const std::string& data) {
    return {name, 77, data, zip_fixture::crc_of(data), static_cast<std::uint32_t>(data.size())};
}

using test_support::read_file;
using test_support::write_file;
using test_support::write_script;

// ---- G-code ----

// A "; thumbnail begin" block holding the bytes Base64-encoded in lines of
// 78 characters; `size_word` as the begin line's fourth word.
inline std::string thumbnail_block(const std::string& size_word, const std::string& bytes) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = 0;
        const std::size_t count = std::min<std::size_t>(3, bytes.size() - i);
        for (std::size_t k = 0; k < 3; ++k)
            group = (group << 8) | (k < count ? static_cast<std::uint8_t>(bytes[i + k]) : 0U);
        for (std::size_t k = 0; k < 4; ++k)
            encoded += k <= count ? alphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
    std::string block =
        "; thumbnail begin " + size_word + " " + std::to_string(encoded.size()) + "\n";
    for (std::size_t i = 0; i < encoded.size(); i += 78)
        block += "; " + encoded.substr(i, 78) + "\n";
    block += "; thumbnail end\n;\n";
    return block;
}

// ---- meshes ----

// A binary STL of a UV sphere with about `triangles` triangles.
inline std::string sphere_stl(int triangles, double radius = 20.0) {
    const int rings = std::max(2, static_cast<int>(std::sqrt(triangles / 2.0)));
    const int segments = std::max(3, triangles / (2 * rings));
    auto point = [&](int ring, int segment) {
        const double theta = M_PI * ring / rings;
        const double phi = 2 * M_PI * segment / segments;
        return std::array<float, 3>{static_cast<float>(radius * std::sin(theta) * std::cos(phi)),
                                    static_cast<float>(radius * std::sin(theta) * std::sin(phi)),
                                    static_cast<float>(radius * std::cos(theta))};
    };
    std::string body;
    std::uint32_t count = 0;
    auto add = [&](const std::array<float, 3>& a, const std::array<float, 3>& b,
                   const std::array<float, 3>& c) {
        const float normal[3] = {0, 0, 0};
        body.append(reinterpret_cast<const char*>(normal), 12);
        for (const auto* v : {&a, &b, &c})
            body.append(reinterpret_cast<const char*>(v->data()), 12);
        body.append(2, '\0');
        ++count;
    };
    for (int ring = 0; ring < rings; ++ring) {
        for (int segment = 0; segment < segments; ++segment) {
            const auto p00 = point(ring, segment), p01 = point(ring, segment + 1);
            const auto p10 = point(ring + 1, segment), p11 = point(ring + 1, segment + 1);
            if (ring > 0) add(p00, p10, p01);
            if (ring < rings - 1) add(p01, p10, p11);
        }
    }
    std::string stl(80, ' ');
    zip_fixture::put32(stl, count);
    return stl + body;
}

// Calls visit(triangle index, corner index, x, y, z) for every corner of a
// binary STL's triangles.
template <class Visit>
void for_each_stl_corner(const std::string& stl, Visit visit) {
    std::uint32_t count = 0;
    std::memcpy(&count, stl.data() + 80, 4);
    for (std::uint32_t t = 0; t < count; ++t) {
        const char* record = stl.data() + 84 + 50 * t + 12;
        for (int v = 0; v < 3; ++v) {
            float p[3];
            std::memcpy(p, record + 12 * v, 12);
            visit(t, v, p[0], p[1], p[2]);
        }
    }
}

// A binary STL as OBJ text, vertices not shared.
inline std::string obj_of_stl(const std::string& stl) {
    std::string obj;
    for_each_stl_corner(stl, [&](std::uint32_t t, int v, float x, float y, float z) {
        char line[96];
        std::snprintf(line, sizeof line, "v %.5f %.5f %.5f\n", x, y, z);
        obj += line;
        if (v == 2) {
            obj += "f " + std::to_string(3 * t + 1) + " " + std::to_string(3 * t + 2) + " " +
                   std::to_string(3 * t + 3) + "\n";
        }
    });
    return obj;
}

// ---- renderers ----

// While it lives, the renderers are looked for only in the given folder (the
// build's program folder, or an empty one for the missing-renderer cases).
class RendererFolder {
  public:
    explicit RendererFolder(const std::filesystem::path& folder) {
        scanner::renderer::reset_discovery(std::vector<std::filesystem::path>{folder});
    }
    ~RendererFolder() { scanner::renderer::reset_discovery(); }
    RendererFolder(const RendererFolder&) = delete;
    RendererFolder& operator=(const RendererFolder&) = delete;
};

// ---- the scanner log ----

using scanner_test::LogCapture;

}  // namespace file_processor_fixtures
