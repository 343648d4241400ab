#include "renderers/lumrender/model_document.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <pugixml.hpp>
#include <string_view>

namespace renderers::lumrender {

namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_xml_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_xml_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The name without its namespace prefix ("m:vertex" -> "vertex").
std::string_view local_name(const char* name) {
    const char* colon = std::strrchr(name, ':');
    return colon != nullptr ? std::string_view(colon + 1) : std::string_view(name);
}

bool is_named(const pugi::xml_node& node, std::string_view name) {
    return node.type() == pugi::node_element && local_name(node.name()) == name;
}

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

std::string attribute_text(const pugi::xml_node& node, std::string_view name) {
    const char* value = attribute_value(node, name);
    return value != nullptr ? std::string(value) : std::string();
}

// One number of the 3MF number form: optional sign (a "+" too), digits,
// fraction, exponent; surrounding white space is allowed.
template <typename Number>
bool parse_number(std::string_view text, Number& out) {
    text = trim(text);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return false;
    }
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

[[noreturn]] void fail(const std::string& what) { throw ModelError(what); }

std::string describe(const pugi::xml_node& node) {
    return std::string("<") + node.name() + "> at byte " + std::to_string(node.offset_debug());
}

float vertex_coordinate(const pugi::xml_node& vertex, const char* axis) {
    const char* text = attribute_value(vertex, axis);
    float value = 0;
    if (text == nullptr || !parse_number(text, value)) {
        fail("bad or missing coordinate " + std::string(axis) + " in " + describe(vertex));
    }
    return value;
}

uint32_t vertex_index(const pugi::xml_node& triangle, const char* name, std::size_t vertex_count) {
    const char* text = attribute_value(triangle, name);
    uint32_t index = 0;
    if (text == nullptr || !parse_number(std::string_view(text), index) || index >= vertex_count) {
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

void read_mesh(const pugi::xml_node& mesh_node, Mesh& mesh, std::size_t& triangle_budget) {
    pugi::xml_node vertices = child_named(mesh_node, "vertices");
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
    if (triangle_count > triangle_budget) {
        fail("more than " + std::to_string(MAX_DOCUMENT_TRIANGLES) + " triangles");
    }
    triangle_budget -= triangle_count;
    mesh.triangles.reserve(3 * triangle_count);
    std::size_t vertex_count = mesh.vertex_count();
    for (pugi::xml_node triangle : triangles.children()) {
        if (is_named(triangle, "triangle")) {
            mesh.triangles.push_back(vertex_index(triangle, "v1", vertex_count));
            mesh.triangles.push_back(vertex_index(triangle, "v2", vertex_count));
            mesh.triangles.push_back(vertex_index(triangle, "v3", vertex_count));
        }
    }
}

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

ModelObject read_object(const pugi::xml_node& node, std::size_t& triangle_budget) {
    ModelObject object;
    object.id = attribute_text(node, "id");
    object.name = attribute_text(node, "name");
    if (pugi::xml_node mesh = child_named(node, "mesh")) {
        object.has_mesh = true;
        read_mesh(mesh, object.mesh, triangle_budget);
    }
    for (pugi::xml_node component : child_named(node, "components").children()) {
        if (is_named(component, "component")) {
            object.components.push_back(read_reference(component));
        }
    }
    return object;
}

ModelDocument read_document(const pugi::xml_node& root, std::size_t& triangle_budget) {
    ModelDocument document;
    for (pugi::xml_node object : child_named(root, "resources").children()) {
        if (is_named(object, "object")) {
            document.objects.push_back(read_object(object, triangle_budget));
        }
    }
    if (pugi::xml_node build = child_named(root, "build")) {
        document.has_build = true;
        for (pugi::xml_node item : build.children()) {
            if (is_named(item, "item")) {
                document.build_items.push_back(read_reference(item));
            }
        }
    }
    return document;
}

}  // namespace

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

Transform compose(const Transform& inner, const Transform& outer) {
    if (inner.identity) {
        return outer;
    }
    if (outer.identity) {
        return inner;
    }
    // Both as 4x4 matrices with the column (0, 0, 0, 1): (inner * outer).
    Transform result;
    result.identity = false;
    const double* a = inner.m;
    const double* b = outer.m;
    for (int row = 0; row < 4; ++row) {
        for (int col = 0; col < 3; ++col) {
            double sum =
                a[row * 3] * b[col] + a[row * 3 + 1] * b[3 + col] + a[row * 3 + 2] * b[6 + col];
            result.m[row * 3 + col] = row == 3 ? sum + b[9 + col] : sum;
        }
    }
    return result;
}

Transform parse_transform(const char* text) {
    Transform transform;
    std::string_view rest(text);
    for (int i = 0; i < 12; ++i) {
        rest = trim(rest);
        std::size_t end = 0;
        while (end < rest.size() && !is_xml_space(rest[end])) {
            ++end;
        }
        double value = 0;
        if (end == 0 || !parse_number(rest.substr(0, end), value) || !std::isfinite(value)) {
            fail("bad transform \"" + std::string(text) + "\"");
        }
        transform.m[i] = value;
        rest.remove_prefix(end);
    }
    if (!trim(rest).empty()) {
        fail("bad transform \"" + std::string(text) + "\"");
    }
    static const Transform kIdentity;
    transform.identity =
        std::equal(std::begin(transform.m), std::end(transform.m), std::begin(kIdentity.m));
    return transform;
}

std::vector<ModelDocument> parse_model_documents(std::string& text, XmlEncoding encoding) {
    pugi::xml_document dom;
    pugi::xml_parse_result parsed = dom.load_buffer_inplace(
        text.data(), text.size(), pugi::parse_default,
        encoding == XmlEncoding::utf8 ? pugi::encoding_utf8 : pugi::encoding_auto);
    if (!parsed) {
        fail(std::string("XML error at byte ") + std::to_string(parsed.offset) + ": " +
             parsed.description());
    }
    std::vector<ModelDocument> documents;
    std::size_t triangle_budget = MAX_DOCUMENT_TRIANGLES;
    for (pugi::xml_node root : dom.children()) {
        if (root.type() == pugi::node_element) {
            documents.push_back(read_document(root, triangle_budget));
        }
    }
    return documents;
}

}  // namespace renderers::lumrender
