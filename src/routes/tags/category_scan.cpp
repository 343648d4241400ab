/*
 * Compares a category's keywords with the words in file and folder names and makes the stored
 * links agree with the result. api_auto_scan_category loads the keyword text, cuts it into one
 * piece list per keyword and passes these to scan_files, which builds such a list for each visible
 * file. Both sides are lower-cased and cut by split_scan_text, so keyword_matches can test pieces
 * for plain equality. Reads and writes share one session with a single commit at the end.
 */
#include "routes/tags/category_scan.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "core/database.h"
#include "http/response.h"
#include "scanner/auto_tagger/words.h"
#include "util/unicode_case.h"
#include "util/unicode_class.h"
#include "util/utf8.h"

namespace routes::tags {

namespace {

using core::database::Connection;
using Json = nlohmann::ordered_json;
using Pieces = std::vector<std::string>;
namespace auto_tagger = scanner::auto_tagger;

// The name without its model extension, camel case split, lower-cased.
std::string filename_part(std::string_view filename) {
    // Lower-casing comes last because the camel case split needs the capitals.
    std::u32string name = util::to_code_points(filename);
    auto_tagger::remove_model_extension(name);
    return util::to_utf8(util::to_lower(auto_tagger::split_camel_case(name)));
}

// The last two folder names, lower-cased, joined by a blank.
std::string folder_part(std::string_view directory) {
    const std::vector<std::string> names = auto_tagger::last_two_folder_names(directory);
    // names[0] is read in either case, so at least one element is required.
    return util::to_lower_utf8(names.size() == 2 ? names[0] + " " + names[1] : names[0]);
}

// Counts characters, not bytes: a lone "ä" takes two bytes but is still dropped.
Pieces words_of(const Pieces& pieces) {
    Pieces words;
    for (const std::string& piece : pieces) {
        if (util::utf8_length(piece) >= 2) words.push_back(piece);
    }
    return words;
}

// matched holds every matching file, those already linked included; the two counters cover only
// links written or deleted.
struct Scan {
    std::unordered_set<std::int64_t> matched;
    std::int64_t newly_assigned = 0;
    std::int64_t removed = 0;
};

bool file_matches(const core::sqlite::Row& file, const std::vector<Pieces>& keywords) {
    const Pieces pieces = split_scan_text(
        scan_text(file["filename"].text_or_empty(), file["directory"].text_or_empty()));
    return std::any_of(keywords.begin(), keywords.end(),
                       [&](const Pieces& keyword) { return keyword_matches(keyword, pieces); });
}

// The existing links are read without regard to hidden files. A hidden file is never matched, so
// its link is among those removed.
Scan scan_files(Connection& conn, long long cat_id, const std::vector<Pieces>& keywords) {
    const auto files = conn.execute("SELECT id, filename, directory FROM stl_files WHERE hidden=0");
    std::unordered_set<std::int64_t> already;
    for (const auto& row :
         conn.execute("SELECT file_id FROM file_categories WHERE category_id=?", {cat_id})) {
        already.insert(row[0].as_int());
    }
    Scan scan;
    for (const auto& file : files) {
        if (!file_matches(file, keywords)) continue;
        const std::int64_t id = file["id"].as_int();
        scan.matched.insert(id);
        // The file already counts as matched; it only needs no new link.
        if (already.contains(id)) continue;
        conn.execute("INSERT OR IGNORE INTO file_categories (file_id, category_id) VALUES (?, ?)",
                     {static_cast<long long>(id), cat_id});
        ++scan.newly_assigned;
    }
    // Has to follow the complete first loop: until then an id missing from matched may simply not
    // have been examined yet.
    for (const std::int64_t id : already) {
        if (scan.matched.contains(id)) continue;
        conn.execute("DELETE FROM file_categories WHERE file_id=? AND category_id=?",
                     {static_cast<long long>(id), cat_id});
        ++scan.removed;
    }
    return scan;
}

// With 5 matched and 2 newly assigned, 3 were assigned before.
Json scan_answer(std::int64_t matched, std::int64_t newly_assigned, std::int64_t removed) {
    return Json{{"matched", matched},
                {"already_assigned", matched - newly_assigned},
                {"newly_assigned", newly_assigned},
                {"removed", removed}};
}

}  // namespace

// "wall__mount v2.1" gives "wall", "mount", "v2", "1": a run of separators yields no empty piece.
// Working on code points keeps characters of several bytes whole.
Pieces split_scan_text(std::string_view text) {
    Pieces pieces;
    std::u32string current;
    for (const char32_t cp : util::to_code_points(text)) {
        if (!auto_tagger::is_word_separator(cp)) {
            current.push_back(cp);
        } else if (!current.empty()) {
            pieces.push_back(util::to_utf8(current));
            current.clear();
        }
    }
    // The last piece has no separator behind it to close it.
    if (!current.empty()) pieces.push_back(util::to_utf8(current));
    return pieces;
}

// "WallMount.stl" in "/models/Kitchen/Hooks" gives "wall mount kitchen hooks". Name and folders
// form one text, so a keyword of several pieces may match across the border between them.
std::string scan_text(std::string_view filename, std::string_view directory) {
    return filename_part(filename) + " " + folder_part(directory);
}

Pieces scan_keywords(std::string_view keyword_text) {
    Pieces keywords;
    while (true) {
        // Without a further comma, substr takes the whole rest, so the last keyword is handled
        // before the return. " Hook, ,Wall Mount" gives "hook" and "wall mount".
        const std::size_t comma = keyword_text.find(',');
        const std::string keyword =
            util::to_lower_utf8(util::strip_unicode_space(keyword_text.substr(0, comma)));
        if (!keyword.empty()) keywords.push_back(keyword);
        if (comma == std::string_view::npos) return keywords;
        keyword_text.remove_prefix(comma + 1);
    }
}

bool keyword_matches(const Pieces& keyword_pieces, const Pieces& text_pieces) {
    // A keyword made only of separators, such as "--", has no pieces. std::search finds an empty
    // sequence in any text, so without this line it would match every file.
    if (keyword_pieces.empty()) return false;
    // A single piece must be a whole word: "ring" does not match "spring". One-character keywords
    // match nothing, because words_of drops such pieces from the text.
    if (keyword_pieces.size() == 1) {
        const Pieces words = words_of(text_pieces);
        return std::find(words.begin(), words.end(), keyword_pieces.front()) != words.end();
    }
    // Short pieces count here, and the run must be unbroken: "wall mount" is found in "big wall
    // mount" but not in "wall hook mount".
    return std::search(text_pieces.begin(), text_pieces.end(), keyword_pieces.begin(),
                       keyword_pieces.end()) != text_pieces.end();
}

Json api_auto_scan_category(std::int64_t cat_id) {
    const long long id = cat_id;
    return core::database::db_session([&](Connection& conn) {
        const auto rows = conn.execute(
            "SELECT name, COALESCE(keywords, '') as keywords FROM categories WHERE id=?", {id});
        if (rows.empty()) throw http::HttpError(404, std::string("Kategorie nicht gefunden"));
        const std::string keyword_text = rows.front()["keywords"].as_text();
        // Without keywords nothing can match, so all links go in one statement. A text of commas
        // only passes this test, but the scan then finds no match and removes the links as well.
        if (util::strip_unicode_space(keyword_text).empty()) {
            conn.execute("DELETE FROM file_categories WHERE category_id=?", {id});
            const std::int64_t removed = conn.changes();
            conn.commit();
            return scan_answer(0, 0, removed);
        }
        // Cut once here, since the same lists are compared with every file.
        std::vector<Pieces> keywords;
        for (const std::string& keyword : scan_keywords(keyword_text)) {
            keywords.push_back(split_scan_text(keyword));
        }
        const Scan scan = scan_files(conn, id, keywords);
        conn.commit();
        return scan_answer(static_cast<std::int64_t>(scan.matched.size()), scan.newly_assigned,
                           scan.removed);
    });
}

}  // namespace routes::tags
