#include "renderers/file_handle.h"

#include <cstdlib>

namespace renderers {

int read_floats(const char* text, float* out, int count) {
    for (int i = 0; i < count; ++i) {
        char* end = nullptr;
        float value = std::strtof(text, &end);
        if (end == text) {
            return i;
        }
        out[i] = value;
        text = end;
    }
    return count;
}

}  // namespace renderers
