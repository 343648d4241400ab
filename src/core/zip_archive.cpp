/*
 * Reads and writes ZIP archives through libzip and turns its error codes into ZipError. Member
 * content passes through MemberStream, which lets libzip decompress or runs Zstandard itself, and
 * compares the length with the directory entry. ZipReader fills buffers from such a stream;
 * ZipWriter hands libzip a CopySource that opens one when libzip asks for the data. Adding members
 * to a writer merely registers sources: their bytes are read in close(), so the readers and
 * buffers behind them must live until then.
 */
#include "core/zip_archive.h"

#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <ctime>

namespace core::zip_archive {

namespace {

// Method 93 of the ZIP format; libzip 1.7 does not inflate it itself.
constexpr std::int32_t kZstdMethod = 93;
constexpr std::size_t kChunk = 64 * 1024;

// Sorts libzip's codes into the kinds callers can act on. Running out of memory counts as file,
// and so does ZIP_ER_NOENT, which this module also raises for a missing member.
Failure failure_of(int code) {
    switch (code) {
        case ZIP_ER_OPEN:
        case ZIP_ER_NOENT:
        case ZIP_ER_READ:
        case ZIP_ER_SEEK:
        case ZIP_ER_WRITE:
        case ZIP_ER_CLOSE:
        case ZIP_ER_RENAME:
        case ZIP_ER_TMPOPEN:
        case ZIP_ER_REMOVE:
        case ZIP_ER_MEMORY:
        case ZIP_ER_TELL:
            return Failure::file;
        case ZIP_ER_COMPNOTSUPP:
        case ZIP_ER_ENCRNOTSUPP:
        case ZIP_ER_NOPASSWD:
        case ZIP_ER_WRONGPASSWD:
        case ZIP_ER_ZLIB:
        case ZIP_ER_COMPRESSED_DATA:
            return Failure::undecodable;
        // ZIP_ER_INCONS and ZIP_ER_CRC land here, so a wrong length or check sum found by
        // MemberStream is reported as damaged.
        default:
            return Failure::damaged;
    }
}

// The message text belongs to the zip_error_t. ZipError copies it, so the owner of the error may
// be finished or discarded afterwards, but not before.
ZipError error_from(zip_error_t* error) {
    const int code = zip_error_code_zip(error);
    return ZipError(failure_of(code), zip_error_strerror(error), code,
                    zip_error_code_system(error));
}

// An error of libzip's own kind, for failures this module detects itself.
ZipError error_with_code(int code, int system_code = 0) {
    zip_error_t error;
    zip_error_init(&error);
    zip_error_set(&error, code, system_code);
    ZipError result = error_from(&error);
    zip_error_fini(&error);
    return result;
}

zip_stat_t stat_member(zip_t* archive, std::size_t index) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0) throw error_from(zip_get_error(archive));
    return st;
}

// The uncompressed bytes of one member, read in pieces. Stops with damaged
// as soon as the data runs past its recorded size, so a forged directory
// never makes anyone read (or allocate for) more than it admits to.
class MemberStream {
  public:
    MemberStream(zip_t* archive, std::size_t index) : st_(stat_member(archive, index)) {
        const bool zstd = (st_.valid & ZIP_STAT_COMP_METHOD) && st_.comp_method == kZstdMethod;
        // Refused before the member is opened; the code maps to undecodable.
        if (zstd && (st_.valid & ZIP_STAT_ENCRYPTION_METHOD) &&
            st_.encryption_method != ZIP_EM_NONE) {
            throw error_with_code(ZIP_ER_ENCRNOTSUPP);
        }
        // With ZIP_FL_COMPRESSED libzip hands out the still compressed bytes and does not check
        // their content's CRC, which is why read_zstd keeps its own. For other methods libzip
        // decompresses and checks.
        file_ = zip_fopen_index(archive, index, zstd ? ZIP_FL_COMPRESSED : 0);
        if (file_ == nullptr) throw error_from(zip_get_error(archive));
        if (zstd) {
            zstd_ = ZSTD_createDStream();
            if (zstd_ == nullptr) throw error_with_code(ZIP_ER_MEMORY);
            raw_.resize(kChunk);
            crc_ = crc32(0, nullptr, 0);
        }
    }
    ~MemberStream() {
        if (zstd_ != nullptr) ZSTD_freeDStream(zstd_);
        if (file_ != nullptr) zip_fclose(file_);
    }
    MemberStream(const MemberStream&) = delete;
    MemberStream& operator=(const MemberStream&) = delete;

