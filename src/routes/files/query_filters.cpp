/*
 * Turns the text values of a listing request into SQL fragments and the list of values bound to
 * them. _build_file_query_parts goes through the filters in a fixed order, and each step appends
 * its condition and its values together, because the placeholders are positional and a value out
 * of step would land in another filter. Number filters pass through two parsers that share
 * read_digit_part and refuse bad text with an HTTP 400, whereas the id list drops pieces it cannot
 * read. The functions at the end serve callers that already hold ids and query them chunk by
 * chunk.
 */
#include "routes/files/query_filters.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "http/response.h"
#include "routes/id_chunks.h"
#include "util/unicode_class.h"

namespace routes::files {

namespace {

using core::sqlite::Params;
using core::sqlite::Value;

// Never returns, so the parsers can call it at any point and go on below as if the value were
// good.
[[noreturn]] void refuse_filter(std::string_view label) {
    throw http::HttpError(400, "Ungültiger Filterwert für " + std::string(label));
}

// Compares with the ASCII range, because std::isdigit depends on the locale and is undefined for
// negative char values such as UTF-8 bytes.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads digits with single "_" between them from text at pos; appends the
// digits to out. False when no digit starts there or an "_" is misplaced.
bool read_digit_part(std::string_view text, std::size_t& pos, std::string& out) {
    if (pos >= text.size() || !is_digit(text[pos])) return false;
    while (pos < text.size()) {
        if (is_digit(text[pos])) {
            out += text[pos++];
        } else if (text[pos] == '_' && pos + 1 < text.size() && is_digit(text[pos + 1])) {
            // An underscore is skipped only with a digit behind it; the one before it is certain
            // by now. "1_000" gives "1000", while "1__0" stops at the first underscore, and the
            // callers notice by the text left over at pos.
            ++pos;
        } else {
            break;
        }
    }
    return true;
}

// Empty pieces are kept, so "a,,b" gives three parts and an empty text gives one empty part; the
// callers filter them out.
std::vector<std::string> comma_parts(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        // For the last piece comma is npos, and npos - start is still no less than what remains,
        // so substr runs to the end.
        parts.emplace_back(text.substr(start, comma - start));
        if (comma == std::string_view::npos) return parts;
        start = comma + 1;
    }
}

// The ids of a comma-separated text: pieces that are digits once trimmed,
// in order, duplicates kept; out-of-range numbers are dropped as well.
std::vector<std::int64_t> parse_ids(std::string_view text) {
    std::vector<std::int64_t> ids;
    for (const std::string& part : comma_parts(text)) {
        const std::string_view piece = util::strip_unicode_space(part);
        // The digit test comes before from_chars, which would take a minus sign and would read
        // "12a" as 12 without an error. Both "-5" and "12a" are dropped here.
        if (piece.empty() || !std::all_of(piece.begin(), piece.end(), is_digit)) continue;
        std::int64_t id = 0;
        const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), id);
        if (ec == std::errc()) ids.push_back(id);
    }
    return ids;
}

std::vector<std::string> parse_filetypes(std::string_view text) {
    std::vector<std::string> types;
    for (const std::string& part : comma_parts(text)) {
        // Lower case on this side matches LOWER(f.file_type) in the condition; "STL, ,3mf" gives
        // "stl" and "3mf".
        std::string type = util::ascii_lower(util::strip_unicode_space(part));
        if (!type.empty()) types.push_back(std::move(type));
    }
    return types;
}

// Three give "?,?,?". Zero gives an empty text, which neither caller asks for.
std::string placeholders(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ",?";
    return text;
}

// The id list travels as one JSON array text, so any number of ids takes a
// single bound value.
std::string id_array_text(const std::vector<std::int64_t>& ids) {
    // Only digits, minus signs and commas can get between the brackets, so nothing needs escaping:
    // 3 and 7 give "[3,7]".
    std::string text = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) text += ',';
        text += std::to_string(ids[i]);
    }
    return text + "]";
}

// The directory itself and every directory below it, by exact byte prefix:
// "_" and "%" are ordinary characters. The prefix test is the half-open
// range [D + "/", D + "0"), which the index on directory serves.
void add_directory_condition(const std::string& directory, std::vector<std::string>& where,
                             Params& params) {
    // "/a/b/" leads to the values "/a/b", "/a/b/" and "/a/b0". "/a/b/c" sorts between the last
    // two, while the neighbour "/a/bc" sorts behind them and stays out.
    const std::string normalized = _normalize_path_for_compare(directory);
    // The root already ends in its slash; a second one would give "//" and miss the directories
    // below it.
    const std::string below = normalized == "/" ? "/" : normalized + "/";
    std::string above = below;
    above.back() = static_cast<char>('/' + 1);
    where.push_back("(f.directory = ? OR (f.directory >= ? AND f.directory < ?))");
    params.insert(params.end(), {normalized, below, above});
}

