/*
 * Checks a package's signature, unpacks it into a staging folder and fills in the updater script's
 * template. The three entry points share no state, and the caller must keep their order, because
 * unpack_package does not verify the signature itself. Unpacking tests each member's name, type
 * and size before writing it and removes the whole target on failure. Template values are quoted
 * for the shell on insertion. A bad key, signature, package or template is reported as
 * PackageError, while file system errors pass through unchanged.
 */
#include "routes/transfer/update_package.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <zip.h>

#include <memory>
#include <optional>

#include "core/zip_archive.h"
#include "platform/file_ops.h"
#include "platform/unique_fd.h"
#include "util/base64.h"

namespace routes::transfer {

namespace {

namespace fs = std::filesystem;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::unique_ptr<EVP_PKEY, PkeyFree> read_public_key(const std::string& pem) {
    // The BIO reads from pem's own memory without copying it, so pem must outlive it, as the
    // parameter does here.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // Other key types are refused even if they parse, since the 64-byte signature and the
    // verification without a separate digest below fit Ed25519.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
        throw PackageError("kein Ed25519-Schlüssel");
    return key;
}

// Accepts the raw 64 bytes or their base64 text. The two cannot be mistaken for each other,
// because 64 bytes take 88 characters in padded base64.
std::string raw_signature(std::string_view signature) {
    if (signature.size() == 64) return std::string(signature);
    const auto decoded = util::b64decode_lenient(signature);
    if (!decoded || decoded->size() != 64) throw PackageError("Signatur hat nicht 64 Bytes");
    return *decoded;
}

// The whole file mapped read-only (Ed25519 signs the message in one piece).
class MappedFile {
  public:
    explicit MappedFile(const fs::path& path) : fd_(platform::open_regular_file(path)) {
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0) throw PackageError("Paket nicht lesbar");
        size_ = static_cast<std::size_t>(st.st_size);
        // mmap refuses a length of 0, so an empty file keeps a null pointer, which
        // verify_package_signature replaces.
        if (size_ == 0) return;
        data_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_.get(), 0);
        // When the constructor throws, the destructor does not run; the descriptor is still
        // closed, being a member of its own.
        if (data_ == MAP_FAILED) throw PackageError("Paket nicht lesbar");
    }
    ~MappedFile() {
        if (data_ && data_ != MAP_FAILED) ::munmap(data_, size_);
    }
    const unsigned char* data() const { return static_cast<const unsigned char*>(data_); }
    std::size_t size() const { return size_; }

  private:
    platform::UniqueFd fd_;
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

// The member's relative path, or nothing for a name that could leave the target.
std::optional<fs::path> safe_member_path(const std::string& name) {
    // These names are refused outright: an absolute path would replace the target when joined with
    // "/", and a NUL would cut the name short in system calls.
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return std::nullopt;
    fs::path relative;
    std::size_t start = 0;
    while (start <= name.size()) {
        // Walks the parts between slashes and drops empty ones and ".", so "a//./b/" becomes
        // "a/b". Only a whole part ".." is refused; "a..b" is an ordinary name. A name such as
        // "./" leaves an empty path, which unpack_members skips.
        const std::size_t slash = std::min(name.find('/', start), name.size());
        const std::string part = name.substr(start, slash - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") relative /= part;
        start = slash + 1;
    }
    return relative;
}

struct MemberMode {
    bool is_symlink = false;
    bool executable = false;
};

MemberMode member_mode(zip* archive, std::size_t index) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    MemberMode mode;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0 ||
        system != ZIP_OPSYS_UNIX)
        return mode;
    // For members made on Unix the upper 16 bits hold the file mode: 0x81ED0000 gives octal
    // 100755, a regular file its owner may execute. Members from other systems return earlier with
    // both flags false and get 0644.
    const mode_t unix_mode = attributes >> 16;
    mode.is_symlink = S_ISLNK(unix_mode);
    mode.executable = (unix_mode & S_IXUSR) != 0;
    return mode;
}

