// A folder served below a URL prefix ("/static", "/thumbnails"): GET and
// HEAD only, no listing, never a file outside the folder (the kernel checks
// every step of the path), content type by extension, nosniff, and 304 for
// a browser that already holds the file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "http/response.h"

namespace http {

class StaticFolder {
  public:
    // Throws std::runtime_error "Directory '<folder>' does not exist" when
    // the folder is missing.
    StaticFolder(std::string prefix, std::filesystem::path folder, std::string name);

    const std::string& prefix() const { return prefix_; }
    const std::string& name() const { return name_; }
    const std::filesystem::path& folder() const { return folder_; }
    // The path lies below the prefix (or is the prefix itself).
    bool covers(std::string_view path) const;
    // The answer for a request below the prefix: the file, 304, 404 or 405.
    Response serve(std::string_view method, std::string_view path, const std::string& if_none_match,
                   const std::string& if_modified_since) const;

  private:
    std::string prefix_;
    std::filesystem::path folder_;
    std::string name_;
};

}  // namespace http
