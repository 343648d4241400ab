// ZIP fixtures for the 3MF tests: archives written with libzip, archives put
// together byte by byte (Zstandard members, forged sizes, broken check sums)
// and readers for what a test wants to see in an archive.
#pragma once

#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace zip_fixture {

// Input of write_zip. A name ending in "/" makes a folder entry, and then data and stored are
// ignored.
struct Member {
    std::string name;
    std::string data;
    bool stored = false;  // uncompressed instead of deflate
};

// Writes the members in order with libzip (names ending in "/" as folders).
inline void write_zip(const std::filesystem::path& path, const std::vector<Member>& members,
                      const std::string& archive_comment = "") {
    int code = 0;
    // ZIP_TRUNCATE drops the entries of an archive already at this path, so the result holds just
    // the given members.
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (archive == nullptr) throw std::runtime_error("zip_open failed");
    for (const auto& m : members) {
        zip_int64_t index = 0;
        if (!m.name.empty() && m.name.back() == '/') {
            index = zip_dir_add(archive, m.name.c_str(), 0);
        } else {
            // The last argument 0 leaves the bytes in the caller's ownership. libzip reads them
            // when zip_close writes the archive, so the members must outlive that call; a loop
            // over copies instead of references would leave dangling pointers.
            zip_source_t* source = zip_source_buffer(archive, m.data.data(), m.data.size(), 0);
            index = zip_file_add(archive, m.name.c_str(), source, 0);
            if (index >= 0) {
                zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                         m.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
                // A fixed time keeps a file entry's time independent of when the test runs. Folder
                // entries do not get it.
                zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), 315532800, 0);
            }
        }
        if (index < 0) throw std::runtime_error("zip_file_add failed for " + m.name);
    }
    // The length is passed as 16 bits, so a comment must not exceed 65535 bytes.
    if (!archive_comment.empty()) {
        zip_set_archive_comment(archive, archive_comment.data(),
                                static_cast<zip_uint16_t>(archive_comment.size()));
    }
    // Compression and writing happen here, so errors in either first show as a failed close.
    if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
}

// What read_zip found for one entry. The method is the ZIP number, such as 0 for stored or 8 for
// deflate, and mtime counts seconds since 1970.
struct Entry {
    std::string name;
    std::string data;
    int method = 0;
    std::uint64_t mtime = 0;
};

// Every entry of an archive, in directory order, with its content.
inline std::vector<Entry> read_zip(const std::filesystem::path& path) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (archive == nullptr) throw std::runtime_error("cannot open " + path.string());
    std::vector<Entry> entries;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
        // The buffer takes the uncompressed size the archive records, which zip_fread below must
        // then fill completely.
        Entry entry{st.name, std::string(st.size, '\0'), st.comp_method,
                    static_cast<std::uint64_t>(st.mtime)};
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        // An entry that cannot be opened, fails to decompress or yields fewer bytes than recorded
        // ends the whole read with an exception.
        if (file == nullptr ||
            zip_fread(file, entry.data.data(), st.size) != static_cast<zip_int64_t>(st.size)) {
            throw std::runtime_error("cannot read " + entry.name);
        }
        zip_fclose(file);
        entries.push_back(std::move(entry));
    }
    // Closes the archive without trying to write anything back.
    zip_discard(archive);
    return entries;
}

// Keeps order and duplicates, so a test can compare the exact sequence of the directory.
inline std::vector<std::string> names_of(const std::vector<Entry>& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    return names;
}

