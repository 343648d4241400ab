// File answers: an open regular file with the validators browsers use
// (ETag, Last-Modified) and the attachment header of downloads; shared by
// Response::file and the static folders.
#pragma once

#include <cstdint>
#include <string>

#include "http/response.h"
#include "platform/unique_fd.h"

namespace http {

struct Response::OpenFile {
    platform::UniqueFd fd;
    std::uint64_t size = 0;
    std::string etag;           // "\"<mtime ns hex>-<size hex>\""
    std::string last_modified;  // an HTTP date
};

// The answer for fd (opened for reading). Throws HttpError 404 "Not Found"
// when it is not a regular file.
Response file_answer(platform::UniqueFd fd, std::string media_type, FileOptions options = {});

// Answers a GET or HEAD for a part of a file: a file answer with status 200
// becomes 206 with Content-Range for one satisfiable range of the Range
// header ("bytes=a-b", "bytes=a-", "bytes=-n"), or 416 with "bytes */size"
// when the range starts beyond the end. A header that is not one byte range,
// or an If-Range that no longer names the file, leaves the whole file.
void apply_byte_range(Response& answer, const std::string& range, const std::string& if_range);

// attachment; filename="name" or, for names that need it,
// attachment; filename*=utf-8''<percent-encoded UTF-8>.
std::string content_disposition(const std::string& download_name);

// True when If-None-Match names the file's ETag, or (without If-None-Match)
// If-Modified-Since is the file's Last-Modified.
bool not_modified(const Response::OpenFile& file, const std::string& if_none_match,
                  const std::string& if_modified_since);

}  // namespace http
