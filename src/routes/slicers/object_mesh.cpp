/*
 * Finds one mesh by counting: the model documents are unpacked and parsed one at a time in name
 * order, and each object that has a mesh takes the next number until the wanted one is reached.
 * The counter and the byte budget run on across the documents, so the order of reading decides
 * which object an index means. Only the chosen mesh is turned into numbers, and later documents
 * are not unpacked.
 */
#include "routes/slicers/object_mesh.h"

#include <algorithm>
#include <pugixml.hpp>
#include <string>

#include "core/zip_archive.h"
#include "http/params.h"
#include "scanner/threemf/tmf_parser.h"
#include "scanner/threemf/xml_namespaces.h"
#include "util/unicode_class.h"

namespace routes::slicers {

namespace {

using core::zip_archive::Failure;
using core::zip_archive::ZipError;
using core::zip_archive::ZipReader;

// Returns positions in the archive, which is what read takes. Sorting makes the numbering
// independent of the order in which the archive was packed; the stable sort keeps members of equal
// name in archive order.
std::vector<std::size_t> model_members(const ZipReader& zip) {
    std::vector<std::size_t> members;
    for (std::size_t i = 0; i < zip.names().size(); ++i) {
        if (util::ascii_lower(zip.names()[i]).ends_with(".model")) members.push_back(i);
    }
    // Code-point order of the names: the byte order of their UTF-8.
    std::stable_sort(members.begin(), members.end(),
                     [&](std::size_t a, std::size_t b) { return zip.names()[a] < zip.names()[b]; });
    return members;
}

// The type test comes first because the walker also passes text and other nodes that are no
// elements.
bool named(const pugi::xml_node& node, std::string_view name) {
    return node.type() == pugi::node_element && local_name(node.name()) == name;
}

// Visits every element of that name below the node in document order until
// visit returns false. pugixml's walker keeps no stack of ours, so deep
// nesting in a hostile document costs no recursion.
template <class Visit>
class NamedWalker : public pugi::xml_tree_walker {
  public:
    NamedWalker(std::string_view name, const Visit& visit) : name_(name), visit_(visit) {}
    // Returning true continues the walk, so nodes of other names are passed over, and a false from
    // visit ends it. visit_ is only a reference, which holds because each_named keeps walker and
    // visitor within one call.
    bool for_each(pugi::xml_node& node) override { return !named(node, name_) || visit_(node); }

  private:
    std::string_view name_;
    const Visit& visit_;
};

template <class Visit>
void each_named(pugi::xml_node node, std::string_view name, const Visit& visit) {
    NamedWalker<Visit> walker(name, visit);
    node.traverse(walker);
}

// The first element of that name among the node and its descendants.
pugi::xml_node first_named(pugi::xml_node node, std::string_view name) {
    // traverse visits only the descendants, so the node itself has to be tested here.
    if (named(node, name)) return node;
    pugi::xml_node found;
    each_named(node, name, [&](const pugi::xml_node& match) {
        found = match;
        return false;
    });
    return found;
}

// A value that does not parse discards the whole triple, while a missing attribute does not: x="1"
// y="2" without z gives {1, 2, 0}, but x="abc" gives nothing.
template <class T, class Parse>
std::optional<std::array<T, 3>> three_values(const pugi::xml_node& node,
                                             const std::array<const char*, 3>& names,
                                             const Parse& parse) {
    std::array<T, 3> values{};
    for (std::size_t i = 0; i < 3; ++i) {
        const pugi::xml_attribute attribute = node.attribute(names[i]);
        if (!attribute) continue;  // a missing one counts as 0
        const auto parsed = parse(attribute.value());
        if (!parsed) return std::nullopt;
        values[i] = static_cast<T>(*parsed);
    }
    return values;
}

// Walks the mesh twice, first for vertices and then for triangles. The visitors return true
// throughout, so an element that is left out does not end the walk.
ObjectMesh read_mesh(const pugi::xml_node& mesh) {
    ObjectMesh read;
    each_named(mesh, "vertex", [&](const pugi::xml_node& vertex) {
        if (auto xyz = three_values<double>(vertex, {"x", "y", "z"}, http::parse_number_text)) {
            read.vertices.push_back(*xyz);
        }
        return true;
    });
    each_named(mesh, "triangle", [&](const pugi::xml_node& triangle) {
        if (auto corners = three_values<std::int64_t>(triangle, {"v1", "v2", "v3"},
                                                      http::parse_integer_text)) {
            read.triangles.push_back(*corners);
        }
        return true;
    });
    return read;
}

// The member's text, namespaces stripped; nothing when it cannot be read.
std::optional<std::string> model_text(const ZipReader& zip, std::size_t member,
                                      std::uint64_t& budget) {
    std::string bytes;
    try {
        bytes = zip.read(member, budget);
    } catch (const ZipError& error) {
        // Running out of budget must end the whole search, unlike other read errors, which only
        // skip the member. The error is thrown anew because the limit applies to all documents
        // together, not to this member alone.
        if (error.failure() == Failure::too_large) {
            throw ZipError(Failure::too_large,
                           "model documents larger than " +
                               std::to_string(scanner::threemf::kMaxModelXmlTotal) +
                               " bytes in all");
        }
        return std::nullopt;
    }
    // With 100 bytes left, a document of 60 leaves 40 for those after it. The budget is unsigned,
    // so this relies on read returning no more bytes than it was given.
    budget -= bytes.size();
    return scanner::threemf::stripped_model_text(bytes);
}

}  // namespace

std::string_view local_name(std::string_view tag) {
    // The last brace counts, so braces inside the namespace do not matter. The result is a view
    // into tag and lives no longer than its text.
    const std::size_t brace = tag.rfind('}');
    return brace == std::string_view::npos ? tag : tag.substr(brace + 1);
}

std::optional<ObjectMesh> find_object_mesh(const std::filesystem::path& archive,
                                           std::int64_t object_index) {
    const ZipReader zip(archive);
    std::uint64_t budget = scanner::threemf::kMaxModelXmlTotal;
    std::int64_t current_obj_idx = 0;
    for (const std::size_t member : model_members(zip)) {
        const std::optional<std::string> text = model_text(zip, member, budget);
        if (!text) continue;
        pugi::xml_document document;
        // A document that does not parse is skipped without advancing the counter, so its objects
        // take no numbers.
        if (!document.load_buffer(text->data(), text->size(), pugi::parse_default,
                                  pugi::encoding_utf8)) {
            continue;
        }
        std::optional<ObjectMesh> found;
        each_named(document, "object", [&](const pugi::xml_node& object) {
            const pugi::xml_node mesh = first_named(object, "mesh");
            // Objects without a mesh take no number: with A (mesh), B (none) and C (mesh), index 1
            // means C. A negative index never equals the counter, so all documents are read and
            // nothing is found.
            if (!mesh) return true;
            if (current_obj_idx == object_index) {
                found = read_mesh(mesh);
                return false;
            }
            ++current_obj_idx;
            return true;
        });
        if (found) return found;
    }
    return std::nullopt;
}

}  // namespace routes::slicers
