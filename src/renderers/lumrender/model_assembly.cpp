/*
 * Works out which meshes a set of documents places, and how often, without copying geometry. The
 * constructor flattens the objects of all documents into one array with an id index per document,
 * then turns build items or mesh objects into entries. add_entry has resolve sum up an object's
 * triangles and vertices first; each object is resolved once, however often it is used.
 * visit_meshes later walks the resolved component lists and composes transforms on the way down.
 * Pointers into the caller's documents are kept throughout, so these must not be changed or moved
 * meanwhile.
 */
#include "renderers/lumrender/model_assembly.h"

#include <algorithm>
#include <cctype>

namespace renderers::lumrender {

namespace {

// Counts far beyond every limit stay here instead of wrapping around.
constexpr uint64_t kSaturated = uint64_t{1} << 62;

// Operands are at most 2^62 here, so their sum is at most 2^63 and cannot wrap before min cuts it
// back. Doubling at each of many component levels thus ends at the cap, still above the limits.
uint64_t saturating_add(uint64_t a, uint64_t b) { return std::min(a + b, kSaturated); }

// Part names of a package compare without regard to ASCII case.
bool same_part_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string describe_reference(const ObjectReference& reference) {
    std::string text = "object " + reference.object_id;
    if (!reference.path.empty()) {
        text += " in " + reference.path;
    }
    return text;
}

}  // namespace

PlacedModel::PlacedModel(const std::vector<ModelDocument>& documents) : documents_(documents) {
    ids_.resize(documents.size());
    for (std::size_t d = 0; d < documents.size(); ++d) {
        for (const ModelObject& object : documents[d].objects) {
            ids_[d].emplace(object.id, objects_.size());  // the first of equal ids wins
            ObjectInfo info;
            info.document = d;
            info.object = &object;
            // An object whose id was already taken still gets its slot: no reference finds it by
            // id, but the loop for models without a build section can place it.
            objects_.push_back(std::move(info));
        }
    }
    // One build section in any document is enough, even an empty one; mesh objects outside the
    // build items are then not placed by themselves.
    bool any_build = std::any_of(documents.begin(), documents.end(),
                                 [](const ModelDocument& document) { return document.has_build; });
    if (any_build) {
        add_build_items();
    } else {
        for (std::size_t i = 0; i < objects_.size(); ++i) {
            if (objects_[i].object->has_mesh) {
                add_entry(i, Transform{});
            }
        }
    }
    // Compared once, after all entries are added; this works because the sums saturate. Exactly
    // MAX_PLACED_TRIANGLES triangles still pass.
    if (triangle_count_ > MAX_PLACED_TRIANGLES || vertex_count_ > MAX_PLACED_VERTICES) {
        throw ModelError("the placed model has more than " + std::to_string(MAX_PLACED_TRIANGLES) +
                         " triangles or " + std::to_string(MAX_PLACED_VERTICES) + " vertices");
    }
}

void PlacedModel::add_build_items() {
    for (std::size_t d = 0; d < documents_.size(); ++d) {
        for (const ObjectReference& item : documents_[d].build_items) {
            std::size_t object = find_object(d, item);
            if (object == kMissing) {
                warnings_.push_back("build item refers to a missing " + describe_reference(item));
            } else {
                // An object named by several items becomes several entries, each with its own
                // transform.
                add_entry(object, item.transform);
            }
        }
    }
}

void PlacedModel::add_entry(std::size_t object, const Transform& transform) {
    // Must come first: the counts copied below are zero until the object is resolved.
    resolve(object, 0);
    const ObjectInfo& info = objects_[object];
    PlacedEntry entry;
    // The number is the position among all entries, named ones included: after "Base", an unnamed
    // second entry is "Object 2".
    entry.name = info.object->name.empty() ? "Object " + std::to_string(entries_.size() + 1)
                                           : info.object->name;
    entry.object = object;
    entry.transform = transform;
    entry.triangle_count = info.triangles;
    entry.vertex_count = info.vertices;
    triangle_count_ = saturating_add(triangle_count_, info.triangles);
    vertex_count_ = saturating_add(vertex_count_, info.vertices);
    entries_.push_back(std::move(entry));
}

// Resolves the object's components and sums what it places, depth first;
// each object once.
void PlacedModel::resolve(std::size_t object, int depth) {
    ObjectInfo& info = objects_[object];
    if (info.state == 2) {
        return;
    }
    // Meeting an object that is still being resolved means the path led back to it, as in A -> B
    // -> A.
    if (info.state == 1) {
        throw ModelError("component cycle through object " + info.object->id);
    }
    // Bounds this recursion on the way down; the height check below covers what this one cannot
    // see.
    if (depth > MAX_COMPONENT_DEPTH) {
        throw ModelError("components nested deeper than " + std::to_string(MAX_COMPONENT_DEPTH) +
                         " levels");
    }
    info.state = 1;
    const Mesh& mesh = info.object->mesh;
    // Vertices of a mesh without triangles are not counted, matching visit_object, which skips
    // such a mesh. The counts written by write_model_bin rely on the two agreeing.
    if (mesh.triangle_count() > 0) {
        info.triangles = mesh.triangle_count();
        info.vertices = mesh.vertex_count();
    }
    for (const ObjectReference& component : info.object->components) {
        // Looked up from the document that holds this object, not from the one whose build item
        // led here.
        std::size_t target = find_object(info.document, component);
        if (target == kMissing) {
            warnings_.push_back("component of object " + info.object->id + " refers to a missing " +
                                describe_reference(component));
            continue;
        }
        resolve(target, depth + 1);
        // objects_ does not grow, so `info` stays valid across the recursion.
        const ObjectInfo& child = objects_[target];
        // An object already resolved returns at once, whatever lies below it, so depth alone
        // misses long chains. If the target has 32 levels below it, depth here may be 0, yet the
        // height becomes 33 and is refused.
        info.height = std::max(info.height, child.height + 1);
        if (info.height > MAX_COMPONENT_DEPTH) {
            throw ModelError("components nested deeper than " +
                             std::to_string(MAX_COMPONENT_DEPTH) + " levels");
        }
        info.triangles = saturating_add(info.triangles, child.triangles);
        info.vertices = saturating_add(info.vertices, child.vertices);
        info.components.push_back(target);
        info.component_transforms.push_back(&component.transform);
    }
    info.state = 2;
}

// A path that names a known document settles the search: if the id is missing there, no other
// document is tried. Without a path the referring document comes first, then the others in order;
// with an unknown path it comes last.
std::size_t PlacedModel::find_object(std::size_t document, const ObjectReference& reference) const {
    if (!reference.path.empty()) {
        std::size_t named = document_named(reference.path);
        if (named != kMissing) {
            return find_in_document(named, reference.object_id);
        }
    }
    // A reference with a path means another part: other documents first.
    bool own_first = reference.path.empty();
    if (own_first) {
        std::size_t found = find_in_document(document, reference.object_id);
        if (found != kMissing) {
            return found;
        }
    }
    for (std::size_t d = 0; d < documents_.size(); ++d) {
        if (d != document) {
            std::size_t found = find_in_document(d, reference.object_id);
            if (found != kMissing) {
                return found;
            }
        }
    }
    return own_first ? kMissing : find_in_document(document, reference.object_id);
}

std::size_t PlacedModel::find_in_document(std::size_t document, const std::string& id) const {
    auto found = ids_[document].find(id);
    return found != ids_[document].end() ? found->second : kMissing;
}

// Drops one leading slash, so "/3D/a.model" finds the part "3D/a.model". Documents without a name
// never match, and the first of equal names answers.
std::size_t PlacedModel::document_named(const std::string& path) const {
    std::string name = path.starts_with('/') ? path.substr(1) : path;
    for (std::size_t d = 0; d < documents_.size(); ++d) {
        if (!documents_[d].name.empty() && same_part_name(documents_[d].name, name)) {
            return d;
        }
    }
    return kMissing;
}

void PlacedModel::visit_meshes(const PlacedEntry& entry, const MeshVisitor& visit) const {
    visit_object(entry.object, entry.transform, visit);
}

void PlacedModel::visit_object(std::size_t object, const Transform& transform,
                               const MeshVisitor& visitor) const {
    const ObjectInfo& info = objects_[object];
    // Skips whole branches that place nothing. Every object walked further thus leads to at least
    // one triangle, so the placed limit also bounds the walk; a tree of empty components could
    // otherwise double at each level.
    if (info.triangles == 0) {
        return;
    }
    if (info.object->mesh.triangle_count() > 0) {
        visitor(info.object->mesh, transform);
    }
    for (std::size_t i = 0; i < info.components.size(); ++i) {
        // The component's own transform goes first, then the parent's. With a component shifted by
        // 10 under a parent that scales by 2, x = 0 lands at 20; swapped, it would land at 10.
        visit_object(info.components[i], compose(*info.component_transforms[i], transform),
                     visitor);
    }
}

}  // namespace renderers::lumrender
