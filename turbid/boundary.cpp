/*
 * Checks that indexed triangle geometry bounds a solid, throwing std::invalid_argument at the
 * first rule broken. validate_owner_geometry_offsets has to run first, because
 * validate_owner_boundary indexes the offset tables without checking them. The latter picks out
 * the range of an owner or part and hands it on to validate_closed_boundary. There one edge map
 * serves the closure, fan and shell steps, while one set of triangle boxes feeds the intersection
 * sweep, the shell volumes and the nesting count. The order of these steps matters, since later
 * ones index tables that earlier ones have proved complete.
 */
#include "turbid/boundary.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "core/world_geometry.h"
#include "module/buffer_checks.h"
#include "turbid/boundary_math.h"

namespace vorn::turbid {

namespace {

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

// Undirected edge. key_of puts the smaller index first, so the two triangles along an edge reach
// the same map entry whichever way they run it.
struct EdgeKey {
    std::uint32_t lower;
    std::uint32_t higher;
    bool operator==(const EdgeKey&) const = default;
};

struct EdgeKeyHash {
    // Doubling higher keeps the two ends from playing the same role: edge (1, 2) gives 1 ^ 4 = 5.
    // A collision only costs time, because equality compares both ends.
    std::size_t operator()(const EdgeKey& k) const {
        return static_cast<std::size_t>(static_cast<std::uint64_t>(k.lower) ^ (2ull * k.higher));
    }
};

// Tally of one edge while the triangles are scanned. Two slots are enough because a third use is
// refused, and the second slot means something only once count is 2.
struct EdgeUse {
    std::uint32_t count = 0;
    std::int32_t orientation = 0;  // +1 per use running lower -> higher, -1 per use running the other way
    std::array<std::uint64_t, 2> triangles{};
};

using EdgeMap = std::unordered_map<EdgeKey, EdgeUse, EdgeKeyHash>;

EdgeKey key_of(std::uint32_t a, std::uint32_t b) { return a < b ? EdgeKey{a, b} : EdgeKey{b, a}; }

// Vertices are packed as x, y, z, so vertex 5 starts at float 15. The index is not range-checked
// here; checked_triangle_edges does that for triangle corners.
Point3f vertex_at(const TurbidDomainDescriptor& d, std::uint64_t index) {
    const float* v = d.vertices.data + 3 * index;
    return {v[0], v[1], v[2]};
}

Point3f sub(const Point3f& a, const Point3f& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// Steps across edge a-b from triangle self to its neighbour. The edge must already have two uses,
// or the unset second slot would read as triangle 0, which is why the closure check runs before
// the fan walk.
std::uint64_t other_triangle(const EdgeMap& edges, std::uint32_t a, std::uint32_t b, std::uint64_t self) {
    const EdgeUse& use = edges.at(key_of(a, b));
    return use.triangles[0] == self ? use.triangles[1] : use.triangles[0];
}

// Compares the sign of each shell's volume with its nesting depth, once per component because each
// placement has its own transform. shells and nesting are parallel and indexed by shell.
void check_shell_orientation(const TurbidDomainDescriptor& d, const std::vector<VolumeAccumulator>& shells,
                             const std::vector<std::uint32_t>& nesting) {
    for (std::uint64_t c = 0; c < d.components.count; ++c) {
        const TurbidComponent& component = d.components.data[c];
        const double det = backend::linear_determinant(component.object_to_world.data());
        for (std::size_t s = 0; s < shells.size(); ++s) {
            // A mirroring transform has a negative determinant and flips the winding, and
            // closed_orientation of -1 flips it again. A shell with sum 6, det -1 and orientation
            // -1 gives v = 6, which passes as an outer shell.
            const double v = det * shells[s].compensated_sum() * component.closed_orientation;
            // The error bound is scaled by the same factor as the volume, but without its sign, so
            // the two stay comparable.
            const double h = shells[s].rounding_bound() * std::abs(det);
            const bool cavity = (nesting[s] % 2) == 1;
            // The volume must clear the rounding bound strictly, so a shell whose sign could be
            // mere rounding noise is refused, as is one of zero volume. The finite tests also
            // catch an infinite bound.
            const bool ok = std::isfinite(v) && std::isfinite(h) && (cavity ? v < -h : v > h);
            if (!ok) fail("Turbid connected shell orientation does not match outer/cavity nesting semantics");
        }
    }
}

// Box over a vertex range as three minima followed by three maxima. Vertices that no triangle uses
// are included, so the box can be larger than the surface. An empty range leaves the minima at
// +inf and the maxima at -inf.
std::array<double, 6> vertex_box(const TurbidDomainDescriptor& d, std::uint64_t begin, std::uint64_t end) {
    const double inf = std::numeric_limits<double>::infinity();
    std::array<double, 6> box = {inf, inf, inf, -inf, -inf, -inf};
    for (std::uint64_t i = begin; i < end; ++i) {
        const Point3f p = vertex_at(d, i);
        for (int a = 0; a < 3; ++a) {
            box[a] = std::min(box[a], static_cast<double>(p[a]));
            box[3 + a] = std::max(box[3 + a], static_cast<double>(p[a]));
        }
    }
    return box;
}

}  // namespace

// The first vertex seen becomes the fixed reference for all later triangles; after that a call
// only widens the box.
void VolumeAccumulator::add_vertex(const Point3f& p) {
    if (!initialized) {
        initialized = true;
        reference = p;
        for (int a = 0; a < 3; ++a) box_min[a] = box_max[a] = p[a];
        return;
    }
    for (int a = 0; a < 3; ++a) {
        box_min[a] = std::min(box_min[a], static_cast<double>(p[a]));
        box_max[a] = std::max(box_max[a], static_cast<double>(p[a]));
    }
}

// Adds the triple product a . (b x c), six times the signed volume of the tetrahedron from the
// reference to this triangle. Over a closed surface these add up to six times the enclosed volume,
// with the sign set by the winding.
void VolumeAccumulator::add_triangle(const Point3f& p0, const Point3f& p1, const Point3f& p2) {
    // The vertices go in first because the very first one sets the reference that the subtractions
    // below use. Measuring from a point on the surface keeps the products small when the mesh lies
    // far from the origin.
    add_vertex(p0);
    add_vertex(p1);
    add_vertex(p2);
    std::array<double, 3> a{}, b{}, c{};
    for (int k = 0; k < 3; ++k) {
        a[k] = static_cast<double>(p0[k]) - reference[k];
        b[k] = static_cast<double>(p1[k]) - reference[k];
        c[k] = static_cast<double>(p2[k]) - reference[k];
    }
    const double term = a[0] * (b[1] * c[2] - b[2] * c[1]) + a[1] * (b[2] * c[0] - b[0] * c[2]) +
                        a[2] * (b[0] * c[1] - b[1] * c[0]);
    // Kahan step: compensation holds the excess that rounding put into sum last time, and it is
    // taken off the next term. The four statements depend on this order and on the compiler not
    // reassociating them.
    const double y = term - compensation;
    const double t = sum + y;
    compensation = (t - sum) - y;
    sum = t;
    ++count;
}

// Error bound of the form k / (1 - k) times the cube of the largest box side. Four triangles in a
// unit box give k = 144 * 2^-52, about 3.2e-14, and a bound of about the same size.
double VolumeAccumulator::rounding_bound() const {
    if (count == 0 || !initialized) return 0;
    double extent = 0;
    for (int a = 0; a < 3; ++a) extent = std::max(extent, box_max[a] - box_min[a]);
    if (!(extent > 0) || !std::isfinite(extent)) return 0;
    const double k = (32.0 * static_cast<double>(count) + 16.0) * 0x1p-52;
    // With so many triangles the bound no longer holds, so infinity is returned, and
    // check_shell_orientation then refuses the shell.
    if (!(k < 1)) return std::numeric_limits<double>::infinity();
    return k / (1 - k) * extent * extent * extent;
}

float triangle_solid_angle(const Point3f& p0, const Point3f& p1, const Point3f& p2, const Point3f& from) {
    return solid_angle_of_triangle(p0.data(), p1.data(), p2.data(), from.data());
}

// Counts pairs without comparing them pairwise, by sorting the starts and the ends separately.
// Ranges 0..1, 0.5..2 and 3..4 with zero tolerance give 0 + 1 + 0 = 1 pair.
std::uint64_t estimate_overlap_pairs(const std::vector<TriangleBox>& boxes, int axis, double tolerance) {
    const std::size_t n = boxes.size();
    std::vector<std::pair<double, std::uint64_t>> minima(n);
    std::vector<double> maxima(n);
    for (std::size_t k = 0; k < n; ++k) {
        minima[k] = {boxes[k].min[axis], boxes[k].triangle};
        maxima[k] = boxes[k].max[axis];
    }
    std::sort(minima.begin(), minima.end());
    std::sort(maxima.begin(), maxima.end());
    std::uint64_t total = 0;
    std::size_t i = 0;
    // At start j, i counts the ranges that ended before it, so j - i of the earlier starts are
    // still open. i only moves forward, so the loop is linear after the sorts.
    for (std::size_t j = 0; j < n; ++j) {
        while (i < n && minima[j].first - tolerance > maxima[i]) ++i;
        total += j - std::min(i, j);
    }
    return total;
}

namespace {

// The edges of the boundary's triangles with the triangles using each, and per vertex its triangles;
// refuses bad indices, non-finite vertices, degenerate triangles and edges used more than twice.
EdgeMap checked_triangle_edges(const TurbidDomainDescriptor& d, std::vector<std::vector<std::uint64_t>>& incident) {
    const std::uint64_t nv = d.vertices.count;
    const std::uint64_t nt = d.triangles.count;
    EdgeMap edges;
    // 3 * nt is the most edges there can be, reached when no two triangles share one; a closed
    // surface ends up with half of that.
    edges.reserve(3 * nt);
    incident.assign(nv, {});
    for (std::uint64_t t = 0; t < nt; ++t) {
        const std::uint32_t* idx = d.triangles.data + 3 * t;
        // Range is tested before any vertex is read. Repeated corners are refused here too, so the
        // three edges of a triangle always have distinct keys.
        if (idx[0] >= nv || idx[1] >= nv || idx[2] >= nv || idx[0] == idx[1] || idx[1] == idx[2] ||
            idx[0] == idx[2]) {
            fail("Turbid closed triangle boundary has invalid indices");
        }
        const Point3f p0 = vertex_at(d, idx[0]);
        const Point3f p1 = vertex_at(d, idx[1]);
        const Point3f p2 = vertex_at(d, idx[2]);
        for (const Point3f* p : {&p0, &p1, &p2}) {
            for (float x : *p) {
                if (!std::isfinite(x)) fail("Turbid closed triangle boundary contains non-finite vertices");
            }
        }
        const Point3f e1 = sub(p1, p0);
        const Point3f e2 = sub(p2, p0);
        const Point3f n = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        const double n2 = static_cast<double>(n[0]) * n[0] + static_cast<double>(n[1]) * n[1] +
                          static_cast<double>(n[2]) * n[2];
        // n2 is the squared length of the cross product, that is, of twice the area. Right-angled
        // legs of 1e-4 give 1e-16 and pass, while legs of 1e-6 give 1e-24 and fail. The negated
        // form also refuses NaN.
        if (!(n2 > 1e-20)) fail("Turbid closed triangle boundary contains a degenerate triangle");
        for (int k = 0; k < 3; ++k) incident[idx[k]].push_back(t);
        for (int k = 0; k < 3; ++k) {
            const std::uint32_t from = idx[k];
            const std::uint32_t to = idx[(k + 1) % 3];
            EdgeUse& use = edges[key_of(from, to)];
            // The guard keeps a third use from writing past the two slots; the count test below
            // then throws.
            if (use.count < 2) use.triangles[use.count] = t;
            ++use.count;
            // Triangle 2, 0, 1 runs 2 -> 0 (-1), 0 -> 1 (+1) and 1 -> 2 (+1). A neighbour with
            // consistent winding runs the shared edge the other way, so the pair sums to zero.
            use.orientation += from < to ? 1 : -1;
            if (use.count > 2) fail("Turbid closed triangle boundary has a non-manifold edge");
        }
    }
    return edges;
}

// Every edge is used by two triangles running it in opposite directions.
void require_closed_oriented_edges(const EdgeMap& edges) {
    for (const auto& [key, use] : edges) {
        if (use.count != 2) fail("Turbid closed triangle boundary is open");
        if (use.orientation != 0) fail("Turbid closed triangle boundary has inconsistent orientation");
    }
}

// Every vertex's incident triangles must form one fan; two fans meeting in a vertex are a bow-tie.
void require_one_fan_per_vertex(const TurbidDomainDescriptor& d, const EdgeMap& edges,
                                const std::vector<std::vector<std::uint64_t>>& incident) {
    const std::uint64_t nv = d.vertices.count;
    const std::uint64_t nt = d.triangles.count;
    // mark[t] holds the last vertex whose walk reached triangle t, so nothing needs clearing
    // between vertices. The initial maximum can't equal a vertex index, as these stay below nv.
    std::vector<std::uint64_t> mark(nt, std::numeric_limits<std::uint64_t>::max());
    std::vector<std::uint64_t> stack;
    for (std::uint64_t v = 0; v < nv; ++v) {
        // Vertices that no triangle uses are allowed and have no fan to check.
        if (incident[v].empty()) continue;
        std::uint64_t reached = 0;
        stack.assign(1, incident[v].front());
        while (!stack.empty()) {
            const std::uint64_t t = stack.back();
            stack.pop_back();
            if (mark[t] == v) continue;
            mark[t] = v;
            ++reached;
            const std::uint32_t* idx = d.triangles.data + 3 * t;
            for (int k = 0; k < 3; ++k) {
                const std::uint32_t a = idx[k];
                const std::uint32_t b = idx[(k + 1) % 3];
                // Only edges touching v are crossed, so the walk stays among the triangles around
                // v and goes round the fan both ways.
                if (a == v || b == v) stack.push_back(other_triangle(edges, a, b, t));
            }
        }
        // A single fan reaches every incident triangle. Two cones joined at their tips, with four
        // triangles each at that vertex, would give reached = 4 against 8.
        if (reached != incident[v].size()) fail("Turbid closed triangle boundary has a bow-tie/non-manifold vertex");
    }
}

// Each triangle's vertices and box, by triangle index.
std::vector<TriangleBox> triangle_boxes(const TurbidDomainDescriptor& d) {
    const std::uint64_t nt = d.triangles.count;
    std::vector<TriangleBox> boxes(nt);
    for (std::uint64_t t = 0; t < nt; ++t) {
        const std::uint32_t* idx = d.triangles.data + 3 * t;
        TriangleBox& box = boxes[t];
        box.triangle = t;
        for (int k = 0; k < 3; ++k) box.vertices[k] = vertex_at(d, idx[k]);
        for (int a = 0; a < 3; ++a) {
            box.min[a] = std::min({box.vertices[0][a], box.vertices[1][a], box.vertices[2][a]});
            box.max[a] = std::max({box.vertices[0][a], box.vertices[1][a], box.vertices[2][a]});
        }
    }
    return boxes;
}

// No two triangles meet beyond the vertices or edge they share. Broad phase: sweep along the axis with
// the fewest overlapping box pairs.
void require_no_self_intersection(const TurbidDomainDescriptor& d, const std::vector<TriangleBox>& boxes) {
    const std::uint64_t nt = d.triangles.count;
    std::array<double, 3> lo{}, hi{};
    lo.fill(std::numeric_limits<double>::infinity());
    hi.fill(-std::numeric_limits<double>::infinity());
    for (const TriangleBox& box : boxes) {
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], box.min[a]);
            hi[a] = std::max(hi[a], box.max[a]);
        }
    }
    double extent = 0;
    for (int a = 0; a < 3; ++a) extent = std::max(extent, hi[a] - lo[a]);
    // Slack relative to the largest side of the whole mesh, so the test scales with the model: a
    // mesh 100 units long gets 1e-5.
    const double tol = 1e-7 * extent;
    int axis = 0;
    std::uint64_t best = estimate_overlap_pairs(boxes, 0, tol);
    for (int a = 1; a < 3; ++a) {
        const std::uint64_t estimate = estimate_overlap_pairs(boxes, a, tol);
        if (estimate < best) {
            best = estimate;
            axis = a;
        }
    }
    std::vector<std::uint64_t> order(nt);
    std::iota(order.begin(), order.end(), 0);
    // Equal minima are ordered by triangle index, so the sweep order is fully determined by the
    // input.
    std::sort(order.begin(), order.end(), [&](std::uint64_t x, std::uint64_t y) {
        if (boxes[x].min[axis] != boxes[y].min[axis]) return boxes[x].min[axis] < boxes[y].min[axis];
        return x < y;
    });
    std::vector<std::uint64_t> active;
    for (std::uint64_t t : order) {
        const TriangleBox& bt = boxes[t];
        // Minima only grow along the order, so a triangle that ends before this one starts can't
        // meet a later one either and is dropped for good.
        std::erase_if(active, [&](std::uint64_t a) { return boxes[a].max[axis] < bt.min[axis] - tol; });
        for (std::uint64_t a : active) {
            const TriangleBox& ba = boxes[a];
            bool overlap = true;
            for (int k = 0; k < 3 && overlap; ++k) {
                if (bt.min[k] - tol > ba.max[k] || ba.min[k] - tol > bt.max[k]) overlap = false;
            }
            if (!overlap) continue;
            // The pair is passed on with the lower index first, so the exact test gets its
            // arguments in the same order whichever triangle the sweep met first.
            const std::uint64_t low = std::min(a, t);
            const std::uint64_t high = std::max(a, t);
            const std::uint32_t* li = d.triangles.data + 3 * low;
            const std::uint32_t* hi_idx = d.triangles.data + 3 * high;
            std::array<Point3f, 2> shared{};
            int shared_count = 0;
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) {
                    // Sharing is decided by vertex index, not position, so two separate vertices
                    // at the same point don't count as shared. At most two are recorded, the ends
                    // of a common edge.
                    if (li[i] == hi_idx[j] && shared_count < 2) shared[shared_count++] = boxes[low].vertices[i];
                }
            }
            if (triangles_intersect_beyond_shared(boxes[low].vertices, boxes[high].vertices, shared.data(),
                                                  shared_count)) {
                fail("Turbid closed triangle boundary has an intersection or overlap beyond the shared adjacent simplex");
            }
        }
        // Added only after the comparisons, so a triangle is never tested against itself and each
        // pair comes up once.
        active.push_back(t);
    }
}

