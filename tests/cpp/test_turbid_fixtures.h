/*
 * Builds closed triangle meshes and wraps them in domains that the sampling plan can accept. The
 * cube and tetrahedron helpers append to a Mesh, and a Domain owns that mesh together with the
 * component and offset vectors. Tests edit those vectors first and call descriptor() afterwards,
 * because the descriptor only points into them. fake_sampler passes such a descriptor through the
 * real build_sampling_plan and fills a deterministic sample set from the resulting owners.
 * message_of turns an expected exception into a string that can be compared.
 */
#pragma once
// Small closed meshes and domains shared by the Turbid tests.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "turbid/domain.h"
#include "turbid/sampling_plan.h"

namespace turbid_test {

using vorn::turbid::TurbidComponent;
using vorn::turbid::TurbidDomainDescriptor;

// The message of the first exception of type E, "" when none was thrown; other types fail loudly.
template <class E = std::exception>
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "";
}

// Flat arrays, three floats per vertex and three indices per triangle, so row counts are the sizes
// divided by 3. Indices count from the start of the whole mesh, even when it holds several bodies.
struct Mesh {
    std::vector<float> vertices;
    std::vector<std::uint32_t> triangles;

    std::uint32_t add_vertex(float x, float y, float z) {
        vertices.insert(vertices.end(), {x, y, z});
        return static_cast<std::uint32_t>(vertices.size() / 3 - 1);
    }
    void add_triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c, bool flip = false) {
        // Swapping two corners reverses the winding and so turns the face normal around.
        if (flip) std::swap(b, c);
        triangles.insert(triangles.end(), {a, b, c});
    }
    std::uint64_t vertex_rows() const { return vertices.size() / 3; }
    std::uint64_t triangle_rows() const { return triangles.size() / 3; }
};

// Axis-aligned cube [origin, origin + size]^3, wound outward (inward when `inward`).
inline void add_cube(Mesh& m, std::array<float, 3> origin, float size, bool inward = false) {
    std::uint32_t v[8];
    // The bits of i choose the corner: bit 0 is x, bit 1 is y and bit 2 is z. Corner 5 (binary
    // 101) of a unit cube at the origin is (1, 0, 1).
    for (int i = 0; i < 8; ++i) {
        v[i] = m.add_vertex(origin[0] + size * (i & 1), origin[1] + size * ((i >> 1) & 1),
                            origin[2] + size * ((i >> 2) & 1));
    }
    // Two triangles per side, in the order z low, z high, y low, y high, x low, x high. For {0, 2,
    // 3} the edges (0,1,0) and (1,1,0) have the cross product (0,0,-1), which points out of the
    // low z side.
    const int faces[12][3] = {{0, 2, 3}, {0, 3, 1}, {4, 5, 7}, {4, 7, 6}, {0, 1, 5}, {0, 5, 4},
                              {2, 6, 7}, {2, 7, 3}, {0, 4, 6}, {0, 6, 2}, {1, 3, 7}, {1, 7, 5}};
    for (const auto& f : faces) m.add_triangle(v[f[0]], v[f[1]], v[f[2]], inward);
}

// Corner tetrahedron (0,0,0), (1,0,0), (0,1,0), (0,0,1), wound outward.
inline void add_tetrahedron(Mesh& m, bool inward = false) {
    const std::uint32_t a = m.add_vertex(0, 0, 0);
    const std::uint32_t b = m.add_vertex(1, 0, 0);
    const std::uint32_t c = m.add_vertex(0, 1, 0);
    const std::uint32_t d = m.add_vertex(0, 0, 1);
    m.add_triangle(a, c, b, inward);
    m.add_triangle(a, b, d, inward);
    m.add_triangle(a, d, c, inward);
    m.add_triangle(b, c, d, inward);
}

// The medium id is 100 + id, the value that overlap lists must name. The bounds must match the
// mesh after object_to_world, or the plan refuses the component. With density 2, a unit cube
// carries a leaf area of 2.
inline TurbidComponent make_component(std::uint64_t id, std::array<float, 3> lo = {0, 0, 0},
                                      std::array<float, 3> hi = {1, 1, 1}) {
    TurbidComponent c;
    c.instance_id = id;
    c.component_id = 1;
    c.medium_id = 100 + id;
    c.geometry_id = 200 + id;
    c.bounds_min = lo;
    c.bounds_max = hi;
    c.leaf_area_density = 2;
    c.leaf_length = 0.1f;
    c.leaf_width = 0.05f;
    return c;
}

// An owning domain whose descriptor points into its own vectors (re-pointed by descriptor()).
struct Domain {
    Mesh mesh;
    std::vector<TurbidComponent> components;
    std::vector<std::uint64_t> overlap_offsets;
    std::vector<std::uint64_t> overlap_medium_ids;
    std::vector<std::uint64_t> component_vertex_offsets;
    std::vector<std::uint64_t> component_triangle_offsets;
    std::vector<std::uint64_t> component_part_offsets;
    std::vector<std::uint64_t> part_vertex_offsets;
    std::vector<std::uint64_t> part_triangle_offsets;
    TurbidDomainDescriptor scalars;  // revisions, key, configuration; spans are ignored

