/*
 * Judges whether the rows of vanished files stay because of their drive, and filters the reasons
 * down to those new since the last poll.
 */
#include "scanner/watcher/vanished_judge.h"

#include <chrono>
#include <exception>
#include <memory>

#include "core/library_devices.h"
#include "core/sqlite.h"

namespace scanner::watcher {

KeepReason library_devices_judge(const std::string& db_path, const std::string& folder) {
    try {
        auto conn = core::sqlite::Connection::open(db_path, std::chrono::seconds(10));
        // The shared pointer lets every copy of the returned function use this one guard, since
        // std::function must be copyable.
        auto guard = std::make_shared<core::library_devices::RemovalGuard>(conn, folder);
        return [guard](const std::string& path) { return guard->why_kept(path); };
    } catch (const std::exception& error) {
        const std::string reason = std::string("Laufwerksliste nicht lesbar: ") + error.what();
        return [reason](const std::string&) { return std::optional<std::string>(reason); };
    }
}

bool FolderJudgement::drive_away(const std::string& vanished_path) {
    // An empty function marks a judge not yet made; once made it answers for all later paths.
    if (!why_kept_) why_kept_ = make_judge_(folder_);
    const std::optional<std::string> reason = why_kept_(vanished_path);
    if (reason) reasons_.insert(*reason);
    return reason.has_value();
}

std::vector<std::string> KeptReasons::fresh(const std::string& folder,
                                            const std::set<std::string>& reasons) {
    std::vector<std::string> fresh;
    if (reasons.empty()) {
        // Forgetting the folder makes a returning reason fresh again: polls with {A}, {} and {A}
        // yield A, nothing, A.
        last_.erase(folder);
        return fresh;
    }
    std::set<std::string>& last = last_[folder];
    for (const std::string& reason : reasons) {
        if (!last.contains(reason)) fresh.push_back(reason);
    }
    last = reasons;
    return fresh;
}

}  // namespace scanner::watcher
