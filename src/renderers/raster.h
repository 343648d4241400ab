// The frame buffer and the rasteriser: the model is drawn from one fixed
// isometric viewpoint (45 degrees about the vertical Y axis, looking down at
// 35 degrees), fitted to the picture by its box, flat-shaded with three
// lights and a highlight, with a depth test. Single precision throughout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "renderers/mesh.h"

namespace renderers {

struct Framebuffer {
    std::vector<uint8_t> rgba;  // red, green, blue, alpha; rows top to bottom
    std::vector<float> depth;   // larger is nearer to the viewer
    int32_t width = 0;
    int32_t height = 0;
};

// The unit light directions in view coordinates: key, fill, rim, highlight.
struct Lights {
    float key[3];
    float fill[3];
    float rim[3];
    float highlight[3];
};
const Lights& view_lights();

struct Colour {
    uint8_t red, green, blue;
};

// The flat colour of a triangle whose unit view-space normal (turned towards
// the viewer) is n: a cool grey (175, 175, 178) lit by key, fill and rim
// light, plus a white highlight.
Colour flat_colour(const float n[3]);

// flat_colour of each of `count` normals, four at a time: the form the
// rasteriser uses.
void flat_colours(const float normals[][3], std::size_t count, Colour* colours);

// Allocates and fills the buffer: every pixel (245, 245, 245, 255), every
// depth -FLOAT_MAX. Returns -1 when the memory cannot be had or the buffer
// would be narrower than 4 pixels (the scan works on four at a time).
int fb_create(Framebuffer& fb, int32_t width, int32_t height);

// Draws every triangle of the model in list order. Only red, green and blue
// are written; a model without triangles leaves the buffer as it is. A
// triangle with a corner that is not a finite number is not drawn.
void render_thumbnail(const Model& model, Framebuffer& fb);

}  // namespace renderers
