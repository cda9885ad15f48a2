/*
 * Validates a domain descriptor and keeps an owning copy of it. A descriptor only points at arrays
 * through spans, so TurbidDomainDefinition copies them into vectors and aims its own descriptor at
 * those. Construction, copying and moving therefore all end in refresh_spans, without which the
 * descriptor would point into storage held by someone else. Validation covers identifiers, value
 * ranges and the relations between media, while closure of the triangle mesh is not tested here.
 * The fingerprint is computed from the vectors, not through the spans.
 */
#include "turbid/domain.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "module/buffer_checks.h"
#include "module/process_contracts.h"
#include "turbid/identity_hash.h"

namespace vorn::turbid {

namespace {

// Multiplying the second hash by a large odd constant keeps swapped pairs such as (1, 2) and (2,
// 1) apart. With a plain xor they would collide, and any pair of equal ids would hash to zero.
struct PairHash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& p) const {
        return std::hash<std::uint64_t>()(p.first) ^ (std::hash<std::uint64_t>()(p.second) * 0x9e3779b97f4a7c15ull);
    }
};

void require_nonzero_revision(std::uint64_t value, const char* name) {
    if (value == 0) throw std::invalid_argument(std::string(name) + " must be non-zero");
}

// count is in rows, so 8 vertices of width 3 copy 24 floats. A null or empty span leaves the
// vector as it was, which is empty during construction.
template <class T>
void copy_span(std::vector<T>& out, const TurbidSpan<T>& span, std::size_t row_width) {
    if (span.count != 0 && span.data != nullptr) {
        out.assign(span.data, span.data + span.count * row_width);
    }
}

// Inverse of copy_span: 24 floats of width 3 become a span of 8 rows. An empty vector gives a
// default span, so no pointer is taken from it.
template <class T>
TurbidSpan<T> span_of(const std::vector<T>& values, std::size_t row_width) {
    if (values.empty()) return {};
    return {values.data(), values.size() / row_width};
}

}  // namespace