    std::uint64_t recorded_size() const { return st_.size; }

    // Up to size bytes into buffer; 0 at the end of the member.
    std::size_t read(char* buffer, std::size_t size) {
        const std::size_t got =
            zstd_ != nullptr ? read_zstd(buffer, size) : read_plain(buffer, size);
        total_ += got;
        // With 100 bytes recorded, a read that brings the total to 101 throws here, and an end
        // after 80 throws on the next line. The total is kept across calls, so a caller learns of
        // a short member when a read finds the end, not earlier.
        if (total_ > st_.size) throw error_with_code(ZIP_ER_INCONS);
        if (got == 0 && total_ != st_.size) throw error_with_code(ZIP_ER_INCONS);
        return got;
    }

  private:
    std::size_t read_plain(char* buffer, std::size_t size) {
        const zip_int64_t got = zip_fread(file_, buffer, size);
        if (got < 0) throw error_from(zip_file_get_error(file_));
        return static_cast<std::size_t>(got);
    }

    // Decodes until at least one byte comes out, because a return of 0 means the end of the
    // member. The decoder may well consume input, such as a frame header, without producing
    // output.
    std::size_t read_zstd(char* buffer, std::size_t size) {
        ZSTD_outBuffer out{buffer, size, 0};
        while (out.pos == 0) {
            if (in_.pos == in_.size && !refill()) {
                // The stored data has run out. If the last decoder call did not complete a frame,
                // the data is cut off; a member without any stored bytes fails too, since
                // frame_done_ starts as false.
                if (!frame_done_) throw error_with_code(ZIP_ER_COMPRESSED_DATA);
                if ((st_.valid & ZIP_STAT_CRC) && crc_ != st_.crc)
                    throw error_with_code(ZIP_ER_CRC);
                return 0;
            }
            const std::size_t hint = ZSTD_decompressStream(zstd_, &out, &in_);
            if (ZSTD_isError(hint)) throw error_with_code(ZIP_ER_COMPRESSED_DATA);
            // A hint of 0 means the frame is fully decoded and flushed. Should more input follow,
            // the next call begins another frame and sets this anew.
            frame_done_ = hint == 0;
        }
        crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(buffer), static_cast<uInt>(out.pos));
        return out.pos;
    }

    // Fetches the next piece of compressed data, false at its end. Call it only when in_ is used
    // up, as it overwrites raw_, which in_ points into.
    bool refill() {
        const zip_int64_t got = zip_fread(file_, raw_.data(), raw_.size());
        if (got < 0) throw error_from(zip_file_get_error(file_));
        in_ = ZSTD_inBuffer{raw_.data(), static_cast<std::size_t>(got), 0};
        return got > 0;
    }

    zip_stat_t st_;
    zip_file_t* file_ = nullptr;
    ZSTD_DStream* zstd_ = nullptr;
    std::string raw_;
    ZSTD_inBuffer in_{nullptr, 0, 0};
    bool frame_done_ = false;
    uLong crc_ = 0;
    std::uint64_t total_ = 0;
};

// A failed zip_open leaves no archive to ask for the error, so a zip_error_t is built from the
// bare code.
zip_t* open_archive(const std::filesystem::path& path, int flags) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), flags, &code);
    if (archive != nullptr) return archive;
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    ZipError failure = error_from(&error);
    zip_error_fini(&error);
    throw failure;
}

// ZIP marks a folder by a trailing slash in the name.
bool is_folder_entry(std::string_view name) { return !name.empty() && name.back() == '/'; }

}  // namespace

ZipError::ZipError(Failure failure, const std::string& message, int libzip_code, int system_code)
    : std::runtime_error(message),
      failure_(failure),
      libzip_code_(libzip_code),
      system_code_(system_code) {}

ZipReader::ZipReader(const std::filesystem::path& path) {
    archive_ = open_archive(path, ZIP_RDONLY);
    const zip_int64_t count = zip_get_num_entries(archive_, 0);
    names_.reserve(static_cast<std::size_t>(count));
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(i), 0);
        if (name == nullptr) {
            ZipError failure = error_from(zip_get_error(archive_));
            // The destructor does not run when a constructor throws, so the archive is released by
            // hand, after the error has been copied out of it.
            zip_discard(archive_);
            throw failure;
        }
        names_.emplace_back(name);
    }
    // The keys are views into names_, so the map is filled once names_ is complete; changing
    // names_ later would leave them dangling. Going upwards lets the last of equal names win: for
    // a, b, a the name a maps to 2.
    for (std::size_t i = 0; i < names_.size(); ++i) index_by_name_[names_[i]] = i;
}

