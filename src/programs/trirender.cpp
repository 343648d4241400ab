// trirender: STL file, raw triangle stream or batch of files to PNG
// thumbnails, with render_meta on request (src/renderers/trirender_program.h).
#include "renderers/trirender_program.h"

int main(int argc, char** argv) { return renderers::run_trirender(argc, argv); }
