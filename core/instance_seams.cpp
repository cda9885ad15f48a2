#include "core/instance_seams.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>
#include <utility>

#include "core/box_meetings.h"
#include "core/boxes.h"
#include "core/scene_measurements.h"
#include "core/world_geometry.h"

namespace vorn::backend {

namespace {

// The working arrays of seam_edges, kept from one mesh to the next: a ground of a tile per mesh has
// thousands of meshes of a few vertices each.
struct SeamScratch {
    std::vector<std::uint8_t> faces;     // per vertex, the box faces it lies in (bit c lower, 3 + c upper)
    std::vector<std::uint32_t> in_face;  // the vertices in a face
    std::vector<std::uint32_t> ids;      // per vertex in a face its position id, else kOff
    std::vector<std::uint32_t> vertex_of;  // per position id, its first vertex
    std::vector<std::array<std::uint32_t, 2>> edges;
    std::vector<std::uint32_t> place;    // per position id, its place among the corners
};
constexpr std::uint32_t kOff = UINT32_MAX;

// Position ids of the vertices in `s.in_face` (one per distinct position, in order of first appearance)
// into s.ids and s.vertex_of; the number of positions. A few vertices are matched pairwise.
std::uint32_t weld_in_face(const HostMesh& mesh, SeamScratch& s) {
    const auto key = [&](std::uint32_t v) {
        const auto& p = mesh.vertices[v];
        return std::array<std::uint32_t, 3>{coordinate_key(p[0]), coordinate_key(p[1]), coordinate_key(p[2])};
    };
    s.vertex_of.clear();
    if (s.in_face.size() <= 16) {
        for (const std::uint32_t v : s.in_face) {
            std::uint32_t id = 0;
            while (id < s.vertex_of.size() && key(s.vertex_of[id]) != key(v)) ++id;
            if (id == s.vertex_of.size()) s.vertex_of.push_back(v);
            s.ids[v] = id;
        }
        return static_cast<std::uint32_t>(s.vertex_of.size());
    }
    std::vector<std::array<float, 3>> positions(s.in_face.size());
    for (std::size_t k = 0; k < s.in_face.size(); ++k) positions[k] = mesh.vertices[s.in_face[k]];
    const std::vector<std::uint32_t> local = position_ids(positions);
    for (std::size_t k = 0; k < s.in_face.size(); ++k) {
        s.ids[s.in_face[k]] = local[k];
        if (local[k] == s.vertex_of.size()) s.vertex_of.push_back(s.in_face[k]);
    }
    return static_cast<std::uint32_t>(s.vertex_of.size());
}

// The edges of one mesh that may be seams: boundary edges (of one triangle only, vertices matched by
// position) whose two ends lie in one face of the mesh's box `box`, appended to `edges` as pairs of places
// among the corners appended to `corners` (a vertex per position); with, where there are any, each vertex's
// place among those corners (or UINT32_MAX) appended to `corner_of`. Whether there are any.
// Every triangle that holds an edge holds both its ends, so the edges in a box face are counted among the
// vertices in the faces alone: a canopy's leaves put a handful of their vertices there, a ground its rim.
bool append_seam_edges(const HostMesh& mesh, const std::array<float, 6>& box, SeamScratch& s,
                       std::vector<std::uint32_t>& corners, std::vector<std::array<std::uint32_t, 2>>& edges,
                       std::vector<std::uint32_t>& corner_of) {
    s.faces.resize(mesh.vertices.size());
    s.in_face.clear();
    for (std::size_t v = 0; v < mesh.vertices.size(); ++v) {
        const auto& p = mesh.vertices[v];
        std::uint8_t bits = 0;
        if (!mesh.facts.vertex_used(v)) {
            s.faces[v] = 0;  // no triangle's corner: on no seam
            continue;
        }
        for (int c = 0; c < 3; ++c) {
            bits |= static_cast<std::uint8_t>((p[c] == box[c] ? 1u : 0u) << c);
            bits |= static_cast<std::uint8_t>((p[c] == box[3 + c] ? 1u : 0u) << (3 + c));
        }
        s.faces[v] = bits;
        if (bits != 0) s.in_face.push_back(static_cast<std::uint32_t>(v));
    }
    if (s.in_face.size() < 2) return false;
    s.ids.assign(mesh.vertices.size(), kOff);
    const std::uint32_t positions = weld_in_face(mesh, s);
    s.edges.clear();
    for (const auto& triangle : mesh.triangles) {
        std::uint32_t p[3];
        std::uint8_t f[3];
        for (int c = 0; c < 3; ++c) {
            p[c] = s.ids[static_cast<std::size_t>(triangle[c])];
            f[c] = s.faces[static_cast<std::size_t>(triangle[c])];
        }
        if ((f[0] & f[1]) == 0 && (f[1] & f[2]) == 0 && (f[2] & f[0]) == 0) continue;
        // no area: no ray meets it (a corner off the faces is at no position of one in them)
        if ((p[0] == p[1] && p[0] != kOff) || (p[1] == p[2] && p[1] != kOff) || (p[2] == p[0] && p[2] != kOff)) continue;
        for (int c = 0; c < 3; ++c) {
            const int d = (c + 1) % 3;
            if ((f[c] & f[d]) != 0) s.edges.push_back({std::min(p[c], p[d]), std::max(p[c], p[d])});
        }
    }
    std::sort(s.edges.begin(), s.edges.end());
    s.place.assign(positions, UINT32_MAX);
    const std::size_t first_corner = corners.size();
    const std::size_t first_edge = edges.size();
    const auto corner = [&](std::uint32_t id) {
        if (s.place[id] == UINT32_MAX) {
            s.place[id] = static_cast<std::uint32_t>(corners.size() - first_corner);
            corners.push_back(s.vertex_of[id]);
        }
        return s.place[id];
    };
    for (std::size_t first = 0; first < s.edges.size();) {
        std::size_t last = first + 1;
        while (last < s.edges.size() && s.edges[last] == s.edges[first]) ++last;
        if (last - first == 1) edges.push_back({corner(s.edges[first][0]), corner(s.edges[first][1])});
        first = last;
    }
    if (edges.size() == first_edge) return false;
    const std::size_t first_vertex = corner_of.size();
    corner_of.resize(first_vertex + mesh.vertices.size(), UINT32_MAX);
    for (const std::uint32_t v : s.in_face) corner_of[first_vertex + v] = s.place[s.ids[v]];
    return true;
}

std::uint64_t mix(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    std::uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full) ^ (c * 0x165667B19E3779F9ull);
    return h ^ (h >> 29);
}

std::uint64_t table_capacity(std::uint64_t entries) {
    std::uint64_t capacity = 16;
    while (capacity < 2 * entries) capacity *= 2;
    return capacity;
}

// The weld points by level and cell: a point of level l (its tolerance in [2^l, 2^(l + 1))) is filed in the
// cells of its level, 2^(l + 6) wide and centred on their multiples, some 32 of its tolerances. An
// open-addressing table maps a (level, cell) to the last point made in it, each point chained to the one
// made before it in its cell. A slot keeps the top bits of its cell's hash beside the point, so a probe that
// passes other cells reads no point. The table starts at a quarter of the corners (a ground's inner corner
// is held by four tiles) and doubles where the points would fill half of it: its size follows the points.
class WeldCells {
public:
    using Key = std::array<std::int64_t, 4>;  // level, then the cell along x, y and z
    using Points = std::vector<std::array<float, 3>>;

