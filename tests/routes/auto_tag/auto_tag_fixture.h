// Auto-tag route tests: a fresh database with the seeded categories (and
// their default keywords), the auto-tag routes, and file rows whose names
// hit known keywords.
#pragma once

#include <string>

#include "routes/auto_tag.h"
#include "routes/database_routes.h"
#include "scanner/auto_tagger/keyword_map.h"

namespace test_support {

class AutoTagRoutes : public RoutesOnDatabase {
  protected:
    AutoTagRoutes() : RoutesOnDatabase(routes::auto_tag::add_routes) {
        scanner::auto_tagger::reset_keyword_map_for_testing();
    }
    ~AutoTagRoutes() override { scanner::auto_tagger::reset_keyword_map_for_testing(); }

    static std::int64_t file(const std::string& name, const std::string& directory = "/lib") {
        return FileRow(directory).named(name).insert();
    }
    static std::int64_t hidden_file(const std::string& name) {
        return FileRow("/lib").named(name).hidden().insert();
    }

    // "file:category" or "file:tag" pairs, ordered.
    static std::string links(const char* table) {
        const std::string column = std::string(table) == "file_tags" ? "tag_id" : "category_id";
        return query_value(
                   "SELECT COALESCE(group_concat(p, ' '), '') FROM (SELECT file_id || ':' "
                   "|| " +
                   column + " AS p FROM " + table + " ORDER BY file_id, " + column + ")")
            .as_text();
    }
    static void link_category(std::int64_t file_id, int category_id) {
        execute("INSERT INTO file_categories VALUES (?, ?)",
                {static_cast<long long>(file_id), category_id});
    }
};

}  // namespace test_support