// Shells: connected components under edge adjacency, each opened at its lowest-index triangle.
std::vector<std::vector<std::uint64_t>> boundary_shells(const EdgeMap& edges, std::uint64_t nt) {
    // Both slots of every edge are read below, so this relies on the closure check having found
    // exactly two uses per edge.
    std::vector<std::vector<std::uint64_t>> links(nt);
    for (const auto& [key, use] : edges) {
        links[use.triangles[0]].push_back(use.triangles[1]);
        links[use.triangles[1]].push_back(use.triangles[0]);
    }
    std::vector<bool> visited(nt, false);
    std::vector<std::vector<std::uint64_t>> shells;
    std::vector<std::uint64_t> stack;
    for (std::uint64_t start = 0; start < nt; ++start) {
        if (visited[start]) continue;
        std::vector<std::uint64_t>& shell = shells.emplace_back();
        stack.assign(1, start);
        while (!stack.empty()) {
            const std::uint64_t t = stack.back();
            stack.pop_back();
            // A triangle can be pushed by several neighbours before it is popped, so the visited
            // test belongs here and not only at the push.
            if (visited[t]) continue;
            visited[t] = true;
            shell.push_back(t);
            for (std::uint64_t next : links[t]) stack.push_back(next);
        }
    }
    return shells;
}

