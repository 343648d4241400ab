/*
 * Applies a change of the excluded folders to the hidden flag of the stored rows, within one
 * session and with a single commit at the end. A failure is printed, not passed on, so the caller
 * cannot tell from the call whether it worked.
 */
#include "routes/settings/exclude_sync.h"

#include <exception>

#include "core/database.h"
#include "core/tee.h"

namespace routes::settings {

namespace {

using core::database::Connection;

void set_hidden_below(Connection& conn, const std::string& entry, int hidden) {
    const std::string folder = excluded_folder(entry);
    // The closing slash keeps "/a/b" from matching "/a/bc". The root is left alone, as "//" would
    // match no ordinary path.
    const std::string prefix = folder == "/" ? folder : folder + "/";
    conn.execute(
        "UPDATE stl_files SET hidden=? WHERE hidden<>? AND "
        "(directory=? OR substr(directory, 1, length(?))=?)",
        {hidden, hidden, folder, prefix, prefix});
}

}  // namespace

std::string excluded_folder(const std::string& entry) {
    std::string folder = entry;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

void sync_hidden_rows(const std::vector<std::string>& old_entries,
                      const std::vector<std::string>& new_entries) {
    try {
        core::database::db_session([&](Connection& conn) {
            // Showing comes before hiding, so a folder in both lists ends up hidden; the other
            // order would reveal it.
            for (const std::string& entry : old_entries) set_hidden_below(conn, entry, 0);
            for (const std::string& entry : new_entries) set_hidden_below(conn, entry, 1);
            conn.commit();
            if (new_entries.empty()) return;
            // Counts all hidden rows, including those hidden for other reasons.
            const auto count = conn.execute("SELECT COUNT(*) FROM stl_files WHERE hidden=1");
            core::tee::print_line(
                "  🔒 Exclude paths synced: " + std::to_string(new_entries.size()) + " paths, " +
                std::to_string(count.at(0)[0].as_int()) + " files hidden");
        });
    } catch (const std::exception& e) {
        core::tee::print_line(std::string("  ⚠ Exclude sync error: ") + e.what());
    }
}

}  // namespace routes::settings
