// What the lumrender tests share: the program run as a process in both its
// modes, model documents built from small pieces, and readers for the
// figures, pictures and mesh stream it answers with.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "renderers/mesh.h"

namespace lumrender_test {

using nlohmann::json;
using platform::ProcessResult;

// ---- running lumrender ------------------------------------------------------

ProcessResult run(std::vector<std::string> argv, const std::string& input = {});
// Render mode: the model XML on standard input, the picture to `out`.
ProcessResult render(const std::string& xml, const std::string& out, int size,
                     std::vector<std::string> extra = {"--max-tris", "500000"});
// Mesh mode: the archive given as lumrender's standard input, with the
// words after "--parse-3mf".
ProcessResult parse_3mf_file(const std::string& archive, std::vector<std::string> extra = {});

// ---- building model XML ------------------------------------------------------

struct MeshXml {
    std::vector<float> vertices;
    std::vector<uint32_t> triangles;
};

std::string number(float value);
// The model's triangles as an indexed mesh, equal corners shared.
MeshXml indexed_mesh(const renderers::Model& model);
MeshXml cube(float edge = 1.0f);
std::string mesh_object(const std::string& id, const MeshXml& mesh, const std::string& name = "");
// Without `build`, the document has no build section.
std::string model_doc(const std::string& resources, const std::string& build = "");
// The document with a declaration naming another encoding.
std::string declared_as(const std::string& encoding, std::string document);
// A 3MF transform that only moves.
std::string moved(int x, int y, int z);
std::string build(const std::string& items);
std::string item(const std::string& id, const std::string& transform = "");
std::string component(const std::string& id, const std::string& transform = "",
                      const std::string& path = "");
std::string components_object(const std::string& id, const std::string& components,
                              const std::string& name = "");
renderers::Model read_stl(const std::string& path);
// The real torus as one mesh object.
std::string torus_xml();
// A chain of `levels` component objects above one mesh object.
std::string nested(int levels);
// The text with every `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to);

// Defined here so that test values made during static initialisation see it.
inline const std::string kUnitCube = mesh_object("1", cube(), "unit");

// ---- reading results -----------------------------------------------------------

json figures(const ProcessResult& result);
std::vector<double> triple(const json& figures, const char* name);
// Width and height of a PNG file that decodes, else (0, 0).
std::pair<uint32_t, uint32_t> png_size(const std::filesystem::path& path);

// The mesh stream, read back field by field.
struct BinObject {
    std::string name;
    std::vector<float> vertices;
    std::vector<uint32_t> triangles;
};

std::vector<BinObject> read_model_bin(const std::string& bytes);

}  // namespace lumrender_test
