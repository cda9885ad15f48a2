/*
 * Measures the height profile along the vertical sides of a mesh's box, and finds pairs of
 * instances whose sides face each other closely enough to meet as neighbouring tiles.
 * measure_tile_sides works once in object space and keeps a profile only where it is a height
 * field over the full side. placed_sides and facing_tiles carry those stored profiles into the
 * world through axis-aligned transforms, so they depend on mesh.facts being filled first.
 * facing_tiles narrows the candidates by a grid of box corners, then by box overlap, and reads the
 * profiles last. Side k lies on axis k / 2, at the low face when k is even and the high face when
 * odd.
 */
#include "core/tile_sides.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/boxes.h"
#include "core/instance_seams.h"

namespace vorn::backend {

namespace {

// Place comes before height, so posts at one place end up adjacent and exact repeats touch, as the
// unique and duplicate-place tests in measure_tile_sides need.
bool by_place(const SidePost& a, const SidePost& b) { return a.along < b.along || (a.along == b.along && a.z < b.z); }

// The height of the line through `posts` (sorted, one per place) at `along`, inside their stretch.
double height_on(const std::vector<SidePost>& posts, double along) {
    const auto next = std::lower_bound(posts.begin(), posts.end(), along,
                                       [](const SidePost& p, double at) { return p.along < at; });
    // Past the last post the line stays flat at its height.
    if (next == posts.end()) return posts.back().z;
    // The begin test also guards the step back to next - 1. Past it, before.along < along <
    // next->along, so the division below has a positive divisor. Posts (0, 1) and (2, 3) at 0.5
    // give t = 0.25 and height 1.5.
    if (next->along == along || next == posts.begin()) return next->z;
    const SidePost& before = *(next - 1);
    const double t = (along - before.along) / (next->along - before.along);
    return before.z + t * (next->z - before.z);
}

// The largest difference of `posts` from the line of `line` where they lie within its stretch; -1 for none.
double largest_step_from(const std::vector<SidePost>& posts, const std::vector<SidePost>& line) {
    double largest = -1.0;
    for (const SidePost& p : posts) {
        // Posts beyond the line's ends are skipped, not compared with an extended height. `line`
        // must not be empty, which largest_height_step checks first.
        if (p.along < line.front().along || p.along > line.back().along) continue;
        largest = std::max(largest, std::fabs(p.z - height_on(line, p.along)));
    }
    return largest;
}

// A transform that scales and translates x, y and z apart, z upward.
bool axis_aligned(const float m[12]) {
    // m holds three rows of four, with the translation in m[3], m[7] and m[11]. Negative x or y
    // scales pass as mirrors, while a quarter turn about z fails because m[0] and m[5] are then 0.
    return m[1] == 0.0f && m[2] == 0.0f && m[4] == 0.0f && m[6] == 0.0f && m[8] == 0.0f && m[9] == 0.0f &&
           m[0] != 0.0f && m[5] != 0.0f && m[10] > 0.0f;
}

}  // namespace

std::array<std::vector<SidePost>, kTileSides> measure_tile_sides(const std::vector<std::array<float, 3>>& vertices,
                                                                const MeshFacts& facts) {
    std::array<std::vector<SidePost>, kTileSides> out;
    const std::array<float, 6>& box = facts.box;
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        if (!facts.vertex_used(i)) continue;
        const auto& v = vertices[i];
        for (int k = 0; k < kTileSides; ++k) {
            const int axis = k / 2;
            // The comparison is exact, so a vertex one rounding step inside the face is not on the
            // side. A corner vertex lands on two sides.
            if (v[axis] == box[3 * (k % 2) + axis]) out[k].push_back({v[1 - axis], v[2]});
        }
    }
    for (int k = 0; k < kTileSides; ++k) {
        std::vector<SidePost>& posts = out[k];
        std::sort(posts.begin(), posts.end(), by_place);
        // Only posts equal in both place and height merge. Two heights at one place survive to
        // fail the test below.
        posts.erase(std::unique(posts.begin(), posts.end(),
                                [](const SidePost& a, const SidePost& b) { return a.along == b.along && a.z == b.z; }),
                    posts.end());
        const int across = 1 - k / 2;
        // The profile must reach both ends of the side exactly. With a side from 0 to 10, posts at
        // 0, 5 and 10 pass, posts at 0 and 9 do not, and two heights at 5 clear the side as well.
        bool height_field = posts.size() >= 2 && posts.front().along == box[across] && posts.back().along == box[3 + across];
        for (std::size_t i = 1; i < posts.size() && height_field; ++i) height_field = posts[i].along != posts[i - 1].along;
        if (!height_field) posts.clear();
    }
    return out;
}

