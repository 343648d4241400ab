/*
 * Parses model XML into ModelDocument values, one per root element, by two routes that share the
 * same readers. parse_model_documents first checks the element count, then tries read_streamed,
 * which takes the long vertex and triangle lists from the text and builds a DOM from the remaining
 * skeleton. Whatever that route gives up on is read again from the unchanged text through a full
 * DOM, which also words the errors. ReadState carries the triangle budget and tells read_mesh
 * which route is running. Transforms are parsed, combined and applied here too, and ElementCounter
 * also serves the archive reader block by block.
 */
#include "renderers/lumrender/model_document.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <pugixml.hpp>
#include <string_view>
#include <unordered_map>

#include "renderers/lumrender/model_stream.h"

namespace renderers::lumrender {

namespace {

bool is_named(const pugi::xml_node& node, std::string_view name) {
    return node.type() == pugi::node_element && local_name(node.name()) == name;
}

// Returns the first match, or an empty node. pugixml lets an empty node be iterated as one without
// children, so callers chain .children() without a test.
pugi::xml_node child_named(const pugi::xml_node& parent, std::string_view name) {
    for (pugi::xml_node child : parent.children()) {
        if (is_named(child, name)) {
            return child;
        }
    }
    return {};
}

// The value of the attribute with this local name, or nullptr.
const char* attribute_value(const pugi::xml_node& node, std::string_view name) {
    for (pugi::xml_attribute attribute : node.attributes()) {
        if (local_name(attribute.name()) == name) {
            return attribute.value();
        }
    }
    return nullptr;
}

// A missing attribute and an empty one both give an empty string.
std::string attribute_text(const pugi::xml_node& node, std::string_view name) {
    const char* value = attribute_value(node, name);
    return value != nullptr ? std::string(value) : std::string();
}

// The offset counts within the buffer the DOM was parsed from. For a skeleton that is not the
// place in the model's text, which is why read_streamed discards its messages.
std::string describe(const pugi::xml_node& node) {
    return std::string("<") + node.name() + "> at byte " + std::to_string(node.offset_debug());
}

float vertex_coordinate(const pugi::xml_node& vertex, const char* axis) {
    const char* text = attribute_value(vertex, axis);
    float value = 0;
    if (text == nullptr || !parse_model_number(text, value)) {
        fail("bad or missing coordinate " + std::string(axis) + " in " + describe(vertex));
    }
    return value;
}

// Checking the range here lets later code use an index without a test: with 8 vertices, 0 to 7
// pass.
uint32_t vertex_index(const pugi::xml_node& triangle, const char* name, std::size_t vertex_count) {
    const char* text = attribute_value(triangle, name);
    uint32_t index = 0;
    if (text == nullptr || !parse_model_number(text, index) || index >= vertex_count) {
        fail("bad or missing vertex index " + std::string(name) + " in " + describe(triangle));
    }
    return index;
}

std::size_t count_children(const pugi::xml_node& parent, std::string_view name) {
    std::size_t count = 0;
    for (pugi::xml_node child : parent.children()) {
        count += is_named(child, name) ? 1 : 0;
    }
    return count;
}

// Where the numbers of the mesh lists come from: the DOM's own children, or
// the lists read beforehand, found by their (empty) elements in the DOM.
struct ReadState {
    // One budget for all meshes of a text together, not for each mesh.
    std::size_t triangle_budget = MAX_DOCUMENT_TRIANGLES;
    // Keyed by pugixml's node pointers and pointing into SplitModel::lists, so it is valid only
    // while that DOM and that vector stay as they are.
    std::unordered_map<const void*, MeshList*> streamed;  // empty: read the DOM
};

// The streamed reading cannot word an error as the DOM reading does; it
// leaves every doubtful model to the DOM reading.
struct NeedsDomRead {};

MeshList& streamed_list(ReadState& state, const pugi::xml_node& list) {
    auto found = state.streamed.find(list.internal_object());
    if (found == state.streamed.end()) {
        throw NeedsDomRead();
    }
    return *found->second;
}

void take_triangle_budget(ReadState& state, std::size_t triangle_count) {
    // Compared before subtracting, as the unsigned budget would otherwise wrap around to a huge
    // value.
    if (triangle_count > state.triangle_budget) {
        fail("more than " + std::to_string(MAX_DOCUMENT_TRIANGLES) + " triangles");
    }
    state.triangle_budget -= triangle_count;
}

void read_streamed_mesh(const pugi::xml_node& mesh_node, Mesh& mesh, ReadState& state) {
    if (pugi::xml_node vertices = child_named(mesh_node, "vertices")) {
        // Moved rather than copied, so a list can be taken once. If the route gives up afterwards
        // nothing is lost, because the full reading starts again from the text.
        mesh.vertices = std::move(streamed_list(state, vertices).vertices);
    }
    if (pugi::xml_node triangles = child_named(mesh_node, "triangles")) {
        std::vector<uint32_t>& indices = streamed_list(state, triangles).triangles;
        take_triangle_budget(state, indices.size() / 3);
        // Has to be taken after the vertices were moved in. A mesh without a vertex list has 0
        // here, so any index sends the model to the full reading.
        std::size_t vertex_count = mesh.vertex_count();
        if (std::any_of(indices.begin(), indices.end(),
                        [&](uint32_t index) { return index >= vertex_count; })) {
            throw NeedsDomRead();
        }
        mesh.triangles = std::move(indices);
    }
}

void read_mesh(const pugi::xml_node& mesh_node, Mesh& mesh, ReadState& state) {
    // An empty map can only mean the full DOM reading: read_streamed gives up when there are no
    // lists, and pairing has to place every one of them.
    if (!state.streamed.empty()) {
        read_streamed_mesh(mesh_node, mesh, state);
        return;
    }
    pugi::xml_node vertices = child_named(mesh_node, "vertices");
    // Counting first costs a second pass over the children but sizes the array exactly, without
    // growing and copying a large one.
    mesh.vertices.reserve(3 * count_children(vertices, "vertex"));
    for (pugi::xml_node vertex : vertices.children()) {
        if (is_named(vertex, "vertex")) {
            mesh.vertices.push_back(vertex_coordinate(vertex, "x"));
            mesh.vertices.push_back(vertex_coordinate(vertex, "y"));
            mesh.vertices.push_back(vertex_coordinate(vertex, "z"));
        }
    }
    pugi::xml_node triangles = child_named(mesh_node, "triangles");
    std::size_t triangle_count = count_children(triangles, "triangle");
    // Before the reserve, so that an oversized list is refused without allocating its array.
    take_triangle_budget(state, triangle_count);
    mesh.triangles.reserve(3 * triangle_count);
    // The vertices are complete by now whatever the order of the two lists in the file, since each
    // is found by name.
    std::size_t vertex_count = mesh.vertex_count();
    for (pugi::xml_node triangle : triangles.children()) {
        if (is_named(triangle, "triangle")) {
            mesh.triangles.push_back(vertex_index(triangle, "v1", vertex_count));
            mesh.triangles.push_back(vertex_index(triangle, "v2", vertex_count));
            mesh.triangles.push_back(vertex_index(triangle, "v3", vertex_count));
        }
    }
}

// Serves both components and build items. Without a transform attribute the reference keeps its
// default transform, and an empty path makes PlacedModel search the referring document first.
ObjectReference read_reference(const pugi::xml_node& node) {
    ObjectReference reference;
    reference.object_id = attribute_text(node, "objectid");
    reference.path = attribute_text(node, "path");
    if (const char* transform = attribute_value(node, "transform")) {
        try {
            reference.transform = parse_transform(transform);
        } catch (const ModelError& error) {
            fail(std::string(error.what()) + " in " + describe(node));
        }
    }
    return reference;
}

ModelObject read_object(const pugi::xml_node& node, ReadState& state) {
    ModelObject object;
    object.id = attribute_text(node, "id");
    object.name = attribute_text(node, "name");
    if (pugi::xml_node mesh = child_named(node, "mesh")) {
        // Set even for a mesh without vertices or triangles. An object may have a mesh and
        // components at once; both are kept.
        object.has_mesh = true;
        read_mesh(mesh, object.mesh, state);
    }
    for (pugi::xml_node component : child_named(node, "components").children()) {
        if (is_named(component, "component")) {
            object.components.push_back(read_reference(component));
        }
    }
    return object;
}

ModelDocument read_document(const pugi::xml_node& root, ReadState& state) {
    ModelDocument document;
    for (pugi::xml_node object : child_named(root, "resources").children()) {
        if (is_named(object, "object")) {
            document.objects.push_back(read_object(object, state));
        }
    }
    if (pugi::xml_node build = child_named(root, "build")) {
        // Recorded apart from the items, so that an empty build section can be told from a missing
        // one.
        document.has_build = true;
        for (pugi::xml_node item : build.children()) {
            if (is_named(item, "item")) {
                document.build_items.push_back(read_reference(item));
            }
        }
    }
    return document;
}

// Parses inside the buffer: pugixml may overwrite the text, and the nodes may point into it. The
// text must therefore outlive the DOM and cannot be parsed a second time.
void parse_dom(pugi::xml_document& dom, std::string& text, XmlEncoding encoding) {
    pugi::xml_parse_result parsed = dom.load_buffer_inplace(
        text.data(), text.size(), pugi::parse_default,
        encoding == XmlEncoding::utf8 ? pugi::encoding_utf8 : pugi::encoding_auto);
    if (!parsed) {
        fail(std::string("XML error at byte ") + std::to_string(parsed.offset) + ": " +
             parsed.description());
    }
}

std::vector<ModelDocument> read_documents(const pugi::xml_document& dom, ReadState& state) {
    std::vector<ModelDocument> documents;
    for (pugi::xml_node root : dom.children()) {
        // Skips comments and the like beside the root. Several root elements give several
        // documents, in their order in the text.
        if (root.type() == pugi::node_element) {
            documents.push_back(read_document(root, state));
        }
    }
    return documents;
}

// Pairs the mesh list elements of the skeleton DOM, in document order, with
// the lists read from the text; false when the two do not match up.
bool pair_streamed_lists(const pugi::xml_document& dom, SplitModel& split, ReadState& state) {
    std::size_t next = 0;
    pugi::xml_node node = dom.first_child();
    while (node) {
        if (is_named(node, "vertices") || is_named(node, "triangles")) {
            // A list element that is not directly inside a mesh does not use up a list.
            if (is_named(node.parent(), "mesh")) {
                if (next == split.lists.size()) {
                    return false;
                }
                state.streamed[node.internal_object()] = &split.lists[next++];
            }
        }
        // Depth first, in document order, without recursion.
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        // At the end of a branch, climbs to the nearest ancestor with a next sibling. Past the
        // last element the climb runs off the top, node becomes empty and the outer loop ends.
        while (node && !node.next_sibling()) {
            node = node.parent();
        }
        if (node) {
            node = node.next_sibling();
        }
    }
    // Lists left over are a mismatch as well: pairing goes by position alone, so one extra list
    // could have shifted the rest to wrong elements.
    return next == split.lists.size();
}

// The documents read with the mesh lists taken straight from the text and
// only the rest parsed into a DOM, which keeps the memory of a large model
// near that of its text and arrays. nullopt for anything this reading
// leaves to the full DOM reading: unusual lists, and every error, whose
// message and byte offset the full reading gives.
std::optional<std::vector<ModelDocument>> read_streamed(const std::string& text,
                                                        XmlEncoding encoding) {
    // Takes the text as const and parses a separate skeleton, which leaves the text intact for the
    // full reading.
    std::optional<SplitModel> split = split_model_text(text, MAX_DOCUMENT_TRIANGLES);
    if (!split || split->lists.empty()) {
        return std::nullopt;
    }
    try {
        pugi::xml_document dom;
        parse_dom(dom, split->skeleton, encoding);
        ReadState state;
        if (!pair_streamed_lists(dom, *split, state)) {
            return std::nullopt;
        }
        return read_documents(dom, state);
    } catch (const ModelError&) {
        return std::nullopt;
    } catch (const NeedsDomRead&) {
        return std::nullopt;
    }
}

// Tells an opening tag by the character after '<': "</a", "<?xml" and "<!--" do not count.
bool starts_element(char c) { return c != '/' && c != '?' && c != '!' && !is_xml_space(c); }

}  // namespace

// Counts in the raw text, so tags inside comments count too. The result does not depend on where
// the text is cut: "<" at the end of one piece and "vertex" at the start of the next make one
// element.
void ElementCounter::add(std::string_view piece) {
    if (!piece.empty() && after_open_ && starts_element(piece.front())) {
        ++elements_;
    }
    for (std::size_t at = piece.find('<'); at != std::string_view::npos;
         at = piece.find('<', at + 1)) {
        // A '<' at the very end of the piece is left to the next call, through after_open_.
        if (at + 1 < piece.size() && starts_element(piece[at + 1])) {
            ++elements_;
        }
    }
    // An empty piece, such as the last read of an archive part, keeps the flag as it was.
    if (!piece.empty()) {
        after_open_ = piece.back() == '<';
    }
    bytes_ += piece.size();
    // Tested after each piece, so a part made of tiny tags is refused while it is still being
    // read. The fixed allowance keeps short texts from failing on the ratio.
    if (elements_ > ELEMENT_ALLOWANCE + bytes_ / MIN_BYTES_PER_ELEMENT) {
        fail("more XML elements than the model's bytes could describe as geometry (" +
             std::to_string(elements_) + " elements in " + std::to_string(bytes_) + " bytes)");
    }
}

// Treats the point as a row vector: m[0] to m[8] hold the linear part and m[9] to m[11] the shift.
// The sums are formed in double and rounded to float once at the end.
void Transform::apply(const float in[3], float out[3]) const {
    if (identity) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
        return;
    }
    double x = in[0], y = in[1], z = in[2];
    out[0] = static_cast<float>(x * m[0] + y * m[3] + z * m[6] + m[9]);
    out[1] = static_cast<float>(x * m[1] + y * m[4] + z * m[7] + m[10]);
    out[2] = static_cast<float>(x * m[2] + y * m[5] + z * m[8] + m[11]);
}