    WeldCells(const Points& points, const std::vector<std::int16_t>& levels, std::uint64_t corners)
        : points_(points), levels_(levels), slots_(table_capacity(corners / 4), kEmpty) {
        next_.reserve(corners / 4 + 16);
    }

    // 1 / the width of a cell of `level`, 2^-(level + 6), made from its exponent bits without std::ldexp's
    // call per coordinate. Levels lie in [-126, 106]: a tolerance is a normal float, seam_tolerance(FLT_MAX)
    // at most.
    static double per_cell(int level) {
        return std::bit_cast<double>(static_cast<std::uint64_t>(1023 - (level + 6)) << 52);
    }
    // The width is a power of two, so multiplying by its inverse divides exactly; the nearest multiple,
    // halves up: std::floor's value without its call. A cell is at least 2^-16 of a coordinate of a point
    // filed or sought in it (a tolerance is four float steps of the coordinate at least), so the cells stay
    // far inside the int64 range.
    static std::int64_t cell_of(float x, double per_cell) {
        const double v = double{x} * per_cell + 0.5;
        const auto toward_zero = static_cast<std::int64_t>(v);
        return toward_zero - (v < static_cast<double>(toward_zero) ? 1 : 0);
    }
    static Key key_of(const std::array<float, 3>& p, int level) {
        const double f = per_cell(level);
        return {level, cell_of(p[0], f), cell_of(p[1], f), cell_of(p[2], f)};
    }

