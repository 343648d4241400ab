// Four single-precision lanes in the compiler's vector extension and one value
// spread over them: the vector code of the face clustering and the support
// search share them.
#pragma once

namespace renderers {

typedef float Float4 __attribute__((vector_size(16)));

inline Float4 splat(float value) { return Float4{value, value, value, value}; }

}  // namespace renderers
