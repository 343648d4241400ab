// lumrender's render mode: the placed 3MF model drawn exactly as trirender
// draws a mesh (orientation, decimation budget, shading, downscale), optional
// pictures of the single objects, and the model's figures as one JSON object.
#pragma once

#include <cstdint>
#include <string>

#include "renderers/lumrender/model_assembly.h"

namespace renderers::lumrender {

// Object pictures are drawn for the first this many entries only: the
// thumbnail clean-up of the system knows no more.
constexpr std::size_t MAX_OBJECT_PICTURES = 50;

struct RenderRequest {
    std::string output;             // the thumbnail's path
    int32_t size = 256;             // its edge in pixels
    int32_t max_tris = 500'000;     // drawing budget
    std::string per_object_prefix;  // empty: no object pictures
};

// Draws the model and writes the files; on success prints the JSON object
// on standard output. Messages go to standard error. Returns the exit code:
// 0, 2 when the thumbnail cannot be written, 3 when there is nothing to draw.
int render_placed_model(const PlacedModel& model, const RenderRequest& request);

}  // namespace renderers::lumrender
