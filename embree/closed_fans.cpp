#include "embree/closed_fans.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "core/scene_measurements.h"
#include "core/world_geometry.h"

namespace vorn::embree {

namespace {

// A triangle seen from one of its corners: the corner and the edge opposite it.
struct Wedge {
    std::uint32_t at;
    std::uint32_t from;
    std::uint32_t to;
};

// Whether the opposite edges of the wedges at one point join into a loop (union-find over their ends).
bool wedges_close_a_loop(const Wedge* first, const Wedge* last, std::vector<std::uint32_t>& ends,
                         std::vector<std::uint32_t>& parent) {
    ends.clear();
    for (const Wedge* w = first; w != last; ++w) {
        ends.push_back(w->from);
        ends.push_back(w->to);
    }
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    parent.resize(ends.size());
    std::iota(parent.begin(), parent.end(), 0u);
    const auto root = [&](std::uint32_t end) {
        auto node = static_cast<std::uint32_t>(std::lower_bound(ends.begin(), ends.end(), end) - ends.begin());
        while (parent[node] != node) node = parent[node] = parent[parent[node]];
        return node;
    };
    for (const Wedge* w = first; w != last; ++w) {
        const std::uint32_t a = root(w->from);
        const std::uint32_t b = root(w->to);
        if (a == b) return true;
        parent[a] = b;
    }
    return false;
}

// a triangle with two corners at one point has no area: no ray meets it, no fan goes through it
bool is_flat(const std::array<std::uint32_t, 3>& p) { return p[0] == p[1] || p[1] == p[2] || p[2] == p[0]; }

std::array<std::uint32_t, 3> corner_ids(const std::vector<std::uint32_t>& ids, const std::array<std::int32_t, 3>& triangle) {
    return {ids[static_cast<std::size_t>(triangle[0])], ids[static_cast<std::size_t>(triangle[1])],
            ids[static_cast<std::size_t>(triangle[2])]};
}

// An edge of a triangle: its ends (lower id first) and the end at the triangle's first corner, kNoAnchor
// where the edge is the one opposite that corner.
struct Edge {
    std::uint32_t low;
    std::uint32_t high;
    std::uint32_t anchor;
};
constexpr std::uint32_t kNoAnchor = 0xFFFFFFFFu;

// The edges of the mesh that one triangle alone holds, as pairs of vertex indices (one index per position).
std::vector<std::array<std::uint32_t, 2>> boundary_edges(const backend::HostMesh& mesh) {
    const std::vector<std::uint32_t> ids = backend::position_ids(mesh.vertices);
    std::vector<std::uint32_t> vertex_of(mesh.vertices.size());
    for (std::size_t v = mesh.vertices.size(); v-- > 0;) vertex_of[ids[v]] = static_cast<std::uint32_t>(v);
    std::vector<std::array<std::uint32_t, 2>> edges;
    edges.reserve(3 * mesh.triangles.size());
    for (const auto& triangle : mesh.triangles) {
        const auto p = corner_ids(ids, triangle);
        if (is_flat(p)) continue;
        for (int c = 0; c < 3; ++c) edges.push_back({std::min(p[c], p[(c + 1) % 3]), std::max(p[c], p[(c + 1) % 3])});
    }
    std::sort(edges.begin(), edges.end());
    std::vector<std::array<std::uint32_t, 2>> boundary;
    for (std::size_t first = 0; first < edges.size();) {
        std::size_t last = first + 1;
        while (last < edges.size() && edges[last] == edges[first]) ++last;
        if (last - first == 1) boundary.push_back({vertex_of[edges[first][0]], vertex_of[edges[first][1]]});
        first = last;
    }
    return boundary;
}

// Per box (lower x, y, z, upper x, y, z), whether it touches or overlaps another (to within rounding of
// the corners moved into it): boxes swept in order along the axis they spread most along.
std::vector<char> touching_boxes(const std::vector<std::array<float, 6>>& boxes) {
    std::vector<char> touching(boxes.size(), 0);
    if (boxes.size() < 2) return touching;
    float lower[3] = {boxes[0][0], boxes[0][1], boxes[0][2]};
    float upper[3] = {boxes[0][3], boxes[0][4], boxes[0][5]};
    for (const auto& box : boxes) {
        for (int c = 0; c < 3; ++c) {
            lower[c] = std::min(lower[c], box[c]);
            upper[c] = std::max(upper[c], box[3 + c]);
        }
    }
    int axis = 0;
    for (int c = 1; c < 3; ++c) {
        if (upper[c] - lower[c] > upper[axis] - lower[axis]) axis = c;
    }
    // a margin of some float steps of the scene's largest coordinate
    float reach = 0.0f;
    for (int c = 0; c < 3; ++c) reach = std::max({reach, std::fabs(lower[c]), std::fabs(upper[c])});
    const float margin = 4.0f * std::numeric_limits<float>::epsilon() * reach;
    std::vector<std::uint32_t> order(boxes.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return boxes[a][axis] < boxes[b][axis]; });
    for (std::size_t p = 0; p < order.size(); ++p) {
        const auto& a = boxes[order[p]];
        for (std::size_t q = p + 1; q < order.size() && boxes[order[q]][axis] <= a[3 + axis] + margin; ++q) {
            const auto& b = boxes[order[q]];
            bool meet = true;
            for (int c = 0; c < 3; ++c) meet = meet && b[c] <= a[3 + c] + margin && a[c] <= b[3 + c] + margin;
            if (meet) touching[order[p]] = touching[order[q]] = 1;
        }
    }
    return touching;
}

}  // namespace

