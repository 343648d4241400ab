// Helpers of the renderer tests: temporary folders, meshes written as STL,
// OBJ or triangle streams, running the renderer programs as processes and
// decoding the PNGs they write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "renderers/mesh.h"

namespace render_test {

using renderers::Triangle;

// A fresh folder below the system's temporary folder, removed with its
// contents at the end of the test.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

std::string real_file(const std::string& name);
std::string program(const std::string& name);

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);

// A triangle with the given corners and stored normal.
Triangle tri(std::vector<float> p0, std::vector<float> p1, std::vector<float> p2,
             std::vector<float> normal = {0, 0, 0});

// Binary STL bytes: 80-byte header, the count (announced, or the real
// count), 50-byte records.
std::string binary_stl(const std::vector<Triangle>& tris, int64_t announced = -1,
                       const std::string& header = "binary");

// ASCII STL text of the triangles, in the usual layout.
std::string ascii_stl(const std::vector<Triangle>& tris);

// Triangle stream bytes: the count, then nine floats per triangle.
std::string triangle_stream(const std::vector<Triangle>& tris, int64_t announced = -1);

// The model as a binary STL would give it (box widened by every corner).
renderers::Model model_of(const std::vector<Triangle>& tris);

// True when text matches pattern, in which every '#' stands for one or more
// decimal digits and every other character for itself.
bool matches_digits_pattern(const std::string& text, const std::string& pattern);

struct ProcessResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs the program with the arguments, feeding input to its standard input.
// address_limit_bytes > 0 caps the child's address space.
ProcessResult run(const std::string& path, const std::vector<std::string>& args,
                  const std::string& input = "", long address_limit_bytes = 0);

struct Picture {
    bool ok = false;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;

    const uint8_t* pixel(uint32_t x, uint32_t y) const { return &rgba[4 * (y * width + x)]; }
    // Pixels that differ from the background (245, 245, 245).
    std::size_t drawn_pixels() const;
};

// Decodes a PNG file with libpng into 8-bit RGBA.
Picture decode_png(const std::string& path);

}  // namespace render_test
