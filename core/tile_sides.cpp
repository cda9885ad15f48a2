#include "core/tile_sides.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/boxes.h"

namespace vorn::backend {

namespace {

bool by_place(const SidePost& a, const SidePost& b) { return a.along < b.along || (a.along == b.along && a.z < b.z); }

// The height of the line through `posts` (sorted, one per place) at `along`, inside their stretch.
double height_on(const std::vector<SidePost>& posts, double along) {
    const auto next = std::lower_bound(posts.begin(), posts.end(), along,
                                       [](const SidePost& p, double at) { return p.along < at; });
    if (next == posts.end()) return posts.back().z;
    if (next->along == along || next == posts.begin()) return next->z;
    const SidePost& before = *(next - 1);
    const double t = (along - before.along) / (next->along - before.along);
    return before.z + t * (next->z - before.z);
}

// The largest difference of `posts` from the line of `line` where they lie within its stretch; -1 for none.
double largest_step_from(const std::vector<SidePost>& posts, const std::vector<SidePost>& line) {
    double largest = -1.0;
    for (const SidePost& p : posts) {
        if (p.along < line.front().along || p.along > line.back().along) continue;
        largest = std::max(largest, std::fabs(p.z - height_on(line, p.along)));
    }
    return largest;
}

// A transform that scales and translates x, y and z apart, z upward.
bool axis_aligned(const float m[12]) {
    return m[1] == 0.0f && m[2] == 0.0f && m[4] == 0.0f && m[6] == 0.0f && m[8] == 0.0f && m[9] == 0.0f &&
           m[0] != 0.0f && m[5] != 0.0f && m[10] > 0.0f;
}

}  // namespace

MeshSides mesh_sides(const HostMesh& mesh) {
    MeshSides out;
    if (mesh.vertices.empty()) return out;
    out.box = mesh_box(mesh);
    const std::array<float, 6>& box = out.box;
    for (const auto& v : mesh.vertices) {
        for (int k = 0; k < kTileSides; ++k) {
            const int axis = k / 2;
            if (v[axis] == box[3 * (k % 2) + axis]) out.sides[k].push_back({v[1 - axis], v[2]});
        }
    }
    for (int k = 0; k < kTileSides; ++k) {
        std::vector<SidePost>& posts = out.sides[k];
        std::sort(posts.begin(), posts.end(), by_place);
        posts.erase(std::unique(posts.begin(), posts.end(),
                                [](const SidePost& a, const SidePost& b) { return a.along == b.along && a.z == b.z; }),
                    posts.end());
        const int across = 1 - k / 2;
        bool height_field = posts.size() >= 2 && posts.front().along == box[across] && posts.back().along == box[3 + across];
        for (std::size_t i = 1; i < posts.size() && height_field; ++i) height_field = posts[i].along != posts[i - 1].along;
        if (!height_field) posts.clear();
    }
    return out;
}

PlacedSides placed_sides(const MeshSides& object_sides, const float m[12]) {
    PlacedSides out;
    if (!axis_aligned(m) || !(object_sides.box[0] <= object_sides.box[3])) return out;
    out.placed = true;
    const double scale[3] = {m[0], m[5], m[10]};
    const double shift[3] = {m[3], m[7], m[11]};
    for (int a = 0; a < 3; ++a) {
        const double lo = scale[a] * object_sides.box[a] + shift[a];
        const double hi = scale[a] * object_sides.box[3 + a] + shift[a];
        out.box[a] = std::min(lo, hi);
        out.box[3 + a] = std::max(lo, hi);
    }
    for (int k = 0; k < kTileSides; ++k) {
        const int axis = k / 2;
        const int across = 1 - axis;
        // a mirrored axis turns the mesh's low side into the world's high side
        const int object_side = scale[axis] > 0.0 ? k : (k ^ 1);
        std::vector<SidePost>& posts = out.sides[k];
        for (const SidePost& p : object_sides.sides[object_side]) {
            posts.push_back({scale[across] * p.along + shift[across], scale[2] * p.z + shift[2]});
        }
        if (scale[across] < 0.0) std::reverse(posts.begin(), posts.end());
    }
    return out;
}

double largest_height_step(const std::vector<SidePost>& a, const std::vector<SidePost>& b) {
    if (a.empty() || b.empty()) return -1.0;
    return std::max(largest_step_from(a, b), largest_step_from(b, a));
}

std::vector<FacingTiles> facing_tiles(const SceneDescription& scene) {
    const std::vector<HostMesh>& meshes = scene.meshes();
    const std::vector<MeshInstance>& instances = scene.instances();
    std::vector<std::optional<MeshSides>> measured(meshes.size());
    const auto sides_of = [&](std::size_t mesh) -> const MeshSides& {
        if (!measured[mesh]) measured[mesh] = mesh_sides(meshes[mesh]);
        return *measured[mesh];
    };
    // the boxes, from each mesh's box once: a mesh's sides are measured only for instances that face another
    std::vector<std::optional<std::array<float, 6>>> mesh_boxes(meshes.size());
    std::vector<std::array<double, 6>> boxes(instances.size());
    std::vector<std::size_t> placed;
    for (std::size_t i = 0; i < instances.size(); ++i) {
        const auto mesh = static_cast<std::size_t>(instances[i].mesh_id);
        if (!axis_aligned(instances[i].transform) || meshes[mesh].vertices.empty()) continue;
        if (!mesh_boxes[mesh]) mesh_boxes[mesh] = mesh_box(meshes[mesh]);
        const std::array<float, 6>& b = *mesh_boxes[mesh];
        boxes[i] = world_box(std::array<double, 6>{b[0], b[1], b[2], b[3], b[4], b[5]}, instances[i].transform);
        placed.push_back(i);
    }
    std::vector<FacingTiles> found;
    for (int axis = 0; axis < 2; ++axis) {
        const int across = 1 - axis;
        std::vector<std::size_t> order = placed;
        std::sort(order.begin(), order.end(), [&](std::size_t p, std::size_t q) { return boxes[p][axis] < boxes[q][axis]; });
        for (const std::size_t low : placed) {
            const std::array<double, 6>& a = boxes[low];
            const double width = a[3 + axis] - a[axis];
            if (!(width > 0.0)) continue;
            const auto first = std::lower_bound(order.begin(), order.end(), a[3 + axis] - 0.5 * width,
                                                [&](std::size_t q, double at) { return boxes[q][axis] < at; });
            for (auto it = first; it != order.end() && boxes[*it][axis] <= a[3 + axis] + 0.5 * width; ++it) {
                const std::size_t high = *it;
                const std::array<double, 6>& b = boxes[high];
                const double gap = b[axis] - a[3 + axis];
                const double narrower = std::min(width, b[3 + axis] - b[axis]);
                if (high == low || !(b[axis] > a[axis]) || !(std::fabs(gap) < 0.5 * narrower)) continue;
                const double shared = std::min(a[3 + across], b[3 + across]) - std::max(a[across], b[across]);
                const double wider = std::max(a[3 + across] - a[across], b[3 + across] - b[across]);
                if (!(wider > 0.0) || !(shared >= 0.9 * wider)) continue;
                const PlacedSides sa = placed_sides(sides_of(static_cast<std::size_t>(instances[low].mesh_id)),
                                                    instances[low].transform);
                const std::vector<SidePost>& from = sa.sides[2 * axis + 1];
                if (from.size() < 3) continue;
                const PlacedSides sb = placed_sides(sides_of(static_cast<std::size_t>(instances[high].mesh_id)),
                                                    instances[high].transform);
                const std::vector<SidePost>& to = sb.sides[2 * axis];
                if (to.size() < 3) continue;
                found.push_back({low, high, axis, gap, largest_height_step(from, to), a[3 + axis], shared});
            }
        }
    }
    std::sort(found.begin(), found.end(), [](const FacingTiles& p, const FacingTiles& q) {
        return p.low < q.low || (p.low == q.low && (p.high < q.high || (p.high == q.high && p.axis < q.axis)));
    });
    return found;
}

}  // namespace vorn::backend