// Volumes are taken in the mesh's own coordinates; check_shell_orientation applies each
// component's determinant afterwards, so they are computed just once.
std::vector<VolumeAccumulator> shell_volumes(const std::vector<std::vector<std::uint64_t>>& shells,
                                             const std::vector<TriangleBox>& boxes) {
    std::vector<VolumeAccumulator> volumes(shells.size());
    for (std::size_t s = 0; s < shells.size(); ++s) {
        for (std::uint64_t t : shells[s]) {
            const Triangle3f& v = boxes[t].vertices;
            volumes[s].add_triangle(v[0], v[1], v[2]);
        }
    }
    return volumes;
}

// Nesting: how many other shells enclose each shell; a shell inside an odd number of others is a cavity.
std::vector<std::uint32_t> shell_nesting(const std::vector<std::vector<std::uint64_t>>& shells,
                                         const std::vector<TriangleBox>& boxes) {
    std::vector<std::uint32_t> nesting(shells.size(), 0);
    for (std::size_t p = 0; p < shells.size(); ++p) {
        // One vertex can stand for the whole shell because the intersection check has already run,
        // and a shell that crosses no other lies wholly inside or outside it.
        const Point3f probe = boxes[shells[p].front()].vertices[0];
        for (std::size_t q = 0; q < shells.size(); ++q) {
            if (q == p) continue;
            float total = 0;
            for (std::uint64_t t : shells[q]) {
                const Triangle3f& v = boxes[t].vertices;
                total += triangle_solid_angle(v[0], v[1], v[2], probe);
            }
            // Seen from inside, a closed shell covers 4 pi, about 12.57, with either sign; from
            // outside the signed angles cancel to about 0. The limit of 6 lies near the middle,
            // which leaves ample room for single-precision error.
            if (std::abs(total) > 6.0f) ++nesting[p];
        }
    }
    return nesting;
}

}  // namespace

