/*
 * Ranks the visible files by their likeness to one given file and answers the best as JSON.
 * api_files_similar reads narrow rows of figures in one snapshot, has qualified_candidates score
 * them, sorts, cuts to the limit and only then fetches the columns needed for display. Comparing
 * names is costly, so each candidate is first scored with an upper bound of its name match, and
 * the exact matcher runs only where that bound could qualify. Rows are read by position, so the
 * column list, figures_of, entry_of and the statements that append the id must change together.
 */
#include "routes/files/similar_files.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/database.h"
#include "http/response.h"
#include "routes/id_chunks.h"
#include "util/unicode_case.h"
#include "util/utf8.h"

namespace routes::files {

namespace {

using core::sqlite::Row;
using core::sqlite::Value;
using Json = nlohmann::ordered_json;

// A run of equal characters, starting at i in the first text and at j in the second; size 0 means
// that none was found.
struct Block {
    std::size_t i, j, size;
};

// Adds up matching blocks in the manner of Python's difflib.SequenceMatcher: the longest block
// first, then the pieces to its left and right. b2j_ lists the positions of each character of b in
// ascending order, which longest_match relies on.
class Matcher {
  public:
    Matcher(std::u32string a, std::u32string b) : a_(std::move(a)), b_(std::move(b)) {
        std::unordered_map<char32_t, std::size_t> counts;
        for (std::size_t j = 0; j < b_.size(); ++j) {
            b2j_[b_[j]].push_back(j);
            ++counts[b_[j]];
        }
        // In a long text, very frequent characters leave the index, so no block starts from them.
        // With 250 characters the limit is 250 / 100 + 1 = 3, and a character that occurs four
        // times is taken out.
        if (b_.size() >= 200) {
            const std::size_t limit = b_.size() / 100 + 1;
            for (const auto& [c, n] : counts) {
                if (n > limit) b2j_.erase(c);
            }
        }
    }

    std::size_t matched_length() const {
        std::size_t total = 0;
        // Each entry is a half-open range of a and one of b still to be searched. Only the sum
        // counts, so the order in which entries are taken does not matter.
        std::vector<std::array<std::size_t, 4>> queue = {{0, a_.size(), 0, b_.size()}};
        while (!queue.empty()) {
            const auto [alo, ahi, blo, bhi] = queue.back();
            queue.pop_back();
            const Block m = longest_match(alo, ahi, blo, bhi);
            if (m.size == 0) continue;
            total += m.size;
            // A side is searched only when both texts have characters left there. For "abxcd" and
            // "abcd" the block "ab" leaves nothing on the left; on the right "xcd" against "cd"
            // adds 2, which makes 4 in total.
            if (alo < m.i && blo < m.j) queue.push_back({alo, m.i, blo, m.j});
            if (m.i + m.size < ahi && m.j + m.size < bhi) {
                queue.push_back({m.i + m.size, ahi, m.j + m.size, bhi});
            }
        }
        return total;
    }

  private:
    // j2len holds, for the previous character of a, the length of the common run that ends at each
    // position of b. A run ending at i and j is one longer than the run ending at i - 1 and j - 1,
    // so two rows are enough.
    Block longest_match(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) const {
        Block best{alo, blo, 0};
        std::unordered_map<std::size_t, std::size_t> j2len, next;
        for (std::size_t i = alo; i < ahi; ++i) {
            next.clear();
            const auto found = b2j_.find(a_[i]);
            if (found != b2j_.end()) {
                for (std::size_t j : found->second) {
                    if (j < blo) continue;
                    // The positions ascend, so nothing behind this one can lie in the range.
                    if (j >= bhi) break;
                    // Position 0 has no predecessor, and j - 1 would wrap around there.
                    const auto prev = j > 0 ? j2len.find(j - 1) : j2len.end();
                    const std::size_t k = (prev == j2len.end() ? 0 : prev->second) + 1;
                    next[j] = k;
                    // Only a longer run replaces the best, so the earliest of equal runs stays. i
                    // and j are its last characters: a run of 3 ending at i = 5 starts at 3.
                    if (k > best.size) best = {i + 1 - k, j + 1 - k, k};
                }
            }
            std::swap(j2len, next);
        }
        // The two loops take in adjoining equal characters that the index lacks because they were
        // too frequent. The second also works from an empty block at the start of both ranges.
        while (best.i > alo && best.j > blo && a_[best.i - 1] == b_[best.j - 1]) {
            --best.i, --best.j, ++best.size;
        }
        while (best.i + best.size < ahi && best.j + best.size < bhi &&
               a_[best.i + best.size] == b_[best.j + best.size]) {
            ++best.size;
        }
        return best;
    }

