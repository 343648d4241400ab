// Page loads of the web page against a running brimlow-api, as a browser
// makes them, and the resident memory of a process: for the test and the
// benchmark that page loads cost no memory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace e2e {

// The requests of one page load: the page, the language list and one
// language file, the settings, the health answer and one file's details.
std::vector<std::string> page_load_paths(std::int64_t file_id);

// A file row for the details request, in the database of the data directory;
// returns its id.
std::int64_t insert_file_row(const std::filesystem::path& data_dir);

struct PageLoadRun {
    std::size_t failed = 0;                                   // requests not answered 200
    std::map<std::string, std::vector<double>> milliseconds;  // by path
};

// `loads` page loads on loopback port `port`, `parallel` at a time, each
// load's requests in turn on a connection of its own.
PageLoadRun load_pages(int port, const std::vector<std::string>& paths, int loads, int parallel);

// The resident memory of a process (/proc/<pid>/statm) in bytes; 0 when it
// cannot be read.
std::size_t resident_bytes(pid_t pid);

}  // namespace e2e