ZipReader::~ZipReader() { zip_discard(archive_); }

std::optional<std::size_t> ZipReader::find(std::string_view name) const {
    const auto it = index_by_name_.find(name);
    if (it == index_by_name_.end()) return std::nullopt;
    return it->second;
}

std::uint64_t ZipReader::recorded_size(std::size_t index) const {
    return stat_member(archive_, index).size;
}

std::string ZipReader::read(std::size_t index, std::uint64_t max_size) const {
    MemberStream stream(archive_, index);
    // The constructor of the stream has opened the member but decompressed nothing into a buffer
    // yet. Checking here keeps the allocation below within max_size.
    if (stream.recorded_size() > max_size) {
        throw ZipError(Failure::too_large, "member " + names_[index] + " is larger than " +
                                               std::to_string(max_size) + " bytes");
    }
    std::string content(static_cast<std::size_t>(stream.recorded_size()), '\0');
    std::size_t filled = 0;
    while (filled < content.size()) {
        const std::size_t got = stream.read(content.data() + filled, content.size() - filled);
        // A member that ends early makes stream.read throw, so a partly filled buffer is not
        // returned.
        if (got == 0) break;
        filled += got;
    }
    // One more read proves the member ends where its directory entry says.
    char probe = 0;
    // Reaching the end also triggers the check sum comparison. An empty member skips the loop and
    // is checked by this read alone.
    stream.read(&probe, 1);
    return content;
}

std::string ZipReader::read_prefix(std::size_t index, std::size_t max_bytes) const {
    MemberStream stream(archive_, index);
    // With max_bytes 1000, a member recorded as 300 bytes is read whole and probed. One recorded
    // as 5000 yields its first 1000 bytes; the rest stays unread, so neither its length nor its
    // check sum is verified.
    const bool whole = stream.recorded_size() <= max_bytes;
    std::string content(whole ? static_cast<std::size_t>(stream.recorded_size()) : max_bytes, '\0');
    std::size_t filled = 0;
    while (filled < content.size()) {
        const std::size_t got = stream.read(content.data() + filled, content.size() - filled);
        if (got == 0) break;
        filled += got;
    }
    if (whole) {
        char probe = 0;
        stream.read(&probe, 1);
    }
    return content;
}

std::string ZipReader::read(std::string_view name, std::uint64_t max_size) const {
    const auto index = find(name);
    // A missing member thus surfaces as Failure::file, the same kind as a missing archive; find()
    // or contains() tells the two apart.
    if (!index) throw error_with_code(ZIP_ER_NOENT);
    return read(*index, max_size);
}

// A libzip source that streams one member of another open archive.
struct ZipWriter::CopySource {
    zip_t* archive;
    std::size_t index;
    std::int64_t time_stamp;
    // Exists between ZIP_SOURCE_OPEN and ZIP_SOURCE_CLOSE, so one member at a time need be open
    // however many are queued.
    std::unique_ptr<MemberStream> stream;
    // The last failure, kept until libzip collects it with ZIP_SOURCE_ERROR.
    zip_error_t error;

    CopySource(zip_t* a, std::size_t i, std::int64_t t) : archive(a), index(i), time_stamp(t) {
        zip_error_init(&error);
    }
    ~CopySource() { zip_error_fini(&error); }

    // Stores the failure for libzip and returns the -1 that announces it. A ZipError without a
    // libzip code would read as no error at all, so it becomes ZIP_ER_INCONS.
    zip_int64_t fail(const ZipError& failure) {
        const int code = failure.libzip_code() == ZIP_ER_OK ? ZIP_ER_INCONS : failure.libzip_code();
        zip_error_set(&error, code, failure.system_code());
        return -1;
    }