// Throws std::invalid_argument at the first broken rule and changes nothing. The checks go from
// the header to the buffers, then the single components, then the links between them, so each
// stage can rely on what came before.
void validate_domain_descriptor(const TurbidDomainDescriptor& d) {
    if (d.contract_revision != 1) throw std::invalid_argument("incompatible Turbid contract revision");
    if (d.medium_kind != 0) throw std::invalid_argument("Turbid domain must remain a continuous statistical medium");
    require_nonzero_revision(d.domain_revision, "domain revision");
    require_nonzero_revision(d.geometry_revision, "geometry revision");
    require_nonzero_revision(d.transport_revision, "transport revision");
    require_nonzero_revision(d.property_revision, "property revision");
    require_nonzero_revision(d.illumination_revision, "illumination revision");
    require_nonzero_revision(d.microclimate_revision, "microclimate revision");
    const std::uint64_t n = d.components.count;
    if (n == 0) throw std::invalid_argument("Turbid domain must contain at least one placed component");
    require_device_index(n, "Turbid component");
    require_device_index(d.overlap_medium_ids.count, "Turbid overlap");
    if (d.components.data == nullptr) throw std::invalid_argument("components buffer length mismatch");
    if (d.overlap_medium_ids.count != 0 && d.overlap_medium_ids.data == nullptr) {
        throw std::invalid_argument("overlap_medium_ids buffer length mismatch");
    }
    // n components need n + 1 offsets: the overlaps of component i are the ids from offsets[i] up
    // to, but not including, offsets[i + 1].
    validate_offsets(d.overlap_offsets.data, d.overlap_offsets.count, n + 1, d.overlap_medium_ids.count, "overlap");

    // Maps a medium id to its component index. It is used below both to test that a referenced
    // medium exists and to step from a child to its parent.
    std::unordered_map<std::uint64_t, std::uint64_t> medium_index;
    std::unordered_set<std::pair<std::uint64_t, std::uint64_t>, PairHash> pairs;
    medium_index.reserve(n);
    pairs.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const TurbidComponent& c = d.components.data[i];
        if (c.instance_id == no_id || c.component_id == no_id || c.medium_id == no_id) {
            throw std::invalid_argument("Turbid component stable identifiers are missing");
        }
        // emplace reports false when the key is already present, so one call both records the id
        // and detects a duplicate.
        if (!medium_index.emplace(c.medium_id, i).second) throw std::invalid_argument("duplicate stable medium id");
        // Only the combination has to be unique: one instance may hold several components, and one
        // component id may occur in several instances.
        if (!pairs.emplace(c.instance_id, c.component_id).second) {
            throw std::invalid_argument("duplicate stable instance-component id");
        }
        require_finite(c.object_to_world.data(), 12, "component transform");
        for (int axis = 0; axis < 3; ++axis) {
            require_finite(&c.bounds_min[axis], 1, "component bounds");
            require_finite(&c.bounds_max[axis], 1, "component bounds");
            // Minimum equal to maximum is refused too, so a box that is flat along one axis
            // doesn't pass.
            if (!(c.bounds_min[axis] < c.bounds_max[axis])) {
                throw std::invalid_argument("Turbid component bounds must have positive extent");
            }
        }
        require_finite(&c.leaf_area_density, 1, "leaf area density");
        require_finite(&c.leaf_length, 1, "leaf length");
        require_finite(&c.leaf_width, 1, "leaf width");
        if (!(c.leaf_area_density > 0 && c.leaf_length > 0 && c.leaf_width > 0)) {
            throw std::invalid_argument("Turbid leaf density and dimensions must be positive");
        }
        if (c.sidedness != 1 && c.sidedness != 2) throw std::invalid_argument("Turbid sidedness must be one or two");
        if (c.leaf_angle_distribution > 5) throw std::invalid_argument("unknown Turbid leaf-angle distribution");
        if (c.boundary_geometry_kind != 0) throw std::invalid_argument("unknown Turbid boundary geometry kind");
        if (c.geometry_id == no_id) throw std::invalid_argument("Turbid boundary sampling geometry id is missing");
        if (c.closed_orientation != -1 && c.closed_orientation != 1) {
            throw std::invalid_argument("Turbid closed-boundary orientation must be -1 or +1");
        }
    }

    // A second pass, because a component may refer to a medium listed after it, and medium_index
    // is complete only once the first pass has ended.
    for (std::uint64_t i = 0; i < n; ++i) {
        const TurbidComponent& c = d.components.data[i];
        for (std::uint64_t relation : {c.parent_medium_id, c.related_medium_id}) {
            // no_id means that the component has no such relation, so there is nothing to look up.
            if (relation == no_id) continue;
            if (relation == c.medium_id) throw std::invalid_argument("Turbid medium relationship cannot reference itself");
            if (!medium_index.contains(relation)) {
                throw std::invalid_argument("Turbid medium relationship references an unknown medium");
            }
        }
        const std::uint64_t begin = d.overlap_offsets.data[i];
        const std::uint64_t end = d.overlap_offsets.data[i + 1];
        for (std::uint64_t k = begin; k < end; ++k) {
            const std::uint64_t other = d.overlap_medium_ids.data[k];
            if (other == c.medium_id) throw std::invalid_argument("Turbid overlap cannot reference the same medium");
            if (!medium_index.contains(other)) throw std::invalid_argument("Turbid overlap references an unknown medium");
            // Compares with the earlier ids of the same component only, so two components may both
            // list the same medium. The cost grows with the square of one component's list, not of
            // the whole array.
            for (std::uint64_t j = begin; j < k; ++j) {
                if (d.overlap_medium_ids.data[j] == other) throw std::invalid_argument("duplicate Turbid overlap edge");
            }
        }
    }

    // Parent chains: 0 unvisited, 1 on the current walk, 2 done.
    std::vector<std::uint8_t> state(n, 0);
    // Components visited since the current start. They are marked done together once the chain has
    // ended without meeting itself.
    std::vector<std::uint64_t> walk;
    for (std::uint64_t start = 0; start < n; ++start) {
        if (state[start] != 0) continue;
        walk.clear();
        std::uint64_t at = start;
        while (true) {
            // Meeting a component of the current walk means the chain has looped: with 0 -> 1 -> 0
            // the walk marks 0 and 1, then finds 0 at state 1 again.
            if (state[at] == 1) throw std::invalid_argument("cyclic Turbid parent-medium relationship");
            // This chain joins one that was already followed to its end, so the rest needs no
            // second look. Each component is thus entered only once, and the whole search is
            // linear.
            if (state[at] == 2) break;
            state[at] = 1;
            walk.push_back(at);
            const std::uint64_t parent = d.components.data[at].parent_medium_id;
            if (parent == no_id) break;
            // at can't throw here, because the pass above has already refused parents missing from
            // the map.
            at = medium_index.at(parent);
        }
        for (std::uint64_t w : walk) state[w] = 2;
    }
}

