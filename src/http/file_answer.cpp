#include "http/file_answer.h"

#include <sys/stat.h>
#include <time.h>

#include <cctype>
#include <cstdio>

namespace http {

namespace {

std::string http_date(time_t seconds) {
    struct tm utc {};
    ::gmtime_r(&seconds, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

bool is_unreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

}  // namespace

Response file_answer(platform::UniqueFd fd, std::string media_type, FileOptions options) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw HttpError(404, std::string("Not Found"));
    }
    auto file = std::make_shared<Response::OpenFile>();
    file->fd = std::move(fd);
    file->size = static_cast<std::uint64_t>(st.st_size);
    const long long mtime_ns =
        static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    char etag[64];
    std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", mtime_ns,
                  static_cast<unsigned long long>(file->size));
    file->etag = etag;
    file->last_modified = http_date(st.st_mtim.tv_sec);
    Response r = Response::from_open_file(file, std::move(media_type));
    r.set_header("ETag", file->etag);
    r.set_header("Last-Modified", file->last_modified);
    r.set_header("Accept-Ranges", "bytes");
    if (options.download_name) {
        r.set_header("Content-Disposition", content_disposition(*options.download_name));
    }
    return r;
}

std::string content_disposition(const std::string& download_name) {
    std::string quoted;
    for (unsigned char c : download_name) {
        if (is_unreserved(c) || c == '/') {
            quoted += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            quoted += hex;
        }
    }
    if (quoted == download_name) {
        return "attachment; filename=\"" + download_name + "\"";
    }
    return "attachment; filename*=utf-8''" + quoted;
}

bool not_modified(const Response::OpenFile& file, const std::string& if_none_match,
                  const std::string& if_modified_since) {
    if (!if_none_match.empty()) {
        if (if_none_match == "*") return true;
        std::size_t pos = 0;
        while (pos < if_none_match.size()) {
            std::size_t comma = if_none_match.find(',', pos);
            if (comma == std::string::npos) comma = if_none_match.size();
            std::string tag = if_none_match.substr(pos, comma - pos);
            while (!tag.empty() && tag.front() == ' ') tag.erase(0, 1);
            while (!tag.empty() && tag.back() == ' ') tag.pop_back();
            if (tag.starts_with("W/")) tag.erase(0, 2);
            if (tag == file.etag) return true;
            pos = comma + 1;
        }
        return false;
    }
    return !if_modified_since.empty() && if_modified_since == file.last_modified;
}

}  // namespace http
