#include "renderers/decimate.h"

#include <algorithm>

namespace renderers {

void decimate_inplace(Model& model, int32_t target) {
    int32_t count = model.count();
    if (count <= target) {
        return;
    }
    if (target <= 0) {
        model.tris.clear();
        return;
    }
    int32_t step = std::max(count / target, 2);
    int32_t kept = 0;
    for (int32_t source = 0; source < count && kept < target; source += step) {
        model.tris[static_cast<std::size_t>(kept)] = model.tris[static_cast<std::size_t>(source)];
        ++kept;
    }
    model.tris.resize(static_cast<std::size_t>(kept));
}

}  // namespace renderers