// Returns the first match, or null when there is none. The pointer leads into the given vector, so
// do not pass a temporary and keep the result.
inline const Entry* find_entry(const std::vector<Entry>& entries, const std::string& name) {
    for (const auto& e : entries) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

// A member as it stands in the archive's bytes, for archives libzip would
// not write: methods it does not know, forged sizes, wrong check sums.
struct RawMember {
    // write_raw_zip copies these fields unchecked. A test can build a consistent member with one
    // of the helpers below and then change crc or size to forge it.
    std::string name;
    std::uint16_t method = 0;
    std::string payload;  // the stored (possibly compressed) bytes
    std::uint32_t crc = 0;
    std::uint32_t size = 0;  // the uncompressed size the directory records
};

// ZIP check sums cover the uncompressed bytes, so the helpers pass the original data here and not
// the payload. Empty data gives 0.
inline std::uint32_t crc_of(const std::string& data) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

inline RawMember stored_member(const std::string& name, const std::string& data) {
    return {name, 0, data, crc_of(data), static_cast<std::uint32_t>(data.size())};
}

inline RawMember zstd_member(const std::string& name, const std::string& data) {
    // Room for the worst case first, then cut to the length ZSTD_compress reports.
    std::string payload(ZSTD_compressBound(data.size()), '\0');
    payload.resize(ZSTD_compress(payload.data(), payload.size(), data.data(), data.size(), 3));
    return {name, 93, payload, crc_of(data), static_cast<std::uint32_t>(data.size())};
}

inline RawMember deflate_member(const std::string& name, const std::string& data) {
    z_stream stream{};
    // Negative window bits give a raw deflate stream without the zlib header and trailer, which is
    // the form ZIP members use.
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string payload(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(payload.data());
    stream.avail_out = static_cast<uInt>(payload.size());
    // One call finishes the stream because the output has the full deflateBound size.
    deflate(&stream, Z_FINISH);
    payload.resize(stream.total_out);
    deflateEnd(&stream);
    return {name, 8, payload, crc_of(data), static_cast<std::uint32_t>(data.size())};
}

// Low byte first, as ZIP stores numbers; bits above the lower 16 are dropped. Through put32,
// 0x04034b50 becomes the bytes 50 4b 03 04.
inline void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// Builds the local records and the central directory side by side in memory, then joins them and
// adds the end record. Sizes, check sums and methods are not compared with the payload, which lets
// forged members through.
inline void write_raw_zip(const std::filesystem::path& path,
                          const std::vector<RawMember>& members) {
    std::string body;
    std::string directory;
    for (const auto& m : members) {
        // Must be taken before this member is appended. With a first member named "a" and a 3-byte
        // payload, the second starts at 30 + 1 + 3 = 34.
        const auto offset = static_cast<std::uint32_t>(body.size());
        // The 26 bytes that the local and the central record have in common, so both state the
        // same method, check sum and sizes. The order of the fields is fixed by the format.
        auto header = [&](std::string& out) {
            put16(out, 20);  // version needed
            put16(out, 0);   // flags
            put16(out, m.method);
            put16(out, 0);     // time
            put16(out, 0x21);  // date: 1980-01-01
            put32(out, m.crc);
            put32(out, static_cast<std::uint32_t>(m.payload.size()));
            put32(out, m.size);
            put16(out, static_cast<std::uint32_t>(m.name.size()));
            put16(out, 0);  // extra field length
        };
        put32(body, 0x04034b50);
        header(body);
        body += m.name + m.payload;
        put32(directory, 0x02014b50);
        put16(directory, 20);  // version made by
        header(directory);
        put16(directory, 0);  // comment length
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        put32(directory, 0);  // external attributes
        put32(directory, offset);
        directory += m.name;
    }
    std::string archive = body + directory;
    // The end record closes the archive: two disk numbers, the entry count for this disk and in
    // total, then the size and start of the directory. The directory begins right after the
    // bodies, hence body.size().
    put32(archive, 0x06054b50);
    put16(archive, 0);
    put16(archive, 0);
    put16(archive, static_cast<std::uint32_t>(members.size()));
    put16(archive, static_cast<std::uint32_t>(members.size()));
    put32(archive, static_cast<std::uint32_t>(directory.size()));
    put32(archive, static_cast<std::uint32_t>(body.size()));
    put16(archive, 0);
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) throw std::runtime_error("cannot write " + path.string());
    std::fwrite(archive.data(), 1, archive.size(), file);
    std::fclose(file);
}

}  // namespace zip_fixture