void validate_closed_boundary(const TurbidDomainDescriptor& d) {
    const std::uint64_t nv = d.vertices.count;
    const std::uint64_t nt = d.triangles.count;
    // The smallest closed surface is a tetrahedron, with four vertices and four triangles.
    if (nv < 4 || nt < 4 || d.vertices.data == nullptr || d.triangles.data == nullptr) {
        fail("Turbid closed triangle boundary is missing geometry");
    }
    require_device_index(nv, "Turbid boundary vertex");
    require_device_index(nt, "Turbid boundary triangle");

    std::vector<std::vector<std::uint64_t>> incident;
    const EdgeMap edges = checked_triangle_edges(d, incident);
    require_closed_oriented_edges(edges);
    require_one_fan_per_vertex(d, edges, incident);
    const std::vector<TriangleBox> boxes = triangle_boxes(d);
    require_no_self_intersection(d, boxes);
    const std::vector<std::vector<std::uint64_t>> shells = boundary_shells(edges, nt);
    check_shell_orientation(d, shell_volumes(shells, boxes), shell_nesting(shells, boxes));
}

// Validates one range as a mesh of its own, under the owner's component alone. The triangle range
// has to lie within the triangle span, with its end not before its begin.
void validate_part_boundary(const TurbidDomainDescriptor& d, std::uint64_t owner_index, std::uint64_t vertex_begin,
                            std::uint64_t vertex_end, std::uint64_t triangle_begin, std::uint64_t triangle_end) {
    // Holds the shifted indices that the narrowed descriptor points to, so it must outlive the
    // validation call below.
    std::vector<std::uint32_t> rebased;
    rebased.reserve(3 * (triangle_end - triangle_begin));
    for (std::uint64_t k = 3 * triangle_begin; k < 3 * triangle_end; ++k) {
        const std::uint64_t index = d.triangles.data[k];
        // In a vertex range of 100 to 108, index 103 becomes 3, while 99 and 108 are refused
        // because they belong to a neighbouring range.
        if (index < vertex_begin || index >= vertex_end) fail("Turbid part triangle references another geometry range");
        rebased.push_back(static_cast<std::uint32_t>(index - vertex_begin));
    }
    TurbidDomainDescriptor narrowed = d;
    // A null pointer is kept null instead of being offset, so the missing-geometry check still
    // recognises it.
    narrowed.vertices = {d.vertices.data == nullptr ? nullptr : d.vertices.data + 3 * vertex_begin,
                         vertex_end - vertex_begin};
    narrowed.triangles = {rebased.empty() ? nullptr : rebased.data(), triangle_end - triangle_begin};
    narrowed.components = {d.components.data + owner_index, 1};
    // The copied offset tables describe the full spans, not this range, so they are cleared.
    narrowed.component_vertex_offsets = {};
    narrowed.component_triangle_offsets = {};
    narrowed.component_part_offsets = {};
    narrowed.part_vertex_offsets = {};
    narrowed.part_triangle_offsets = {};
    validate_closed_boundary(narrowed);
}

