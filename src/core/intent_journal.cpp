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

IntentJournal::Json IntentJournal::entries() const {
    if (!platform::is_present(file_)) return Json::array();
    std::ifstream in(file_, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Json value = util::json_loads(text);
    if (!in.bad() && value.is_array()) return value;
    ipc::log(ipc::LogLevel::error, logger_, "Journal unlesbar, übergangen: " + file_.string());
    return Json::array();
}

void IntentJournal::write(const Json& entries) const {
    if (entries.empty()) {
        fs::remove(file_);
        return;
    }
    fs::create_directories(file_.parent_path());
    platform::write_file_atomic(file_, util::json_dumps_compact(entries));
}

std::string IntentJournal::add(Json entry) const {
    const std::string key = platform::uuid4();
    Json keyed = Json::object();
    keyed["entry"] = key;
    for (auto& [name, value] : entry.items()) keyed[name] = std::move(value);
    Json all = entries();
    all.push_back(std::move(keyed));
    write(all);
    return key;
}

void IntentJournal::remove(const std::string& key) const {
    Json kept = Json::array();
    for (Json& entry : entries()) {
        if (entry.is_object() && entry.value("entry", "") != key) kept.push_back(std::move(entry));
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