    Domain() {
        scalars.domain_key = 7;
        scalars.domain_revision = scalars.geometry_revision = scalars.transport_revision = 1;
        scalars.property_revision = scalars.illumination_revision = scalars.microclimate_revision = 1;
        scalars.sampling_revision = 1;
        scalars.sampling_config = vorn::turbid::TurbidSamplingConfig(0, 0, 0);
    }

    template <class T>
    static vorn::turbid::TurbidSpan<T> span(const std::vector<T>& v, std::size_t width = 1) {
        // The length is in rows, so 24 floats at width 3 give 8 vertices. An empty vector becomes
        // a null span of length 0.
        return {v.empty() ? nullptr : v.data(), v.size() / width};
    }

    // The result borrows this object's vectors. Growing one of them or destroying the Domain
    // leaves the pointers dangling, so take a new descriptor after each edit.
    TurbidDomainDescriptor descriptor() const {
        TurbidDomainDescriptor d = scalars;
        d.components = span(components);
        // Without explicit overlaps each component gets an empty list, which takes
        // components.size() + 1 equal offsets.
        d.overlap_offsets = overlap_offsets.empty() && !components.empty()
                                ? vorn::turbid::TurbidSpan<std::uint64_t>{zeros().data(), components.size() + 1}
                                : span(overlap_offsets);
        d.overlap_medium_ids = span(overlap_medium_ids);
        d.vertices = span(mesh.vertices, 3);
        d.triangles = span(mesh.triangles, 3);
        d.component_vertex_offsets = span(component_vertex_offsets);
        d.component_triangle_offsets = span(component_triangle_offsets);
        d.component_part_offsets = span(component_part_offsets);
        d.part_vertex_offsets = span(part_vertex_offsets);
        d.part_triangle_offsets = span(part_triangle_offsets);
        return d;
    }

private:
    // The static vector outlives every descriptor that points to it. Its 64 entries cover at most
    // 63 components.
    static const std::vector<std::uint64_t>& zeros() {
        static const std::vector<std::uint64_t> z(64, 0);
        return z;
    }
};

// One unit cube owner.
inline Domain cube_domain() {
    Domain d;
    add_cube(d.mesh, {0, 0, 0}, 1);
    d.components.push_back(make_component(1));
    return d;
}

// Two cube owners side by side, with per-owner offsets.
inline Domain two_cube_domain() {
    Domain d;
    add_cube(d.mesh, {0, 0, 0}, 1);
    add_cube(d.mesh, {2, 0, 0}, 1);
    d.components.push_back(make_component(1));
    d.components.push_back(make_component(2, {2, 0, 0}, {3, 1, 1}));
    // Each add_cube call appends 8 vertices and 12 triangles of its own, and the last entry is the
    // total.
    d.component_vertex_offsets = {0, 8, 16};
    d.component_triangle_offsets = {0, 12, 24};
    return d;
}

// A deterministic stand-in for a backend sampler: sample j of an owner sits at the box centre (nudged by j)
// with an upward normal, so a larger budget keeps the smaller budget's samples as its prefix.
inline vorn::turbid::TurbidSampleSet fake_sampler(const TurbidDomainDescriptor& d) {
    const vorn::turbid::TurbidSamplingPlan plan = vorn::turbid::build_sampling_plan(d);
    vorn::turbid::TurbidSampleSet set;
    set.domain_revision = plan.domain_revision;
    set.geometry_revision = plan.geometry_revision;
    set.sampling_revision = plan.sampling_revision;
    set.config = plan.config;
    set.owner_offsets.push_back(0);
    for (const auto& owner : plan.owners) {
        const TurbidComponent& c = owner.component;
        set.owners.push_back({c.instance_id, c.component_id, c.medium_id});
        for (std::uint32_t j = 0; j < plan.config.sample_budget; ++j) {
            vorn::turbid::TurbidLeafAreaSample s;
            // The owner tag fills the high 32 bits and j the low 32. Ids stay unique because
            // build_sampling_plan refuses owners whose tags collide.
            s.sample_id = (static_cast<std::uint64_t>(owner.stable_owner_tag) << 32) | j;
            for (int a = 0; a < 3; ++a) s.position[a] = 0.5f * (c.bounds_min[a] + c.bounds_max[a]);
            s.position[0] += 1e-6f * static_cast<float>(j);
            s.weight = owner.sample_weight;
            s.instance_id = c.instance_id;
            s.component_id = c.component_id;
            s.medium_id = c.medium_id;
            // Pool validation compares these ids with the domain component, so they must be
            // carried along.
            std::copy(c.property_ids.begin(), c.property_ids.end(), s.property_ids);
            set.samples.push_back(s);
        }
        // The running total closes this owner's range, which gives one more offset than there are
        // owners.
        set.owner_offsets.push_back(set.samples.size());
        set.candidates_tested.push_back(plan.config.sample_budget);
    }
    set.execution.backend = vorn::NativeBackend::embree;
    set.execution.executor = "test.cpp.turbid_sampling";
    set.execution.native = true;
    return set;
}

}  // namespace turbid_test
