// polyrender: Wavefront OBJ file to PNG thumbnail, with render_meta on
// request (src/renderers/polyrender_program.h).
#include "renderers/polyrender_program.h"

int main(int argc, char** argv) { return renderers::run_polyrender(argc, argv); }
