/*
 * Applies the auto-tagger to many files at once, and takes a category off files that no longer
 * match it. A run has two phases: plan_run reads everything and computes the links in one session,
 * then a second session writes them in slices with a commit and a pause after each. Because time
 * passes between the phases, the writing tolerates rows that have vanished meanwhile. The clean-up
 * needs no such split and does its reading and deleting in one transaction. Both reload the
 * keywords first, so edits to them take effect.
 */
#include "routes/auto_tag/library_run.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/database.h"
#include "routes/auto_tag/tagging_rows.h"
#include "scanner/auto_tagger/keyword_map.h"
#include "scanner/auto_tagger/suggestions.h"

namespace routes::auto_tag {

namespace {

using core::database::Connection;
using Json = nlohmann::ordered_json;
namespace auto_tagger = scanner::auto_tagger;

// The links to add for one file, already resolved to ids, so that the writing phase needs no
// further name lookups.
struct PlannedLinks {
    std::int64_t file_id;
    std::vector<std::int64_t> category_ids;
    std::vector<std::int64_t> tag_ids;
};

std::vector<std::int64_t> known_ids(const std::vector<std::string>& names, const NameIds& ids) {
    std::vector<std::int64_t> known;
    for (const std::string& name : names) {
        if (const auto found = ids.find(name); found != ids.end()) known.push_back(found->second);
    }
    return known;
}

std::vector<PlannedLinks> plan_run(bool overwrite) {
    return core::database::db_session([&](Connection& conn) {
        const NameIds categories = name_ids(conn, "categories");
        const NameIds tags = name_ids(conn, "tags");
        std::string sql = kFileColumnsSelect;
        // Without overwrite, a single tag or category link is enough to leave a file out. With it,
        // linked files are planned too, but their existing links stay.
        if (!overwrite) {
            sql +=
                " WHERE NOT EXISTS (SELECT 1 FROM file_tags ft WHERE ft.file_id = s.id)"
                " AND NOT EXISTS (SELECT 1 FROM file_categories fc WHERE fc.file_id = s.id)";
        }
        std::vector<PlannedLinks> plans;
        for (const Json& row : file_rows(conn, sql)) {
            const auto suggestion = auto_tagger::suggest_for_file(row);
            // A confidence of exactly 0.3 still passes.
            if (suggestion.confidence < 0.3) continue;
            PlannedLinks plan{row["id"].get<std::int64_t>(),
                              known_ids(suggestion.categories, categories),
                              known_ids(suggestion.tags, tags)};
            // A file whose suggested names all lack a stored row would have nothing to write, so
            // it does not take up a place in a batch.
            if (!plan.category_ids.empty() || !plan.tag_ids.empty()) plans.push_back(plan);
        }
        return plans;
    });
}

// Whether the link was new. A file, category or tag deleted since the plan
// was made refuses its link; it is passed over.
bool insert_link(Connection& conn, const char* sql, std::int64_t file_id, std::int64_t id) {
    // Catching here limits the damage to one link: the remaining links of the file and of the
    // batch are still written.
    try {
        conn.execute(sql, {static_cast<long long>(file_id), static_cast<long long>(id)});
    } catch (const core::sqlite::IntegrityError&) {
        return false;
    }
    // An insert skipped by OR IGNORE changes no row, which tells an existing link from a new one.
    return conn.changes() > 0;
}

bool write_links(Connection& conn, const PlannedLinks& plan) {
    bool changed = false;
    for (const std::int64_t id : plan.category_ids) {
        // The |= evaluates the insert each time. A short-circuiting || would stop inserting after
        // the first new link.
        changed |= insert_link(
            conn, "INSERT OR IGNORE INTO file_categories (file_id, category_id) VALUES (?, ?)",
            plan.file_id, id);
    }
    for (const std::int64_t id : plan.tag_ids) {
        changed |=
            insert_link(conn, "INSERT OR IGNORE INTO file_tags (file_id, tag_id) VALUES (?, ?)",
                        plan.file_id, id);
    }
    return changed;
}

}  // namespace

std::int64_t api_auto_tag_run(bool overwrite) {
    auto_tagger::reload_keywords();
    const std::vector<PlannedLinks> plans = plan_run(overwrite);
    // Each commit is final, so if a later batch throws, the links of the earlier ones remain
    // stored.
    return core::database::db_session([&](Connection& conn) {
        std::int64_t affected = 0;
        std::size_t next = 0;
        while (next < plans.size()) {
            const auto slice_end = std::chrono::steady_clock::now() + kRunSliceTime;
            const std::size_t batch_end = std::min(plans.size(), next + kRunBatchFiles);
            // The slice ends at whichever comes first, the file limit or the time limit. With 1200
            // plans and fast writes, next goes 0, 500, 1000, 1200: three commits with two pauses
            // between them. The clock is checked between files, so the links of one file are not
            // split over two commits.
            while (next < batch_end && std::chrono::steady_clock::now() < slice_end) {
                if (write_links(conn, plans[next++])) ++affected;
            }
            conn.commit();
            // The engine gives a freed lock to no one in particular, and a
            // waiting writer looks again only every 100 ms: leave it a gap.
            if (next < plans.size()) std::this_thread::sleep_for(kRunSliceTime);
        }
        return affected;
    });
}

std::int64_t api_auto_tag_cleanup(std::int64_t cat_id) {
    auto_tagger::reload_keywords();
    const long long id = cat_id;
    return core::database::db_session([&](Connection& conn) {
        const std::vector<Json> linked =
            file_rows(conn,
                      std::string(kFileColumnsSelect) +
                          " JOIN file_categories fc ON fc.file_id = s.id WHERE fc.category_id = ?",
                      {id});
        const auto names = conn.execute("SELECT name FROM categories WHERE id = ?", {id});
        // The explicit type matches the other return; a plain 0 would be an int and the lambda's
        // return type could not be deduced.
        if (names.empty()) return std::int64_t{0};
        const std::string& name = names.front()[0].as_text();
        // Collected first and deleted afterwards. With three linked files of which two still
        // match, one id lands here, one row is deleted and the result is 1.
        std::vector<std::int64_t> stale;
        for (const Json& row : linked) {
            const std::vector<std::string> matches = auto_tagger::matching_categories(row);
            if (std::find(matches.begin(), matches.end(), name) == matches.end()) {
                stale.push_back(row["id"].get<std::int64_t>());
            }
        }
        for (const std::int64_t file_id : stale) {
            conn.execute("DELETE FROM file_categories WHERE file_id = ? AND category_id = ?",
                         {static_cast<long long>(file_id), id});
        }
        conn.commit();
        return static_cast<std::int64_t>(stale.size());
    });
}

}  // namespace routes::auto_tag
