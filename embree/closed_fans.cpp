#include "embree/closed_fans.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "core/scene_measurements.h"
#include "core/union_find.h"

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
                         backend::UnionFind& sets) {
    ends.clear();
    for (const Wedge* w = first; w != last; ++w) {
        ends.push_back(w->from);
        ends.push_back(w->to);
    }
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    sets.reset(ends.size());
    const auto node = [&](std::uint32_t end) {
        return static_cast<std::uint32_t>(std::lower_bound(ends.begin(), ends.end(), end) - ends.begin());
    };
    for (const Wedge* w = first; w != last; ++w) {
        if (!sets.join(node(w->from), node(w->to))) return true;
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

}  // namespace

bool default_test_seals(const backend::HostMesh& mesh) { return default_test_seals(mesh, mesh.facts.position_ids); }

bool default_test_seals(const backend::HostMesh& mesh, const std::vector<std::uint32_t>& ids) {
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

ClosedFanCentres closed_fan_centres(const backend::HostMesh& mesh) {
    return closed_fan_centres(mesh, mesh.facts.position_ids);
}

ClosedFanCentres closed_fan_centres(const backend::HostMesh& mesh, const std::vector<std::uint32_t>& ids) {
    ClosedFanCentres out;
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
    backend::UnionFind sets;
    std::vector<std::uint32_t> centre_of_position;
    for (std::size_t first = 0; first < wedges.size();) {
        std::size_t last = first + 1;
        while (last < wedges.size() && wedges[last].at == wedges[first].at) ++last;
        if (wedges_close_a_loop(wedges.data() + first, wedges.data() + last, ends, sets)) {
            if (centre_of_position.empty()) centre_of_position.assign(mesh.vertices.size(), kNoCentre);
            centre_of_position[wedges[first].at] = out.count++;
        }
        first = last;
    }
    if (out.count == 0) return out;
    out.of_vertex.resize(mesh.vertices.size());
    for (std::size_t v = 0; v < mesh.vertices.size(); ++v) out.of_vertex[v] = centre_of_position[ids[v]];
    return out;
}

bool has_closed_fan(const backend::HostMesh& mesh) { return closed_fan_centres(mesh).count > 0; }

}  // namespace vorn::embree