// Gives the transform that applies `inner` first and `outer` second. The shortcuts avoid the
// product and keep the exact numbers.
Transform compose(const Transform& inner, const Transform& outer) {
    if (inner.identity) {
        return outer;
    }
    if (outer.identity) {
        return inner;
    }
    // Both as 4x4 matrices with the column (0, 0, 0, 1): (inner * outer).
    Transform result;
    // Stays false even if the product happens to be the identity; that only forgoes the shortcut
    // in apply.
    result.identity = false;
    const double* a = inner.m;
    const double* b = outer.m;
    for (int row = 0; row < 4; ++row) {
        for (int col = 0; col < 3; ++col) {
            double sum =
                a[row * 3] * b[col] + a[row * 3 + 1] * b[3 + col] + a[row * 3 + 2] * b[6 + col];
            // Only the last row has a 1 in the fourth column, so only it takes on the outer shift.
            // An inner shift of 10 under an outer scale of 2 and shift of 5 gives 10 * 2 + 5 = 25.
            result.m[row * 3 + col] = row == 3 ? sum + b[9 + col] : sum;
        }
    }
    return result;
}

// Expects exactly twelve numbers separated by XML white space: "1 0 0 0 1 0 0 0 1 10 0 0" shifts x
// by 10.
Transform parse_transform(const char* text) {
    Transform transform;
    std::string_view rest(text);
    for (int i = 0; i < 12; ++i) {
        rest = trim_xml_space(rest);
        std::size_t end = 0;
        while (end < rest.size() && !is_xml_space(rest[end])) {
            ++end;
        }
        double value = 0;
        // An `end` of 0 means the text ran out before the twelfth number. Infinities and NaN are
        // refused because they would spread to every vertex placed.
        if (end == 0 || !parse_model_number(rest.substr(0, end), value) || !std::isfinite(value)) {
            fail("bad transform \"" + std::string(text) + "\"");
        }
        transform.m[i] = value;
        rest.remove_prefix(end);
    }
    // Anything after the twelfth number is an error too.
    if (!trim_xml_space(rest).empty()) {
        fail("bad transform \"" + std::string(text) + "\"");
    }
    static const Transform kIdentity;
    // An identity that is spelled out gets the flag as well, so apply and compose can take their
    // shortcuts.
    transform.identity =
        std::equal(std::begin(transform.m), std::end(transform.m), std::begin(kIdentity.m));
    return transform;
}

std::vector<ModelDocument> parse_model_documents(std::string& text, XmlEncoding encoding) {
    // Comes before any DOM is built, because a node can take far more memory than the few
    // characters of a short tag.
    ElementCounter().add(text);
    // Has to run before parse_dom below, which may overwrite the text.
    if (std::optional<std::vector<ModelDocument>> documents = read_streamed(text, encoding)) {
        return std::move(*documents);
    }
    pugi::xml_document dom;
    parse_dom(dom, text, encoding);
    ReadState state;
    return read_documents(dom, state);
}

}  // namespace renderers::lumrender
