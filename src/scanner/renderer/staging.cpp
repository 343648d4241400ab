/*
 * Gives renderers paths they can take and puts their output in place only after a run. Unsafe
 * input paths are replaced by a temporary hard link or copy, while outputs go to fresh names in
 * the private temporary folder. The staging objects own these names: commit() moves non-empty
 * results to their final place, and the destructors delete what is left. They must therefore
 * outlive the renderer process that uses their paths.
 */
#include "scanner/renderer/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>
#include <utility>

#include "platform/file_ops.h"
#include "platform/paths.h"
#include "scanner/renderer/run_log.h"
#include "util/utf8.h"

namespace scanner::renderer {

namespace fs = std::filesystem;

namespace {

// Each 64-bit draw yields 16 digits, lowest four bits first, so 20 digits would take two draws.
// The generator is per thread and needs no lock.
std::string random_hex(int digits) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    std::uint64_t bits = 0;
    for (int i = 0; i < digits; ++i) {
        if (i % 16 == 0) bits = generator();
        text += kHex[bits & 0xF];
        bits >>= 4;
    }
    return text;
}

// A name of the private temporary folder that nothing holds when this
// returns: made exclusively, then removed again.
fs::path reserve_temp_name(const std::string& prefix, const std::string& suffix) {
    const fs::path& folder = platform::private_temp_dir();
    for (;;) {
        fs::path candidate = folder / (prefix + random_hex(16) + suffix);
        // O_EXCL makes the check and the creation one step, so a name already in use fails with
        // EEXIST and the loop tries another.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            std::error_code ignored;
            // The file must go again because create_hard_link fails when its target name exists.
            fs::remove(candidate, ignored);
            return candidate;
        }
        if (errno != EEXIST) {
            throw fs::filesystem_error("cannot create temporary file", candidate,
                                       std::error_code(errno, std::generic_category()));
        }
    }
}

// The extension of a path when it is short and plain (".stl"), else empty:
// a temporary name must stay renderer-safe whatever the user's name holds.
std::string plain_extension(const fs::path& path) {
    const std::string ext = path.extension().string();
    // The size includes the dot, so one to nine characters may follow it: ".stl" has size 4 and
    // passes, while a lone "." is dropped.
    if (ext.size() < 2 || ext.size() > 10) return {};
    const bool plain = std::all_of(ext.begin() + 1, ext.end(), [](unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    return plain ? ext : std::string{};
}

std::string output_suffix(const fs::path& path) {
    const std::string ext = plain_extension(path);
    return ext.empty() ? ".png" : ext;
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    // The empty check covers a moved-from StagedOutput, whose staged path has been cleared.
    if (!path.empty()) fs::remove(path, ignored);
}

bool non_empty_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    const auto size = fs::file_size(path, ec);
    return !ec && size > 0;
}

// Puts source over target: a rename, or across file systems an atomic
// rewrite of the target from the source's bytes.
void move_over(const fs::path& source, const fs::path& target) {
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    std::error_code ec;
    fs::rename(source, target, ec);
    if (!ec) return;
    // Only a move between file systems falls through to the rewrite; any other rename error is
    // thrown.
    if (ec != std::errc::cross_device_link) {
        throw fs::filesystem_error("cannot move", source, target, ec);
    }
    std::ifstream in(source, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A source that could not be opened is reported here, before the target is touched.
    if (!in.good() && !in.eof()) {
        throw fs::filesystem_error("cannot read", source,
                                   std::make_error_code(std::errc::io_error));
    }
    platform::write_file_atomic(target, bytes);
    // Removed only after the write succeeded, so a throw above leaves the source in place.
    remove_quietly(source);
}

}  // namespace

void make_parent_folder(const fs::path& path) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
}