namespace {

int object_side_of(const float m[12], int side) {
    // a mirrored axis turns the mesh's low side into the world's high side
    return m[5 * (side / 2)] > 0.0f ? side : (side ^ 1);
}

std::vector<SidePost> placed_side(const HostMesh& mesh, const float m[12], int side) {
    const int across = 1 - side / 2;
    const double scale = m[5 * across], shift = m[4 * across + 3];
    std::vector<SidePost> posts;
    const std::vector<SidePost>& object = mesh.facts.tile_sides[object_side_of(m, side)];
    posts.reserve(object.size());
    for (const SidePost& p : object) {
        posts.push_back({scale * p.along + shift, static_cast<double>(m[10]) * p.z + m[11]});
    }
    // A negative scale reverses the order along the side, and height_on needs ascending posts for
    // its bisection.
    if (scale < 0.0) std::reverse(posts.begin(), posts.end());
    return posts;
}

}  // namespace

PlacedSides placed_sides(const HostMesh& mesh, const float m[12]) {
    PlacedSides out;
    const std::array<float, 6>& box = mesh.facts.box;
    // The negated comparison also turns away a box with its ends inverted or NaN.
    if (!axis_aligned(m) || !(box[0] <= box[3])) return out;
    out.placed = true;
    for (int a = 0; a < 3; ++a) {
        const double scale = m[5 * a], shift = m[4 * a + 3];
        const double lo = scale * box[a] + shift;
        const double hi = scale * box[3 + a] + shift;
        // A mirrored axis swaps the ends: 1 to 3 under scale -2 and shift 10 gives 8 and 4, stored
        // as 4 to 8.
        out.box[a] = std::min(lo, hi);
        out.box[3 + a] = std::max(lo, hi);
    }
    for (int k = 0; k < kTileSides; ++k) out.sides[k] = placed_side(mesh, m, k);
    return out;
}

// The gap between two piecewise linear profiles peaks at a post of one of them or at an end of
// their shared stretch, which is itself a post. Testing the posts of each against the line of the
// other therefore finds the maximum. The result is -1 when a profile is empty or the stretches do
// not meet.
double largest_height_step(const std::vector<SidePost>& a, const std::vector<SidePost>& b) {
    if (a.empty() || b.empty()) return -1.0;
    return std::max(largest_step_from(a, b), largest_step_from(b, a));
}

namespace {

// The instances by the cell of their boxes' lower corner in plan, cells `size` wide: one sorted list of
// (cell, instance), a cell's instances found by bisection.
class CornerCells {
public:
    CornerCells(const std::vector<std::array<double, 6>>& boxes, const std::vector<std::size_t>& ids, double size)
        : size_(size) {
        entries_.reserve(ids.size());
        for (const std::size_t i : ids) entries_.push_back({key(cell(boxes[i][0]), cell(boxes[i][1])), i});
        std::sort(entries_.begin(), entries_.end());
    }
    // floor, unlike a plain cast, keeps -0.5 and 0.5 in different cells.
    std::int64_t cell(double at) const { return static_cast<std::int64_t>(std::floor(at / size_)); }
    // The instances whose corner may lie in [x0, x1] x [y0, y1].
    template <class Visit>
    void visit(double x0, double x1, double y0, double y1, const Visit& each) const {
        for (std::int64_t i = cell(x0); i <= cell(x1); ++i) {
            for (std::int64_t j = cell(y0); j <= cell(y1); ++j) {
                const std::uint64_t k = key(i, j);
                // Index 0 sorts before any other in its cell, so the search lands on the cell's
                // first entry.
                auto it = std::lower_bound(entries_.begin(), entries_.end(), std::pair<std::uint64_t, std::size_t>{k, 0});
                for (; it != entries_.end() && it->first == k; ++it) each(it->second);
            }
        }
    }

private:
    // Different cells can share a key, so a visit may hand over far instances, and the visitor has
    // to test the boxes itself.
    static std::uint64_t key(std::int64_t i, std::int64_t j) {
        return static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(j);
    }
    double size_;
    std::vector<std::pair<std::uint64_t, std::size_t>> entries_;
};

}  // namespace

