/*
 * Builds a binary STL in memory from an ObjectMesh and stores it in a folder private to the user.
 * stl_bytes finishes the whole byte string before any file is touched, so a coordinate that cannot
 * be packed fails without a half-written export. export_folder creates and checks the folder and
 * hands back only its path; write_export opens that path again and creates the file relative to
 * the open directory. Failed system calls leave as std::system_error carrying errno.
 */
#include "routes/slicers/stl_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "platform/fd_io.h"
#include "platform/unique_fd.h"
#include "routes/slicers/object_mesh.h"
#include "util/unicode_class.h"
#include "util/utf8.h"

namespace routes::slicers {

namespace {

constexpr std::size_t kHeaderSize = 80;
// These 16 characters also keep the header from beginning with "solid", the word that marks an
// ASCII STL.
constexpr std::string_view kHeaderText = "Brimlow export: ";

// Takes the code from errno, so it has to be called before another system call can overwrite it.
[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Lowest byte first on any host, as binary STL requires: 0x01020304 goes out as 04 03 02 01.
void append_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Rounded to the nearest float; a finite value beyond the float range fails
// rather than becoming infinite.
void append_f32(std::string& out, double value) {
    // A double slightly above the float maximum may still round down to it, so the rounded result
    // decides. Infinity and NaN skip the check and are written as they are.
    if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max()) {
        const float rounded = static_cast<float>(value);
        if (std::isinf(rounded)) throw std::overflow_error("float too large to pack with f format");
    }
    const float single = static_cast<float>(value);
    std::uint32_t bits = 0;
    std::memcpy(&bits, &single, sizeof bits);
    append_u32(out, bits);
}

std::string header(std::string_view object_name) {
    std::string text(kHeaderText);
    const std::string name = util::decode_utf8_replace(object_name);
    // Steps by code point, so a character of several bytes becomes a single "?": "Bär" gives
    // "B?r".
    for (std::size_t pos = 0; pos < name.size();) {
        const util::CodePoint cp = util::code_point_at(name, pos);
        text += cp.cp < 0x80 ? static_cast<char>(cp.cp) : '?';
        pos += cp.length;
    }
    // Pads a short text with zero bytes and cuts a long one; after the prefix 64 characters remain
    // for the name.
    text.resize(kHeaderSize, '\0');
    return text;
}

bool corner_exists(const ObjectMesh& mesh, std::int64_t position) {
    return position >= 0 && static_cast<std::uint64_t>(position) < mesh.vertices.size();
}

// Appends 50 bytes: twelve floats and a two-byte attribute. The normal is the cross product of the
// edges a-b and a-c, so corner order sets its direction: (0,0,0), (1,0,0), (0,1,0) gives (0,0,1).
void append_facet(std::string& out, const std::array<double, 3>& a, const std::array<double, 3>& b,
                  const std::array<double, 3>& c) {
    const double e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                   e1[0] * e2[1] - e1[1] * e2[0]};
    const double length = std::pow(n[0] * n[0] + n[1] * n[1] + n[2] * n[2], 0.5);
    // A triangle without area has length 0; dividing by it would put NaN into the file.
    if (length > 0) {
        for (double& component : n) component /= length;
    }
    for (double component : n) append_f32(out, component);
    for (const auto* corner : {&a, &b, &c}) {
        for (double value : *corner) append_f32(out, value);
    }
    out += std::string(2, '\0');
}

}  // namespace

// Replaces character by character without merging, so "a/b  c" becomes "a_b__c". A kept character
// is copied with all its bytes, and an empty name stays empty.
std::string safe_object_name(std::string_view name) {
    const std::string text = util::decode_utf8_replace(name);
    std::string safe;
    for (std::size_t pos = 0; pos < text.size();) {
        const util::CodePoint cp = util::code_point_at(text, pos);
        const bool keep = util::is_word_char(cp.cp) || cp.cp == '-' || cp.cp == '.';
        safe += keep ? text.substr(pos, cp.length) : "_";
        pos += cp.length;
    }
    return safe;
}

std::string stl_bytes(const ObjectMesh& mesh, std::string_view object_name) {
    // Facets are gathered apart because the count stands before them in the file and is known only
    // once the skipped triangles are.
    std::string facets;
    std::uint32_t count = 0;
    for (const auto& [v1, v2, v3] : mesh.triangles) {
        if (!corner_exists(mesh, v1) || !corner_exists(mesh, v2) || !corner_exists(mesh, v3)) {
            continue;
        }
        append_facet(facets, mesh.vertices[v1], mesh.vertices[v2], mesh.vertices[v3]);
        ++count;
    }
    std::string out = header(object_name);
    append_u32(out, count);
    out += facets;
    return out;
}

std::filesystem::path export_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An unset, empty or relative variable falls back to /tmp, where the uid in the name keeps
    // users apart.
    const std::filesystem::path folder =
        runtime != nullptr && runtime[0] == '/'
            ? std::filesystem::path(runtime) / "brimlow_exports"
            : std::filesystem::path("/tmp") / ("brimlow_exports-" + std::to_string(::getuid()));
    // An existing entry is accepted here because the checks below decide whether it may be used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw_errno("mkdir " + folder.string());
    // The checks run on the opened descriptor, so they describe the very directory that was
    // opened; a symbolic link or a plain file already fails here.
    const platform::UniqueFd fd(
        ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw_errno("open " + folder.string());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throw_errno("stat " + folder.string());
    // 077 covers all group and other bits: mode 0755 leaves 055 and is refused, 0700 leaves 0.
    // fstat has succeeded by now, so errno is set by hand for throw_errno.
    if (info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
        errno = EPERM;
        throw_errno(folder.string() + " belongs to someone else or is open to others");
    }
    return folder;
}

void write_export(const std::filesystem::path& folder, const std::string& file_name,
                  std::string_view bytes) {
    const platform::UniqueFd dir(
        ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) throw_errno("open " + folder.string());
    // openat resolves the name against the directory held open, not against the path a second
    // time. Mode 0600 takes effect only when the file is created.
    const platform::UniqueFd file(::openat(
        dir.get(), file_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) throw_errno("open " + (folder / file_name).string());
    if (!platform::write_all(file.get(), bytes))
        throw_errno("write " + (folder / file_name).string());
}

}  // namespace routes::slicers