    // Asks for the slot of the cell of `p` at `level` ahead of its reading.
    void prefetch(const std::array<float, 3>& p, int level) const {
#if defined(__GNUC__)
        __builtin_prefetch(&slots_[hash(key_of(p, level)) & (slots_.size() - 1)]);
#else
        (void)p;
        (void)level;
#endif
    }

    // The last point made in the cell, UINT64_MAX for none.
    std::uint64_t head(const Key& key) const {
        const std::uint64_t entry = slots_[slot_of(key)];
        return entry == kEmpty ? UINT64_MAX : entry & kIndex;
    }
    // The point made before `point` in its cell, UINT64_MAX for none.
    std::uint64_t next(std::uint64_t point) const { return next_[point]; }

    // Files the last of the points, just made.
    void add() {
        if (2 * points_.size() > slots_.size()) grow();
        const std::uint64_t point = points_.size() - 1;
        const Key key = key_of(points_[point], levels_[point]);
        const std::uint64_t slot = slot_of(key);
        next_.push_back(slots_[slot] == kEmpty ? UINT64_MAX : slots_[slot] & kIndex);
        slots_[slot] = (hash(key) & ~kIndex) | point;
    }

private:
    static constexpr std::uint64_t kEmpty = UINT64_MAX;
    static constexpr std::uint64_t kIndex = (std::uint64_t{1} << 40) - 1;  // the point; the rest, the hash's top

    static std::uint64_t hash(const Key& k) {
        return mix(static_cast<std::uint64_t>(k[1]), static_cast<std::uint64_t>(k[2]),
                   static_cast<std::uint64_t>(k[3]) ^ (static_cast<std::uint64_t>(k[0]) << 48));
    }
    Key key_of_point(std::uint64_t point) const { return key_of(points_[point], levels_[point]); }

    // the slot of a cell: its own, or the empty one where it would go
    std::uint64_t slot_of(const Key& key) const {
        const std::uint64_t h = hash(key);
        const std::uint64_t mask = slots_.size() - 1;
        for (std::uint64_t slot = h & mask;; slot = (slot + 1) & mask) {
            const std::uint64_t entry = slots_[slot];
            if (entry == kEmpty) return slot;
            if ((entry & ~kIndex) == (h & ~kIndex) && key_of_point(entry & kIndex) == key) return slot;
        }
    }

    void grow() {
        std::vector<std::uint64_t> old(2 * slots_.size(), kEmpty);
        old.swap(slots_);
        const std::uint64_t mask = slots_.size() - 1;
        for (const std::uint64_t entry : old) {
            if (entry == kEmpty) continue;
            const std::uint64_t h = hash(key_of_point(entry & kIndex));
            std::uint64_t slot = h & mask;
            while (slots_[slot] != kEmpty) slot = (slot + 1) & mask;
            slots_[slot] = entry;
        }
    }

