/*
 * Serialises a placed model as the viewer's mesh stream, entry by entry. The counts come from the
 * entries and the data from visit_meshes, so the stream is only well formed while both cover the
 * same meshes. All output passes through a BlockWriter, which gathers it into blocks and remembers
 * a failed write until the end. model_bin_size adds up the same layout from the counts alone; a
 * change to the layout has to be made in both places.
 */
#include "renderers/lumrender/model_bin.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace renderers::lumrender {

namespace {

static_assert(std::endian::native == std::endian::little,
              "model_bin numbers are written by copying little-endian bytes");

// Collects bytes in a block and hands full blocks to the file.
class BlockWriter {
  public:
    explicit BlockWriter(std::FILE* out) : out_(out) { block_.reserve(kBlockBytes); }

    void bytes(const void* data, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        // Data may straddle blocks: with 4 bytes of room, a 12-byte vertex is split into 4 and 8.
        while (size > 0) {
            std::size_t room = kBlockBytes - block_.size();
            std::size_t take = size < room ? size : room;
            block_.insert(block_.end(), p, p + take);
            p += take;
            size -= take;
            if (block_.size() == kBlockBytes) {
                flush();
            }
        }
    }

    void u32(uint32_t value) { bytes(&value, sizeof value); }

    // Returns whether every write so far succeeded, since ok_ never turns true again. bytes()
    // ignores the result, so the caller has to flush at the end, both for the last partial block
    // and for the verdict.
    bool flush() {
        if (!block_.empty() &&
            std::fwrite(block_.data(), 1, block_.size(), out_) != block_.size()) {
            ok_ = false;
        }
        block_.clear();
        return ok_;
    }

  private:
    static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
    std::FILE* out_;
    std::vector<unsigned char> block_;
    bool ok_ = true;
};

void write_vertices(const PlacedModel& model, const PlacedEntry& entry, BlockWriter& writer) {
    model.visit_meshes(entry, [&](const Mesh& mesh, const Transform& transform) {
        // Needs whole x, y, z triples in the array.
        for (std::size_t v = 0; v < mesh.vertices.size(); v += 3) {
            float placed[3];
            transform.apply(&mesh.vertices[v], placed);
            writer.bytes(placed, sizeof placed);
        }
    });
}

void write_triangles(const PlacedModel& model, const PlacedEntry& entry, BlockWriter& writer) {
    // Each mesh numbers its vertices from 0, but the entry has one joint list. After a mesh of 8
    // vertices, index 2 of the next mesh is written as 10. Meshes must therefore come in the same
    // order as in write_vertices.
    uint32_t offset = 0;
    model.visit_meshes(entry, [&](const Mesh& mesh, const Transform&) {
        for (uint32_t index : mesh.triangles) {
            writer.u32(index + offset);
        }
        offset += static_cast<uint32_t>(mesh.vertex_count());
    });
}

}  // namespace

uint64_t model_bin_size(const PlacedModel& model) {
    uint64_t size = 4;  // object count
    for (const PlacedEntry& entry : model.entries()) {
        // "Cube" with 8 vertices and 12 triangles takes 4 + 4 + 4 + 96 + 4 + 144 = 256 bytes, so a
        // model of just this entry has 260.
        size += 4 + entry.name.size() + 4 + 12 * entry.vertex_count + 4 + 12 * entry.triangle_count;
    }
    return size;
}

bool write_model_bin(const PlacedModel& model, std::FILE* out) {
    BlockWriter writer(out);
    writer.u32(static_cast<uint32_t>(model.entries().size()));
    for (const PlacedEntry& entry : model.entries()) {
        writer.u32(static_cast<uint32_t>(entry.name.size()));
        writer.bytes(entry.name.data(), entry.name.size());
        // Both counts lie within the placed model's limits, far below 2^32.
        writer.u32(static_cast<uint32_t>(entry.vertex_count));
        write_vertices(model, entry, writer);
        writer.u32(static_cast<uint32_t>(entry.triangle_count));
        write_triangles(model, entry, writer);
    }
    // fwrite may leave data in the stream's own buffer, so a full disk can show up only at fflush.
    return writer.flush() && std::fflush(out) == 0;
}

}  // namespace renderers::lumrender
