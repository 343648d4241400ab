#include "platform/paths.h"

#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform {
namespace fs = std::filesystem;

namespace {

std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// The value as the shell would read it: double quotes with backslash
// escapes, single quotes taken literally, or a bare word.
std::string unquote(std::string_view raw) {
    std::string value;
    char quote = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (quote == '\'' && c != '\'') {
            value += c;
        } else if (c == '\'' && quote != '"') {
            quote = quote == 0 ? '\'' : 0;
        } else if (c == '\\' && i + 1 < raw.size()) {
            value += raw[++i];
        } else if (c == '"') {
            quote = quote == 0 ? '"' : 0;
        } else {
            value += c;
        }
    }
    return value;
}

// "$HOME/Name", "${HOME}/Name", "$HOME" or an absolute path; anything else
// (a relative path) is not a valid entry.
std::optional<fs::path> resolve_user_dir(const std::string& value, const fs::path& home) {
    for (const std::string_view prefix : {"$HOME", "${HOME}"}) {
        if (value.compare(0, prefix.size(), prefix) != 0) continue;
        std::string rest = value.substr(prefix.size());
        if (!rest.empty() && rest.front() != '/') continue;
        while (!rest.empty() && rest.back() == '/') rest.pop_back();
        return rest.empty() ? home : home / rest.substr(1);
    }
    if (value.empty() || value.front() != '/') return std::nullopt;
    return fs::path(value);
}

fs::path config_home() {
    const std::string configured = env_text("XDG_CONFIG_HOME");
    if (!configured.empty() && configured.front() == '/') return configured;
    return home_dir() / ".config";
}

// The folder user-dirs.dirs names under `key`; as the shell sources the
// file, the last valid assignment wins.
std::optional<fs::path> configured_user_dir(std::string_view key) {
    std::ifstream file(config_home() / "user-dirs.dirs");
    const fs::path home = home_dir();
    std::optional<fs::path> found;
    std::string line;
    while (std::getline(file, line)) {
        const std::string_view text = trim(line);
        if (text.empty() || text.front() == '#') continue;
        const auto equals = text.find('=');
        if (equals == std::string_view::npos || trim(text.substr(0, equals)) != key) continue;
        if (auto dir = resolve_user_dir(unquote(trim(text.substr(equals + 1))), home)) found = dir;
    }
    return found;
}

fs::path user_dir(std::string_view key, const char* fallback_name) {
    if (auto dir = configured_user_dir(key)) return *dir;
    return home_dir() / fallback_name;
}

fs::path account_home() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
        throw std::runtime_error("no home folder: HOME is not set and the account has none");
    }
    return found->pw_dir;
}

// Owns the private folder; only the process that made it removes it, so a
// forked child that exits does not take it away from its parent.
class PrivateTempDir {
  public:
    PrivateTempDir() : owner_(::getpid()), path_(make()) {}
    ~PrivateTempDir() {
        if (::getpid() != owner_) return;
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    PrivateTempDir(const PrivateTempDir&) = delete;
    PrivateTempDir& operator=(const PrivateTempDir&) = delete;

    const fs::path& path() const { return path_; }

  private:
    static fs::path make() {
        const fs::path base = temp_base_dir();
        // The process id lets a later start tell an abandoned folder.
        std::string name = (base / ("brimlow-" + std::to_string(::getpid()) + "-XXXXXX")).string();
        if (::mkdtemp(name.data()) == nullptr) {
            throw fs::filesystem_error("cannot create a private temporary folder", base,
                                       std::error_code(errno, std::generic_category()));
        }
        return name;
    }

    pid_t owner_;
    fs::path path_;
};

}  // namespace

fs::path program_path() {
    fs::path path = fs::read_symlink("/proc/self/exe");
    // A program file replaced while it runs (an update) reads "<path> (deleted)".
    constexpr std::string_view kDeleted = " (deleted)";
    std::string text = path.string();
    if (text.size() > kDeleted.size() && text.ends_with(kDeleted) && !fs::exists(path)) {
        text.resize(text.size() - kDeleted.size());
        path = text;
    }
    return path;
}

fs::path program_dir() { return program_path().parent_path(); }

fs::path home_dir() {
    const std::string home = env_text("HOME");
    if (!home.empty()) return home;
    return account_home();
}

fs::path desktop_dir() { return user_dir("XDG_DESKTOP_DIR", "Desktop"); }
fs::path downloads_dir() { return user_dir("XDG_DOWNLOAD_DIR", "Downloads"); }
fs::path documents_dir() { return user_dir("XDG_DOCUMENTS_DIR", "Documents"); }

static_assert(kMaxNameBytes == NAME_MAX && kMaxPathBytes + 1 == PATH_MAX);

bool fits_the_system(const fs::path& path) {
    if (path.native().size() > kMaxPathBytes) return false;
    for (const fs::path& part : path) {
        if (part.native().size() > kMaxNameBytes) return false;
    }
    return true;
}

namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first bytes of text, at most max_bytes, not ending inside a character:
// a cut before up to three continuation bytes moves back to their lead byte.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t cut = max_bytes;
    for (int back = 0; back < 3 && cut > 0 && is_continuation_byte(text[cut]); ++back) --cut;
    if (is_continuation_byte(text[cut])) cut = max_bytes;  // no character: any cut will do
    return text.substr(0, cut);
}

}  // namespace

std::string name_with_mark(std::string_view stem, std::string_view mark,
                           std::string_view extension) {
    if (stem.size() + mark.size() + extension.size() <= kMaxNameBytes)
        return std::string(stem).append(mark).append(extension);
    if (mark.size() + extension.size() < kMaxNameBytes) {
        return std::string(utf8_prefix(stem, kMaxNameBytes - mark.size() - extension.size()))
            .append(mark)
            .append(extension);
    }
    // An extension that long is no real one: the name is cut as a whole.
    const std::string whole = std::string(stem).append(extension);
    return std::string(utf8_prefix(whole, kMaxNameBytes - mark.size())).append(mark);
}

fs::path resolve_path(const std::string& text) {
    fs::path path = text.empty() ? fs::current_path() : fs::absolute(text);
    path = fs::weakly_canonical(path);
    if (path.has_relative_path() && !path.has_filename()) path = path.parent_path();
    return path;
}

fs::path temp_base_dir() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : base;
}

namespace {

// The process id of a private folder's name "brimlow-<pid>-XXXXXX".
std::optional<pid_t> private_folder_owner(std::string_view name) {
    constexpr std::string_view kPrefix = "brimlow-";
    if (!name.starts_with(kPrefix)) return std::nullopt;
    name.remove_prefix(kPrefix.size());
    const auto dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos || name.size() - dash - 1 != 6 || dash > 9) {
        return std::nullopt;
    }
    pid_t pid = 0;
    for (const char c : name.substr(0, dash)) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

int remove_abandoned_private_temp_dirs(const fs::path& base) {
    int removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const auto owner = private_folder_owner(it->path().filename().string());
        if (!owner || *owner <= 0 || *owner == ::getpid()) continue;
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            info.st_uid != ::getuid() || process_runs(*owner)) {
            continue;
        }
        std::error_code remove_ec;
        fs::remove_all(it->path(), remove_ec);
        if (!remove_ec) ++removed;
    }
    return removed;
}

const fs::path& private_temp_dir() {
    static const PrivateTempDir dir;
    return dir.path();
}

}  // namespace platform
