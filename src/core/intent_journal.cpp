/*
 * Keeps a list of entries as a JSON array in one file, each entry marked by a random key in its
 * "entry" field. add and remove read the list through entries(), change it in memory and write it
 * back whole through write(). No lock is taken here, so callers must keep two changes from
 * overlapping, or the later write undoes the earlier one. An empty list is stored as no file at
 * all.
 */
#include "core/intent_journal.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "core/ipc/child_log.h"
#include "platform/file_ops.h"
#include "platform/random_id.h"
#include "util/json_text.h"

namespace core {

namespace fs = std::filesystem;

IntentJournal::IntentJournal(fs::path file, std::string logger)
    : file_(std::move(file)), logger_(std::move(logger)) {}

std::string IntentJournal::text_of(const Json& entry, const char* field) {
    if (!entry.is_object()) return {};
    const auto it = entry.find(field);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Entries without a text key are logged and left out of the result, so the next add or remove also
// drops them from the file.
IntentJournal::Json IntentJournal::entries() const {
    if (!platform::is_present(file_)) return Json::array();
    std::ifstream in(file_, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Json value = util::json_loads(text);
    if (in.bad() || !value.is_array()) {
        ipc::log(ipc::LogLevel::error, logger_, "Journal unlesbar, übergangen: " + file_.string());
        return Json::array();
    }
    Json kept = Json::array();
    for (Json& entry : value) {
        if (!text_of(entry, "entry").empty()) {
            kept.push_back(std::move(entry));
            continue;
        }
        ipc::log(ipc::LogLevel::error, logger_,
                 "Journal-Eintrag fehlerhaft, verworfen: " + file_.string() + ": " +
                     util::json_dumps(entry).substr(0, 200));
    }
    return kept;
}

void IntentJournal::write(const Json& entries) const {
    if (entries.empty()) {
        // Durably gone: a settled entry must not come back after a crash.
        if (fs::remove(file_)) platform::sync_folder(file_.parent_path());
        return;
    }
    fs::create_directories(file_.parent_path());
    platform::write_file_atomic(file_, util::json_dumps_compact(entries));
}

std::string IntentJournal::add(Json entry) const {
    const std::string key = platform::uuid4();
    Json keyed = Json::object();
    keyed["entry"] = key;
    // An "entry" field in the argument would overwrite the new key here, and the returned key
    // would then match nothing.
    for (auto& [name, value] : entry.items()) keyed[name] = std::move(value);
    Json all = entries();
    all.push_back(std::move(keyed));
    write(all);
    return key;
}

void IntentJournal::remove(const std::string& key) const { remove(std::set<std::string>{key}); }

void IntentJournal::remove(const std::set<std::string>& keys) const {
    Json kept = Json::array();
    for (Json& entry : entries()) {
        // Unknown keys change nothing; when the last entry goes, kept stays empty and write
        // deletes the file.
        if (!keys.contains(text_of(entry, "entry"))) kept.push_back(std::move(entry));
    }
    write(kept);
}

void IntentJournal::remove_or_log(const std::string& key) const noexcept {
    try {
        remove(key);
    } catch (const std::exception& error) {
        ipc::log(ipc::LogLevel::error, logger_,
                 "Journal-Eintrag " + key + " nicht entfernt: " + error.what());
    }
}

}  // namespace core