// Takes a deep copy, so the caller's arrays may go away once construction is done. If any check
// throws, no object comes into being.
TurbidDomainDefinition::TurbidDomainDefinition(const TurbidDomainDescriptor& source) {
    validate_domain_descriptor(source);
    validate_sampling_config(source.sampling_config);
    // These two are assigned straight from the pointers, without the null test in copy_span, so
    // validation has to come first.
    components.assign(source.components.data, source.components.data + source.components.count);
    overlap_offsets.assign(source.overlap_offsets.data, source.overlap_offsets.data + source.overlap_offsets.count);
    copy_span(overlap_medium_ids, source.overlap_medium_ids, 1);
    copy_span(vertices, source.vertices, 3);
    copy_span(triangles, source.triangles, 3);
    copy_span(component_vertex_offsets, source.component_vertex_offsets, 1);
    copy_span(component_triangle_offsets, source.component_triangle_offsets, 1);
    copy_span(component_part_offsets, source.component_part_offsets, 1);
    copy_span(part_vertex_offsets, source.part_vertex_offsets, 1);
    copy_span(part_triangle_offsets, source.part_triangle_offsets, 1);
    // Brings over the scalar fields, but also spans that still point at the caller's arrays;
    // refresh_spans must follow at once to replace them.
    descriptor = source;
    refresh_spans();
    // Checks the descriptor that will actually be used. It can differ from the source, since a
    // span with a count but null data was not copied and now has a count of zero.
    validate_domain_descriptor(descriptor);
}

// The copied descriptor still points into the vectors of other and would dangle once that object
// is destroyed, so the body aims it at the new ones.
TurbidDomainDefinition::TurbidDomainDefinition(const TurbidDomainDefinition& other)
    : components(other.components),
      overlap_offsets(other.overlap_offsets),
      overlap_medium_ids(other.overlap_medium_ids),
      vertices(other.vertices),
      triangles(other.triangles),
      component_vertex_offsets(other.component_vertex_offsets),
      component_triangle_offsets(other.component_triangle_offsets),
      component_part_offsets(other.component_part_offsets),
      part_vertex_offsets(other.part_vertex_offsets),
      part_triangle_offsets(other.part_triangle_offsets),
      descriptor(other.descriptor) {
    refresh_spans();
}

// Takes over the vectors' storage without copying elements. The scalar fields of the descriptor
// are copied, so other keeps its own.
TurbidDomainDefinition::TurbidDomainDefinition(TurbidDomainDefinition&& other) noexcept
    : components(std::move(other.components)),
      overlap_offsets(std::move(other.overlap_offsets)),
      overlap_medium_ids(std::move(other.overlap_medium_ids)),
      vertices(std::move(other.vertices)),
      triangles(std::move(other.triangles)),
      component_vertex_offsets(std::move(other.component_vertex_offsets)),
      component_triangle_offsets(std::move(other.component_triangle_offsets)),
      component_part_offsets(std::move(other.component_part_offsets)),
      part_vertex_offsets(std::move(other.part_vertex_offsets)),
      part_triangle_offsets(std::move(other.part_triangle_offsets)),
      descriptor(other.descriptor) {
    refresh_spans();
    // Otherwise the spans of other would go on pointing at storage that now belongs to this
    // object.
    other.refresh_spans();
}