    std::u32string a_, b_;
    std::unordered_map<char32_t, std::vector<std::size_t>> b2j_;
};

// NULL and text count as 0, which the scoring treats as missing.
double number_or_zero(const Value& v) {
    return v.type() == Value::Type::Integer || v.type() == Value::Type::Real ? v.as_real() : 0.0;
}

std::int64_t integer_or_zero(const Value& v) {
    return v.type() == Value::Type::Integer || v.type() == Value::Type::Real ? v.as_int() : 0;
}

// The ratios are the middle and the shortest side over the longest. A zero count or grid means
// missing, and max_dim starts at 1 so that score_of never divides by zero.
struct Figures {
    double ratio1 = 0, ratio2 = 0, max_dim = 1;
    std::int64_t triangles = 0, filesize = 0, grid = 0;
    std::string name;
    bool has_geometry() const { return triangles > 0; }
};

// The columns that figures_of reads, first in both statements (by place: a
// look-up by name for each of them in every row cost a tenth of the route).
const std::string kFigureColumns =
    "bbox_x, bbox_y, bbox_z, triangle_count, filesize, voxel_grid, filename";

// `with_name`: also the name's key (see name_key).
Figures figures_of(const Row& row, bool with_name = true) {
    std::array<double, 3> dims = {number_or_zero(row[0]), number_or_zero(row[1]),
                                  number_or_zero(row[2])};
    // Sorting makes the ratios independent of the axes: a box of 10 x 40 x 20 gives 0.5 and 0.25
    // however it is turned by right angles.
    std::sort(dims.begin(), dims.end(), std::greater<>());
    Figures f;
    if (dims[0] > 0) {
        f.ratio1 = dims[1] / dims[0];
        f.ratio2 = dims[2] / dims[0];
        f.max_dim = dims[0];
    }
    f.triangles = integer_or_zero(row[3]);
    f.filesize = integer_or_zero(row[4]);
    f.grid = integer_or_zero(row[5]);
    const Value& filename = row[6];
    if (with_name)
        f.name = name_key(filename.type() == Value::Type::Text ? filename.as_text() : "");
    return f;
}

// 1 for equal counts, 0 for a ratio of 5 or more, 0 when either is missing.
double log_ratio_match(std::int64_t a, std::int64_t b) {
    if (a <= 0 || b <= 0) return 0.0;
    const double ratio = static_cast<double>(a) / static_cast<double>(b);
    // The absolute logarithm treats both directions alike: 1000 against 2000 and 2000 against 1000
    // both give about 0.57.
    return 1.0 - std::min(1.0, std::fabs(std::log(ratio)) / std::log(5.0));
}

// The name match travels beside the total because qualifies also accepts a good name alone.
struct Scores {
    double score, name_match;
};

// The name match of `reference` against candidates without the matcher's
// work where it cannot matter: a bound from the characters the two names
// share, which no match exceeds.
class NameMatch {
  public:
    explicit NameMatch(const std::string& reference) : reference_(util::to_code_points(reference)) {
        for (char32_t c : reference_) {
            if (c < ascii_.size()) {
                ++ascii_[c];
            } else {
                ++other_[c];
            }
        }
    }

    // At least the ratio of the two names, computed as the ratio is
    // (2 * matched / total), with the characters both hold for matched.
    double upper_bound(const std::u32string& candidate) const {
        const std::size_t total = reference_.size() + candidate.size();
        if (total == 0) return 1.0;
        // A copy that is used up, so a character counts only as often as both names hold it: "aab"
        // against "abb" shares one a and one b, which gives 2 * 2 / 6, about 0.67.
        std::array<std::uint32_t, 128> left = ascii_;
        std::unordered_map<char32_t, std::size_t> other_left;
        std::size_t common = 0;
        for (char32_t c : candidate) {
            if (c < left.size()) {
                if (left[c] > 0) --left[c], ++common;
                continue;
            }
            if (other_.empty()) continue;
            // The map is copied only once a candidate has a character beyond ASCII. Entries are
            // counted down but not erased, so the copy cannot become empty and be filled a second
            // time.
            if (other_left.empty()) other_left = other_;
            auto found = other_left.find(c);
            if (found != other_left.end() && found->second > 0) --found->second, ++common;
        }
        return 2.0 * static_cast<double>(common) / static_cast<double>(total);
    }