    // Answers libzip's source commands. Exceptions must not unwind through libzip's C code, so
    // ZipError and bad_alloc are stored in error and turned into -1.
    zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
        try {
            switch (command) {
                case ZIP_SOURCE_OPEN:
                    stream = std::make_unique<MemberStream>(archive, index);
                    return 0;
                case ZIP_SOURCE_READ:
                    return static_cast<zip_int64_t>(stream->read(static_cast<char*>(data), length));
                case ZIP_SOURCE_CLOSE:
                    stream.reset();
                    return 0;
                case ZIP_SOURCE_STAT: {
                    auto* st = static_cast<zip_stat_t*>(data);
                    zip_stat_init(st);
                    // No compression method is declared, so libzip takes the data as uncompressed
                    // and deflates it, whatever method the source archive used.
                    st->valid = ZIP_STAT_MTIME | ZIP_STAT_SIZE;
                    st->mtime = static_cast<time_t>(time_stamp);
                    // Asked from the archive and not from stream, which is null before the open
                    // command.
                    st->size = stat_member(archive, index).size;
                    return sizeof(zip_stat_t);
                }
                case ZIP_SOURCE_ERROR:
                    return zip_error_to_data(&error, data, length);
                case ZIP_SOURCE_FREE:
                    // The object belongs to the writer's copies_; deleting it here would free it
                    // twice.
                    return 0;
                case ZIP_SOURCE_SUPPORTS:
                    return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                          ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                          ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
                default:
                    zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
                    return -1;
            }
        } catch (const ZipError& failure) {
            return fail(failure);
        } catch (const std::bad_alloc&) {
            zip_error_set(&error, ZIP_ER_MEMORY, 0);
            return -1;
        }
    }

    static zip_int64_t callback(void* self, void* data, zip_uint64_t length,
                                zip_source_cmd_t command) {
        return static_cast<CopySource*>(self)->handle(data, length, command);
    }
};

ZipWriter::ZipWriter(const std::filesystem::path& path)
    : archive_(open_archive(path, ZIP_CREATE | ZIP_TRUNCATE)), time_stamp_(std::time(nullptr)) {}

ZipWriter::~ZipWriter() {
    // Null after a successful close(). Otherwise the pending changes are dropped while copies_ and
    // owned_, destroyed after this body, still back the sources.
    if (archive_ != nullptr) zip_discard(archive_);
}

// Takes over source_ptr, a zip_source_t fresh from a libzip factory; null means the factory failed
// and left its error in the archive.
void ZipWriter::add_source(std::string_view name, void* source_ptr) {
    auto* source = static_cast<zip_source_t*>(source_ptr);
    if (source == nullptr) throw error_from(zip_get_error(archive_));
    const std::string name_text(name);
    // ZIP_FL_OVERWRITE replaces an entry of the same name in its place instead of failing.
    const zip_int64_t index = zip_file_add(archive_, name_text.c_str(), source, ZIP_FL_OVERWRITE);
    if (index < 0) {
        // libzip owns the source once zip_file_add succeeds. It is freed here because the add
        // failed, and must not be freed in the later error path.
        zip_source_free(source);
        throw error_from(zip_get_error(archive_));
    }
    const auto entry = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive_, entry, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_mtime(archive_, entry, static_cast<time_t>(time_stamp_), 0) != 0) {
        throw error_from(zip_get_error(archive_));
    }
}

void ZipWriter::copy_member(const ZipReader& source, std::size_t index) {
    copy_member_as(source, index, source.names()[index]);
}

void ZipWriter::copy_member_as(const ZipReader& source, std::size_t index, std::string_view name) {
    if (is_folder_entry(name)) {
        const std::string name_text(name);
        // Several sources may bring the same folder; the entry already there is kept.
        if (zip_name_locate(archive_, name_text.c_str(), 0) >= 0) return;
        if (zip_dir_add(archive_, name_text.c_str(), 0) < 0)
            throw error_from(zip_get_error(archive_));
        return;
    }
    // libzip keeps the raw pointer until close(), so the object sits on the heap, where growth of
    // copies_ does not move it.
    copies_.push_back(std::make_unique<CopySource>(source.handle(), index, time_stamp_));
    add_source(name, zip_source_function(archive_, &CopySource::callback, copies_.back().get()));
}

void ZipWriter::add_view(std::string_view name, std::string_view bytes) {
    // The final 0 tells libzip not to free the buffer.
    add_source(name, zip_source_buffer(archive_, bytes.data(), bytes.size(), 0));
}

void ZipWriter::add_owned(std::string_view name, std::string bytes) {
    // Held through a pointer because a short string stores its bytes inside the object: were the
    // strings themselves in the vector, its growth would move them and leave libzip's view
    // dangling.
    owned_.push_back(std::make_unique<std::string>(std::move(bytes)));
    add_view(name, *owned_.back());
}

void ZipWriter::close() {
    // Runs the queued sources, so errors in copied members appear here. A failed zip_close leaves
    // the archive open, and archive_ stays set for the destructor to discard.
    if (zip_close(archive_) != 0) throw error_from(zip_get_error(archive_));
    archive_ = nullptr;
}

}  // namespace core::zip_archive