bool default_test_seals(const backend::HostMesh& mesh) {
    const std::vector<std::uint32_t> ids = backend::position_ids(mesh.vertices);
    std::vector<Edge> edges;
    edges.reserve(3 * mesh.triangles.size());
    for (const auto& triangle : mesh.triangles) {
        const auto p = corner_ids(ids, triangle);
        if (is_flat(p)) continue;
        edges.push_back({std::min(p[0], p[1]), std::max(p[0], p[1]), p[0]});
        edges.push_back({std::min(p[1], p[2]), std::max(p[1], p[2]), kNoAnchor});
        edges.push_back({std::min(p[2], p[0]), std::max(p[2], p[0]), p[0]});
    }
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
        return a.low != b.low ? a.low < b.low : a.high < b.high;
    });
    for (std::size_t first = 0; first < edges.size();) {
        std::size_t last = first + 1;
        bool sealed = edges[first].anchor != kNoAnchor;
        for (; last < edges.size() && edges[last].low == edges[first].low && edges[last].high == edges[first].high; ++last) {
            sealed = sealed && edges[last].anchor == edges[first].anchor;
        }
        if (last - first > 1 && !sealed) return false;
        first = last;
    }
    return true;
}

std::vector<char> instances_on_seams(const std::vector<backend::HostMesh>& meshes,
                                     const std::vector<backend::MeshInstance>& instances,
                                     const std::vector<std::array<float, 6>>& boxes) {
    const std::vector<char> candidate = touching_boxes(boxes);
    std::vector<std::vector<std::array<std::uint32_t, 2>>> boundaries(meshes.size());
    std::vector<char> known(meshes.size(), 0);
    std::size_t edge_count = 0;
    for (std::size_t i = 0; i < instances.size(); ++i) {
        if (!candidate[i]) continue;
        const auto m = static_cast<std::size_t>(instances[i].mesh_id);
        if (!known[m]) {
            boundaries[m] = boundary_edges(meshes[m]);
            known[m] = 1;
        }
        edge_count += boundaries[m].size();
    }
    // an open-addressing table of world-space edges (the bits of their ends' coordinates, the lower end
    // first) with the first instance seen holding each: a canopy's leaves give hundreds of thousands
    using Ends = std::array<std::uint32_t, 6>;
    std::size_t capacity = 16;
    while (capacity < 2 * edge_count) capacity *= 2;
    // a slot: the upper half of its edge's hash beside its index into keys and holder, all ones if empty;
    // a probe reads an edge's ends only where the halves agree
    std::vector<std::uint64_t> slots(capacity, ~std::uint64_t{0});
    std::vector<Ends> keys;
    std::vector<std::uint32_t> holder;
    keys.reserve(edge_count);
    holder.reserve(edge_count);
    std::vector<char> on_seam(instances.size(), 0);
    // an instance's edges are moved and hashed first, so that each probe's slot can be asked for some
    // edges ahead: the table is far larger than the caches, and a probe waiting on memory is most of the cost
    std::vector<Ends> batch;
    std::vector<std::uint64_t> hashes;
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < instances.size(); ++i) {
        if (!candidate[i]) continue;
        const auto m = static_cast<std::size_t>(instances[i].mesh_id);
        batch.clear();
        hashes.clear();
        for (const auto& edge : boundaries[m]) {
            Ends& ends = batch.emplace_back();
            for (int k = 0; k < 2; ++k) {
                float moved[3];
                backend::transform_point(instances[i].transform, meshes[m].vertices[edge[k]].data(), moved);
                for (int c = 0; c < 3; ++c) ends[3 * k + c] = backend::coordinate_key(moved[c]);
            }
            if (std::lexicographical_compare(ends.begin() + 3, ends.end(), ends.begin(), ends.begin() + 3)) {
                std::rotate(ends.begin(), ends.begin() + 3, ends.end());
            }
            std::uint64_t hash = 0;
            for (const std::uint32_t word : ends) hash = (hash ^ word) * 0x9E3779B97F4A7C15ull;
            hashes.push_back(hash ^ (hash >> 29));
        }
        for (std::size_t e = 0; e < batch.size(); ++e) {
#if defined(__GNUC__)
            if (e + kAhead < batch.size()) __builtin_prefetch(&slots[hashes[e + kAhead] & (capacity - 1)]);
#endif
            const std::uint64_t tag = hashes[e] & 0xFFFFFFFF00000000ull;
            for (std::size_t slot = hashes[e] & (capacity - 1);; slot = (slot + 1) & (capacity - 1)) {
                const std::uint64_t entry = slots[slot];
                if (entry == ~std::uint64_t{0}) {
                    slots[slot] = tag | keys.size();
                    keys.push_back(batch[e]);
                    holder.push_back(static_cast<std::uint32_t>(i));
                    break;
                }
                const auto k = static_cast<std::uint32_t>(entry);
                if ((entry & 0xFFFFFFFF00000000ull) == tag && keys[k] == batch[e]) {
                    if (holder[k] != i) on_seam[i] = on_seam[holder[k]] = 1;
                    break;
                }
            }
        }
    }
    return on_seam;
}