    // The same bound for a stored file name in ASCII, its key read in place:
    // most names are, and making each key cost more than the bound.
    std::optional<double> upper_bound_of_ascii(std::string_view filename) const {
        // Beyond ASCII a byte is not a character, so the caller has to build the real key.
        if (std::any_of(filename.begin(), filename.end(),
                        [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
            return std::nullopt;
        }
        const std::size_t dot = filename.rfind('.');
        // The extension must be cut by the same rule as in name_key; otherwise the bound could
        // fall below the true ratio and lose a candidate.
        if (dot != std::string_view::npos && dot != 0 && dot + 1 != filename.size()) {
            filename = filename.substr(0, dot);
        }
        const std::size_t total = reference_.size() + filename.size();
        if (total == 0) return 1.0;
        std::array<std::uint32_t, 128> left = ascii_;
        std::size_t common = 0;
        for (char c : filename) {
            const auto lower = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            if (left[lower] > 0) --left[lower], ++common;
        }
        return 2.0 * static_cast<double>(common) / static_cast<double>(total);
    }

  private:
    std::u32string reference_;
    std::array<std::uint32_t, 128> ascii_{};
    std::unordered_map<char32_t, std::size_t> other_;
};

Scores score_of(const Figures& s, const Figures& r, double name_match) {
    // The share of equal bits among 64: 16 differing bits give 0.75. A missing grid on either side
    // counts as half a match.
    const double voxel_match =
        s.grid != 0 && r.grid != 0
            ? 1.0 - std::popcount(static_cast<std::uint64_t>(s.grid ^ r.grid)) / 64.0
            : 0.5;
    const double prop_match = std::max(
        0.0, 1.0 - (std::fabs(s.ratio1 - r.ratio1) + std::fabs(s.ratio2 - r.ratio2)) / 2.0);
    // Scale counts here and not in prop_match: the same shape at half the size keeps its full
    // proportions and gets 0.5 here.
    const double size_dim_match = std::min(s.max_dim, r.max_dim) / std::max(s.max_dim, r.max_dim);
    const double tri_match = log_ratio_match(s.triangles, r.triangles);
    const double file_match = log_ratio_match(s.filesize, r.filesize);
    // The weights of each formula add up to 1. The name weight has to stay positive in both,
    // because the early rejection in qualified_candidates relies on a total that rises with the
    // name match.
    if (s.has_geometry() && r.has_geometry()) {
        return {voxel_match * 0.35 + name_match * 0.15 + prop_match * 0.15 + size_dim_match * 0.15 +
                    tri_match * 0.1 + file_match * 0.1,
                name_match};
    }
    return {name_match * 0.55 + file_match * 0.45, name_match};
}

// Either value is enough, so a file with a very similar name is listed even when its shape
// differs.
bool qualifies(const Scores& scores) { return scores.score >= 0.85 || scores.name_match >= 0.75; }

// `figures` as figures_of reads it, then the id; `listed`: id, file_type,
// thumbnail_path.
Json entry_of(const Row& figures, const Row& listed, double score) {
    Json e = Json::object();
    e["id"] = figures[7].to_json();
    e["filename"] = figures[6].to_json();
    const Value& type = listed[1];
    // A missing or empty type is answered as "stl".
    e["file_type"] =
        type.type() == Value::Type::Text && !type.as_text().empty() ? type.to_json() : Json("stl");
    e["triangle_count"] = figures[3].to_json();
    const Value& thumb = listed[2];
    e["thumbnail"] = thumb.type() == Value::Type::Text && !thumb.as_text().empty()
                         ? Json("/api/thumbnails/" + thumb.as_text())
                         : Json(nullptr);
    // nearbyint rounds halves to even in the default rounding mode; 0.873 becomes 87.
    e["similarity_score"] = static_cast<std::int64_t>(std::nearbyint(score * 100.0));
    return e;
}

using Scored = std::vector<std::pair<double, const Row*>>;

// The candidates that qualify, in the order read, with their scores.
Scored qualified_candidates(const Row& reference, const std::vector<Row>& candidates) {
    const Figures s = figures_of(reference);
    const NameMatch names(s.name);
    Scored qualified;
    for (const Row& row : candidates) {
        Figures r = figures_of(row, false);
        const Value& filename = row[6];
        const std::string_view stored =
            filename.type() == Value::Type::Text ? std::string_view(filename.as_text()) : "";
        // The score rises with the name match: where even the bound of the
        // name match qualifies nothing, the exact match would not either.
        const std::optional<double> ascii_bound = names.upper_bound_of_ascii(stored);
        // The key may stay empty for now, since score_of takes the name match as a number and does
        // not read the name.
        r.name = ascii_bound ? std::string() : name_key(stored);
        const double bound =
            ascii_bound ? *ascii_bound : names.upper_bound(util::to_code_points(r.name));
        if (!qualifies(score_of(s, r, bound))) continue;
        // Only a candidate that passed the bound pays for its key.
        if (ascii_bound) r.name = name_key(stored);
        const Scores scores = score_of(s, r, sequence_matcher_ratio(s.name, r.name));
        // The pointer leads into the caller's vector, which must outlive the result and must not
        // grow meanwhile.
        if (qualifies(scores)) qualified.emplace_back(scores.score, &row);
    }
    return qualified;
}

// The type and picture of the files to be listed, by id.
std::unordered_map<std::int64_t, Row> listed_columns(core::database::Connection& conn,
                                                     const std::vector<std::int64_t>& ids) {
    // The map keeps no order; the caller looks rows up by id in the order of their scores.
    std::unordered_map<std::int64_t, Row> rows;
    routes::for_each_id_chunk(ids, routes::kIdChunk, [&](std::span<const std::int64_t> chunk) {
        core::sqlite::Params params;
        routes::append_ids(params, chunk);
        for (Row& row : conn.execute("SELECT id, file_type, thumbnail_path FROM stl_files "
                                     "WHERE id IN " +
                                         routes::in_list(chunk.size()),
                                     params)) {
            const std::int64_t id = row[0].as_int();
            rows.emplace(id, std::move(row));
        }
    });
    return rows;
}

// The length of a Python slice [:limit] of n items.
std::size_t slice_length(std::size_t n, std::int64_t limit) {
    if (limit >= 0) return std::min(n, static_cast<std::size_t>(limit));
    // Adding 1 before the negation and again after it avoids the overflow of negating the smallest
    // 64-bit number. For 10 items, -3 gives a cut of 3 and leaves 7; -12 leaves none.
    const std::uint64_t cut = static_cast<std::uint64_t>(-(limit + 1)) + 1;
    return cut >= n ? 0 : n - static_cast<std::size_t>(cut);
}

}  // namespace

// A dot at the very start or end marks no extension: ".stl" and "part." stay whole, while
// "Part.v2.STL" becomes "part.v2".
std::string name_key(std::string_view filename) {
    const std::size_t dot = filename.rfind('.');
    const bool has_extension =
        dot != std::string_view::npos && dot != 0 && dot + 1 != filename.size();
    return util::to_lower_utf8(has_extension ? filename.substr(0, dot) : filename);
}

double sequence_matcher_ratio(std::string_view a, std::string_view b) {
    std::u32string ap = util::to_code_points(a), bp = util::to_code_points(b);
    // Taken before both texts are moved into the matcher.
    const std::size_t total = ap.size() + bp.size();
    if (total == 0) return 1.0;
    const Matcher matcher(std::move(ap), std::move(bp));
    return 2.0 * static_cast<double>(matcher.matched_length()) / static_cast<double>(total);
}

// The candidates' figures come from their own index, in id order as the rows
// came before; only the files listed are read further.
Json api_files_similar(std::int64_t file_id, std::int64_t limit) {
    return core::database::db_session([&](core::database::Connection& conn) {
        conn.execute("BEGIN");  // one snapshot; the session's end rolls it back
        const Value id(static_cast<long long>(file_id));
        // No test for hidden here: a hidden file can be the reference but not a candidate.
        const auto found =
            conn.execute("SELECT " + kFigureColumns + ", id FROM stl_files WHERE id = ?", {id});
        if (found.empty()) throw http::HttpError(404, std::string("Datei nicht gefunden"));
        const std::vector<Row> candidates =
            conn.execute("SELECT " + kFigureColumns +
                             ", id FROM stl_files WHERE id != ? AND hidden = 0 ORDER BY id",
                         {id});
        Scored qualified = qualified_candidates(found[0], candidates);
        // A stable sort leaves equal scores in the id order of the query, so repeated requests
        // list them alike.
        std::stable_sort(qualified.begin(), qualified.end(),
                         [](const auto& x, const auto& y) { return x.first > y.first; });
        qualified.resize(slice_length(qualified.size(), limit));
        std::vector<std::int64_t> ids;
        for (const auto& [score, row] : qualified) ids.push_back((*row)[7].as_int());
        const auto listed = listed_columns(conn, ids);
        Json answer = Json::array();
        for (const auto& [score, row] : qualified) {
            // at would throw for a missing id; the snapshot ensures that every row read as a
            // candidate is still found.
            answer.push_back(entry_of(*row, listed.at((*row)[7].as_int()), score));
        }
        return answer;
    });
}

}  // namespace routes::files