    const Points& points_;
    const std::vector<std::int16_t>& levels_;
    std::vector<std::uint64_t> slots_;
    std::vector<std::uint64_t> next_;
};

// Sorts a short run by `less` keeping equal elements in order, without the buffer std::stable_sort takes.
template <class It, class Less>
void stable_sort_run(It first, It last, const Less& less) {
    if (last - first > 32) {
        std::stable_sort(first, last, less);
        return;
    }
    for (It i = first + (first != last); i < last; ++i) {
        auto value = std::move(*i);
        It j = i;
        for (; j != first && less(value, *(j - 1)); --j) *j = std::move(*(j - 1));
        *j = std::move(value);
    }
}

inline float tolerance_of(float reach) {
    return std::max(kSeamFloatSteps * std::numeric_limits<float>::epsilon() * reach, std::numeric_limits<float>::min());
}

// seam_tolerance(transform, vertex), inline in the weld's loop over the corners
inline float corner_tolerance(const float transform[12], const float vertex[3]) {
    float scale = 0.0f;
    for (int c = 0; c < 3; ++c) {
        const float* row = transform + 4 * c;
        scale = std::max(scale, std::fabs(row[0] * vertex[0]) + std::fabs(row[1] * vertex[1]) +
                                    std::fabs(row[2] * vertex[2]) + std::fabs(row[3]));
    }
    // a sum of terms that cancel may pass the largest float where the coordinate does not
    return tolerance_of(std::min(scale, FLT_MAX));
}

}  // namespace

float seam_tolerance(float reach) { return tolerance_of(reach); }

float seam_tolerance(const float transform[12], const float vertex[3]) { return corner_tolerance(transform, vertex); }

float instance_seam_tolerance(const std::array<float, 6>& box, const float transform[12]) {
    const float far[3] = {std::max(std::fabs(box[0]), std::fabs(box[3])), std::max(std::fabs(box[1]), std::fabs(box[4])),
                          std::max(std::fabs(box[2]), std::fabs(box[5]))};
    float abs_transform[12];
    for (int k = 0; k < 12; ++k) abs_transform[k] = std::fabs(transform[k]);
    // a few float steps over, for the rounding of the sums bounded here
    return std::nextafter(std::nextafter(seam_tolerance(abs_transform, far), HUGE_VALF), HUGE_VALF);
}

InstanceSeams::InstanceSeams(const std::vector<HostMesh>& meshes, const std::vector<MeshInstance>& instances,
                             const InstanceContacts* contacts) {
    auto found = std::make_shared<MeshEdges>();
    found->meshes.resize(meshes.size());
    std::vector<char> used(meshes.size(), 0);
    for (const MeshInstance& instance : instances) used[static_cast<std::size_t>(instance.mesh_id)] = 1;
    SeamScratch scratch;
    for (std::size_t m = 0; m < meshes.size(); ++m) {
        if (!used[m]) continue;
        MeshSeams& held = found->meshes[m];
        held.first_edge = found->edges.size();
        held.first_corner = found->corners.size();
        held.first_vertex = found->corner_of.size();
        held.box = mesh_box(meshes[m]);
        if (!append_seam_edges(meshes[m], held.box, scratch, found->corners, found->edges, found->corner_of)) continue;
        held.edge_count = found->edges.size() - held.first_edge;
        held.corner_count = found->corners.size() - held.first_corner;
    }
    mesh_ = std::move(found);
    find(meshes, instances, contacts);
}

InstanceSeams InstanceSeams::moved(const std::vector<HostMesh>& meshes, const std::vector<MeshInstance>& instances,
                                   const InstanceContacts* contacts) const {
    InstanceSeams seams;
    seams.mesh_ = mesh_;
    seams.find(meshes, instances, contacts);
    return seams;
}

