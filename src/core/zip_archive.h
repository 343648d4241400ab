// ZIP archives (3MF models and their kin) on libzip: the member names in
// directory order, whole-member reads under a size cap that is checked before
// anything is allocated, Zstandard members (method 93), and a writer that
// streams members of an open archive into a new one, deflate-compressed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct zip;

namespace core::zip_archive {

enum class Failure {
    file,         // the operating system refused: missing, unreadable, unwritable
    damaged,      // not a ZIP archive, or its directory, sizes or check sums are wrong
    undecodable,  // compression method or encryption we cannot read, data that does not inflate
    too_large,    // a member larger than the cap its reader allows
};

class ZipError : public std::runtime_error {
  public:
    ZipError(Failure failure, const std::string& message, int libzip_code = 0, int system_code = 0);
    Failure failure() const { return failure_; }
    // libzip's ZIP_ER_* code and errno behind it, 0 where there is none.
    int libzip_code() const { return libzip_code_; }
    int system_code() const { return system_code_; }

  private:
    Failure failure_;
    int libzip_code_;
    int system_code_;
};

// A read-only handle on one archive, closed when it goes out of scope.
class ZipReader {
  public:
    // Throws ZipError when the file cannot be opened or is no readable archive.
    explicit ZipReader(const std::filesystem::path& path);
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    // Every member, folder entries included, in central directory order.
    const std::vector<std::string>& names() const { return names_; }
    bool contains(std::string_view name) const { return find(name).has_value(); }
    // Index of the member with exactly this name (the last one when a name repeats).
    std::optional<std::size_t> find(std::string_view name) const;

    // The uncompressed size the directory records for the member.
    std::uint64_t recorded_size(std::size_t index) const;

    // The whole uncompressed content of the member. Fails with too_large,
    // before reading, when the recorded size exceeds max_size, and with
    // damaged when the data runs longer or shorter than recorded.
    std::string read(std::size_t index, std::uint64_t max_size) const;
    std::string read(std::string_view name, std::uint64_t max_size) const;
    // The first max_bytes of the member's uncompressed content, or all of it
    // when it is shorter (then checked to its end as read() checks it). Never
    // holds more than max_bytes, whatever size the directory records.
    std::string read_prefix(std::size_t index, std::size_t max_bytes) const;

    zip* handle() const { return archive_; }

  private:
    zip* archive_ = nullptr;
    std::vector<std::string> names_;
    std::unordered_map<std::string_view, std::size_t> index_by_name_;
};

// A new archive at a path; nothing lands there before close() succeeds.
// Every member is stored deflate-compressed at the default level, stamped
// with the time the writer was made, in the order it was added.
class ZipWriter {
  public:
    // Creates the archive, replacing whatever file the path holds at close().
    explicit ZipWriter(const std::filesystem::path& path);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Adds the member of source under its own name; its data is streamed
    // from source (which must stay open until close()) and checked against
    // its recorded size and check sum.
    void copy_member(const ZipReader& source, std::size_t index);
    // Adds a member under another name with the content of a source member.
    void copy_member_as(const ZipReader& source, std::size_t index, std::string_view name);
    // Adds bytes that stay alive until close().
    void add_view(std::string_view name, std::string_view bytes);
    void add_owned(std::string_view name, std::string bytes);

    // Writes the archive. Throws ZipError (a failing member's error included).
    void close();

  private:
    struct CopySource;
    void add_source(std::string_view name, void* source);

    zip* archive_ = nullptr;
    std::int64_t time_stamp_ = 0;
    std::vector<std::unique_ptr<CopySource>> copies_;
    std::vector<std::unique_ptr<std::string>> owned_;
};

}  // namespace core::zip_archive
