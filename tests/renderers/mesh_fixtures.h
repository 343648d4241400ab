// Meshes for the renderer tests: triangles written as binary or ASCII STL or
// as a triangle stream, the model a binary STL gives, and a pattern match
// for the figures the programs print.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "renderers/mesh.h"

namespace render_test {

using renderers::Triangle;

// A triangle with the given corners and stored normal.
Triangle tri(std::vector<float> p0, std::vector<float> p1, std::vector<float> p2,
             std::vector<float> normal = {0, 0, 0});

// One right triangle in the z = 0 plane, 1 by 2, its normal +z.
inline const std::vector<Triangle> kOneTriangle = {tri({0, 0, 0}, {1, 0, 0}, {0, 2, 0}, {0, 0, 1})};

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

}  // namespace render_test
