// trirender's batch mode: one job line per STL file on standard input
// ("input<TAB>output"), one JSON reply line per job on standard output, each
// flushed when complete, and a closing count on standard error.
#pragma once

#include <cstdint>
#include <cstdio>

namespace renderers {

// Runs jobs until the end of input or an empty line, then writes
// "BATCH: <n> files processed" to err, n counting the jobs that reached the
// writing step. Returns n; no job's outcome ends the batch.
int run_batch(int32_t size, int32_t max_tris, std::FILE* in, std::FILE* out, std::FILE* err);

}  // namespace renderers
