// What the whole-program route benchmarks share: their "--rows=N" and
// "--runs=N" arguments and the percentiles of the times they measured.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace bench {

struct RowsAndRuns {
    int rows = 100000;
    int runs = 30;
};

// Reads "--rows=N" and "--runs=N" over the given defaults; any other
// argument ends the program with status 2.
inline RowsAndRuns parse_rows_and_runs(int argc, char** argv, RowsAndRuns settings) {
    for (int i = 1; i < argc; ++i) {
        if (std::sscanf(argv[i], "--rows=%d", &settings.rows) == 1) continue;
        if (std::sscanf(argv[i], "--runs=%d", &settings.runs) == 1) continue;
        std::fprintf(stderr, "unknown argument %s\n", argv[i]);
        std::exit(2);
    }
    settings.runs = std::max(1, settings.runs);
    return settings;
}

// The time below which `share` of the times lie (0.5: the median).
inline double percentile(std::vector<double> ms, double share) {
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(ms.size() * share))];
}

}  // namespace bench
