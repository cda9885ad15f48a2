/*
 * Turns a domain descriptor into a plan that candidate samplers can run from. Each component
 * becomes one owner: its ids are hashed into a stream key and a tag, its triangles are moved to
 * world space and checked against the stored bounds, and its volume fixes the weight of one
 * sample. The stored world triangles later answer contains(). The first failed check throws, so a
 * caller gets a plan for all components or none.
 */
#include "turbid/sampling_plan.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "core/world_geometry.h"
#include "turbid/boundary.h"
#include "turbid/boundary_math.h"

namespace vorn::turbid {

namespace {

std::uint32_t lo32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }
std::uint32_t hi32(std::uint64_t v) { return static_cast<std::uint32_t>(v >> 32); }

// The range test comes before the cast because converting a double beyond float range is
// undefined. The second test catches values that are positive as double but round to zero as
// float, such as 1e-50.
bool float_representable_positive(double value) {
    if (!(value > 0) || !std::isfinite(value) || value > 3.4028234663852886e38) return false;
    const float rounded = static_cast<float>(value);
    return rounded > 0 && std::isfinite(rounded);
}

}  // namespace

// Every step is invertible on 32 bits (xor-shifts and multiplications by odd constants), so
// different inputs never give the same output; 0 maps to 0.
std::uint32_t hash_mix32(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

// Each 32-bit word is xored in and mixed before the next one. Because the mixer is invertible, two
// owners under one seed that differ in a single word cannot collide; a collision needs at least
// two differing words.
std::uint32_t owner_stream_key(std::uint64_t seed, std::uint64_t instance_id, std::uint64_t component_id) {
    std::uint32_t k = hash_mix32(lo32(seed) ^ 0x243f6a88u);
    k = hash_mix32(k ^ hi32(seed) ^ 0x85a308d3u);
    k = hash_mix32(k ^ lo32(instance_id) ^ 0x13198a2eu);
    k = hash_mix32(k ^ hi32(instance_id) ^ 0x03707344u);
    k = hash_mix32(k ^ lo32(component_id) ^ 0xa4093822u);
    k = hash_mix32(k ^ hi32(component_id) ^ 0x299f31d0u);
    return k;
}

std::uint32_t stable_owner_tag(std::uint64_t instance_id, std::uint64_t component_id) {
    return hash_mix32(hash_mix32(lo32(instance_id) ^ (hi32(instance_id) + 0x632be59bu)) ^
                      hash_mix32(lo32(component_id) ^ (hi32(component_id) + 0x85157af5u)));
}

bool TurbidOwnerSamplingPlan::contains(const Point3f& point) const {
    // Vertices are contiguous, four floats each, so a pointer to the first float covers the table.
    // An empty table passes null with a count of 0, since front() on an empty vector is undefined.
    return closed_boundary_contains(world_triangles.empty() ? nullptr : world_triangles.front().data(),
                                    world_triangles.size() / 3, component.closed_orientation, point.data());
}

TurbidSamplingPlan build_sampling_plan(const TurbidDomainDescriptor& d) {
    validate_domain_descriptor(d);
    validate_sampling_config(d.sampling_config);
    if (d.sampling_revision == 0) throw std::invalid_argument("sampling revision must be non-zero");
    const bool has_owner_offsets = validate_owner_geometry_offsets(d);

    TurbidSamplingPlan plan;
    plan.config = d.sampling_config;
    plan.domain_revision = d.domain_revision;
    plan.geometry_revision = d.geometry_revision;
    plan.sampling_revision = d.sampling_revision;
    // At most 4194303 x 1024 = 4294966272, so the default always fits 32 bits.
    plan.candidate_limit = d.candidate_limit != 0 ? d.candidate_limit : d.sampling_config.sample_budget * 1024u;

    const std::uint64_t n = d.components.count;
    std::unordered_set<std::uint32_t> tags;
    std::unordered_set<std::uint32_t> keys;
    tags.reserve(n);
    keys.reserve(n);
    plan.owners.reserve(n);
    for (std::uint64_t o = 0; o < n; ++o) {
        validate_owner_boundary(d, o, has_owner_offsets);
        // Without offsets the range is the whole geometry. With them, entry o + 1 ends range o.
        std::uint64_t vb = 0, ve = d.vertices.count, tb = 0, te = d.triangles.count;
        if (has_owner_offsets) {
            vb = d.component_vertex_offsets.data[o];
            ve = d.component_vertex_offsets.data[o + 1];
            tb = d.component_triangle_offsets.data[o];
            te = d.component_triangle_offsets.data[o + 1];
        }
        TurbidOwnerSamplingPlan owner;
        owner.component = d.components.data[o];
        const TurbidComponent& c = owner.component;
        owner.stream_key = owner_stream_key(d.sampling_config.seed, c.instance_id, c.component_id);
        owner.stable_owner_tag = stable_owner_tag(c.instance_id, c.component_id);
        // The tag is a 32-bit hash, so even distinct ids can meet, and a repeat would let two
        // owners issue the same sample ids. No seed change can separate them.
        if (!tags.insert(owner.stable_owner_tag).second) {
            throw std::invalid_argument("Turbid stable owner tag collision; no ambiguous sample IDs were generated");
        }
        // Equal keys would make two owners draw the same candidates. The key takes in the seed, so
        // another seed may separate them.
        if (!keys.insert(owner.stream_key).second) {
            throw std::invalid_argument(
                "Turbid owner stream key collision; no correlated native sampling streams were launched");
        }

        const auto& m = c.object_to_world;
        const float inf = std::numeric_limits<float>::infinity();
        // The inverted box lets the first vertex set both ends. An owner without triangles keeps
        // the infinities and fails the comparison with finite stored bounds.
        float box_min[3] = {inf, inf, inf};
        float box_max[3] = {-inf, -inf, -inf};
        VolumeAccumulator volume;
        owner.world_triangles.reserve(3 * (te - tb));
        for (std::uint64_t t = tb; t < te; ++t) {
            Triangle3f object{};
            for (int k = 0; k < 3; ++k) {
                const std::uint64_t index = d.triangles.data[3 * t + k];
                if (index < vb || index >= ve) {
                    throw std::invalid_argument("Turbid owner triangle references another owner geometry");
                }
                const float* v = d.vertices.data + 3 * index;
                object[k] = {v[0], v[1], v[2]};
                const float world[3] = {m[0] * v[0] + m[1] * v[1] + m[2] * v[2] + m[3],
                                        m[4] * v[0] + m[5] * v[1] + m[6] * v[2] + m[7],
                                        m[8] * v[0] + m[9] * v[1] + m[10] * v[2] + m[11]};
                owner.world_triangles.push_back({world[0], world[1], world[2], 0.0f});
                for (int a = 0; a < 3; ++a) {
                    box_min[a] = std::min(box_min[a], world[a]);
                    box_max[a] = std::max(box_max[a], world[a]);
                }
            }
            // Volume is summed from the untransformed vertices and scaled by the determinant
            // later, which keeps the rounding of the world coordinates out of it.
            volume.add_triangle(object[0], object[1], object[2]);
        }
        for (int a = 0; a < 3; ++a) {
            const float pairs[2][2] = {{box_min[a], c.bounds_min[a]}, {box_max[a], c.bounds_max[a]}};
            for (const auto& pair : pairs) {
                // The tolerance is relative with a floor at magnitude 1: a stored bound of 200
                // allows a difference of 0.002, one of 0.5 allows 1e-5.
                if (std::abs(pair[0] - pair[1]) > std::max(std::abs(pair[1]), 1.0f) * 1e-5f) {
                    throw std::invalid_argument("Turbid component bounds do not match closed triangle boundary");
                }
            }
        }
        const double det = backend::linear_determinant(m.data());
        const double oriented = det * volume.compensated_sum() * c.closed_orientation / 6.0;
        const double bound = std::abs(det) * volume.rounding_bound() / 6.0;
        // The volume must exceed its own rounding bound, or its sign means nothing. A mirroring
        // transform needs the opposite orientation: det -8 with sum 6 gives -8 for orientation 1
        // and is rejected, but 8 for orientation -1.
        if (!std::isfinite(oriented) || !std::isfinite(bound) || !(oriented > bound)) {
            throw std::invalid_argument("Turbid closed triangle boundary is degenerate or has wrong orientation");
        }
        owner.volume = oriented;
        const double area = static_cast<double>(c.leaf_area_density) * oriented;
        // The weights of a full budget add up to the leaf area: density 2 and volume 8 give area
        // 16, and a budget of 4096 gives 0.00390625 per sample.
        const double weight = area / d.sampling_config.sample_budget;
        if (!float_representable_positive(area) || !float_representable_positive(weight)) {
            throw std::overflow_error(
                "Turbid target leaf area and sample weight must be finite, positive, and float-representable");
        }
        owner.sample_weight = static_cast<float>(weight);
        plan.owners.push_back(std::move(owner));
    }
    return plan;
}

}  // namespace vorn::turbid
