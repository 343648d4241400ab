/*
 * Builds the answers that routes return, each kind filling its own fields of Response. json, text
 * and html all end in bytes, which holds the whole body; events builds on stream, which only
 * stores a producer to be run later; a file answer holds an open file and, if set, a range.
 * Setters return the same object so that calls can be chained. HttpError is the thrown
 * counterpart, used here by file when the open fails.
 */
#include "http/response.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>

#include "http/file_answer.h"
#include "util/json_text.h"

namespace http {

namespace {

// "text/..." answers carry their charset, as browsers otherwise guess.
std::string with_charset(std::string media_type) {
    // A type that already names a charset is kept as it is, so the parameter is not added twice.
    if (media_type.starts_with("text/") && media_type.find("charset") == std::string::npos) {
        media_type += "; charset=utf-8";
    }
    return media_type;
}

struct Extension {
    std::string_view ext;
    std::string_view media_type;
};

// Keys are lower case and include the dot, because media_type_for lowers the extension before
// comparing; an entry with capitals would never match.
constexpr std::array kMediaTypes{
    Extension{".html", "text/html"},
    Extension{".htm", "text/html"},
    Extension{".css", "text/css"},
    Extension{".js", "text/javascript"},
    Extension{".mjs", "text/javascript"},
    Extension{".json", "application/json"},
    Extension{".map", "application/json"},
    Extension{".txt", "text/plain"},
    Extension{".md", "text/markdown"},
    Extension{".xml", "text/xml"},
    Extension{".svg", "image/svg+xml"},
    Extension{".png", "image/png"},
    Extension{".jpg", "image/jpeg"},
    Extension{".jpeg", "image/jpeg"},
    Extension{".gif", "image/gif"},
    Extension{".webp", "image/webp"},
    Extension{".ico", "image/vnd.microsoft.icon"},
    Extension{".bmp", "image/bmp"},
    Extension{".woff", "font/woff"},
    Extension{".woff2", "font/woff2"},
    Extension{".ttf", "font/ttf"},
    Extension{".otf", "font/otf"},
    Extension{".wasm", "application/wasm"},
    Extension{".zip", "application/zip"},
    Extension{".pdf", "application/pdf"},
    Extension{".stl", "model/stl"},
    Extension{".3mf", "model/3mf"},
    Extension{".obj", "model/obj"},
    Extension{".gcode", "text/x.gcode"},
    Extension{".sh", "application/x-sh"},
};

}  // namespace

// Only the last extension counts: "PHOTO.JPG" gives image/jpeg, while "a.tar.gz" is looked up as
// ".gz", which is not listed, and gets the fallback.
std::string media_type_for(const std::filesystem::path& name) {
    std::string ext = name.extension().string();
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes of a UTF-8 name can be where char is signed.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const Extension& entry : kMediaTypes) {
        if (entry.ext == ext) return std::string(entry.media_type);
    }
    return "application/octet-stream";
}

Response Response::json(const Json& value, int status) {
    return bytes(util::json_dumps_compact(value), "application/json", status);
}

Response Response::text(std::string body, int status) {
    return bytes(std::move(body), "text/plain", status);
}

Response Response::html(std::string body, int status) {
    return bytes(std::move(body), "text/html", status);
}

Response Response::bytes(std::string body, std::string media_type, int status) {
    Response r;
    r.status_ = status;
    r.media_type_ = with_charset(std::move(media_type));
    r.body_ = std::move(body);
    return r;
}

Response Response::empty(int status) {
    Response r;
    r.status_ = status;
    // The kind stays bytes with an empty body; this flag is what lets has_body tell "no body" from
    // a text of length zero.
    r.no_body_ = true;
    return r;
}

Response Response::file(const std::filesystem::path& path, std::string media_type,
                        FileOptions options) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_CLOEXEC keeps the
    // descriptor out of programs started by exec.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // Every open failure ends as 404, a lack of permission as well as a missing file.
    if (!fd) throw HttpError(404, std::string("Not Found"));
    // The type has to be settled here, since file_answer receives the descriptor and not the path.
    if (media_type.empty()) media_type = media_type_for(path);
    return file_answer(std::move(fd), std::move(media_type), std::move(options));
}

Response Response::stream(std::string media_type, StreamProducer producer,
                          std::optional<std::uint64_t> length) {
    Response r;
    r.kind_ = Kind::stream;
    r.media_type_ = with_charset(std::move(media_type));
    // The producer is stored, not called, so whatever it captures must stay valid until the body
    // is sent.
    r.producer_ = std::move(producer);
    r.length_ = length;
    return r;
}

Response Response::events(StreamProducer producer) {
    Response r = stream("text/event-stream", std::move(producer));
    // Exactly this type: the server never compresses (and so never holds back) it.
    r.media_type_ = "text/event-stream";
    r.set_header("Cache-Control", "no-cache");
    return r;
}

Response Response::from_open_file(std::shared_ptr<OpenFile> file, std::string media_type) {
    Response r;
    r.kind_ = Kind::file;
    r.media_type_ = with_charset(std::move(media_type));
    // Copies of the answer share this one open file. No range is set, so file_length reports the
    // whole size.
    r.file_ = std::move(file);
    return r;
}

Response& Response::set_status(int status) {
    status_ = status;
    return *this;
}

Response& Response::set_header(std::string name, std::string value) {
    headers_.emplace_back(std::move(name), std::move(value));
    return *this;
}

// Sees only what set_header added; the media type is kept apart, so asking for "Content-Type"
// gives "" unless it was added as a header.
std::string Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers_) {
        // The sizes are compared first because strncasecmp stops after name.size() bytes:
        // "Content" would otherwise match "Content-Type".
        if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) {
            return value;
        }
    }
    return {};
}

bool Response::has_body() const { return !no_body_; }

std::uint64_t Response::file_length() const {
    // An optional keeps a range of length 0 distinct from no range at all.
    if (file_length_) return *file_length_;
    return file_ ? file_->size : 0;
}

// Offset 100 with length 50 means bytes 100 to 149. The values are stored as given, so the caller
// keeps them within the file.
Response& Response::set_file_range(std::uint64_t offset, std::uint64_t length) {
    file_offset_ = offset;
    file_length_ = length;
    return *this;
}

// The explicit Json picks the other constructor; passing the plain string would make this one
// delegate to itself.
HttpError::HttpError(int status, const std::string& detail, HeaderList headers)
    : HttpError(status, Json(detail), std::move(headers)) {}

// what() gets a string detail without JSON quotes and any other detail as its JSON text. The
// detail is held by a shared pointer, so copies of the exception share it.
HttpError::HttpError(int status, const Json& detail, HeaderList headers)
    : std::runtime_error(detail.is_string() ? detail.get<std::string>() : detail.dump()),
      status_(status),
      detail_(std::make_shared<const Json>(detail)),
      headers_(std::move(headers)) {}

}  // namespace http
