/*
 * Turns the bytes behind a file descriptor into parsed model documents, counting what is really
 * read at each stage. read_archive_documents opens the ZIP through open_archive, lists the model
 * parts sorted by name, then reads and parses them one after another against one shared byte
 * budget. A regular file is read by libzip through a duplicated descriptor, while other input is
 * first collected whole by read_all_capped. The libzip handles sit in owners that release them
 * when an error is thrown halfway.
 */
#include "renderers/lumrender/model_archive.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

namespace renderers::lumrender {

namespace {

// The read loops grow their buffer by this step, so a limit is overshot by at most one block
// before it is noticed.
constexpr std::size_t kReadBlock = std::size_t{1} << 20;

// The shift drops a fraction of a MiB: a limit of 512 << 20 bytes is worded as "512 MiB".
std::string too_large(const char* what, uint64_t limit) {
    return std::string(what) + " larger than " + std::to_string(limit >> 20) + " MiB";
}

// Ties the init and fini of a libzip error together, so its text is released when fail() throws.
// Copying is off because two copies would release the same text; text() hands out a string of its
// own.
struct ZipErrorText {
    zip_error_t error;
    ZipErrorText() { zip_error_init(&error); }
    ~ZipErrorText() { zip_error_fini(&error); }
    ZipErrorText(const ZipErrorText&) = delete;
    ZipErrorText& operator=(const ZipErrorText&) = delete;
    std::string text() { return zip_error_strerror(&error); }
};

// zip_discard closes without writing anything back, which suits an archive opened read-only.
struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
    void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
struct SourceFreer {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using SourceHandle = std::unique_ptr<zip_source_t, SourceFreer>;

// An open archive and, for a piped one, the bytes it reads from.
struct Archive {
    // Must stay declared before `zip`: members are destroyed in reverse order, so the archive is
    // closed while the buffer it reads from still exists.
    std::string bytes;
    std::unique_ptr<zip_t, ArchiveCloser> zip;
};

// Works on a duplicate of fd because the source closes its FILE when it is freed; the caller's
// descriptor stays open.
SourceHandle file_source(int fd, ZipErrorText& error) {
    int own_fd = ::dup(fd);
    std::FILE* file = own_fd >= 0 ? ::fdopen(own_fd, "rb") : nullptr;
    if (file == nullptr) {
        if (own_fd >= 0) {
            ::close(own_fd);
        }
        fail(std::string("cannot read the archive: ") + std::strerror(errno));
    }
    SourceHandle source(zip_source_filep_create(file, 0, -1, &error.error));
    if (!source) {
        // Without a source nothing else owns the FILE yet, so it is closed here.
        std::fclose(file);
    }
    return source;
}

void open_archive(int fd, Archive& archive) {
    ZipErrorText error;
    struct stat info;
    SourceHandle source;
    // When fstat fails, the other branch is taken and the read itself reports the error.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        source = file_source(fd, error);
    } else {
        archive.bytes = read_all_capped(fd, MAX_PIPED_ARCHIVE_BYTES);
        // The 0 tells libzip not to free the buffer. It keeps pointing into archive.bytes, which
        // must not change or move from here on; hence the Archive is filled in place.
        source.reset(
            zip_source_buffer_create(archive.bytes.data(), archive.bytes.size(), 0, &error.error));
    }
    if (!source) {
        fail("cannot read the archive: " + error.text());
    }
    archive.zip.reset(zip_open_from_source(source.get(), ZIP_RDONLY, &error.error));
    if (!archive.zip) {
        fail("not a readable 3MF archive: " + error.text());
    }
    // zip_open_from_source takes the source over only on success. On the failure path above, the
    // handle still frees it; without this release it would be freed twice.
    source.release();  // the archive owns it now
}

// "3D/Part.MODEL" matches, and so does a name that is just ".model".
bool is_model_part(const std::string& name) {
    constexpr std::string_view kSuffix = ".model";
    if (name.size() < kSuffix.size()) {
        return false;
    }
    std::string tail = name.substr(name.size() - kSuffix.size());
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return tail == kSuffix;
}

struct PartName {
    std::string name;
    zip_uint64_t index;
};

std::vector<PartName> model_parts(zip_t* zip) {
    std::vector<PartName> parts;
    zip_int64_t count = zip_get_num_entries(zip, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (name != nullptr && is_model_part(name)) {
            parts.push_back({name, static_cast<zip_uint64_t>(i)});
        }
    }
    // Makes the document order independent of the ZIP's entry order. PlacedModel depends on that
    // order for its entries and for which document answers an ambiguous id.
    std::sort(parts.begin(), parts.end(),
              [](const PartName& a, const PartName& b) { return a.name < b.name; });
    return parts;
}

// The part's decompressed bytes; `budget` is what the model XML may still
// take and shrinks by what was read. A part with more elements than its
// bytes could describe as geometry is refused as soon as that shows.
std::string read_part(zip_t* zip, const PartName& part, uint64_t& budget) {
    ElementCounter elements;
    std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(zip, part.index, 0));
    if (!entry) {
        fail("cannot open " + part.name + ": " + zip_strerror(zip));
    }
    std::string bytes;
    for (;;) {
        std::size_t used = bytes.size();
        bytes.resize(used + kReadBlock);
        zip_int64_t got = zip_fread(entry.get(), bytes.data() + used, kReadBlock);
        if (got < 0) {
            fail("cannot read " + part.name + ": " + zip_file_strerror(entry.get()));
        }
        // At the end of the part got is 0, which cuts the buffer back to its former size.
        bytes.resize(used + static_cast<std::size_t>(got));
        // The budget is what earlier parts left over: after a part of 500 MiB the next may hold 12
        // MiB. The message therefore names the full limit.
        if (bytes.size() > budget) {
            fail(too_large("model parts", MAX_MODEL_XML_BYTES));
        }
        try {
            // Passes just the new block; the counter itself remembers a '<' that ended the block
            // before.
            elements.add(std::string_view(bytes).substr(used));
        } catch (const ModelError& error) {
            fail(part.name + ": " + error.what());
        }
        if (got == 0) {
            break;
        }
    }
    budget -= bytes.size();
    return bytes;
}

}  // namespace