// Checks the tables in layers, owners first and then parts, so that validate_owner_boundary can
// index them directly.
bool validate_owner_geometry_offsets(const TurbidDomainDescriptor& d) {
    const bool has_vertex = d.component_vertex_offsets.count != 0;
    const bool has_triangle = d.component_triangle_offsets.count != 0;
    if (has_vertex != has_triangle) fail("Turbid per-owner geometry offsets must be supplied together");
    if (!has_vertex) return false;
    const std::uint64_t n = d.components.count;
    const std::uint64_t expected = checked_increment(n, "Turbid owner geometry offsets");
    validate_offsets(d.component_vertex_offsets.data, d.component_vertex_offsets.count, expected, d.vertices.count,
                     "Turbid owner vertex");
    validate_offsets(d.component_triangle_offsets.data, d.component_triangle_offsets.count, expected,
                     d.triangles.count, "Turbid owner triangle");
    const std::uint64_t* cv = d.component_vertex_offsets.data;
    const std::uint64_t* ct = d.component_triangle_offsets.data;
    for (std::uint64_t o = 0; o < n; ++o) {
        // Every owner needs at least four vertices and four triangles, the same minimum as
        // validate_closed_boundary.
        if (cv[o + 1] - cv[o] <= 3 || ct[o + 1] - ct[o] <= 3) fail("Turbid owner geometry is missing a closed boundary");
    }
    // The three part tables are all given or all left out; a count of one or two means some are
    // missing.
    const int parts_present = (d.component_part_offsets.count != 0) + (d.part_vertex_offsets.count != 0) +
                              (d.part_triangle_offsets.count != 0);
    if (parts_present == 0) return true;
    if (parts_present != 3) fail("Turbid part geometry offsets must be supplied together");
    if (d.part_vertex_offsets.count <= 1 || d.part_vertex_offsets.count != d.part_triangle_offsets.count) {
        fail("Turbid part geometry offsets have inconsistent counts");
    }
    const std::uint64_t parts = d.part_vertex_offsets.count - 1;
    validate_offsets(d.component_part_offsets.data, d.component_part_offsets.count, expected, parts,
                     "Turbid owner part");
    validate_offsets(d.part_vertex_offsets.data, d.part_vertex_offsets.count, parts + 1, d.vertices.count,
                     "Turbid part vertex");
    validate_offsets(d.part_triangle_offsets.data, d.part_triangle_offsets.count, parts + 1, d.triangles.count,
                     "Turbid part triangle");
    const std::uint64_t* cp = d.component_part_offsets.data;
    const std::uint64_t* pv = d.part_vertex_offsets.data;
    const std::uint64_t* pt = d.part_triangle_offsets.data;
    // Each owner's parts must start and end exactly where the owner does. With owner vertices 0,
    // 8, 24, part vertices 0, 8, 16, 24 and owner parts 0, 1, 3, owner 1 spans parts 1 to 3, which
    // run from 8 to 24 as required. An owner with no parts is refused.
    for (std::uint64_t o = 0; o < n; ++o) {
        const std::uint64_t first = cp[o];
        const std::uint64_t last = cp[o + 1];
        if (last <= first || pv[first] != cv[o] || pt[first] != ct[o] || pv[last] != cv[o + 1] ||
            pt[last] != ct[o + 1]) {
            fail("Turbid part ranges do not partition owner geometry");
        }
    }
    return true;
}

