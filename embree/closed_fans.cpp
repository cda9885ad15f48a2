#include "embree/closed_fans.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

namespace vorn::embree {

namespace {

// One index per distinct vertex position (+0 and -0 are one position), by an open-addressing table: a
// build of a million-triangle mesh should not wait on a sort of its vertices.
std::vector<std::uint32_t> position_ids(const std::vector<std::array<float, 3>>& vertices) {
    using Key = std::array<std::uint32_t, 3>;
    const auto key_of = [](const std::array<float, 3>& p) {
        Key key;
        for (int c = 0; c < 3; ++c) {
            const float value = p[c] == 0.0f ? 0.0f : p[c];
            std::memcpy(&key[c], &value, sizeof(float));
        }
        return key;
    };
    std::size_t capacity = 16;
    while (capacity < 2 * vertices.size()) capacity *= 2;
    constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
    std::vector<std::uint32_t> slots(capacity, kEmpty);  // the first vertex index seen at a position
    std::vector<std::uint32_t> ids(vertices.size());
    std::uint32_t distinct = 0;
    for (std::size_t v = 0; v < vertices.size(); ++v) {
        const Key key = key_of(vertices[v]);
        std::uint64_t hash = (std::uint64_t{key[0]} * 0x9E3779B97F4A7C15ull) ^ (std::uint64_t{key[1]} * 0xC2B2AE3D27D4EB4Full) ^
                             (std::uint64_t{key[2]} * 0x165667B19E3779F9ull);
        hash ^= hash >> 29;
        for (std::size_t slot = hash & (capacity - 1);; slot = (slot + 1) & (capacity - 1)) {
            if (slots[slot] == kEmpty) {
                slots[slot] = static_cast<std::uint32_t>(v);
                ids[v] = distinct++;
                break;
            }
            if (key_of(vertices[slots[slot]]) == key) {
                ids[v] = ids[slots[slot]];
                break;
            }
        }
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
    const auto corners = [&](const std::array<std::int32_t, 3>& triangle) {
        return std::array<std::uint32_t, 3>{ids[static_cast<std::size_t>(triangle[0])],
                                            ids[static_cast<std::size_t>(triangle[1])],
                                            ids[static_cast<std::size_t>(triangle[2])]};
    };
    // a triangle with two corners at one point has no area: no ray meets it, no fan goes through it
    const auto flat = [](const std::array<std::uint32_t, 3>& p) { return p[0] == p[1] || p[1] == p[2] || p[2] == p[0]; };
    // a loop needs three triangles at its point: most points of a mesh of separate leaves have fewer
    std::vector<std::uint8_t> uses(mesh.vertices.size(), 0);
    for (const auto& triangle : mesh.triangles) {
        const auto p = corners(triangle);
        if (flat(p)) continue;
        for (const std::uint32_t at : p) uses[at] = static_cast<std::uint8_t>(std::min(3, uses[at] + 1));
    }
    std::vector<Wedge> wedges;
    for (const auto& triangle : mesh.triangles) {
        const auto p = corners(triangle);
        if (flat(p)) continue;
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
