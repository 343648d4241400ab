// lumrender: 3MF model XML on standard input to a PNG thumbnail, object
// pictures and the model's figures (render mode), or a 3MF archive on
// standard input to the viewer's binary mesh stream (mesh mode)
// (src/renderers/lumrender/lumrender_program.h).
#include "renderers/lumrender/lumrender_program.h"

int main(int argc, char** argv) { return renderers::lumrender::run_lumrender(argc, argv); }