bool InstanceSeams::renew(const std::vector<HostMesh>& meshes, const std::vector<MeshInstance>& instances,
                          const std::vector<std::size_t>& moved, const InstanceContacts* contacts, InstanceSeams& out) const {
    // Past these the search costs less than the comparisons.
    constexpr std::size_t kMostMoves = 64;
    constexpr std::size_t kMostOwnCorners = 64;
    constexpr std::uint64_t kMostComparisons = std::uint64_t{1} << 22;
    if (moved.size() > kMostMoves || instances.size() != on_seam_.size() || !mesh_) return false;
    // The moved instances' corners where they are now, each with its tolerance, as the search places them.
    struct Corner {
        std::array<float, 3> p;
        float tolerance;
        std::size_t instance;
    };
    std::vector<Corner> corners;
    std::vector<std::array<float, 6>> reach;  // per moved candidate, the box its corners' tolerances reach
    std::vector<std::size_t> movers;
    const auto corners_of = [&](std::size_t i, const auto& visit) {
        const MeshSeams& held = mesh_->meshes[static_cast<std::size_t>(instances[i].mesh_id)];
        const HostMesh& mesh = meshes[static_cast<std::size_t>(instances[i].mesh_id)];
        for (std::size_t k = 0; k < held.corner_count; ++k) {
            const float* vertex = mesh.vertices[mesh_->corners[held.first_corner + k]].data();
            Corner c;
            transform_point(instances[i].transform, vertex, c.p.data());
            c.tolerance = corner_tolerance(instances[i].transform, vertex);
            c.instance = i;
            visit(c);
        }
    };
    const auto weld = [](const Corner& a, const Corner& b) {
        const float within = std::max(a.tolerance, b.tolerance);
        return std::fabs(a.p[0] - b.p[0]) <= within && std::fabs(a.p[1] - b.p[1]) <= within &&
               std::fabs(a.p[2] - b.p[2]) <= within;
    };
    for (const std::size_t i : moved) {
        if (i >= instances.size() || !candidate_[i]) continue;  // no candidate edge: it meets none at a seam
        if (on_seam_[i]) return false;
        const MeshSeams& held = mesh_->meshes[static_cast<std::size_t>(instances[i].mesh_id)];
        if (held.corner_count > kMostOwnCorners) return false;
        // where it was, its corners took points no other corner took
        if (first_corner_[i] != UINT64_MAX) {
            for (std::size_t k = 0; k < held.corner_count; ++k) {
                if (welds_->shared[welds_->of_corner[first_corner_[i] + k]]) return false;
            }
        }
        const std::size_t first = corners.size();
        corners_of(i, [&](const Corner& c) { corners.push_back(c); });
        std::array<float, 6> box{HUGE_VALF, HUGE_VALF, HUGE_VALF, -HUGE_VALF, -HUGE_VALF, -HUGE_VALF};
        float widest = 0.0f;
        for (std::size_t k = first; k < corners.size(); ++k) {
            // where it is, its own corners weld to none of one another
            for (std::size_t l = first; l < k; ++l) {
                if (weld(corners[k], corners[l])) return false;
            }
            for (int a = 0; a < 3; ++a) {
                box[a] = std::min(box[a], corners[k].p[a]);
                box[3 + a] = std::max(box[3 + a], corners[k].p[a]);
            }
            widest = std::max(widest, corners[k].tolerance);
        }
        for (int a = 0; a < 3; ++a) {
            box[a] -= 2.0f * widest;
            box[3 + a] += 2.0f * widest;
        }
        reach.push_back(box);
        movers.push_back(i);
    }
    // Where it is, no corner of another candidate lies within either's tolerance of one of its corners: the
    // candidates whose boxes, grown by twice their tolerance, meet no moved one's corners grown by twice theirs
    // pass untested (twice, for the rounding of a box's corners against the corners within it).
    std::uint64_t comparisons = 0;
    for (std::size_t j = 0; j < instances.size(); ++j) {
        if (!candidate_[j]) continue;
        const MeshSeams& held = mesh_->meshes[static_cast<std::size_t>(instances[j].mesh_id)];
        std::array<float, 6> box = contacts != nullptr ? contacts->boxes[j] : world_box(held.box, instances[j].transform);
        const float grown = 2.0f * instance_seam_tolerance(held.box, instances[j].transform);
        bool near = false;
        for (std::size_t k = 0; k < reach.size() && !near; ++k) {
            if (movers[k] == j) continue;
            bool meets = true;
            for (int a = 0; a < 3 && meets; ++a) meets = box[a] - grown <= reach[k][3 + a] && reach[k][a] <= box[3 + a] + grown;
            near = meets;
        }
        if (!near) continue;
        comparisons += held.corner_count * corners.size();
        if (comparisons > kMostComparisons) return false;
        bool welds = false;
        corners_of(j, [&](const Corner& c) {
            for (const Corner& own : corners) welds = welds || (own.instance != j && weld(own, c));
        });
        if (welds) return false;
    }
    out.on_seam_ = on_seam_;
    out.count_ = count_;
    out.tolerance_ = tolerance_;
    out.mesh_ = mesh_;
    out.candidate_ = candidate_;
    out.first_corner_ = first_corner_;
    for (const std::size_t i : movers) out.first_corner_[i] = UINT64_MAX;
    out.welds_ = welds_;
    return true;
}