bool has_closed_fan(const backend::HostMesh& mesh) {
    const std::vector<std::uint32_t> ids = backend::position_ids(mesh.vertices);
    const auto corners = [&](const std::array<std::int32_t, 3>& triangle) { return corner_ids(ids, triangle); };
    // a loop needs three triangles at its point: most points of a mesh of separate leaves have fewer
    std::vector<std::uint8_t> uses(mesh.vertices.size(), 0);
    for (const auto& triangle : mesh.triangles) {
        const auto p = corners(triangle);
        if (is_flat(p)) continue;
        for (const std::uint32_t at : p) uses[at] = static_cast<std::uint8_t>(std::min(3, uses[at] + 1));
    }
    std::vector<Wedge> wedges;
    for (const auto& triangle : mesh.triangles) {
        const auto p = corners(triangle);
        if (is_flat(p)) continue;
        for (int c = 0; c < 3; ++c) {
            if (uses[p[c]] == 3) wedges.push_back({p[c], p[(c + 1) % 3], p[(c + 2) % 3]});
        }
    }
    std::sort(wedges.begin(), wedges.end(), [](const Wedge& a, const Wedge& b) { return a.at < b.at; });
    std::vector<std::uint32_t> ends;
    std::vector<std::uint32_t> parent;
    for (std::size_t first = 0; first < wedges.size();) {
        std::size_t last = first + 1;
        while (last < wedges.size() && wedges[last].at == wedges[first].at) ++last;
        if (wedges_close_a_loop(wedges.data() + first, wedges.data() + last, ends, parent)) return true;
        first = last;
    }
    return false;
}

}  // namespace vorn::embree