std::string read_all_capped(int fd, uint64_t limit) {
    std::string bytes;
    for (;;) {
        std::size_t used = bytes.size();
        bytes.resize(used + kReadBlock);
        ssize_t got = ::read(fd, bytes.data() + used, kReadBlock);
        if (got < 0 && errno == EINTR) {
            // Takes the growth back, or the next round would append after a block of zero bytes.
            bytes.resize(used);
            continue;
        }
        if (got < 0) {
            fail(std::string("cannot read standard input: ") + std::strerror(errno));
        }
        bytes.resize(used + static_cast<std::size_t>(got));
        // Exactly `limit` bytes are still accepted; one more is refused.
        if (bytes.size() > limit) {
            fail(too_large("input", limit));
        }
        if (got == 0) {
            return bytes;
        }
    }
}

std::vector<ModelDocument> read_archive_documents(int fd) {
    Archive archive;
    open_archive(fd, archive);
    std::vector<PartName> parts = model_parts(archive.zip.get());
    if (parts.empty()) {
        fail("the archive holds no 3D model part");
    }
    std::vector<ModelDocument> documents;
    uint64_t budget = MAX_MODEL_XML_BYTES;
    for (const PartName& part : parts) {
        // Not const, since the parser may work inside this buffer. It is freed before the next
        // part is read, so the XML texts do not pile up in memory.
        std::string text = read_part(archive.zip.get(), part, budget);
        std::vector<ModelDocument> read;
        try {
            read = parse_model_documents(text, XmlEncoding::detected);
        } catch (const ModelError& error) {
            fail(part.name + ": " + error.what());
        }
        for (ModelDocument& document : read) {
            // PlacedModel matches the path of a reference against this name.
            document.name = part.name;
            documents.push_back(std::move(document));
        }
    }
    return documents;
}

}  // namespace renderers::lumrender
