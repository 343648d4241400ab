// Reading STL files into a Model: the choice between binary and ASCII STL and
// the two readers. The readers print nothing; the programs turn their results
// into messages and exit codes.
#pragma once

#include "renderers/mesh.h"

namespace renderers {

// 1 when the file is to be read as binary STL, 0 when as ASCII STL. Reads at
// most 1,107 bytes and the file length; a file that cannot be opened or holds
// fewer than 84 bytes counts as binary.
int is_binary_stl(const char* path);

// Binary STL: 0 on success (also with no triangles), -1 when the file cannot
// be opened, is shorter than 84 bytes, announces more than MAX_TRIANGLES or
// memory runs out. A count of 0 leaves the model untouched; a file shorter
// than its count yields its whole records, and memory is only ever taken for
// records that are really there.
int parse_stl_binary(const char* path, Model& model);

// ASCII STL ("facet normal", "vertex", "endfacet" lines, matched
// case-sensitively): 0 once the file is open, -1 when it cannot be opened or
// the triangle list cannot grow (limit or memory). Malformed lines are skipped.
int parse_stl_ascii(const char* path, Model& model);

// model_init, then the reader that is_binary_stl chooses (a failure is not
// retried with the other reader). Returns that reader's result.
int read_stl_file(const char* path, Model& model);

}  // namespace renderers
