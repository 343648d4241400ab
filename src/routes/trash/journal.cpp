#include "routes/trash/journal.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "core/ipc/child_log.h"
#include "platform/file_ops.h"
#include "platform/random_id.h"
#include "util/json_text.h"

namespace routes::trash {

namespace fs = std::filesystem;

std::optional<FileIdentity> file_identity(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileIdentity{
        static_cast<std::int64_t>(st.st_size),
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

MoveJournal::MoveJournal(fs::path folder, std::string logger)
    : folder_(std::move(folder)), logger_(std::move(logger)) {}

Json MoveJournal::entries() const {
    if (!platform::is_present(path())) return Json::array();
    std::ifstream in(path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Json value = util::json_loads(text);
    if (!in.bad() && value.is_array()) return value;
    core::ipc::log(core::ipc::LogLevel::error, logger_,
                   "Journal unlesbar, übergangen: " + path().string());
    return Json::array();
}

void MoveJournal::write(const Json& entries) const {
    if (entries.empty()) {
        fs::remove(path());
        return;
    }
    fs::create_directories(folder_);
    platform::write_file_atomic(path(), util::json_dumps_compact(entries));
}

std::string MoveJournal::add(Json entry) const {
    const std::string key = platform::uuid4();
    Json keyed = Json::object();
    keyed["entry"] = key;
    for (auto& [name, value] : entry.items()) keyed[name] = std::move(value);
    Json all = entries();
    all.push_back(std::move(keyed));
    write(all);
    return key;
}

void MoveJournal::remove(const std::string& key) const {
    Json kept = Json::array();
    for (Json& entry : entries()) {
        if (entry.is_object() && entry.value("entry", "") != key) kept.push_back(std::move(entry));
    }
    write(kept);
}

void MoveJournal::remove_or_log(const std::string& key) const noexcept {
    try {
        remove(key);
    } catch (const std::exception& error) {
        core::ipc::log(core::ipc::LogLevel::error, logger_,
                       "Journal-Eintrag " + key + " nicht entfernt: " + error.what());
    }
}

Json trash_entry(const Json& records) {
    Json entry = Json::object();
    entry["op"] = "trash";
    entry["records"] = records;
    return entry;
}

Json restore_entry(const Json& record, const fs::path& destination, const FileIdentity& identity) {
    Json entry = Json::object();
    entry["op"] = "restore";
    entry["record"] = record;
    entry["destination"] = destination.string();
    entry["size"] = identity.size;
    entry["mtime_ns"] = identity.mtime_ns;
    return entry;
}

}  // namespace routes::trash
