// The library's device rule as the watchers ask it: for one folder and one
// poll, why the row of a vanished file stays (the folder is missing or
// empty without a record, its drive or a drive inside it is not mounted, or
// another one is in its place), or nothing when the row may go.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace scanner::watcher {

using KeepReason = std::function<std::optional<std::string>(const std::string& vanished_path)>;
// Makes the judge of one folder for one poll.
using VanishedJudge = std::function<KeepReason(const std::string& folder)>;

// The judge from the device record in the database at db_path. When the
// record cannot be read every row stays, with that as the reason.
KeepReason library_devices_judge(const std::string& db_path, const std::string& folder);

// The judgement of one folder in one poll: the judge is made on the first
// question only (most polls have nothing vanished), and the reasons given
// are collected.
class FolderJudgement {
  public:
    FolderJudgement(const VanishedJudge& make_judge, std::string folder)
        : make_judge_(make_judge), folder_(std::move(folder)) {}
    // True when the row of the vanished file stays because of its drive.
    bool drive_away(const std::string& vanished_path);
    const std::set<std::string>& reasons() const { return reasons_; }

  private:
    const VanishedJudge& make_judge_;
    std::string folder_;
    KeepReason why_kept_;
    std::set<std::string> reasons_;
};

// Remembers why each folder kept rows at its last poll, so that a reason is
// logged when it appears and not again at every poll while it lasts.
class KeptReasons {
  public:
    // The reasons of this poll that the previous poll of the folder lacked.
    std::vector<std::string> fresh(const std::string& folder, const std::set<std::string>& reasons);

  private:
    std::map<std::string, std::set<std::string>> last_;
};

}  // namespace scanner::watcher
