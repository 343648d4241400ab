// The content hash of a file: the identity under which the library stores a
// file, groups duplicates and names its thumbnails. The whole file is hashed,
// never a sample of it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace scanner::hashing {

inline constexpr std::size_t kHashChunkSize = 1'048'576;

// The first 32 lower-case hex digits of the SHA-256 of the file's complete
// content, read in pieces of kHashChunkSize bytes. Throws
// std::filesystem::filesystem_error (with the system's error code) when the
// file cannot be opened or read or is no regular file (a folder, a FIFO, a
// device node): such a file is never read, so it cannot stall the hash.
std::string file_hash(const std::filesystem::path& filepath);

}  // namespace scanner::hashing
