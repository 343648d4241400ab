// The hidden flag of the library's rows kept in line with the excluded
// folders of the settings: rows below a folder no longer excluded become
// visible again, rows below an excluded folder are hidden.
#pragma once

#include <string>
#include <vector>

namespace routes::settings {

// The folder an entry names: trailing "/" removed ("/" itself stays "/").
std::string excluded_folder(const std::string& entry);

// In one transaction: first hidden=0 for the rows in or below each old
// folder, then hidden=1 for the rows in or below each new one, matched by
// exact folder prefix (no wildcards, letter case counts). Rows elsewhere,
// hidden for another reason, keep their flag. When the new list is not
// empty, writes the console line with the number of hidden rows. Errors
// become one console line; the rows then stay as they were.
void sync_hidden_rows(const std::vector<std::string>& old_entries,
                      const std::vector<std::string>& new_entries);

}  // namespace routes::settings
