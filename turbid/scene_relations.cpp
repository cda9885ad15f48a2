/*
 * Checks that a scene's owners, parts, overlaps and geometry agree with each other, and hashes the
 * same content into an identity value. Validation runs in dependency order: owners build the
 * lookup tables, parts are checked against them and against bounds, edges and volume recomputed
 * from the vertices, and overlaps may name only owner media. The first violation throws
 * std::invalid_argument, and nothing in the relations is modified.
 */
#include "turbid/scene_relations.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "module/buffer_checks.h"
#include "turbid/domain.h"
#include "turbid/identity_hash.h"

namespace vorn::turbid {

namespace {

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

// Larger of the gaps to the two neighbouring values. They differ at powers of two: for 1.0f the
// gap is 2^-24 below and 2^-23 above, so 2^-23 is returned. A neighbour that is infinite is
// skipped, which leaves the lower gap at the largest finite value.
template <class T>
T spacing(T x) {
    T result = 0;
    for (T toward : {-std::numeric_limits<T>::infinity(), std::numeric_limits<T>::infinity()}) {
        const T neighbour = std::nextafter(x, toward);
        if (std::isfinite(neighbour)) result = std::max(result, static_cast<T>(std::abs(neighbour - x)));
    }
    return result;
}

// Accepts one float step or a relative error, whichever is larger. For a bound of 1 with extent 2
// the float step 2^-23 decides. For a bound of 0 with extent 1024 the float step is nearly
// nothing, and the extent supplies 2^-38.
bool bound_agrees(double computed, float stored, double extent) {
    const double b = stored;
    const double relative = 0x1p-48 * std::max({std::abs(computed), std::abs(b), extent, 0x1p-1022});
    const double ulps = std::max(static_cast<double>(spacing(stored)),
                                 static_cast<double>(spacing(static_cast<float>(computed))));
    return std::abs(computed - b) <= std::max(relative, ulps);
}

// How often the triangles walk one undirected edge in each direction.
struct EdgeCount {
    int forward = 0;   // lower -> higher
    int backward = 0;  // higher -> lower
};

}  // namespace

// The indices are rows of the whole vertex table, even when the triangle pointer starts at a part.
// On a closed surface the reference point does not change the exact result, but one close to the
// part keeps the products small. For the corner tetrahedron with unit legs and its reference at
// the corner, three faces give 0 and the fourth gives 1, so the result is 1/6. The absolute value
// hides the winding, and an empty range gives 0.
double closed_volume(const float* vertices, const std::uint32_t* triangles, std::uint64_t triangle_count,
                     std::uint64_t reference_vertex) {
    const float* p = vertices + 3 * reference_vertex;
    double s = 0;
    double c = 0;
    for (std::uint64_t t = 0; t < triangle_count; ++t) {
        double v[3][3];
        for (int k = 0; k < 3; ++k) {
            const float* q = vertices + 3 * static_cast<std::uint64_t>(triangles[3 * t + k]);
            for (int a = 0; a < 3; ++a) v[k][a] = static_cast<double>(q[a]) - p[a];
        }
        const double x = v[0][0] * (v[1][1] * v[2][2] - v[1][2] * v[2][1]) +
                         v[0][1] * (v[1][2] * v[2][0] - v[1][0] * v[2][2]) +
                         v[0][2] * (v[1][0] * v[2][1] - v[1][1] * v[2][0]);
        const double sum = s + x;
        // The smaller operand is the one that loses digits in the addition, so the recovery
        // subtracts the larger one first. With s = 1e16 and x = 1 the sum stays 1e16, and c
        // receives the lost 1.
        if (std::abs(s) >= std::abs(x)) {
            c += (s - sum) + x;
        } else {
            c += (x - sum) + s;
        }
        s = sum;
    }
    return std::abs(s + c) / 6.0;
}

// Fields are added one by one, so struct padding cannot enter, and a new field counts only once it
// is added here. The stored fingerprint is left out, so recomputing it after it was set gives the
// same value.
std::uint64_t TurbidSceneRelations::compute_fingerprint() const {
    IdentityHash h;
    for (const TurbidSceneOwner& o : owners) {
        h.add(o.owner_id);
        h.add(o.instance_id);
        h.add(o.component_id);
        h.add(o.medium_id);
        h.add(o.domain_key);
    }
    for (const TurbidScenePart& p : parts) {
        h.add(p.part_id);
        h.add(p.owner_id);
        h.add(p.medium_id);
        h.add(p.alias_medium_id);
        h.add(p.domain_key);
        h.add(p.backend_instance_id);
        h.add_all(p.shift.data(), 3);
        h.add_all(p.bounds_min.data(), 3);
        h.add_all(p.bounds_max.data(), 3);
        h.add(p.volume);
        h.add(p.vertex_offset);
        h.add(p.vertex_count);
        h.add(p.triangle_offset);
        h.add(p.triangle_count);
    }
    for (const TurbidGlobalOverlap& o : overlaps) {
        h.add(o.first_medium_id);
        h.add(o.second_medium_id);
    }
    h.add_all(vertices.data(), vertices.size());
    h.add_all(triangles.data(), triangles.size());
    return h.value();
}

void validate_scene_relations(const TurbidSceneRelations& r) {
    if (r.contract_revision != 1) fail("incompatible Turbid scene relation contract revision");
    if (r.relation_revision == 0) fail("Turbid scene relation revision must be non-zero");
    if (r.vertices.size() % 3 != 0 || r.triangles.size() % 3 != 0) fail("Turbid scene part geometry shape mismatch");
    require_device_index(r.owners.size(), "Turbid scene owner");
    require_device_index(r.parts.size(), "Turbid scene part");
    require_device_index(r.overlaps.size(), "Turbid scene overlap");
    const std::uint64_t vertex_rows = r.vertices.size() / 3;
    const std::uint64_t triangle_rows = r.triangles.size() / 3;

    std::unordered_map<std::uint64_t, std::size_t> owner_index;
    std::unordered_set<std::uint64_t> owner_media;
    for (std::size_t i = 0; i < r.owners.size(); ++i) {
        const TurbidSceneOwner& o = r.owners[i];
        for (std::uint64_t id : {o.owner_id, o.instance_id, o.component_id, o.medium_id, o.domain_key}) {
            if (id == 0 || id == no_id) fail("Turbid scene owner stable identifier is reserved");
        }
        // Only owner and medium ids must be unique; instance, component and domain values may
        // repeat between owners.
        if (!owner_index.emplace(o.owner_id, i).second || !owner_media.insert(o.medium_id).second) {
            fail("duplicate Turbid scene owner or medium identifier");
        }
    }

    std::unordered_set<std::uint64_t> part_ids;
    std::unordered_set<std::int32_t> backend_ids;
    std::unordered_set<std::uint64_t> aliases;
    std::unordered_set<std::uint64_t> owners_with_parts;
    for (const TurbidScenePart& p : r.parts) {
        const auto owner = owner_index.find(p.owner_id);
        // The lookup result is tested before it is dereferenced, and the insertion stands last so
        // that it runs only for a part that passed the other tests.
        if (p.part_id == 0 || p.part_id == no_id || owner == owner_index.end() ||
            p.medium_id != r.owners[owner->second].medium_id || p.domain_key != r.owners[owner->second].domain_key ||
            p.backend_instance_id < 0 || !part_ids.insert(p.part_id).second) {
            fail("invalid Turbid scene part ownership or identity");
        }
        if (!backend_ids.insert(p.backend_instance_id).second) {
            fail("duplicate Turbid scene part backend instance identity");
        }
        // Only no_id means "no alias"; the field's default of 0 is rejected. An alias must also
        // differ from every owner medium and from all other aliases.
        const bool has_alias = p.alias_medium_id != no_id;
        if (has_alias && (p.alias_medium_id == 0 || p.alias_medium_id == p.medium_id ||
                          owner_media.contains(p.alias_medium_id) || !aliases.insert(p.alias_medium_id).second)) {
            fail("invalid or duplicate Turbid periodic alias identity");
        }
        bool shifted = false;
        for (int a = 0; a < 3; ++a) {
            if (!std::isfinite(p.shift[a]) || !std::isfinite(p.bounds_min[a]) || !std::isfinite(p.bounds_max[a]) ||
                !(p.bounds_min[a] < p.bounds_max[a])) {
                fail("invalid Turbid scene part bounds or shift");
            }
            shifted = shifted || p.shift[a] != 0.0f;
        }
        // An alias is required exactly when some shift component is non-zero.
        if (has_alias != shifted) fail("Turbid scene part alias/shift structure is inconsistent");
        if (!std::isfinite(p.volume) || !(p.volume > 0)) fail("Turbid scene part volume must be positive");
        // Four vertices and four triangles make a tetrahedron, the smallest closed solid.
        // Comparing the count with the rows left after the offset avoids a sum that could wrap:
        // with 100 rows and offset 10, at most 90 are accepted.
        if (p.vertex_count < 4 || p.triangle_count < 4 || p.vertex_offset > vertex_rows ||
            p.vertex_count > vertex_rows - p.vertex_offset || p.triangle_offset > triangle_rows ||
            p.triangle_count > triangle_rows - p.triangle_offset) {
            fail("Turbid scene part geometry range is invalid");
        }
        const std::uint32_t* tri = r.triangles.data() + 3 * p.triangle_offset;
        for (std::uint64_t k = 0; k < 3 * p.triangle_count; ++k) {
            // Indices are absolute rows, so offset 8 with count 4 admits 8 to 11. The first test
            // keeps the subtraction from wrapping.
            if (tri[k] < p.vertex_offset || tri[k] - p.vertex_offset >= p.vertex_count) {
                fail("Turbid scene part triangle crosses a geometry range");
            }
        }
        std::array<double, 3> lo{}, hi{};
        lo.fill(std::numeric_limits<double>::infinity());
        hi.fill(-std::numeric_limits<double>::infinity());
        // The box covers every vertex in the range, including any that no triangle uses. The shift
        // is not applied, so vertices and stored bounds must be in the same frame.
        for (std::uint64_t v = p.vertex_offset; v < p.vertex_offset + p.vertex_count; ++v) {
            for (int a = 0; a < 3; ++a) {
                const float x = r.vertices[3 * v + a];
                if (!std::isfinite(x)) fail("Turbid scene part vertex must be finite");
                lo[a] = std::min(lo[a], static_cast<double>(x));
                hi[a] = std::max(hi[a], static_cast<double>(x));
            }
        }
        double box_volume = 1;
        for (int a = 0; a < 3; ++a) {
            const double extent = hi[a] - lo[a];
            if (!bound_agrees(lo[a], p.bounds_min[a], extent) || !bound_agrees(hi[a], p.bounds_max[a], extent)) {
                fail("Turbid scene part bounds do not match authoritative geometry");
            }
            box_volume *= extent;
        }
        std::unordered_map<std::uint64_t, EdgeCount> edges;
        edges.reserve(3 * p.triangle_count);
        for (std::uint64_t t = 0; t < p.triangle_count; ++t) {
            const std::uint32_t* idx = tri + 3 * t;
            if (idx[0] == idx[1] || idx[1] == idx[2] || idx[0] == idx[2]) {
                fail("Turbid scene part contains a degenerate face");
            }
            for (int k = 0; k < 3; ++k) {
                const std::uint32_t a = idx[k];
                const std::uint32_t b = idx[(k + 1) % 3];
                // Both directions of an edge share one key with the lower index in the high half:
                // 5 to 2 counts as backward and 2 to 5 as forward, under the same key.
                const std::uint64_t key = (static_cast<std::uint64_t>(std::min(a, b)) << 32) | std::max(a, b);
                EdgeCount& count = edges[key];
                (a < b ? count.forward : count.backward) += 1;
            }
        }
        for (const auto& [key, count] : edges) {
            // One pass each way means two faces with matching winding. An open edge gives 1 and 0,
            // a flipped neighbour 2 and 0, and four faces on one edge 2 and 2. Edges match by
            // index, so vertices at equal positions but in different rows do not join.
            if (count.forward != 1 || count.backward != 1) {
                fail("Turbid scene part is not a consistently oriented closed surface");
            }
        }
        const double computed = closed_volume(r.vertices.data(), tri, p.triangle_count, p.vertex_offset);
        // The box volume sets the scale for thin parts, whose large terms nearly cancel. A unit
        // box allows 2^-47; the eight-step term exceeds the relative one only for subnormal
        // volumes.
        const double tolerance = std::max(0x1p-47 * std::max({computed, p.volume, box_volume}),
                                          8.0 * std::max(spacing(p.volume), spacing(computed)));
        // An infinite result would make the tolerance infinite too and pass the comparison, so
        // finiteness is tested first.
        if (!std::isfinite(computed) || !(computed > 0) || std::abs(computed - p.volume) > tolerance) {
            fail("Turbid scene part volume does not match authoritative geometry");
        }
        owners_with_parts.insert(p.owner_id);
    }
    for (const TurbidSceneOwner& o : r.owners) {
        if (!owners_with_parts.contains(o.owner_id)) fail("Turbid scene owner requires an authoritative part");
    }
    std::set<std::pair<std::uint64_t, std::uint64_t>> pairs;
    for (const TurbidGlobalOverlap& o : r.overlaps) {
        // The strict order gives each pair a single form, so the set finds duplicates, and it
        // rules out a medium overlapping itself. Periodic aliases are not owner media and cannot
        // appear here.
        if (!(o.first_medium_id < o.second_medium_id) || !owner_media.contains(o.first_medium_id) ||
            !owner_media.contains(o.second_medium_id)) {
            fail("invalid Turbid global overlap relation");
        }
        if (!pairs.emplace(o.first_medium_id, o.second_medium_id).second) {
            fail("duplicate Turbid global overlap relation");
        }
    }
}

}  // namespace vorn::turbid
