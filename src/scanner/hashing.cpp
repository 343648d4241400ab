/*
 * Computes a file's identity by streaming its content through OpenSSL's SHA-256 and keeping half
 * of the digest as hex text. Each call owns its descriptor, digest context and buffer; only the
 * fetched algorithm object is shared between calls. A failed read leaves as a filesystem_error, a
 * failed digest step as a runtime_error.
 */
#include "scanner/hashing.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "platform/file_ops.h"

namespace scanner::hashing {
namespace {

namespace fs = std::filesystem;

// Call this directly after the failed system call: errno is read here, and a call in between could
// overwrite it.
[[noreturn]] void throw_system_error(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Fetched once: an implicit fetch on every file would cost more than hashing
// a small one.
const EVP_MD* sha256() {
    static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> digest(
        EVP_MD_fetch(nullptr, "SHA256", nullptr), &EVP_MD_free);
    // The static keeps a failed fetch as null, so later calls throw as well instead of fetching
    // again.
    if (!digest) throw std::runtime_error("SHA-256 is not available");
    return digest.get();
}

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

std::string hex_prefix(const unsigned char* digest, std::size_t bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes * 2);
    for (std::size_t i = 0; i < bytes; ++i) {
        // High half first: the byte 0xa7 gives "a", then "7".
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 0x0f];
    }
    return text;
}

}  // namespace

std::string file_hash(const fs::path& filepath) {
    const platform::UniqueFd file = platform::open_regular_file(filepath);
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), sha256(), nullptr) != 1) {
        throw std::runtime_error("cannot start SHA-256");
    }
    const auto chunk = std::make_unique_for_overwrite<unsigned char[]>(kHashChunkSize);
    for (;;) {
        const ssize_t count = ::read(file.get(), chunk.get(), kHashChunkSize);
        if (count < 0) {
            // A signal interrupted the read before it delivered a byte, so reading again skips
            // nothing.
            if (errno == EINTR) continue;
            throw_system_error("cannot read file for hashing", filepath);
        }
        // Zero means end of file; a short read is no end and just hashes fewer bytes in this
        // round.
        if (count == 0) break;
        if (EVP_DigestUpdate(context.get(), chunk.get(), static_cast<std::size_t>(count)) != 1) {
            throw std::runtime_error("SHA-256 update failed");
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1 || length < 16) {
        throw std::runtime_error("cannot finish SHA-256");
    }
    // 16 of the 32 digest bytes give the 32 hex digits.
    return hex_prefix(digest, 16);
}

}  // namespace scanner::hashing