StagedInput stage_input(const fs::path& input_path) {
    const fs::path temp = reserve_temp_name("brml_in_", plain_extension(input_path));
    std::error_code link_error;
    fs::create_hard_link(input_path, temp, link_error);
    // The link names the same file data, so nothing is copied and deleting the temporary name
    // leaves the user's file alone.
    if (!link_error) return StagedInput(temp, true);
    try {
        fs::copy_file(input_path, temp, fs::copy_options::overwrite_existing);
        // Gives the copy the original's modification time, as a hard link would have.
        fs::last_write_time(temp, fs::last_write_time(input_path));
        return StagedInput(temp, true);
    } catch (const std::exception& e) {
        remove_quietly(temp);
        log_line("  │ ⚠ ASCII-Staging Copy-Fehler: " + describe(e));
        // Not marked temporary, so the destructor will not delete the user's own file.
        return StagedInput(input_path);
    }
}

// Bytes from 0x80 up pass when they form valid UTF-8, so "Teil_ä.stl" needs no staging, while
// "-a.stl" or a name with a line break does.
bool _is_renderer_safe_path(std::string_view path) {
    if (path.empty() || path.front() == '-' || !util::is_valid_utf8(path)) return false;
    return std::none_of(path.begin(), path.end(), [](char c) {
        // Where char is signed, the bytes of "ä" would be negative and wrongly count as below 0x20
        // without this cast.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

StagedInput::StagedInput(fs::path path, bool temporary)
    : path_(std::move(path)), temporary_(temporary) {}

// Clears the flag in the source object, so only the new owner deletes the temporary file.
StagedInput::StagedInput(StagedInput&& other) noexcept
    : path_(std::move(other.path_)), temporary_(std::exchange(other.temporary_, false)) {}

StagedInput::~StagedInput() {
    if (temporary_) remove_quietly(path_);
}

StagedInput _ensure_ascii_input_path(const fs::path& input_path) {
    if (_is_renderer_safe_path(input_path.native())) return StagedInput(input_path);
    return stage_input(input_path);
}

// The suffix is taken from final_, which works because final_ is declared, and so initialised,
// before staged_.
StagedOutput::StagedOutput(fs::path final_path)
    : final_(std::move(final_path)),
      staged_(reserve_temp_name("brml_out_", output_suffix(final_))) {}

StagedOutput::StagedOutput(StagedOutput&& other) noexcept
    : final_(std::move(other.final_)), staged_(std::exchange(other.staged_, fs::path{})) {}

// After a successful commit the staged name is already gone and this does nothing.
StagedOutput::~StagedOutput() { remove_quietly(staged_); }

bool StagedOutput::commit() {
    if (!non_empty_file(staged_)) return false;
    move_over(staged_, final_);
    return true;
}

// Unlike a reserved file name, the folder is kept once made; mode 0700 closes it to other users.
StagedPrefix::StagedPrefix(fs::path final_prefix) : final_(std::move(final_prefix)) {
    for (;;) {
        fs::path candidate = platform::private_temp_dir() / ("brml_prefix_" + random_hex(16));
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            folder_ = candidate;
            staged_ = candidate / "obj";
            return;
        }
        if (errno != EEXIST) {
            throw fs::filesystem_error("cannot create staging folder", candidate,
                                       std::error_code(errno, std::generic_category()));
        }
    }
}

StagedPrefix::~StagedPrefix() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

int StagedPrefix::commit() {
    int moved = 0;
    const std::string staged_name = staged_.filename().string();
    for (const auto& entry : fs::directory_iterator(folder_)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(staged_name) || !non_empty_file(entry.path())) continue;
        fs::path target = final_;
        // The rest of the name is appended without a separator: with the final prefix "/t/cube_",
        // "obj12.png" becomes "/t/cube_12.png".
        target += name.substr(staged_name.size());
        try {
            move_over(entry.path(), target);
            ++moved;
        } catch (const std::exception& e) {
            log_line("  │ ⚠ Prefix-Staging Move-Fehler: " + describe(e));
        }
    }
    return moved;
}

}  // namespace scanner::renderer
