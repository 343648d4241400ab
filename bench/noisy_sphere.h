// Generated test meshes for the renderer benchmarks: a UV sphere whose
// vertices are moved radially at random, the hard case for face clustering
// (thousands of distinct faces), and writing a mesh as binary STL.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "renderers/mesh.h"

namespace bench {

// About `triangles` triangles on a sphere of radius 20 centred at `center`,
// each vertex moved along its radius by up to +-noise of the radius.
inline renderers::Model noisy_sphere(int32_t triangles, float noise, float center,
                                     uint32_t seed = 7) {
    int rings = static_cast<int>(std::sqrt(triangles / 2.0));
    int segments = triangles / (2 * rings);
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> jitter(-noise, noise);
    std::vector<float> points;
    for (int ring = 0; ring <= rings; ++ring) {
        double theta = M_PI * ring / rings;
        for (int segment = 0; segment < segments; ++segment) {
            double phi = 2 * M_PI * segment / segments;
            float radius = 20.0f * (1.0f + jitter(random));
            points.push_back(center + radius * static_cast<float>(std::sin(theta) * std::cos(phi)));
            points.push_back(center + radius * static_cast<float>(std::cos(theta)));
            points.push_back(center + radius * static_cast<float>(std::sin(theta) * std::sin(phi)));
        }
    }
    auto corner = [&](int ring, int segment, float out[3]) {
        std::memcpy(out, &points[3 * (ring * segments + segment % segments)], 3 * sizeof(float));
    };
    renderers::Model model;
    renderers::model_init(model);
    for (int ring = 0; ring < rings; ++ring) {
        for (int segment = 0; segment < segments; ++segment) {
            renderers::Triangle a{}, b{};
            corner(ring, segment, a.p0);
            corner(ring + 1, segment, a.p1);
            corner(ring + 1, segment + 1, a.p2);
            corner(ring, segment, b.p0);
            corner(ring + 1, segment + 1, b.p1);
            corner(ring, segment + 1, b.p2);
            for (renderers::Triangle* tri : {&a, &b}) {
                renderers::triangle_winding_normal(tri->p0, tri->p1, tri->p2, tri->normal);
                renderers::vec3_normalize(tri->normal);
                renderers::model_push(model, *tri);
            }
        }
    }
    model.vertex_count = model.count();
    return model;
}

inline bool write_binary_stl(const renderers::Model& model, const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    char header[80] = "generated noisy sphere";
    uint32_t count = static_cast<uint32_t>(model.count());
    std::fwrite(header, 1, sizeof header, file);
    std::fwrite(&count, 4, 1, file);
    for (const renderers::Triangle& tri : model.tris) {
        unsigned char record[50] = {};
        std::memcpy(record, tri.normal, 12);
        std::memcpy(record + 12, tri.p0, 36);
        std::fwrite(record, 1, sizeof record, file);
    }
    return std::fclose(file) == 0;
}

}  // namespace bench
