// What a route answers: a JSON value, a text, bytes, a file from disk or a
// streamed body (server-sent events included), with status and headers; and
// HttpError, the failure a route throws to answer {"detail": ...} with a
// status of its choice.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

using Json = nlohmann::ordered_json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The sending end of a streamed answer, handed to its producer on the
// worker thread that serves the connection.
class StreamWriter {
  public:
    virtual ~StreamWriter() = default;
    // Sends the bytes at once; false when the client has gone (stop then).
    virtual bool write(std::string_view bytes) = 0;
    // Waits up to the given time; false as soon as the client has gone or the
    // server stops (stop then).
    virtual bool wait(std::chrono::milliseconds duration) = 0;
    // True while the client is connected and the server runs.
    virtual bool open() = 0;
};

// Produces a streamed body; returns when it is done or a write failed.
using StreamProducer = std::function<void(StreamWriter&)>;

struct FileOptions {
    // Sent as the attachment name of a Content-Disposition header when set
    // (percent-encoded as UTF-8 where the name needs it).
    std::optional<std::string> download_name;
};

class Response {
  public:
    enum class Kind { bytes, file, stream };

    // The JSON text of value (member order kept, raw UTF-8), application/json.
    static Response json(const Json& value, int status = 200);
    // text/plain; charset=utf-8
    static Response text(std::string body, int status = 200);
    // text/html; charset=utf-8
    static Response html(std::string body, int status = 200);
    // The bytes with the given media type ("text/..." types get "; charset=utf-8").
    static Response bytes(std::string body, std::string media_type, int status = 200);
    // No body at all (204 and friends).
    static Response empty(int status);
    // The file at path, read in 64 KiB blocks while it is sent, with
    // Content-Length, Last-Modified, ETag and byte ranges; the media type
    // from the extension when media_type is empty. Throws HttpError 404
    // "Not Found" when no regular file can be opened there.
    static Response file(const std::filesystem::path& path, std::string media_type = {},
                         FileOptions options = {});
    // A body made while it is sent; with length, Content-Length is sent and
    // the producer must write exactly that many bytes.
    static Response stream(std::string media_type, StreamProducer producer,
                           std::optional<std::uint64_t> length = std::nullopt);
    // Server-sent events: text/event-stream, Cache-Control "no-cache". The
    // producer writes whole blocks (see http/events.h) and may wait between
    // them without holding a worker that others need.
    static Response events(StreamProducer producer);
    struct OpenFile;
    // A file answer for a file already opened (see http/file_answer.h).
    static Response from_open_file(std::shared_ptr<OpenFile> file, std::string media_type);

    Response& set_status(int status);
    // Adds a header (a second one of the same name is added too).
    Response& set_header(std::string name, std::string value);

    int status() const { return status_; }
    Kind kind() const { return kind_; }
    const std::string& media_type() const { return media_type_; }
    const HeaderList& headers() const { return headers_; }
    // The first value of a header (names compare case-insensitively), "" when absent.
    std::string header(std::string_view name) const;
    const std::string& body() const { return body_; }
    std::string& body() { return body_; }
    // For Kind::file: the open file; for Kind::stream: the producer.
    const std::shared_ptr<OpenFile>& open_file() const { return file_; }
    const StreamProducer& producer() const { return producer_; }
    const std::optional<std::uint64_t>& stream_length() const { return length_; }
    // For Kind::file: the part of the file that is sent (the whole file
    // unless a byte range was asked for).
    std::uint64_t file_offset() const { return file_offset_; }
    std::uint64_t file_length() const;
    Response& set_file_range(std::uint64_t offset, std::uint64_t length);
    bool has_body() const;

  private:
    int status_ = 200;
    Kind kind_ = Kind::bytes;
    std::string media_type_;
    HeaderList headers_;
    std::string body_;
    bool no_body_ = false;
    std::shared_ptr<OpenFile> file_;
    StreamProducer producer_;
    std::optional<std::uint64_t> length_;
    std::uint64_t file_offset_ = 0;
    std::optional<std::uint64_t> file_length_;
};

// Thrown by a handler: answered with its status and {"detail": detail}.
class HttpError : public std::runtime_error {
  public:
    HttpError(int status, const std::string& detail, HeaderList headers = {});
    HttpError(int status, const Json& detail, HeaderList headers = {});
    int status() const { return status_; }
    const Json& detail() const { return *detail_; }
    const HeaderList& headers() const { return headers_; }

  private:
    int status_;
    std::shared_ptr<const Json> detail_;
    HeaderList headers_;
};

// The media type for a file name by its extension ("app.js" ->
// "text/javascript"), application/octet-stream when unknown.
std::string media_type_for(const std::filesystem::path& name);

}  // namespace http