// has_owner_offsets must be the result of validate_owner_geometry_offsets for the same descriptor.
void validate_owner_boundary(const TurbidDomainDescriptor& d, std::uint64_t o, bool has_owner_offsets) {
    if (!has_owner_offsets) {
        // Without offsets all owners share one mesh, and validate_closed_boundary already tests it
        // under every component, so it runs only for owner 0.
        if (o == 0) validate_closed_boundary(d);
        return;
    }
    const std::uint64_t vb = d.component_vertex_offsets.data[o];
    const std::uint64_t ve = d.component_vertex_offsets.data[o + 1];
    const std::uint64_t tb = d.component_triangle_offsets.data[o];
    const std::uint64_t te = d.component_triangle_offsets.data[o + 1];
    if (d.component_part_offsets.count == 0) {
        validate_part_boundary(d, o, vb, ve, tb, te);
        return;
    }
    std::vector<std::array<double, 6>> part_boxes;
    for (std::uint64_t p = d.component_part_offsets.data[o]; p < d.component_part_offsets.data[o + 1]; ++p) {
        const std::uint64_t pvb = d.part_vertex_offsets.data[p];
        const std::uint64_t pve = d.part_vertex_offsets.data[p + 1];
        validate_part_boundary(d, o, pvb, pve, d.part_triangle_offsets.data[p], d.part_triangle_offsets.data[p + 1]);
        part_boxes.push_back(vertex_box(d, pvb, pve));
    }
    // Parts whose boxes overlap could intersect or nest across parts: validate their union once more.
    for (std::size_t i = 0; i < part_boxes.size(); ++i) {
        for (std::size_t j = i + 1; j < part_boxes.size(); ++j) {
            bool overlap = true;
            for (int a = 0; a < 3; ++a) {
                const double lower = std::max(part_boxes[i][a], part_boxes[j][a]);
                const double upper = std::min(part_boxes[i][3 + a], part_boxes[j][3 + a]);
                // Strict, so boxes that merely touch, such as 0..1 and 1..2 on one axis, don't
                // count as overlapping.
                if (!(upper > lower)) overlap = false;
            }
            if (overlap) {
                // One run over the owner's full range covers all pairs, so the search stops here.
                // A part lying in the solid of another passes alone but has nesting 1 in the
                // union, which calls for the opposite sign, so it is refused.
                validate_part_boundary(d, o, vb, ve, tb, te);
                return;
            }
        }
    }
}

}  // namespace vorn::turbid
