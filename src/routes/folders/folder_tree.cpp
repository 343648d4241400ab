/*
 * Turns one query, grouped by directory, into a nested JSON tree with one root per library folder.
 * api_folder_tree takes the groups in directory order and finds or creates the root of each; place
 * then walks down from it one path component at a time, creates missing nodes and adds the group's
 * figures to each node it passes. Totals of parent folders are thus complete without a second
 * pass, and a folder that holds no file itself still appears when something lies below it. The
 * disk is asked only whether each node's path exists.
 */
#include "routes/folders/folder_tree.h"

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/database.h"
#include "platform/file_ops.h"

namespace routes::folders {

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The models of one directory as the library's listing counts them: G-code
// files are listed only on request, so they make a folder appear but add no
// figure.
struct DirectoryGroup {
    std::string directory;
    std::string library_folder;
    std::int64_t count = 0;
    std::int64_t new_count = 0;
};

// library_folder is not part of the grouping, so SQLite takes it from one row of the group and
// each directory ends up under a single root. The sort by directory decides the order in which
// roots and children first appear.
std::vector<DirectoryGroup> read_groups() {
    const auto rows = core::database::db_session([](core::database::Connection& conn) {
        return conn.execute(
            "SELECT directory, library_folder, "
            "SUM(CASE WHEN file_type != 'gcode' THEN 1 ELSE 0 END) as count, "
            "SUM(CASE WHEN seen = 0 AND file_type != 'gcode' THEN 1 ELSE 0 END) as new_count "
            "FROM stl_files WHERE hidden = 0 GROUP BY directory ORDER BY directory");
    });
    std::vector<DirectoryGroup> groups;
    for (const auto& row : rows) {
        groups.push_back({row["directory"].text_or_empty(), row["library_folder"].text_or_empty(),
                          row["count"].int_or_zero(), row["new_count"].int_or_zero()});
    }
    return groups;
}

// Keeps at least one character, so "/" stays "/".
std::string without_trailing_slashes(std::string text) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// The last component; the whole text where there is none ("/", "").
std::string last_component(const std::string& path) {
    const std::string trimmed = without_trailing_slashes(path);
    const std::size_t slash = trimmed.rfind('/');
    const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    return name.empty() ? path : name;
}

std::vector<std::string> split_components(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        // When no slash is left, min turns npos into the end of the text; start then passes the
        // size and the loop ends. Empty pieces are dropped, so "a//b/" gives "a" and "b".
        const std::size_t slash = std::min(text.find('/', start), text.size());
        if (slash > start) parts.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// The components of directory below library folder (case-sensitive, "/"
// separated); one component, the directory's last, when it lies elsewhere.
std::vector<std::string> components_below(const std::string& directory,
                                          const std::string& library_folder) {
    // The closing slash keeps "/lib2" from passing as a folder below "/lib"; a library folder that
    // already ends in one gets no second. For "/lib" and "/lib/a/b" the result is "a", "b".
    const std::string prefix =
        library_folder.ends_with('/') ? library_folder : library_folder + "/";
    if (!library_folder.empty() && directory.starts_with(prefix)) {
        return split_components(directory.substr(prefix.size()));
    }
    // Only an empty directory has no last component; its empty list makes place count it at the
    // root.
    const std::string last = last_component(directory);
    return last.empty() ? std::vector<std::string>{} : std::vector<std::string>{last};
}

std::string joined(const std::string& base, const std::string& name) {
    // An empty base must not put a slash before the name, or a relative path would become
    // absolute.
    if (base.empty()) return name;
    return base.ends_with('/') ? base + name : base + "/" + name;
}

// Figures start at zero because place adds the group to new and existing nodes in the same way.
Json new_node(const std::string& path, const std::string& name) {
    return Json{{"path", path},
                {"name", name},
                {"count", 0},
                {"new_count", 0},
                {"children", Json::array()},
                {"exists", platform::is_present(path)}};
}

// Unlike other nodes a root carries direct_count, which place raises only for groups that lie in
// the root folder itself.
Json new_root(const std::string& library_folder) {
    return Json{{"path", library_folder},
                {"name", last_component(library_folder)},
                {"count", 0},
                {"new_count", 0},
                {"direct_count", 0},
                {"children", Json::array()},
                {"exists", platform::is_present(library_folder)}};
}

// Names are unique among a node's children, since a node is added only after the search fails. The
// reference points into the children array and may dangle once another child is added to that same
// array; place only goes deeper from it, so it holds for the walk.
Json& child_named(Json& node, const std::string& name, const std::string& path) {
    for (Json& child : node["children"]) {
        if (child["name"] == name) return child;
    }
    node["children"].push_back(new_node(path, name));
    return node["children"].back();
}

void add_counts(Json& node, const DirectoryGroup& group) {
    node["count"] = node["count"].get<std::int64_t>() + group.count;
    node["new_count"] = node["new_count"].get<std::int64_t>() + group.new_count;
}

void place(Json& root, const DirectoryGroup& group) {
    add_counts(root, group);
    const std::vector<std::string> components =
        group.directory == group.library_folder
            ? std::vector<std::string>{}
            : components_below(group.directory, group.library_folder);
    // A directory that names the library folder itself (a trailing "/")
    // holds direct rows too.
    if (components.empty()) {
        root["direct_count"] = root["direct_count"].get<std::int64_t>() + group.count;
        return;
    }
    // Every folder on the way counts the group: a folder's figures are those
    // of its listing, which takes in every folder below it.
    Json* node = &root;
    std::string path = group.library_folder;
    // With the library "/lib", a group "/lib/a/b" of 3 models adds 3 to "a" and "b"; a group
    // "/lib/a" of 2 then brings "a" to 5, while "b" stays at 3.
    for (const std::string& component : components) {
        path = joined(path, component);
        node = &child_named(*node, component, path);
        add_counts(*node, group);
    }
}

}  // namespace

Json api_folder_tree() {
    Json roots = Json::array();
    // Holds indexes and not references, because adding a root may move the others in the array.
    std::map<std::string, std::size_t> root_index;
    for (const DirectoryGroup& group : read_groups()) {
        // emplace changes nothing for a known folder. For a new one it stores the size of roots
        // before the push, which is the index the new root gets.
        auto [it, added] = root_index.emplace(group.library_folder, roots.size());
        if (added) roots.push_back(new_root(group.library_folder));
        place(roots[it->second], group);
    }
    return roots;
}

}  // namespace routes::folders
