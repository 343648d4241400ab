#include "routes/settings/languages.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/config.h"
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

// The file's bytes; nothing when it cannot be read (a folder, no permission,
// too large).
std::optional<std::string> read_language_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(kMaxLanguageFileBytes + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kMaxLanguageFileBytes) return std::nullopt;
    return bytes;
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
    const std::optional<std::string> bytes = read_language_file(file.path);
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

}  // namespace

Json api_get_languages() {
    const fs::path folder = core::config::STATIC_DIR() / "lang";
    Json languages = Json::array();
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return languages;
    for (const LanguageFile& file : language_files(folder)) {
        languages.push_back(describe_language(file));
    }
    return languages;
}

void api_setup_complete() {
    core::config::update_config([](Json& cfg) {
        cfg["setup_complete"] = true;
        return true;
    });
}

}  // namespace routes::settings