TileLayout facing_tiles(const std::vector<HostMesh>& meshes, const std::vector<MeshInstance>& instances) {
    // only instances of a mesh with a tile's side take part: a layout of leaves and quads pairs nothing
    const auto tile_side = [](const HostMesh& mesh, int k) { return mesh.facts.tile_sides[k].size() >= 3; };
    std::vector<char> has_side(meshes.size(), 0);
    for (std::size_t m = 0; m < meshes.size(); ++m) {
        for (int k = 0; k < kTileSides; ++k) has_side[m] = static_cast<char>(has_side[m] || tile_side(meshes[m], k));
    }
    if (std::none_of(has_side.begin(), has_side.end(), [](char h) { return h != 0; })) return {};
    // Indexed by instance; entries of instances left out of `placed` stay zero and are not read.
    std::vector<std::array<double, 6>> boxes(instances.size());
    std::vector<std::size_t> placed;
    std::vector<double> widths;
    for (std::size_t i = 0; i < instances.size(); ++i) {
        const auto mesh = static_cast<std::size_t>(instances[i].mesh_id);
        if (!has_side[mesh] || !axis_aligned(instances[i].transform)) continue;
        const std::array<float, 6>& b = meshes[mesh].facts.box;
        boxes[i] = world_box(std::array<double, 6>{b[0], b[1], b[2], b[3], b[4], b[5]}, instances[i].transform);
        const double width = std::max(boxes[i][3] - boxes[i][0], boxes[i][4] - boxes[i][1]);
        if (!(width > 0.0) || !std::isfinite(width)) continue;
        placed.push_back(i);
        widths.push_back(width);
    }
    const auto side_of = [&](std::size_t instance, int side, std::vector<SidePost>& posts) {
        const HostMesh& mesh = meshes[static_cast<std::size_t>(instances[instance].mesh_id)];
        if (!tile_side(mesh, object_side_of(instances[instance].transform, side))) return false;
        posts = placed_side(mesh, instances[instance].transform, side);
        return true;
    };
    // the tolerance of the corners on a world side of an instance: its mesh box's face there, placed
    const auto side_tolerance = [&](std::size_t instance, int side) {
        const float* m = instances[instance].transform;
        const int object = object_side_of(m, side);
        std::array<float, 6> face = meshes[static_cast<std::size_t>(instances[instance].mesh_id)].facts.box;
        // Flattens the box onto the chosen face, so the tolerance comes from the corners there and
        // not from the opposite face.
        face[object / 2] = face[3 + object / 2] = face[3 * (object % 2) + object / 2];
        return static_cast<double>(instance_seam_tolerance(face, m));
    };
    std::vector<FacingTiles> found;
    // The median below would index an empty list. The positive, finite widths kept above also make
    // a valid cell size.
    if (placed.empty()) return {};
    // cells as wide as the typical instance: a tile finds its neighbours in a cell or two
    std::nth_element(widths.begin(), widths.begin() + static_cast<std::ptrdiff_t>(widths.size() / 2), widths.end());
    const CornerCells cells(boxes, placed, widths[widths.size() / 2]);
    std::vector<SidePost> from, to;
    for (int axis = 0; axis < 2; ++axis) {
        const int across = 1 - axis;
        for (const std::size_t low : placed) {
            const std::array<double, 6>& a = boxes[low];
            const double width = a[3 + axis] - a[axis];
            const double breadth = a[3 + across] - a[across];
            if (!(width > 0.0) || !(breadth > 0.0)) continue;
            // a neighbour sharing 90 % of the wider breadth starts within 0.1 / 0.9 of this one's breadth
            double lo[2], hi[2];
            lo[axis] = a[3 + axis] - 0.5 * width;
            hi[axis] = a[3 + axis] + 0.5 * width;
            // Take a breadth of 9 beside one of 10 that starts 1 lower: they share 9, just 90 % of
            // the wider, and 0.12 x 9 = 1.08 still reaches that start.
            lo[across] = a[across] - 0.12 * breadth;
            hi[across] = a[across] + 0.12 * breadth;
            bool sides_read = false;
            bool low_is_tile = false;
            cells.visit(lo[0], hi[0], lo[1], hi[1], [&](std::size_t high) {
                const std::array<double, 6>& b = boxes[high];
                const double gap = b[axis] - a[3 + axis];
                const double narrower = std::min(width, b[3 + axis] - b[axis]);
                // Requiring the higher start for `high` fixes the roles, so a pair is not also
                // reported the other way round, and drops copies placed at the same start. A
                // negative gap is an overlap: 0 to 10 beside 9.8 to 19.8 gives -0.2, well within
                // half the narrower width.
                if (high == low || !(b[axis] > a[axis]) || !(std::fabs(gap) < 0.5 * narrower)) return;
                const double shared = std::min(a[3 + across], b[3 + across]) - std::max(a[across], b[across]);
                const double wider = std::max(breadth, b[3 + across] - b[across]);
                if (!(shared >= 0.9 * wider)) return;
                // The profile of `low` is placed at most once per axis, and only after some
                // neighbour passes the box tests; `from` then serves its later neighbours.
                if (!sides_read) {
                    sides_read = true;
                    low_is_tile = side_of(low, 2 * axis + 1, from);
                }
                if (!low_is_tile || !side_of(high, 2 * axis, to)) return;
                const double tolerance = std::max(side_tolerance(low, 2 * axis + 1), side_tolerance(high, 2 * axis));
                found.push_back({low, high, axis, gap, largest_height_step(from, to), a[3 + axis], shared, tolerance});
            });
        }
    }
    // Gives an order that does not depend on how the cells were walked.
    std::sort(found.begin(), found.end(), [](const FacingTiles& p, const FacingTiles& q) {
        return p.low < q.low || (p.low == q.low && (p.high < q.high || (p.high == q.high && p.axis < q.axis)));
    });
    return {std::move(found)};
}

}  // namespace vorn::backend