void add_filetype_condition(const std::vector<std::string>& types, std::vector<std::string>& where,
                            Params& params) {
    // No types means no filter, whereas an empty IN list would match no row at all.
    if (types.empty()) return;
    // A list longer than a chunk travels as one JSON array text, like the ids.
    if (types.size() > kIdChunk) {
        where.push_back("LOWER(f.file_type) IN (SELECT value FROM json_each(?))");
        params.emplace_back(nlohmann::json(types).dump());
        return;
    }
    where.push_back(types.size() == 1
                        ? "LOWER(f.file_type) = ?"
                        : "LOWER(f.file_type) IN (" + placeholders(types.size()) + ")");
    for (const std::string& type : types) params.emplace_back(type);
}

// Expects the lower-cased list of parse_filetypes, so "GCODE" in a request counts too.
bool names_gcode(const std::vector<std::string>& types) {
    return std::find(types.begin(), types.end(), "gcode") != types.end();
}

}  // namespace

std::string _normalize_path_for_compare(std::string_view path) {
    std::string text(path);
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// The request texts are only compared and never copied into the result, so both fields can go into
// an ORDER BY, where a column or direction cannot be bound.
SortSql _get_sort_sql(std::string_view sort, std::string_view order) {
    static const std::pair<std::string_view, std::string_view> kColumns[] = {
        {"name", "f.filename"},         {"size", "f.filesize"}, {"triangles", "f.triangle_count"},
        {"date", "f.file_modified_at"}, {"rating", "f.rating"},
    };
    std::string column = "f.filename";
    for (const auto& [key, expr] : kColumns) {
        if (key == sort) column = expr;
    }
    return {column, order == "desc" ? "DESC" : "ASC"};
}

std::int64_t _parse_int_filter(std::string_view value, std::string_view label) {
    const std::string_view text = util::strip_unicode_space(value);
    std::size_t pos = 0;
    bool negative = false;
    // A plus sign is dropped because from_chars does not accept one. The minus goes in front of
    // the digits before the conversion, so that the smallest 64-bit number, whose positive
    // counterpart does not fit, can still be read.
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
    std::string digits = negative ? "-" : "";
    // Text left behind the digits refuses the value: "4 2", "4_" and "4.0" all end here.
    if (!read_digit_part(text, pos, digits) || pos != text.size()) refuse_filter(label);
    std::int64_t number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc()) refuse_filter(label);
    return number;
}

double _parse_float_filter(std::string_view value, std::string_view label) {
    const std::string_view text = util::strip_unicode_space(value);
    std::size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
    // The words are compared behind the sign and in lower case, so "-Infinity" gives negative
    // infinity.
    const std::string word = util::ascii_lower(text.substr(pos));
    const double sign = negative ? -1.0 : 1.0;
    if (word == "inf" || word == "infinity") return sign * std::numeric_limits<double>::infinity();
    if (word == "nan") return std::numeric_limits<double>::quiet_NaN();

    std::string number;
    const bool whole = read_digit_part(text, pos, number);
    bool fraction = false;
    if (pos < text.size() && text[pos] == '.') {
        number += text[pos++];
        fraction = read_digit_part(text, pos, number);
    }
    // One side of the point may be missing, but not both: "5." and ".5" are read, "." is refused.
    if (!whole && !fraction) refuse_filter(label);
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        number += text[pos++];
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) number += text[pos++];
        // An exponent mark needs digits behind it, so "1e" and "1e+" are refused.
        if (!read_digit_part(text, pos, number)) refuse_filter(label);
    }
    if (pos != text.size()) refuse_filter(label);
    double result = 0.0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), result);
    if (ec == std::errc::result_out_of_range) {
        // Python gives inf for an overflowing exponent and 0.0 for an underflowing one.
        const bool tiny = number.find_first_of("123456789") == std::string::npos ||
                          number.find("e-") != std::string::npos ||
                          number.find("E-") != std::string::npos;
        result = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc()) {
        refuse_filter(label);
    }
    // The sign was kept out of the number text and is applied only here.
    return sign * result;
}

