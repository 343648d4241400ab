/*
 * Decides which model a sliced file came from by comparing names: both are reduced to lower-case
 * keys without separators, and a model matches when its key occurs inside the G-code key.
 * match_gcode_rows runs the whole path: it builds the G-code key once, returns on the first
 * pending row that matches, and otherwise collects, sorts and records the matching library rows.
 * It works on rows handed to it and keeps no state between calls; the file system is asked only
 * for canonical paths. Comparison is done on code points, and the underscore functions return the
 * same keys as UTF-8.
 */
#include "core/ipc_bridge/gcode_matching.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "util/path_name.h"
#include "util/unicode_case.h"
#include "util/utf8.h"

namespace core::ipc_bridge {

namespace {

bool is_stem_separator(char32_t cp) {
    return cp == U'+' || cp == U'-' || cp == U'_' || cp == U' ' || cp == U'.' || cp == U'(' ||
           cp == U')' || cp == U'[' || cp == U']';
}

// Separators are dropped wherever they stand, not just at the ends, so "Big_Part (v2)" and
// "big-part v2" both become "bigpartv2".
std::u32string normalize(std::u32string_view text) {
    std::u32string out;
    for (char32_t cp : util::to_lower(text)) {
        if (!is_stem_separator(cp)) out.push_back(cp);
    }
    return out;
}

// The result is a view into the caller's text, which must outlive it. Text without the suffix
// comes back unchanged, and callers compare sizes to tell whether a cut took place.
std::u32string_view cut_suffix(std::u32string_view text, std::u32string_view suffix) {
    if (text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix) {
        text.remove_suffix(suffix.size());
    }
    return text;
}

std::u32string gcode_key(std::string_view filename) {
    std::u32string lowered = util::to_lower(util::to_code_points(filename));
    std::u32string_view rest = lowered;
    // The double suffix has to be tried on its own, because "part.gcode.3mf" does not end in
    // ".gcode". It gives "part", while a plain "part.3mf" loses nothing and gives "part3mf".
    std::u32string_view without_3mf = cut_suffix(rest, U".gcode.3mf");
    rest = without_3mf.size() != rest.size() ? without_3mf : cut_suffix(rest, U".gcode");
    return normalize(rest);
}

std::u32string file_key(std::string_view filename) {
    std::u32string name = util::to_code_points(filename);
    std::size_t slash = name.find_last_of(U"\\/");
    if (slash != std::u32string::npos) name.erase(0, slash + 1);
    std::size_t dot = name.rfind(U'.');
    // A dot in first or last place does not start an extension, so ".stl" keeps its letters and
    // gives "stl". Only the last extension goes: "part.v2.stl" gives "partv2".
    if (dot != std::u32string::npos && dot != 0 && dot + 1 != name.size()) name.erase(dot);
    return normalize(name);
}

// The test runs one way: the G-code name may add to the model name but not shorten it. "cube.stl"
// matches "cube_PLA_0.2mm.gcode" because "cube" occurs in "cubepla02mm". Keys under three code
// points, the empty one included, match nothing, since they would turn up in unrelated names.
bool key_matches(const std::u32string& model_key, const std::u32string& gcode) {
    return model_key.size() >= 3 && gcode.find(model_key) != std::u32string::npos;
}

// Whether a library row names the G-code file itself: the texts first, the
// file system only for a row that matched by name.
bool same_file(const std::string& row_path, std::string_view gcode_path,
               const std::optional<std::filesystem::path>& gcode_canonical) {
    if (row_path.empty()) return false;
    if (row_path == gcode_path) return true;
    if (!gcode_canonical) return false;
    // The error_code overload keeps a bad path from throwing. A row whose path cannot be resolved
    // counts as a different file and so stays a candidate.
    std::error_code error;
    std::filesystem::path row_canonical = std::filesystem::weakly_canonical(row_path, error);
    return !error && row_canonical == *gcode_canonical;
}

// These four names also stand in the record built by match_gcode_rows, so update() replaces the
// nulls there instead of adding members.
Json model_members(const MatchCandidate& candidate) {
    return Json{{"file_id", candidate.file_id},
                {"file_name", candidate.file_name},
                {"file_type", candidate.file_type},
                {"thumbnail_path", candidate.thumbnail_path}};
}

}  // namespace

std::string _normalize_stem(std::string_view s) {
    return util::to_utf8(normalize(util::to_code_points(s)));
}

std::string _gcode_stem(std::string_view filename) { return util::to_utf8(gcode_key(filename)); }

std::string _file_stem(std::string_view filename) { return util::to_utf8(file_key(filename)); }

// The comparison is case-sensitive, so "STL" ranks 99 like an unknown type or null.
int file_type_priority(const Json& file_type) {
    if (!file_type.is_string()) return 99;
    const std::string& type = file_type.get_ref<const std::string&>();
    if (type == "3mf") return 0;
    if (type == "stl") return 1;
    if (type == "obj") return 2;
    if (type == "step" || type == "stp") return 3;
    if (type == "f3d") return 4;
    return 99;
}

bool candidate_before(const MatchCandidate& a, const MatchCandidate& b) {
    // A longer key is the more specific match: for "cube_lid.gcode" the model "cubelid" goes
    // before "cube".
    if (a.stem_len != b.stem_len) return a.stem_len > b.stem_len;
    int priority_a = file_type_priority(a.file_type);
    int priority_b = file_type_priority(b.file_type);
    if (priority_a != priority_b) return priority_a < priority_b;
    // Code point order equals the byte order of UTF-8.
    return a.file_name < b.file_name;
}

Json match_gcode_rows(std::string_view gcode_path,
                      const std::optional<std::vector<PendingPrintRow>>& pending,
                      const std::optional<std::vector<LibraryRow>>& library) {
    std::string gcode_filename = std::string(util::last_path_component(gcode_path));
    std::u32string gcode = gcode_key(gcode_filename);
    // Starts as a complete "none" record, so a caller finds the same members whichever return is
    // taken.
    Json record{{"gcode_path", gcode_path},  {"gcode_filename", gcode_filename},
                {"match_type", "none"},      {"file_id", nullptr},
                {"file_name", nullptr},      {"file_type", nullptr},
                {"thumbnail_path", nullptr}, {"alternatives", Json::array()}};
    if (pending) {
        for (const PendingPrintRow& row : *pending) {
            if (!key_matches(file_key(row.filename), gcode)) continue;
            record["match_type"] = "pending";
            // The trailing 0 is stem_len, which plays no part here because pending rows are not
            // sorted.
            record.update(
                model_members({row.file_id, row.filename, row.file_type, row.thumbnail_path, 0}));
            record["pending_id"] = row.id;
            return record;
        }
    }
    if (!library) return record;
    std::optional<std::filesystem::path> gcode_canonical;
    std::error_code error;
    // Resolved once before the loop, as it is the same for each row. On failure only the literal
    // path comparison is left in same_file.
    std::filesystem::path canonical =
        std::filesystem::weakly_canonical(std::string(gcode_path), error);
    if (!error) gcode_canonical = canonical;
    std::vector<MatchCandidate> candidates;
    for (const LibraryRow& row : *library) {
        std::u32string key = file_key(row.filename);
        // The name test stands first so that same_file, which may touch the disk, runs only for
        // rows that match by name.
        if (!key_matches(key, gcode) || same_file(row.filepath, gcode_path, gcode_canonical))
            continue;
        candidates.push_back({row.id, row.filename, row.file_type, row.thumbnail_path, key.size()});
    }
    if (candidates.empty()) return record;
    // The sort is stable, so candidates equal in key length, type priority and name keep the order
    // of the rows.
    std::stable_sort(candidates.begin(), candidates.end(), candidate_before);
    record["match_type"] = "library";
    record.update(model_members(candidates.front()));
    // Index 0 is the match itself. With seven candidates, 1 to 4 become alternatives and the last
    // two are left out.
    for (std::size_t i = 1; i < candidates.size() && i <= 4; ++i) {
        record["alternatives"].push_back(model_members(candidates[i]));
    }
    return record;
}

}  // namespace core::ipc_bridge
