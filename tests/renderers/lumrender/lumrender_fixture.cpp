/*
 * Starts the built program as a child process, writes the XML it is fed and decodes what it sends
 * back. The XML helpers return plain strings that nest: component goes into components_object,
 * item into build, and objects and build together into model_doc. The text is joined without
 * escaping, so ids, names and paths must not contain quotes or other XML markup. On the way back,
 * figures checks the exit code and parses the JSON for triple, while read_model_bin walks the
 * binary mesh stream.
 */
#include "renderers/lumrender/lumrender_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>

#include "renderers/stl_reader.h"
#include "support/png_picture.h"
#include "support/test_files.h"

namespace lumrender_test {

using namespace std::chrono_literals;
using platform::ProcessOptions;
using test_support::built_program;
using test_support::real_file;

ProcessResult run(std::vector<std::string> argv, const std::string& input) {
    ProcessOptions options;
    options.argv = std::move(argv);
    options.stdin_data = input;
    options.timeout = 120s;  // a hang fails the test instead of blocking it
    return platform::run_process(options);
}

ProcessResult render(const std::string& xml, const std::string& out, int size,
                     std::vector<std::string> extra) {
    // The picture's path and size must directly follow the mode word. A caller's own `extra`
    // replaces the default one, so it must repeat --max-tris if it wants that budget.
    std::vector<std::string> argv = {built_program("lumrender"), "--render-3mf", out,
                                     std::to_string(size)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run(argv, xml);
}

ProcessResult parse_3mf_file(const std::string& archive, std::vector<std::string> extra) {
    int fd = ::open(archive.c_str(), O_RDONLY);
    ProcessOptions options;
    options.argv = {built_program("lumrender"), "--parse-3mf"};
    options.argv.insert(options.argv.end(), extra.begin(), extra.end());
    // The descriptor stays owned by this function and must remain open until run_process returns.
    options.stdin_fd = fd;
    options.timeout = 120s;
    ProcessResult result = platform::run_process(options);
    ::close(fd);
    return result;
}

std::string number(float value) {
    char text[32];
    // Nine significant digits are enough to bring any finite float back bit for bit; 0.1f becomes
    // 0.100000001.
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return text;
}

// The model's triangles as an indexed mesh, equal corners shared.
MeshXml indexed_mesh(const renderers::Model& model) {
    MeshXml mesh;
    // Keyed by the bits of the coordinates, so only identical corners are shared: 0.0 and -0.0
    // stay apart, and NaN can't upset the map's ordering.
    std::map<std::array<uint32_t, 3>, uint32_t> index;
    auto corner = [&](const float p[3]) {
        std::array<uint32_t, 3> key;
        std::memcpy(key.data(), p, sizeof(float) * 3);
        // The size is read before the insertion, so a new corner gets the next free number, which
        // is also its position in `vertices`. A known corner keeps its old number: two triangles
        // with a common edge give four vertices and six indices.
        auto [it, added] = index.emplace(key, static_cast<uint32_t>(index.size()));
        if (added) mesh.vertices.insert(mesh.vertices.end(), p, p + 3);
        mesh.triangles.push_back(it->second);
    };
    for (const renderers::Triangle& tri : model.tris) {
        corner(tri.p0);
        corner(tri.p1);
        corner(tri.p2);
    }
    return mesh;
}

MeshXml cube(float edge) {
    MeshXml mesh;
    // The bits of i choose the corner: bit 0 is x, bit 1 is y and bit 2 is z, so corner 5 is
    // (edge, 0, edge).
    for (int i = 0; i < 8; ++i) {
        mesh.vertices.push_back(i & 1 ? edge : 0.0f);
        mesh.vertices.push_back(i & 2 ? edge : 0.0f);
        mesh.vertices.push_back(i & 4 ? edge : 0.0f);
    }
    // Two triangles for each face, wound so that the normals point outwards: 0, 2, 1 lies in z = 0
    // and faces -z.
    mesh.triangles = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                      2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
    return mesh;
}

std::string mesh_object(const std::string& id, const MeshXml& mesh, const std::string& name) {
    std::string xml = "<object id=\"" + id + "\"" + (name.empty() ? "" : " name=\"" + name + "\"") +
                      " type=\"model\"><mesh><vertices>";
    // Steps by whole vertices, so the list's length must be a multiple of three; the same holds
    // for the triangles below.
    for (std::size_t v = 0; v < mesh.vertices.size(); v += 3) {
        xml += "<vertex x=\"" + number(mesh.vertices[v]) + "\" y=\"" +
               number(mesh.vertices[v + 1]) + "\" z=\"" + number(mesh.vertices[v + 2]) + "\"/>";
    }
    xml += "</vertices><triangles>";
    for (std::size_t t = 0; t < mesh.triangles.size(); t += 3) {
        xml += "<triangle v1=\"" + std::to_string(mesh.triangles[t]) + "\" v2=\"" +
               std::to_string(mesh.triangles[t + 1]) + "\" v3=\"" +
               std::to_string(mesh.triangles[t + 2]) + "\"/>";
    }
    return xml + "</triangles></mesh></object>";
}

// Without `build`, the document has no build section.
std::string model_doc(const std::string& resources, const std::string& build) {
    // The newline after the declaration matters: declared_as takes the first one as the
    // declaration's end.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model unit=\"millimeter\"><resources>" +
           resources + "</resources>" + build + "</model>\n";
}

// The document with a declaration naming another encoding.
std::string declared_as(const std::string& encoding, std::string document) {
    // The newline itself is kept. Only the declaration's text changes, not the bytes of the
    // document after it. A document without a newline would be replaced whole.
    return document.replace(0, document.find('\n'),
                            "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>");
}

// A 3MF transform that only moves.
std::string moved(int x, int y, int z) {
    // Nine numbers for the identity matrix, then the shift: moved(5, 0, 0) gives "1 0 0 0 1 0 0 0
    // 1 5 0 0".
    return "1 0 0 0 1 0 0 0 1 " + std::to_string(x) + " " + std::to_string(y) + " " +
           std::to_string(z);
}

std::string build(const std::string& items) { return "<build>" + items + "</build>"; }

std::string item(const std::string& id, const std::string& transform) {
    return "<item objectid=\"" + id + "\"" +
           (transform.empty() ? "" : " transform=\"" + transform + "\"") + "/>";
}

std::string component(const std::string& id, const std::string& transform,
                      const std::string& path) {
    return "<component objectid=\"" + id + "\"" +
           (transform.empty() ? "" : " transform=\"" + transform + "\"") +
           (path.empty() ? "" : " path=\"" + path + "\"") + "/>";
}

std::string components_object(const std::string& id, const std::string& components,
                              const std::string& name) {
    return "<object id=\"" + id + "\"" + (name.empty() ? "" : " name=\"" + name + "\"") +
           "><components>" + components + "</components></object>";
}

renderers::Model read_stl(const std::string& path) {
    renderers::Model model;
    EXPECT_EQ(renderers::read_stl_file(path.c_str(), model), 0);
    return model;
}

std::string torus_xml() {
    return mesh_object("1", indexed_mesh(read_stl(real_file("torus.stl"))), "torus");
}

json figures(const ProcessResult& result) {
    // A wrong exit code is reported with the program's error text before parsing, which throws if
    // the output isn't JSON.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return json::parse(result.out);
}

std::vector<double> triple(const json& figures, const char* name) {
    // Throws if the figure is absent or isn't an array of numbers.
    return figures.at(name).get<std::vector<double>>();
}

// Width and height of a PNG file that decodes, else (0, 0).
std::pair<uint32_t, uint32_t> png_size(const std::filesystem::path& path) {
    test_support::Picture picture = test_support::decode_png(path.string());
    return picture.ok ? std::make_pair(picture.width, picture.height) : std::make_pair(0u, 0u);
}

// The stream is an object count, then for each object a name length, the name, a vertex count, the
// coordinates, a triangle count and the indices. Numbers take four bytes in the machine's own byte
// order, with no padding between fields.
std::vector<BinObject> read_model_bin(const std::string& bytes) {
    std::size_t at = 0;
    auto u32 = [&]() {
        uint32_t value = 0;
        EXPECT_LE(at + 4, bytes.size());
        // A number past the end fails the test and reads as 0; `at` still advances, so the final
        // length check fails too.
        if (at + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + at, 4);
        at += 4;
        return value;
    };
    std::vector<BinObject> objects(u32());
    for (BinObject& object : objects) {
        uint32_t name_length = u32();
        object.name = bytes.substr(at, name_length);
        at += name_length;
        // The stream counts vertices, not floats: 8 vertices mean 24 floats and 96 bytes. Widening
        // before the multiplication keeps a large count from wrapping at 32 bits.
        object.vertices.resize(3 * std::size_t{u32()});
        std::memcpy(object.vertices.data(), bytes.data() + at, object.vertices.size() * 4);
        at += object.vertices.size() * 4;
        object.triangles.resize(3 * std::size_t{u32()});
        std::memcpy(object.triangles.data(), bytes.data() + at, object.triangles.size() * 4);
        at += object.triangles.size() * 4;
    }
    EXPECT_EQ(at, bytes.size()) << "trailing or missing bytes";
    return objects;
}

std::string nested(int levels) {
    // Object 0 is the mesh and object i places object i - 1. The build names only the top one, so
    // the cube is reached through every level.
    std::string objects = mesh_object("0", cube());
    for (int i = 1; i <= levels; ++i) {
        objects += components_object(std::to_string(i), component(std::to_string(i - 1)));
    }
    return model_doc(objects, build(item(std::to_string(levels))));
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace lumrender_test