FileQueryParts _build_file_query_parts(const FileFilters& f) {
    FileQueryParts parts;
    std::vector<std::string> where;
    Params& params = parts.params;
    if (!f.ids.empty()) {
        const std::vector<std::int64_t> ids = parse_ids(f.ids);
        // A text without one usable id adds no condition.
        if (!ids.empty()) {
            where.push_back("f.id IN (SELECT value FROM json_each(?))");
            params.emplace_back(id_array_text(ids));
        }
    }
    if (!f.folder.empty()) {
        where.push_back("f.library_folder = ?");
        params.emplace_back(f.folder);
    }
    if (!f.directory.empty()) add_directory_condition(f.directory, where, params);
    if (!f.search.empty()) {
        where.push_back("f.filename LIKE ?");
        // The wildcards are part of the bound value, so the text may stand anywhere in the name.
        // SQLite's LIKE by default ignores case for ASCII letters only.
        params.emplace_back("%" + f.search + "%");
    }
    // The switches favorite, new_, printed and has_gcode take effect for exactly "1"; other values
    // leave them off.
    if (f.favorite == "1") where.push_back("f.favorite = 1");
    if (!f.rating.empty()) {
        where.push_back("f.rating = ?");
        params.emplace_back(static_cast<long long>(_parse_int_filter(f.rating, "rating")));
    }
    if (!f.tag.empty()) {
        // The join itself carries no placeholder; the tag id is bound in the condition, which
        // keeps the values in step with where_sql alone.
        parts.joins.push_back("JOIN file_tags ft ON f.id = ft.file_id");
        where.push_back("ft.tag_id = ?");
        params.emplace_back(static_cast<long long>(_parse_int_filter(f.tag, "tag")));
    }
    if (!f.category.empty()) {
        parts.joins.push_back("JOIN file_categories fc ON f.id = fc.file_id");
        where.push_back("fc.category_id = ?");
        params.emplace_back(static_cast<long long>(_parse_int_filter(f.category, "category")));
    }
    // Both tests sit in one EXISTS, so a single print row has to meet them together. A join would
    // instead repeat a file once for each matching print row.
    if (!f.material.empty()) {
        where.push_back(
            "EXISTS (SELECT 1 FROM print_log WHERE file_id = f.id AND filament_type = ? AND "
            "embedded_in_3mf = 1)");
        params.emplace_back(f.material);
    }
    const std::vector<std::string> types = parse_filetypes(f.filetype);
    add_filetype_condition(types, where, params);
    if (f.new_ == "1") where.push_back("f.seen = 0");
    if (f.printed == "1") where.push_back("EXISTS (SELECT 1 FROM print_log WHERE file_id = f.id)");
    if (f.has_gcode == "1") {
        where.push_back(
            "EXISTS (SELECT 1 FROM print_log WHERE file_id = f.id AND embedded_in_3mf = 1)");
    }
    if (!f.printer.empty()) {
        where.push_back(
            "EXISTS (SELECT 1 FROM print_log WHERE file_id = f.id AND printer_model = ?)");
        params.emplace_back(f.printer);
    }
    if (!f.nozzle.empty()) {
        where.push_back(
            "EXISTS (SELECT 1 FROM print_log WHERE file_id = f.id AND nozzle_diameter = ?)");
        // Tested for equality, so the text has to read as the very double that is stored; "0.4"
        // and "0.40" give the same one.
        params.emplace_back(_parse_float_filter(f.nozzle, "nozzle"));
    }
    where.push_back("f.hidden = 0");
    // G-code files stay out of a listing unless the request names that type or carries an ids
    // text.
    if (f.ids.empty() && !names_gcode(types)) where.push_back("f.file_type != 'gcode'");

    // The hidden condition is added for every request, so at least one condition follows the
    // WHERE.
    parts.where_sql = "WHERE ";
    for (std::size_t i = 0; i < where.size(); ++i) {
        parts.where_sql += (i == 0 ? "" : " AND ") + where[i];
    }
    return parts;
}

std::string join_text(const FileQueryParts& parts) {
    std::string text;
    for (std::size_t i = 0; i < parts.joins.size(); ++i) {
        text += (i == 0 ? "" : " ") + parts.joins[i];
    }
    return text;
}

// All bound values are ids, so head and tail can hold no placeholder of their own. Grouping or
// ordering in the tail works within one chunk, not across the whole result. An empty id list runs
// no statement.
std::vector<core::sqlite::Row> rows_for_id_chunks(core::sqlite::Connection& conn,
                                                  std::string_view sql_head,
                                                  const std::vector<std::int64_t>& ids,
                                                  std::string_view sql_tail) {
    std::vector<core::sqlite::Row> rows;
    for (std::size_t start = 0; start < ids.size(); start += kIdChunk) {
        const std::size_t end = std::min(ids.size(), start + kIdChunk);
        Params params(ids.begin() + static_cast<std::ptrdiff_t>(start),
                      ids.begin() + static_cast<std::ptrdiff_t>(end));
        std::string sql =
            std::string(sql_head) + "(" + placeholders(end - start) + ")" + std::string(sql_tail);
        for (auto& row : conn.execute(sql, params)) rows.push_back(std::move(row));
    }
    return rows;
}

std::map<std::int64_t, std::int64_t> _load_print_counts(core::sqlite::Connection& conn,
                                                        const std::vector<std::int64_t>& ids) {
    // A file without print rows forms no group and gets no key, so a missing key stands for zero.
    std::map<std::int64_t, std::int64_t> counts;
    for (const auto& row : rows_for_id_chunks(
             conn, "SELECT file_id, COUNT(*) as cnt FROM print_log WHERE file_id IN ", ids,
             " GROUP BY file_id")) {
        counts[row["file_id"].as_int()] += row["cnt"].as_int();
    }
    return counts;
}

}  // namespace routes::files
