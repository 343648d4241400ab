// What tags and categories share: a unique, trimmed name, a link table to
// model files, the listing order, and the refusal of empty and taken names
// both when a row is created and when it is renamed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "core/sqlite.h"

namespace routes::tags {

struct LabelKind {
    std::string_view table;        // "tags"
    std::string_view link_table;   // "file_tags"
    std::string_view link_column;  // "tag_id"
    std::string_view title;        // "Tag", as in "Tag-Name erforderlich"
};

inline constexpr LabelKind kTag{"tags", "file_tags", "tag_id", "Tag"};
inline constexpr LabelKind kCategory{"categories", "file_categories", "category_id", "Kategorie"};

// The text without leading and trailing Unicode white space.
std::string trimmed(std::string_view text);

// The longest name a tag or category may bear, in characters: a name is a
// label in lists and menus, and every listing sends every name.
inline constexpr std::size_t kMaxNameLength = 200;

// The trimmed name; 400 "<Title>-Name erforderlich" when nothing is left and
// 400 "<Title>-Name zu lang (höchstens 200 Zeichen)" when it is longer than
// kMaxNameLength.
std::string required_name(const LabelKind& kind, std::string_view name);

// Runs an INSERT or UPDATE that sets the name; a name another row bears
// answers 409 "<Title> '<name>' existiert bereits".
void write_unique_name(core::sqlite::Connection& conn, const LabelKind& kind, std::string_view sql,
                       const core::sqlite::Params& params, const std::string& name);

// Every row of the query as an object of its columns, in query order.
nlohmann::ordered_json listed_rows(std::string_view sql);

// Deletes the row with its links and commits.
void delete_label(const LabelKind& kind, std::int64_t id);

// Deletes every link of the row, commits, and returns how many there were
// (hidden files included).
std::int64_t untag_all(const LabelKind& kind, std::int64_t id);

}  // namespace routes::tags
