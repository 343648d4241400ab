#include "routes/settings/languages.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "platform/file_ops.h"
#include "util/json_text.h"
#include "util/unicode_class.h"
#include "util/utf8.h"

namespace routes::settings {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A language file is a few kilobytes; a larger one is treated as unreadable.
constexpr std::size_t kMaxLanguageFileBytes = 4u << 20;

struct LanguageFile {
    fs::path path;
    std::string name;
    std::string sort_key;
};

std::vector<LanguageFile> language_files(const fs::path& folder) {
    std::vector<LanguageFile> files;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
        std::string name = entry.path().filename().string();
        std::string lower = util::ascii_lower(name);
        if (lower.ends_with(".json")) files.push_back({entry.path(), name, lower});
    }
    std::sort(files.begin(), files.end(),
              [](const LanguageFile& a, const LanguageFile& b) { return a.sort_key < b.sort_key; });
    return files;
}

Json language_entry(const Json& code, const Json& name) {
    Json entry = Json::object();
    entry["code"] = code;
    entry["name"] = name;
    return entry;
}

Json describe_language(const LanguageFile& file) {
    const std::string stem = file.path.stem().string();
    const Json fallback = language_entry(stem, stem);
    // Nothing when it cannot be read (a folder, no permission, too large).
    const std::optional<std::string> bytes =
        platform::read_file_within(file.path, kMaxLanguageFileBytes);
    if (!bytes) return fallback;
    if (!util::is_valid_utf8(*bytes)) {
        throw std::runtime_error("'utf-8' codec can't decode " + file.name);
    }
    if (bytes->starts_with("\xEF\xBB\xBF")) return fallback;
    const Json document = util::json_loads(*bytes);
    if (document.is_discarded()) return fallback;
    if (!document.is_object()) throw std::runtime_error(file.name + ": top level is no object");
    const Json meta = document.value("_meta", Json::object());
    if (!meta.is_object()) throw std::runtime_error(file.name + ": _meta is no object");
    return language_entry(meta.value("code", Json(stem)), meta.value("name", Json(stem)));
}

// What the answer was made from: each language file's path, size and
// modification time (none for a file that cannot be examined).
struct FileStamp {
    fs::path path;
    std::optional<std::pair<off_t, std::int64_t>> size_and_time;
    bool operator==(const FileStamp&) const = default;
};

std::vector<FileStamp> stamps_of(const std::vector<LanguageFile>& files) {
    std::vector<FileStamp> stamps;
    for (const LanguageFile& file : files) {
        struct stat info {};
        FileStamp stamp{file.path, std::nullopt};
        if (::stat(file.path.c_str(), &info) == 0) {
            stamp.size_and_time.emplace(
                info.st_size,
                std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec);
        }
        stamps.push_back(std::move(stamp));
    }
    return stamps;
}

// The last answer and the files it was made from: every page load asks for
// the list, and parsing each whole file anew cost the most of any request's
// work and of the memory the allocator then keeps.
struct LanguagesCache {
    std::mutex mutex;
    std::vector<FileStamp> stamps;
    std::optional<Json> answer;
};

LanguagesCache& languages_cache() {
    static LanguagesCache cache;
    return cache;
}

}  // namespace

Json api_get_languages() {
    const fs::path folder = core::config::STATIC_DIR() / "lang";
    Json languages = Json::array();
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return languages;
    const std::vector<LanguageFile> files = language_files(folder);
    // Taken before the files are read: a file changed meanwhile is read again next time.
    std::vector<FileStamp> stamps = stamps_of(files);
    LanguagesCache& cache = languages_cache();
    {
        const std::lock_guard lock(cache.mutex);
        if (cache.answer && cache.stamps == stamps) return *cache.answer;
    }
    for (const LanguageFile& file : files) languages.push_back(describe_language(file));
    const std::lock_guard lock(cache.mutex);
    cache.stamps = std::move(stamps);
    cache.answer = languages;
    return languages;
}

void api_setup_complete() {
    core::config::update_config([](Json& cfg) {
        cfg["setup_complete"] = true;
        return true;
    });
}

}  // namespace routes::settings
