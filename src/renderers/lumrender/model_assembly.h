// The placed model: which objects a set of model documents puts on the
// build plate and where. Build items (or, without any build section, every
// mesh object) become entries; components are resolved recursively with
// their transforms. Ids are looked up in the referring document first.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "renderers/lumrender/model_document.h"

namespace renderers::lumrender {

// Upper bounds on the placed model, over all entries together.
constexpr uint64_t MAX_PLACED_TRIANGLES = 50'000'000;
constexpr uint64_t MAX_PLACED_VERTICES = 3 * MAX_PLACED_TRIANGLES;
// Deeper component nesting is refused.
constexpr int MAX_COMPONENT_DEPTH = 32;

// One entry of the placed model: an object with the transform that places it.
struct PlacedEntry {
    std::string name;        // the object's name, or "Object N" (N its position from 1)
    std::size_t object = 0;  // flat index over all documents' objects
    Transform transform;
    uint64_t triangle_count = 0;  // of every mesh it places
    uint64_t vertex_count = 0;    // of the meshes that hold triangles
};

class PlacedModel {
  public:
    // Resolves the documents, which must outlive this object. Throws
    // ModelError for a component cycle, nesting deeper than
    // MAX_COMPONENT_DEPTH or a model above the placed limits. A reference to
    // a missing object is left out with a warning.
    explicit PlacedModel(const std::vector<ModelDocument>& documents);

    const std::vector<PlacedEntry>& entries() const { return entries_; }
    uint64_t triangle_count() const { return triangle_count_; }
    uint64_t vertex_count() const { return vertex_count_; }
    const std::vector<std::string>& warnings() const { return warnings_; }

    // Calls visit(mesh, transform) for every mesh with triangles that the
    // entry places: the object's own mesh, then its components in order,
    // depth first.
    using MeshVisitor = std::function<void(const Mesh&, const Transform&)>;
    void visit_meshes(const PlacedEntry& entry, const MeshVisitor& visit) const;

  private:
    struct ObjectInfo {
        std::size_t document = 0;
        const ModelObject* object = nullptr;
        int state = 0;                        // 0 not yet resolved, 1 being resolved, 2 done
        std::vector<std::size_t> components;  // resolved, same order; missing ones left out
        std::vector<const Transform*> component_transforms;
        uint64_t triangles = 0;
        uint64_t vertices = 0;
        int height = 0;  // levels of components below
    };

    static constexpr std::size_t kMissing = static_cast<std::size_t>(-1);

    std::size_t find_object(std::size_t document, const ObjectReference& reference) const;
    std::size_t find_in_document(std::size_t document, const std::string& id) const;
    std::size_t document_named(const std::string& path) const;
    void resolve(std::size_t object, int depth);
    void add_entry(std::size_t object, const Transform& transform);
    void add_build_items();
    void visit_object(std::size_t object, const Transform& transform,
                      const MeshVisitor& visit) const;

    const std::vector<ModelDocument>& documents_;
    std::vector<std::unordered_map<std::string, std::size_t>>
        ids_;  // per document: id -> flat index
    std::vector<ObjectInfo> objects_;
    std::vector<PlacedEntry> entries_;
    uint64_t triangle_count_ = 0;
    uint64_t vertex_count_ = 0;
    std::vector<std::string> warnings_;
};

}  // namespace renderers::lumrender