// Copies into a temporary first and then moves it in. Only the copy can throw, and at that point
// this object is still unchanged.
TurbidDomainDefinition& TurbidDomainDefinition::operator=(const TurbidDomainDefinition& other) {
    if (this != &other) {
        TurbidDomainDefinition copy(other);
        *this = std::move(copy);
    }
    return *this;
}

TurbidDomainDefinition& TurbidDomainDefinition::operator=(TurbidDomainDefinition&& other) noexcept {
    // Moving a vector onto itself could lose its contents, so self-assignment is skipped.
    if (this != &other) {
        components = std::move(other.components);
        overlap_offsets = std::move(other.overlap_offsets);
        overlap_medium_ids = std::move(other.overlap_medium_ids);
        vertices = std::move(other.vertices);
        triangles = std::move(other.triangles);
        component_vertex_offsets = std::move(other.component_vertex_offsets);
        component_triangle_offsets = std::move(other.component_triangle_offsets);
        component_part_offsets = std::move(other.component_part_offsets);
        part_vertex_offsets = std::move(other.part_vertex_offsets);
        part_triangle_offsets = std::move(other.part_triangle_offsets);
        descriptor = other.descriptor;
        refresh_spans();
        other.refresh_spans();
    }
    return *this;
}

// Rebuilds every span from its vector and leaves the scalar fields alone. It must run after
// anything that can resize or replace a vector, and a new array member needs a line here as well
// as in both constructors that copy or move and in the move assignment.
void TurbidDomainDefinition::refresh_spans() {
    descriptor.components = span_of(components, 1);
    descriptor.overlap_offsets = span_of(overlap_offsets, 1);
    descriptor.overlap_medium_ids = span_of(overlap_medium_ids, 1);
    descriptor.vertices = span_of(vertices, 3);
    descriptor.triangles = span_of(triangles, 3);
    descriptor.component_vertex_offsets = span_of(component_vertex_offsets, 1);
    descriptor.component_triangle_offsets = span_of(component_triangle_offsets, 1);
    descriptor.component_part_offsets = span_of(component_part_offsets, 1);
    descriptor.part_vertex_offsets = span_of(part_vertex_offsets, 1);
    descriptor.part_triangle_offsets = span_of(part_triangle_offsets, 1);
}

// Hashes the placed components and all index and geometry arrays. The revision numbers and the
// sampling configuration are not included, so two domains that differ only in those get the same
// value.
std::uint64_t TurbidDomainDefinition::geometry_fingerprint() const {
    IdentityHash h;
    // Fields are added one by one instead of hashing the struct's raw bytes, which keeps any
    // padding out of the result. A field added to TurbidComponent counts only if it is also listed
    // here.
    for (const TurbidComponent& c : components) {
        h.add(c.instance_id);
        h.add(c.component_id);
        h.add(c.medium_id);
        h.add_all(c.object_to_world.data(), 12);
        h.add_all(c.bounds_min.data(), 3);
        h.add_all(c.bounds_max.data(), 3);
        h.add(c.leaf_area_density);
        h.add(c.leaf_length);
        h.add(c.leaf_width);
        h.add(c.sidedness);
        h.add(c.leaf_angle_distribution);
        h.add(c.boundary_geometry_kind);
        h.add(c.geometry_id);
        h.add(c.closed_orientation);
        h.add(c.parent_medium_id);
        h.add(c.related_medium_id);
    }
    for (const auto* v : {&overlap_offsets, &overlap_medium_ids}) h.add_all(v->data(), v->size());
    h.add_all(vertices.data(), vertices.size());
    h.add_all(triangles.data(), triangles.size());
    for (const auto* v : {&component_vertex_offsets, &component_triangle_offsets, &component_part_offsets,
                          &part_vertex_offsets, &part_triangle_offsets}) {
        h.add_all(v->data(), v->size());
    }
    return h.value();
}

}  // namespace vorn::turbid
