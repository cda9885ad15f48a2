#include "embree/closed_fans.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <vector>

namespace vorn::embree {

namespace {

// One index per distinct vertex position (+0 and -0 are one position).
std::vector<std::uint32_t> position_ids(const std::vector<std::array<float, 3>>& vertices) {
    std::vector<std::uint32_t> order(vertices.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return vertices[a] < vertices[b]; });
    std::vector<std::uint32_t> ids(vertices.size());
    std::uint32_t id = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (k > 0 && vertices[order[k]] != vertices[order[k - 1]]) ++id;
        ids[order[k]] = id;
    }
    return ids;
}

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

}  // namespace

bool has_closed_fan(const backend::HostMesh& mesh) {
    const std::vector<std::uint32_t> ids = position_ids(mesh.vertices);
    std::vector<Wedge> wedges;
    wedges.reserve(3 * mesh.triangles.size());
    for (const auto& triangle : mesh.triangles) {
        const std::uint32_t p[3] = {ids[static_cast<std::size_t>(triangle[0])], ids[static_cast<std::size_t>(triangle[1])],
                                    ids[static_cast<std::size_t>(triangle[2])]};
        // a triangle with two corners at one point has no area: no ray meets it, no fan goes through it
        if (p[0] == p[1] || p[1] == p[2] || p[2] == p[0]) continue;
        for (int c = 0; c < 3; ++c) wedges.push_back({p[c], p[(c + 1) % 3], p[(c + 2) % 3]});
    }
    std::sort(wedges.begin(), wedges.end(), [](const Wedge& a, const Wedge& b) { return a.at < b.at; });
    std::vector<std::uint32_t> ends;
    std::vector<std::uint32_t> parent;
    for (std::size_t first = 0; first < wedges.size();) {
        std::size_t last = first + 1;
        while (last < wedges.size() && wedges[last].at == wedges[first].at) ++last;
        if (last - first >= 3 && wedges_close_a_loop(wedges.data() + first, wedges.data() + last, ends, parent)) {
            return true;
        }
        first = last;
    }
    return false;
}

}  // namespace vorn::embree