void InstanceSeams::find(const std::vector<HostMesh>& meshes, const std::vector<MeshInstance>& instances,
                         const InstanceContacts* contacts) {
    on_seam_.assign(instances.size(), 0);
    candidate_.assign(instances.size(), 0);
    first_corner_.assign(instances.size(), UINT64_MAX);
    const auto made = std::make_shared<Welds>();
    welds_ = made;
    // the candidates: instances of meshes with seam edges, their world boxes grown by their own tolerance
    std::vector<std::size_t> candidates;
    std::vector<std::array<float, 6>> boxes;
    const auto has_edges = [&](const MeshInstance& instance) {
        return mesh_->meshes[static_cast<std::size_t>(instance.mesh_id)].edge_count > 0;
    };
    const auto candidate_count = static_cast<std::size_t>(std::count_if(instances.begin(), instances.end(), has_edges));
    const std::size_t room = contacts != nullptr ? std::min(candidate_count, contacts->touching_count) : candidate_count;
    candidates.reserve(room);
    boxes.reserve(room);
    for (std::size_t i = 0; i < instances.size(); ++i) {
        const auto m = static_cast<std::size_t>(instances[i].mesh_id);
        if (!has_edges(instances[i])) continue;
        candidate_[i] = 1;
        // touching none within the contacts' seam margin (the largest instance tolerance, no narrower than
        // any one's own): on no seam
        if (contacts != nullptr && !contacts->touching(i)) continue;
        std::array<float, 6> box =
            contacts != nullptr ? contacts->boxes[i] : world_box(mesh_->meshes[m].box, instances[i].transform);
        const float grown = instance_seam_tolerance(mesh_->meshes[m].box, instances[i].transform);
        for (int c = 0; c < 3; ++c) {
            box[c] -= grown;
            box[3 + c] += grown;
        }
        candidates.push_back(i);
        boxes.push_back(box);
    }
    if (candidate_count == 0) return;
    // Two instances meet at a seam only where their boxes, each grown by its own tolerance, touch: tiles laid
    // apart, and a canopy's plants that stand apart, weld nothing. Where every instance the contacts find
    // touching is a candidate, each touches a candidate within their margin, no narrower than any own
    // tolerance: taking them all welds what this test would (two corners within their tolerance lie in boxes
    // that touch so grown), and spares its pass over a ground of tiles.
    const bool as_contacts = contacts != nullptr && contacts->touching_count == candidates.size();
    const std::vector<char> touching =
        as_contacts ? std::vector<char>(candidates.size(), 1) : boxes_meeting(boxes, 0.0, BoxMeeting::touching);
    std::uint64_t corners = 0;
    std::uint64_t edges = 0;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        if (!touching[k]) continue;
        const std::size_t i = candidates[k];
        const auto m = static_cast<std::size_t>(instances[i].mesh_id);
        first_corner_[i] = corners;
        corners += mesh_->meshes[m].corner_count;
        edges += mesh_->meshes[m].edge_count;
    }
    if (edges == 0) return;
    weld_corners(meshes, instances, corners, *made);

    // Match the candidate edges by their ends' weld points: an edge two instances hold is a seam. The edges
    // are dealt to their lower ends in one counting pass; a weld point is the lower end of a few edges,
    // in instance order, and points are made in instance order too, so the pass stays near in memory
    // where neighbouring instances were added near each other (a ground laid out row by row).
    struct Held {
        std::uint64_t b;
        std::uint64_t instance;
    };
    const auto each_edge = [&](const auto& visit) {
        for (std::size_t i = 0; i < instances.size(); ++i) {
            if (first_corner_[i] == UINT64_MAX) continue;
            const auto m = static_cast<std::size_t>(instances[i].mesh_id);
            const MeshSeams& held = mesh_->meshes[m];
            for (std::size_t e = held.first_edge; e < held.first_edge + held.edge_count; ++e) {
                const auto& edge = mesh_->edges[e];
                const std::uint64_t a = made->of_corner[first_corner_[i] + edge[0]];
                const std::uint64_t b = made->of_corner[first_corner_[i] + edge[1]];
                if (a != b) visit(std::min(a, b), std::max(a, b), i);  // welded to a point: no edge left
            }
        }
    };
    std::vector<std::uint64_t> starts(made->points.size() + 1, 0);
    each_edge([&](std::uint64_t a, std::uint64_t, std::size_t) { ++starts[a + 1]; });
    for (std::size_t a = 1; a < starts.size(); ++a) starts[a] += starts[a - 1];
    std::vector<Held> held(starts.back());
    {
        std::vector<std::uint64_t> fill(starts.begin(), starts.end() - 1);
        each_edge([&](std::uint64_t a, std::uint64_t b, std::size_t i) { held[fill[a]++] = {b, i}; });
    }
    for (std::size_t a = 0; a + 1 < starts.size(); ++a) {
        const auto first = held.begin() + static_cast<std::ptrdiff_t>(starts[a]);
        const auto last = held.begin() + static_cast<std::ptrdiff_t>(starts[a + 1]);
        if (last - first < 2) continue;
        // by upper end, each edge's holders in instance order: the first holds it, a later other instance
        // meets it there
        stable_sort_run(first, last, [](const Held& x, const Held& y) { return x.b < y.b; });
        for (auto run = first; run != last;) {
            auto end = run + 1;
            for (; end != last && end->b == run->b; ++end) {
                if (end->instance != run->instance) on_seam_[end->instance] = on_seam_[run->instance] = 1;
            }
            run = end;
        }
    }
    count_ = static_cast<std::uint64_t>(std::count(on_seam_.begin(), on_seam_.end(), 1));
}

