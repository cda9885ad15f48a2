/*
 * Converts between Python dicts and the Turbid domain types in both directions. Inbound, a
 * sampling config is read and validated first, then a build request is parsed with its values and
 * given a derived key when it has none; scene relations are read record by record, shape-checked
 * and validated as a whole. Outbound, relations, lifecycle summaries and residency are copied
 * field by field into new dicts. The last function checks identifier exhaustion on a counter of
 * its own.
 */
#include "turbid/python/turbid_domain_dicts.h"

#include <pybind11/numpy.h>

#include <atomic>
#include <limits>
#include <stdexcept>
#include <string>

#include "module/python/request_values.h"
#include "turbid/identity_hash.h"

namespace py = pybind11;

namespace vorn::turbid {

namespace {

using request::value;

py::tuple float_triple(const std::array<float, 3>& v) { return py::make_tuple(v[0], v[1], v[2]); }

}  // namespace

TurbidSamplingConfig parse_turbid_sampling_config(const py::dict& config) {
    const auto quality_name = value<std::string>(config, "quality");
    const auto budget = value<std::uint32_t>(config, "sample_budget");
    const auto seed = value<std::uint64_t>(config, "seed");
    TurbidSamplingConfig c(static_cast<std::uint8_t>(parse_sampling_quality(quality_name)), budget, seed);
    c.orientation_theta_bins = value<std::uint32_t>(config, "orientation_theta_bins");
    c.orientation_phi_bins = value<std::uint32_t>(config, "orientation_phi_bins");
    c.max_samples_per_leaf_cell = value<std::uint32_t>(config, "max_samples_per_leaf_cell");
    // Runs once the fields set after construction are in place, so callers only receive a config
    // that passed.
    validate_sampling_config(c);
    return c;
}

// Derives a key from the component and geometry ids in list order. The same list gives the same
// key again, while swapping two components changes it; other component fields, such as property
// ids, have no influence.
std::uint64_t private_domain_key(const std::vector<TurbidComponent>& components) {
    IdentityHash h;
    // A fixed constant goes in first, so the key differs from a plain hash of the same ids.
    h.add(std::uint64_t{0x707269766174652Dull});
    for (const TurbidComponent& c : components) {
        h.add(c.component_id);
        h.add(c.geometry_id);
    }
    const std::uint64_t key = h.value();
    // A hash can land on any 64-bit value, and 0 already means "no key given" to the build request
    // parser, so these two results are refused instead of returned.
    if (key == 0 || key == no_id) throw std::invalid_argument("Private Turbid descriptor domain key is reserved");
    return key;
}

TurbidDomainRequest parse_turbid_domain_build_request(const py::dict& request, const py::dict& config) {
    const TurbidSamplingConfig c = parse_turbid_sampling_config(config);
    // Read again as text because c holds the quality as a number while the request parser takes
    // its name.
    const auto quality_name = value<std::string>(config, "quality");
    // The candidate limit is 1024 per budgeted sample: a budget of 4096 allows 4,194,304. Widening
    // before the multiplication matters, since a budget of 2^22 would wrap to 0 in 32 bits.
    TurbidDomainRequest r = parse_turbid_domain_request(request, quality_name, c.seed, c.sample_budget,
                                                        static_cast<std::uint64_t>(c.sample_budget) * 1024u);
    // The parser received only quality, seed, budget and candidate limit; assigning the whole
    // config also carries the orientation bins and the leaf cell cap into the descriptor.
    r.descriptor.sampling_config = c;
    if (r.descriptor.domain_key == 0) r.descriptor.domain_key = private_domain_key(r.components);
    return r;
}

TurbidSceneRelations parse_turbid_scene_relations(const py::dict& d) {
    TurbidSceneRelations r;
    r.contract_revision = value<std::uint32_t>(d, "contract_revision");
    r.relation_revision = value<std::uint64_t>(d, "relation_revision");

    const py::sequence owners = request::sequence(d, "owners");
    r.owners.reserve(owners.size());
    for (const py::handle entry : owners) {
        const py::dict item = request::entry_dict(entry, "owners");
        TurbidSceneOwner o;
        o.owner_id = value<std::uint64_t>(item, "owner_id");
        o.instance_id = value<std::uint64_t>(item, "instance_id");
        o.component_id = value<std::uint64_t>(item, "component_id");
        o.medium_id = value<std::uint64_t>(item, "medium_id");
        o.domain_key = value<std::uint64_t>(item, "domain_key");
        r.owners.push_back(o);
    }

    const py::sequence parts = request::sequence(d, "parts");
    r.parts.reserve(parts.size());
    for (const py::handle item : parts) {
        const py::dict p = request::entry_dict(item, "parts");
        TurbidScenePart part;
        part.part_id = value<std::uint64_t>(p, "part_id");
        part.owner_id = value<std::uint64_t>(p, "owner_id");
        part.medium_id = value<std::uint64_t>(p, "medium_id");
        part.alias_medium_id = value<std::uint64_t>(p, "alias_medium_id");
        part.domain_key = value<std::uint64_t>(p, "domain_key");
        part.backend_instance_id = value<std::int32_t>(p, "backend_instance_id");
        // These three readers leave the field alone when the key is absent, so shift and bounds
        // then keep the defaults of TurbidScenePart.
        read_fixed_floats(p, "shift", part.shift);
        read_fixed_floats(p, "bounds_min", part.bounds_min);
        read_fixed_floats(p, "bounds_max", part.bounds_max);
        part.volume = value<double>(p, "volume");
        part.vertex_offset = value<std::uint64_t>(p, "vertex_offset");
        part.vertex_count = value<std::uint64_t>(p, "vertex_count");
        part.triangle_offset = value<std::uint64_t>(p, "triangle_offset");
        part.triangle_count = value<std::uint64_t>(p, "triangle_count");
        r.parts.push_back(part);
    }

    using Pairs = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>;
    using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;
    using Indices = py::array_t<std::uint32_t, py::array::c_style | py::array::forcecast>;
    // ensure converts dtype and layout where it can and returns an empty handle on failure instead
    // of throwing, hence the null tests below. The C-contiguous layout is what permits the flat
    // copies from data().
    const Pairs overlaps = Pairs::ensure(d["overlaps"]);
    const Floats vertices = Floats::ensure(d["vertices"]);
    const Indices triangles = Indices::ensure(d["triangles"]);
    // The null test must come first, as ndim() needs a real array. Having no overlaps still takes
    // a (0, 2) array: an empty list converts to one dimension and is refused.
    if (!overlaps || overlaps.ndim() != 2 || overlaps.shape(1) != 2) {
        throw std::invalid_argument("Turbid global overlaps must have [n,2] shape");
    }
    if (!vertices || vertices.ndim() != 2 || vertices.shape(1) != 3 || !triangles || triangles.ndim() != 2 ||
        triangles.shape(1) != 3) {
        throw std::invalid_argument("Turbid scene relation geometry must have [n,3] shapes");
    }
    r.overlaps.reserve(static_cast<std::size_t>(overlaps.shape(0)));
    for (py::ssize_t i = 0; i < overlaps.shape(0); ++i) {
        r.overlaps.push_back({overlaps.at(i, 0), overlaps.at(i, 1)});
    }
    // size() counts elements, not rows, so 10 vertices append 30 floats as x, y, z triples.
    r.vertices.assign(vertices.data(), vertices.data() + vertices.size());
    r.triangles.assign(triangles.data(), triangles.data() + triangles.size());
    // Comes last because it takes the complete value; if it throws, the caller gets no relations
    // at all.
    validate_scene_relations(r);
    return r;
}

// Gives a view for inspection, not a round trip: the contract revision, the part offsets and the
// vertex and triangle arrays are left out, so parse_turbid_scene_relations cannot read the result
// back.
py::dict turbid_scene_relations_to_dict(const TurbidSceneRelations& r) {
    py::list owners;
    for (const TurbidSceneOwner& o : r.owners) {
        py::dict item;
        item["owner_id"] = o.owner_id;
        item["instance_id"] = o.instance_id;
        item["component_id"] = o.component_id;
        item["medium_id"] = o.medium_id;
        item["domain_key"] = o.domain_key;
        owners.append(std::move(item));
    }
    py::list parts;
    for (const TurbidScenePart& p : r.parts) {
        py::dict item;
        item["part_id"] = p.part_id;
        item["owner_id"] = p.owner_id;
        item["medium_id"] = p.medium_id;
        // The no_id sentinel becomes None, so Python code need not know its value. The py::object
        // wrapper gives both branches of the conditional a common type.
        item["alias_medium_id"] = p.alias_medium_id == no_id ? py::object(py::none()) : py::int_(p.alias_medium_id);
        item["domain_key"] = p.domain_key;
        item["backend_instance_id"] = p.backend_instance_id;
        item["shift"] = float_triple(p.shift);
        item["bounds_min"] = float_triple(p.bounds_min);
        item["bounds_max"] = float_triple(p.bounds_max);
        item["volume"] = p.volume;
        item["vertex_count"] = p.vertex_count;
        item["triangle_count"] = p.triangle_count;
        parts.append(std::move(item));
    }
    py::list overlaps;
    for (const TurbidGlobalOverlap& o : r.overlaps) overlaps.append(py::make_tuple(o.first_medium_id, o.second_medium_id));
    py::dict d;
    d["relation_revision"] = r.relation_revision;
    d["owners"] = std::move(owners);
    d["parts"] = std::move(parts);
    d["overlaps"] = std::move(overlaps);
    return d;
}

// The backend, executor and residency labels come from the caller; s.executor is not used, whereas
// the native flag is taken from the summary.
py::dict turbid_domain_lifecycle_dict(const TurbidDomainSummary& s, const char* backend, const char* executor,
                                      const char* residency) {
    py::dict d;
    d["domain_key"] = s.domain_key;
    d["domain_id"] = s.domain_id;
    d["domain_revision"] = s.domain_revision;
    d["geometry_revision"] = s.geometry_revision;
    d["transport_revision"] = s.transport_revision;
    d["property_revision"] = s.property_revision;
    d["illumination_revision"] = s.illumination_revision;
    d["microclimate_revision"] = s.microclimate_revision;
    d["sampling_revision"] = s.sampling_revision;
    d["requested_sample_budget"] = s.requested_sample_budget;
    d["resident_sample_budget"] = s.resident_sample_budget;
    d["owner_count"] = s.owner_count;
    d["sample_count"] = s.sample_count;
    d["build_count"] = s.build_count;
    d["extension_count"] = s.extension_count;
    d["resident_revision"] = s.resident_revision;
    d["backend"] = backend;
    d["workflow"] = "_turbid_domain_lifecycle";
    d["executor"] = executor;
    d["native"] = s.native;
    d["residency"] = residency;
    return d;
}

// Lists the entries in their stored order and nests the counters in a dict of their own, apart
// from the per-domain values.
py::dict turbid_domain_residency_dict(const TurbidDomainResidency& residency) {
    py::list domains;
    for (const ResidentDomainEntry& e : residency.entries) {
        py::dict item;
        item["domain_id"] = e.domain_id;
        item["resident_revision"] = e.resident_revision;
        item["buffer_generation_id"] = e.buffer_generation_id;
        domains.append(std::move(item));
    }
    const TurbidResidencyCounters& c = residency.counters;
    py::dict counters;
    counters["allocation_count"] = c.allocation_count;
    counters["upload_count"] = c.upload_count;
    counters["free_count"] = c.free_count;
    counters["generation_count"] = c.generation_count;
    counters["commit_count"] = c.commit_count;
    py::dict d;
    d["domains"] = std::move(domains);
    d["counters"] = std::move(counters);
    return d;
}

// Works on a local counter, so the process-wide one is not consumed. Starting at 2^64 - 2, the
// first call returns that value and moves the counter to its exhausted mark. The expected result
// is last_id = 2^64 - 2, both exhausted flags true and reused false.
py::dict run_turbid_domain_id_exhaustion_test() {
    constexpr std::uint64_t exhausted = std::numeric_limits<std::uint64_t>::max();
    std::atomic<std::uint64_t> counter{exhausted - 1};
    const std::uint64_t last_id = allocate_from_counter(counter);
    // Only std::overflow_error counts as exhaustion; another exception would propagate to the
    // caller.
    const auto exhausted_now = [&counter] {
        try {
            allocate_from_counter(counter);
        } catch (const std::overflow_error&) {
            return true;
        }
        return false;
    };
    const bool first_exhausted = exhausted_now();
    // Asking twice shows that a refused call does not make the counter usable again.
    const bool second_exhausted = exhausted_now();
    py::dict d;
    d["last_id"] = last_id;
    d["first_exhausted"] = first_exhausted;
    d["second_exhausted"] = second_exhausted;
    // Becomes true if the counter has left the exhausted mark, for instance by wrapping to 0.
    d["reused"] = counter.load() != exhausted;
    return d;
}

}  // namespace vorn::turbid