void unpack_members(const core::zip_archive::ZipReader& reader, const fs::path& target,
                    const UnpackLimits& limits) {
    const auto& names = reader.names();
    if (names.size() > limits.max_members) throw PackageError("Paket hat zu viele Einträge");
    std::uint64_t total = 0;
    // The same index addresses the name, the attributes and the content, so names() must keep the
    // archive's order.
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::optional<fs::path> relative = safe_member_path(names[i]);
        if (!relative) throw PackageError("unzulässiger Name im Paket: " + names[i]);
        const MemberMode mode = member_mode(reader.handle(), i);
        if (mode.is_symlink) throw PackageError("symbolischer Link im Paket: " + names[i]);
        if (relative->empty()) continue;
        if (names[i].back() == '/') {
            fs::create_directories(target / *relative);
            continue;
        }
        const std::uint64_t room = limits.max_total_bytes - total;
        // The limit holds for the sum of the members: with 100 bytes allowed and 70 unpacked, room
        // is 30 and a member recorded with 31 is refused before it is read. The size actually read
        // is what counts towards total.
        if (reader.recorded_size(i) > room) throw PackageError("Paket ist zu groß");
        const std::string bytes = reader.read(i, room);
        total += bytes.size();
        // An archive need not list a folder before the files in it, so the parents are created
        // here as well.
        fs::create_directories((target / *relative).parent_path());
        platform::write_file_atomic(target / *relative, bytes,
                                    mode.executable ? fs::perms(0755) : fs::perms(0644));
    }
}

}  // namespace

void verify_package_signature(const fs::path& package, std::string_view signature,
                              const std::string& public_key_pem) {
    const auto key = read_public_key(public_key_pem);
    const std::string raw = raw_signature(signature);
    const MappedFile file(package);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // Stands in for the null pointer of an empty file, so the call gets a valid address together
    // with length 0.
    static const unsigned char kEmpty = 0;
    // The digest argument is null because Ed25519 does its own hashing. Both calls must return
    // exactly 1: a wrong signature gives 0, and other errors can be negative, which a plain truth
    // test would accept.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                         file.size() ? file.data() : &kEmpty, file.size()) != 1)
        throw PackageError("Signatur passt nicht zum Paket");
}

void unpack_package(const fs::path& package, const fs::path& target, const UnpackLimits& limits) {
    // Leftovers of an earlier attempt go first, so files missing from this package cannot survive
    // in the new program folder.
    fs::remove_all(target);
    fs::create_directories(target);
    try {
        const core::zip_archive::ZipReader reader(package);
        unpack_members(reader, target, limits);
    } catch (const core::zip_archive::ZipError& error) {
        fs::remove_all(target);
        throw PackageError(std::string("Paket nicht lesbar: ") + error.what());
    } catch (...) {
        // A failed write or a refused member also leaves no partial folder; the exception keeps
        // its type so that the caller can recognise a full drive.
        fs::remove_all(target);
        throw;
    }
}

// Inside single quotes the shell expands nothing, and only the quote itself needs care: it's
// becomes 'it'\''s'. An empty text gives '', which remains an argument.
std::string shell_quote(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// "/opt/x/" becomes "/opt/x", while "/" stays as it is because the last character is kept.
std::string path_without_trailing_slash(const fs::path& path) {
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Each word brings its own leading space, so {"--port", "9000"} gives " '--port' '9000'" and an
// empty list adds nothing to the command.
std::string shell_words(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += " " + shell_quote(word);
    return text;
}

// Follows the brace rules of Python's format strings: "{{" and "}}" stand for single braces, so a
// shell variable is written "${{X}}" in the template. Inserted values go straight to the output
// and are not scanned again, so braces in a path stay as they are. An unknown field throws instead
// of leaving a gap in the script.
std::string render_updater_template(std::string_view text, const std::string& root_dir,
                                    const std::string& data_dir,
                                    const std::vector<std::string>& launcher_args) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '}') {
            if (i + 1 < text.size() && text[i + 1] == '}') {
                out += '}';
                ++i;
                continue;
            }
            throw PackageError("Single '}' encountered in format string");
        }
        if (c != '{') {
            out += c;
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '{') {
            out += '{';
            ++i;
            continue;
        }
        const std::size_t close = text.find('}', i);
        if (close == std::string_view::npos)
            throw PackageError("Single '{' encountered in format string");
        const std::string_view field = text.substr(i + 1, close - i - 1);
        if (field == "root_dir")
            out += shell_quote(root_dir);
        else if (field == "data_dir")
            out += shell_quote(data_dir);
        else if (field == "launcher_args")
            out += shell_words(launcher_args);
        else
            throw PackageError("unbekanntes Feld im Updater-Template: " + std::string(field));
        // Continues behind the field's closing brace, which would otherwise be taken for a single
        // "}" and throw.
        i = close;
    }
    return out;
}

}  // namespace routes::transfer