void InstanceSeams::weld_corners(const std::vector<HostMesh>& meshes, const std::vector<MeshInstance>& instances,
                                 std::uint64_t corners, Welds& made) {
    std::vector<std::uint64_t>& welds = made.of_corner;
    std::vector<std::array<float, 3>>& points = made.points;
    // Every corner placed, with its tolerance and level (the tolerance's float exponent); the instances'
    // corners follow one another in `welds`.
    std::vector<std::array<float, 3>> placed(corners);
    std::vector<float> tolerance(corners);
    std::vector<std::int16_t> level(corners);
    int lowest = std::numeric_limits<int>::max();
    int highest = std::numeric_limits<int>::min();
    for (std::size_t i = 0; i < instances.size(); ++i) {
        if (first_corner_[i] == UINT64_MAX) continue;
        const auto m = static_cast<std::size_t>(instances[i].mesh_id);
        const HostMesh& mesh = meshes[m];
        const MeshSeams& held = mesh_->meshes[m];
        for (std::size_t k = 0; k < held.corner_count; ++k) {
            const std::uint64_t c = first_corner_[i] + k;
            const float* vertex = mesh.vertices[mesh_->corners[held.first_corner + k]].data();
            transform_point(instances[i].transform, vertex, placed[c].data());
            tolerance[c] = corner_tolerance(instances[i].transform, vertex);
            // the exponent of a normal float, std::ilogb's value without its call
            level[c] = static_cast<std::int16_t>(static_cast<int>(std::bit_cast<std::uint32_t>(tolerance[c]) >> 23) - 127);
            lowest = std::min(lowest, int{level[c]});
            highest = std::max(highest, int{level[c]});
        }
    }
    // The corners by level from the highest down, in `welds` order within a level: a corner then finds every
    // point it may weld to among the points of its own level and those above, whose cells are as wide as
    // its tolerance asks or wider.
    std::vector<std::uint64_t> order(corners);
    std::vector<int> levels;
    {
        std::vector<std::uint64_t> start(static_cast<std::size_t>(highest - lowest) + 2, 0);
        for (std::uint64_t c = 0; c < corners; ++c) ++start[static_cast<std::size_t>(highest - level[c]) + 1];
        for (std::size_t k = 1; k < start.size(); ++k) {
            if (start[k] > 0) levels.push_back(highest - static_cast<int>(k - 1));
            start[k] += start[k - 1];
        }
        for (std::uint64_t c = 0; c < corners; ++c) order[start[static_cast<std::size_t>(highest - level[c])]++] = c;
    }

    // Each corner takes a weld point within the larger of its tolerance and the point's, else makes one: the
    // first made (the lowest) of those at its own level, else of those at the first level above that holds
    // one. A point of level l has a tolerance below 2^(l + 1), no smaller than that of the corners that come
    // after it: the corner looks, in the cells of each level of points, as far as 2^(l + 1). Corners that
    // meet mostly lie at one level: the levels above are read only for a corner that meets none at its own.
    welds.resize(corners);
    points.reserve(corners / 2 + 16);
    std::vector<float> point_tolerance;
    std::vector<std::int16_t> point_level;
    point_tolerance.reserve(corners / 2 + 16);
    point_level.reserve(corners / 2 + 16);
    WeldCells cells(points, point_level, corners);
    constexpr std::uint64_t kAhead = 16;
    std::size_t own = 0;  // the corner's level in `levels`
    for (std::uint64_t n = 0; n < corners; ++n) {
        if (n + kAhead < corners) cells.prefetch(placed[order[n + kAhead]], level[order[n + kAhead]]);
        const std::uint64_t c = order[n];
        const std::array<float, 3>& p = placed[c];
        while (levels[own] != level[c]) ++own;
        std::uint64_t found = UINT64_MAX;
        for (std::size_t k = own + 1; k-- > 0 && found == UINT64_MAX;) {
            const int l = levels[k];
            // 2^(l + 1), from its exponent bits
            const float reach = std::bit_cast<float>(static_cast<std::uint32_t>(127 + l + 1) << 23);
            const double per_cell = WeldCells::per_cell(l);
            std::int64_t low[3];
            std::int64_t high[3];
            for (int a = 0; a < 3; ++a) {
                low[a] = WeldCells::cell_of(p[a] - reach, per_cell);
                high[a] = WeldCells::cell_of(p[a] + reach, per_cell);
            }
            for (std::int64_t x = low[0]; x <= high[0]; ++x) {
                for (std::int64_t y = low[1]; y <= high[1]; ++y) {
                    for (std::int64_t z = low[2]; z <= high[2]; ++z) {
                        for (std::uint64_t w = cells.head({l, x, y, z}); w != UINT64_MAX; w = cells.next(w)) {
                            const auto& q = points[w];
                            const float within = std::max(tolerance[c], point_tolerance[w]);
                            if (std::fabs(q[0] - p[0]) <= within && std::fabs(q[1] - p[1]) <= within &&
                                std::fabs(q[2] - p[2]) <= within) {
                                found = std::min(found, w);
                            }
                        }
                    }
                }
            }
        }
        if (found == UINT64_MAX) {
            found = points.size();
            points.push_back(p);
            point_tolerance.push_back(tolerance[c]);
            point_level.push_back(level[c]);
            cells.add();
        }
        welds[c] = found;
    }
    // the points two corners or more take, and the largest tolerance of a corner taken with another
    made.shared.assign(points.size(), 0);
    for (std::uint64_t c = 0; c < corners; ++c) made.shared[welds[c]] = static_cast<char>(std::min(made.shared[welds[c]] + 1, 2));
    for (char& shared : made.shared) shared = shared > 1 ? 1 : 0;
    tolerance_ = 0.0f;
    for (std::uint64_t c = 0; c < corners; ++c) {
        if (made.shared[welds[c]]) tolerance_ = std::max(tolerance_, tolerance[c]);
    }
}

void InstanceSeams::place(const std::vector<HostMesh>& meshes, const MeshInstance& instance, std::size_t index,
                          std::size_t vertex, float out[3]) const {
    const std::uint64_t weld = weld_of(index, instance.mesh_id, vertex);
    if (weld != UINT64_MAX) {
        for (int c = 0; c < 3; ++c) out[c] = welds_->points[weld][c];
        return;
    }
    transform_point(instance.transform, meshes[static_cast<std::size_t>(instance.mesh_id)].vertices[vertex].data(), out);
}

}  // namespace vorn::backend
