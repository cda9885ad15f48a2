/*
 * Keeps sampled domains under the caller's key and hands out numeric ids that map back to those
 * keys. A build request samples a new domain, extends or updates a resident one whose geometry and
 * seed are unchanged, or resamples it in place under the same id. Extension and resampling run the
 * sampler before they replace the stored definition and samples, and revisions are compared with
 * the stored ones so that changes show as higher numbers. The store also holds one scene relation
 * table, which can be installed, synthesized from the domains, and checked against their geometry.
 */
#include "turbid/domain_store.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "turbid/identity_hash.h"

namespace vorn::turbid {

namespace {

// Counters stop at this value instead of wrapping to 0. It equals no_id, so an allocated
// identifier cannot be mistaken for "none".
constexpr std::uint64_t exhausted = std::numeric_limits<std::uint64_t>::max();
constexpr const char* stale_domain = "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed.";

// Shared by all stores in the process, so an id allocated for one store is not handed out again
// for another. Starting at 1 keeps 0 unused.
std::atomic<std::uint64_t> turbid_domain_id_counter{1};

// Stricter than ==: 0.0 and -0.0 differ, while two NaNs with the same bit pattern match. For array
// arguments T is the array type, so all its elements are compared.
template <class T>
bool same_bits(const T& a, const T& b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Begins and counts are in rows of three, so callers multiply by 3 to index the flat tables.
struct ComponentGeometry {
    std::uint64_t vertex_begin = 0;
    std::uint64_t vertex_count = 0;
    std::uint64_t triangle_begin = 0;
    std::uint64_t triangle_count = 0;
};

// A component's own rows when both per-owner offset arrays are complete, else the whole domain tables.
ComponentGeometry component_geometry(const TurbidDomainDefinition& def, std::size_t k) {
    const std::size_t expected = def.components.size() + 1;
    // With vertex offsets {0, 8, 20}, component 1 begins at row 8 and has 20 - 8 = 12 rows. If
    // either array has another length, both are ignored, so vertices and triangles come from the
    // same choice of range.
    if (def.component_vertex_offsets.size() == expected && def.component_triangle_offsets.size() == expected) {
        return {def.component_vertex_offsets[k], def.component_vertex_offsets[k + 1] - def.component_vertex_offsets[k],
                def.component_triangle_offsets[k],
                def.component_triangle_offsets[k + 1] - def.component_triangle_offsets[k]};
    }
    return {0, def.vertices.size() / 3, 0, def.triangles.size() / 3};
}

// The tag goes in first, so owner and part identities are hashed from different input even if
// their remaining words agree. The result depends on the order of the words.
std::uint64_t identity_of(std::uint64_t tag, std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
    IdentityHash h;
    for (std::uint64_t word : {tag, a, b, c, d}) h.add(word);
    return h.value();
}

// Replaces the entry's definition by `next` without new samples: domain and geometry revisions and the
// resident budget and seed stay; the other revisions never fall; relabels when property ids changed.
void update_without_sampling(TurbidDomain& entry, TurbidDomainDefinition next) {
    // `stored` refers into the entry, so everything needed from it must be read before the
    // definition is moved over it at the end.
    const TurbidDomainDescriptor& stored = entry.definition.descriptor;
    TurbidDomainDescriptor& d = next.descriptor;
    d.domain_revision = stored.domain_revision;
    d.geometry_revision = stored.geometry_revision;
    d.transport_revision = std::max(stored.transport_revision, d.transport_revision);
    d.property_revision = std::max(stored.property_revision, d.property_revision);
    d.illumination_revision = std::max(stored.illumination_revision, d.illumination_revision);
    d.microclimate_revision = std::max(stored.microclimate_revision, d.microclimate_revision);
    const TurbidSamplingConfig& old_config = stored.sampling_config;
    // A changed bin layout or cell limit raises the sampling revision even though the samples
    // stay, so a reader comparing revisions sees that the configuration differs.
    const bool layout_changed = d.sampling_config.orientation_theta_bins != old_config.orientation_theta_bins ||
                                d.sampling_config.orientation_phi_bins != old_config.orientation_phi_bins ||
                                d.sampling_config.max_samples_per_leaf_cell != old_config.max_samples_per_leaf_cell;
    // The samples in memory were drawn with the old budget and seed, so the new definition must
    // keep describing them. The caller's requested budget is recorded separately by build_domain.
    d.sampling_config.sample_budget = old_config.sample_budget;
    d.sampling_config.seed = old_config.seed;
    d.sampling_revision =
        layout_changed ? next_revision(stored.sampling_revision, d.sampling_revision) : stored.sampling_revision;
    // Compared before the move, while the old components still exist. The next revision is also
    // computed before relabelling, so an overflow throws while the samples still carry their old
    // labels.
    const bool relabel = !same_property_ids(entry.definition.components, next.components);
    const std::uint64_t resident_revision =
        relabel ? next_revision(entry.resident_revision, entry.resident_revision) : entry.resident_revision;
    if (relabel) entry.samples.relabel_property_ids(next.components);
    // The sample set carries its own config and sampling revision, which summary() reads, so they
    // must follow the descriptor's.
    entry.samples.config = d.sampling_config;
    entry.samples.sampling_revision = d.sampling_revision;
    entry.definition = std::move(next);
    entry.resident_revision = resident_revision;
}

// Grows the resident sample set to a larger budget while keeping the samples already accepted. A
// budget at or below the resident one only records the request: with 1000 resident and 500
// requested, the requested budget becomes 500 and the samples stay as they are.
void extend_entry(TurbidDomain& entry, const TurbidSamplingConfig& config, const TurbidSampler& sampler) {
    validate_sampling_config(config);
    entry.requested_sample_budget = config.sample_budget;
    if (config.seed != entry.definition.descriptor.sampling_config.seed) {
        throw std::invalid_argument("Changing the Turbid seed requires a domain rebuild");
    }
    if (config.sample_budget <= entry.samples.config.sample_budget) return;
    // Works on a copy so that the entry keeps its old definition and samples if the sampler throws
    // or the prefix check fails.
    TurbidDomainDefinition extended = entry.definition;
    extended.descriptor.sampling_config = config;
    extended.descriptor.sampling_revision =
        next_revision(entry.samples.sampling_revision, entry.definition.descriptor.sampling_revision);
    // Passing the same value twice makes this a plain step, for example 3 to 4. It runs before the
    // sampler, so an overflow is found before any sampling work is done.
    const std::uint64_t resident_revision = next_revision(entry.resident_revision, entry.resident_revision);
    TurbidSampleSet samples = sampler(extended.descriptor);
    // Must run while entry.samples still holds the old set, which the move below replaces.
    entry.samples.verify_extension_prefix(samples);
    entry.definition = std::move(extended);
    entry.samples = std::move(samples);
    entry.extension_count += 1;
    entry.resident_revision = resident_revision;
}

}  // namespace

// Returns the value before the increment, so concurrent callers get distinct ids. A failed
// exchange reloads `current`, and the loop tests it again. From max - 1 the call returns max - 1
// and stores max; later calls throw without changing the counter, which makes exhaustion
// permanent.
std::uint64_t allocate_from_counter(std::atomic<std::uint64_t>& counter) {
    std::uint64_t current = counter.load();
    while (true) {
        if (current == 0 || current == exhausted) {
            throw std::overflow_error("TurbidDomain identifier space is permanently exhausted");
        }
        if (counter.compare_exchange_weak(current, current + 1)) return current;
    }
}

std::uint64_t allocate_domain_id() { return allocate_from_counter(turbid_domain_id_counter); }

// Gives a value above `current` that also honours a larger request: current 4 with request 2 gives
// 5, with request 9 gives 9. The maximum is refused first because adding 1 would wrap to 0.
std::uint64_t next_revision(std::uint64_t current, std::uint64_t requested) {
    if (current == exhausted) throw std::overflow_error("TurbidDomain revision overflow");
    return std::max(current + 1, requested);
}

// Compares by position, so the same components in another order count as different.
bool same_property_ids(const std::vector<TurbidComponent>& a, const std::vector<TurbidComponent>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].property_ids != b[i].property_ids) return false;
    }
    return true;
}

// Checks that each owner's old samples are the first samples of that owner in the extended set.
// The comparison is per owner because blocks shift as they grow: with old offsets {0, 2, 4} and
// new offsets {0, 3, 6}, owner 1's samples 2 and 3 are compared with 3 and 4. Property ids are
// left out of the comparison.
void TurbidSampleSet::verify_extension_prefix(const TurbidSampleSet& extended) const {
    if (owners.size() != extended.owners.size()) throw std::runtime_error("Turbid owner set changed during extension");
    for (std::size_t k = 0; k < owners.size(); ++k) {
        const std::uint64_t old_begin = owner_offsets[k];
        const std::uint64_t old_count = owner_offsets[k + 1] - old_begin;
        const std::uint64_t new_begin = extended.owner_offsets[k];
        // Without this test the loop below would run past the owner's new block into the next
        // owner's samples.
        if (extended.owner_offsets[k + 1] - new_begin < old_count) {
            throw std::runtime_error("Turbid accepted prefix shrank");
        }
        for (std::uint64_t j = 0; j < old_count; ++j) {
            const TurbidLeafAreaSample& a = samples[old_begin + j];
            const TurbidLeafAreaSample& b = extended.samples[new_begin + j];
            if (a.sample_id != b.sample_id || !same_bits(a.position, b.position) || !same_bits(a.normal, b.normal) ||
                a.instance_id != b.instance_id || a.component_id != b.component_id || a.medium_id != b.medium_id) {
                throw std::runtime_error(
                    "Native Turbid extension changed an accepted sample prefix. No fallback was performed.");
            }
        }
    }
}

// Component k labels the samples of owner k, so both lists must have the same length and order.
// The count is tested before the first write, so a mismatch leaves the labels untouched.
void TurbidSampleSet::relabel_property_ids(const std::vector<TurbidComponent>& components) {
    if (components.size() != owners.size()) throw std::invalid_argument("Turbid property owner count changed");
    for (std::size_t k = 0; k < owners.size(); ++k) {
        for (std::uint64_t s = owner_offsets[k]; s < owner_offsets[k + 1]; ++s) {
            std::copy(components[k].property_ids.begin(), components[k].property_ids.end(), samples[s].property_ids);
        }
    }
}

// Resolves the id to a key and the key to the entry. An id dropped by retain_domains or issued by
// another store fails at the first step.
TurbidDomain& TurbidDomainStore::domain_by_id(std::uint64_t domain_id) {
    const auto key = domain_keys.find(domain_id);
    if (key == domain_keys.end()) throw std::invalid_argument(stale_domain);
    return domains.at(key->second);
}

const TurbidDomain& TurbidDomainStore::domain_by_id(std::uint64_t domain_id) const {
    const auto key = domain_keys.find(domain_id);
    if (key == domain_keys.end()) throw std::invalid_argument(stale_domain);
    return domains.at(key->second);
}

TurbidDomainSummary TurbidDomainStore::summary(std::uint64_t domain_id) const {
    const TurbidDomain& e = domain_by_id(domain_id);
    const TurbidDomainDescriptor& d = e.definition.descriptor;
    TurbidDomainSummary s;
    s.domain_key = d.domain_key;
    s.domain_id = e.domain_id;
    s.domain_revision = d.domain_revision;
    s.geometry_revision = d.geometry_revision;
    s.transport_revision = d.transport_revision;
    s.property_revision = d.property_revision;
    s.illumination_revision = d.illumination_revision;
    s.microclimate_revision = d.microclimate_revision;
    // The sampling revision and resident budget are taken from the sample set, so they describe
    // the samples actually held. The requested budget may be lower than the resident one.
    s.sampling_revision = e.samples.sampling_revision;
    s.requested_sample_budget = e.requested_sample_budget;
    s.resident_sample_budget = e.samples.config.sample_budget;
    s.owner_count = e.samples.owners.size();
    s.sample_count = e.samples.samples.size();
    s.build_count = e.build_count;
    s.extension_count = e.extension_count;
    s.resident_revision = e.resident_revision;
    s.executor = e.samples.execution.executor;
    s.native = e.samples.execution.native;
    return s;
}

std::vector<std::uint64_t> TurbidDomainStore::sorted_domain_ids() const {
    std::vector<std::uint64_t> ids;
    ids.reserve(domain_keys.size());
    for (const auto& [id, key] : domain_keys) ids.push_back(id);
    // Sorting makes the result independent of the map's iteration order.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Drops each domain whose id is not listed. Unknown ids in the list have no effect, and an empty
// list removes all domains. The relation table is not touched.
void TurbidDomainStore::retain_domains(const std::vector<std::uint64_t>& domain_ids) {
    const std::unordered_set<std::uint64_t> keep(domain_ids.begin(), domain_ids.end());
    for (auto it = domain_keys.begin(); it != domain_keys.end();) {
        if (keep.contains(it->first)) {
            ++it;
        } else {
            // The entry goes first because its key is read through `it`, which the next erase
            // invalidates.
            domains.erase(it->second);
            it = domain_keys.erase(it);
        }
    }
}

TurbidDomainSummary TurbidDomainStore::build_domain(const TurbidDomainDescriptor& descriptor,
                                                    const TurbidSampler& sampler) {
    // Copies the caller's tables, so the stored domain does not depend on the caller's arrays
    // after the call.
    TurbidDomainDefinition definition(descriptor);
    const std::uint64_t fingerprint = definition.geometry_fingerprint();
    const std::uint64_t key = descriptor.domain_key;
    // Refers to the caller's descriptor, not to the local definition, so it stays readable after
    // that definition has been moved.
    const TurbidSamplingConfig& requested = descriptor.sampling_config;

    const auto found = domains.find(key);
    if (found == domains.end()) {
        TurbidDomain entry;
        // The entry is completed before it is inserted, so a sampler that throws leaves no partial
        // domain behind. The id is allocated after sampling, so such a failure does not use one up
        // either.
        entry.samples = sampler(definition.descriptor);
        entry.definition = std::move(definition);
        entry.geometry_fingerprint = fingerprint;
        entry.build_count = 1;
        entry.extension_count = 0;
        entry.resident_revision = 1;
        entry.requested_sample_budget = requested.sample_budget;
        entry.domain_id = allocate_domain_id();
        const std::uint64_t id = entry.domain_id;
        domains.emplace(key, std::move(entry));
        domain_keys.emplace(id, key);
        return summary(id);
    }

    TurbidDomain& entry = found->second;
    const TurbidDomainDescriptor& stored = entry.definition.descriptor;
    const bool same_seed = requested.seed == stored.sampling_config.seed;
    // Unchanged geometry and seed let the existing samples stay, so a budget at or below the
    // resident one never reaches the sampler.
    if (fingerprint == entry.geometry_fingerprint && same_seed) {
        if (requested.sample_budget > entry.samples.config.sample_budget) {
            // Extend first, then apply the request's revisions and property ids as a rebuild without new
            // samples would, so that none of the caller's changes is lost.
            extend_entry(entry, requested, sampler);
        }
        update_without_sampling(entry, std::move(definition));
        // The update keeps the resident budget in the config, so the caller's figure is stored
        // here: 1000 resident and 600 requested are reported as exactly that.
        entry.requested_sample_budget = requested.sample_budget;
        return summary(entry.domain_id);
    }

    TurbidDomainDescriptor& d = definition.descriptor;
    d.domain_revision = next_revision(stored.domain_revision, d.domain_revision);
    // A rebuild caused by the seed alone does not force a geometry step. With stored revision 3
    // and request 1, the same fingerprint keeps 3, while a new one gives 4.
    d.geometry_revision = fingerprint == entry.geometry_fingerprint
                              ? std::max(stored.geometry_revision, d.geometry_revision)
                              : next_revision(stored.geometry_revision, d.geometry_revision);
    d.sampling_revision = next_revision(entry.samples.sampling_revision, d.sampling_revision);
    const std::uint64_t resident_revision = next_revision(entry.resident_revision, entry.resident_revision);
    // Sampling happens before any field of the entry changes, so a throw leaves the old domain in
    // place. The domain id and extension count carry over into the rebuilt entry.
    TurbidSampleSet samples = sampler(d);
    entry.samples = std::move(samples);
    entry.definition = std::move(definition);
    entry.geometry_fingerprint = fingerprint;
    entry.build_count += 1;
    entry.resident_revision = resident_revision;
    entry.requested_sample_budget = requested.sample_budget;
    return summary(entry.domain_id);
}

TurbidDomainSummary TurbidDomainStore::extend_domain(std::uint64_t domain_id, const TurbidSamplingConfig& config,
                                                     const TurbidSampler& sampler) {
    TurbidDomain& entry = domain_by_id(domain_id);
    extend_entry(entry, config, sampler);
    return summary(domain_id);
}

// Validation comes first, so a rejected table leaves the current one installed. The fingerprint is
// always recomputed, whatever the caller supplied. An equal fingerprint keeps the revision, a
// different one moves it past the old revision, and the first table keeps the revision it came
// with.
void TurbidDomainStore::install_scene_relations(TurbidSceneRelations&& next) {
    validate_scene_relations(next);
    next.fingerprint = next.compute_fingerprint();
    if (!relations.owners.empty()) {
        if (next.fingerprint == relations.fingerprint) {
            next.relation_revision = relations.relation_revision;
        } else {
            next.relation_revision = next_revision(relations.relation_revision, next.relation_revision);
        }
    }
    relations = std::move(next);
}

// Derives one owner and one part per component, and does nothing if relations already exist or
// there are no domains.
void TurbidDomainStore::synthesize_scene_relations() {
    if (!relations.owners.empty() || domains.empty()) return;
    TurbidSceneRelations r;
    std::vector<std::uint64_t> keys;
    keys.reserve(domains.size());
    for (const auto& [key, entry] : domains) keys.push_back(key);
    // Sorted keys fix the order of owners, parts and vertices, so the result does not depend on
    // the map's iteration order.
    std::sort(keys.begin(), keys.end());
    std::unordered_set<std::uint64_t> owner_ids;
    std::unordered_set<std::uint64_t> part_ids;
    for (std::uint64_t key : keys) {
        const TurbidDomainDefinition& def = domains.at(key).definition;
        r.relation_revision = std::max(r.relation_revision, def.descriptor.geometry_revision);
        for (std::size_t k = 0; k < def.components.size(); ++k) {
            const TurbidComponent& c = def.components[k];
            const std::uint64_t owner_id = identity_of(0x6F776E6572ull, key, c.instance_id, c.component_id, c.medium_id);
            const std::uint64_t part_id = identity_of(0x70617274ull, owner_id, c.geometry_id, 0, 0);
            for (std::uint64_t id : {owner_id, part_id}) {
                if (id == 0 || id == no_id) throw std::overflow_error("Synthesized Turbid relation identifier is reserved");
            }
            // Owner and part ids must be unique both within and across the two sets. Two
            // components of one domain with equal instance, component and medium ids hash to the
            // same owner id and are rejected here.
            if (!owner_ids.insert(owner_id).second || !part_ids.insert(part_id).second || owner_ids.contains(part_id) ||
                part_ids.contains(owner_id)) {
                throw std::invalid_argument("Synthesized Turbid relation identity collision");
            }
            r.owners.push_back({owner_id, c.instance_id, c.component_id, c.medium_id, key});

            const ComponentGeometry g = component_geometry(def, k);
            // Both bases must be taken before the rows are appended, since they mark where this
            // part starts.
            const std::uint64_t vertex_base = r.vertices.size() / 3;
            const std::uint64_t triangle_base = r.triangles.size() / 3;
            r.vertices.insert(r.vertices.end(), def.vertices.begin() + 3 * g.vertex_begin,
                              def.vertices.begin() + 3 * (g.vertex_begin + g.vertex_count));
            for (std::uint64_t i = 3 * g.triangle_begin; i < 3 * (g.triangle_begin + g.triangle_count); ++i) {
                // Moves the index from the domain's table to the shared one. With vertex_begin 8
                // and vertex_base 20, index 10 becomes 10 - 8 + 20 = 22.
                r.triangles.push_back(static_cast<std::uint32_t>(def.triangles[i] - g.vertex_begin + vertex_base));
            }
            TurbidScenePart part;
            part.part_id = part_id;
            part.owner_id = owner_id;
            part.medium_id = c.medium_id;
            part.alias_medium_id = c.related_medium_id;
            part.domain_key = key;
            part.backend_instance_id = static_cast<std::int32_t>(r.parts.size());
            part.bounds_min = c.bounds_min;
            part.bounds_max = c.bounds_max;
            part.vertex_offset = vertex_base;
            part.vertex_count = g.vertex_count;
            part.triangle_offset = triangle_base;
            part.triangle_count = g.triangle_count;
            part.volume = g.vertex_count == 0 ? 0.0
                                              : closed_volume(r.vertices.data(), r.triangles.data() + 3 * triangle_base,
                                                              g.triangle_count, vertex_base);
            // The negated comparison also rejects NaN, and isfinite rejects infinity. A component
            // without vertices gets volume 0 and is rejected too.
            if (!(part.volume > 0) || !std::isfinite(part.volume)) {
                throw std::invalid_argument("Synthesized Turbid relation part is not a closed volume");
            }
            r.parts.push_back(part);
            for (std::uint64_t i = def.overlap_offsets[k]; i < def.overlap_offsets[k + 1]; ++i) {
                const std::uint64_t other = def.overlap_medium_ids[i];
                // Putting the smaller id first turns (7, 3) and (3, 7) into the same pair, so an
                // overlap declared from both sides becomes a duplicate that can be removed.
                r.overlaps.push_back({std::min(other, c.medium_id), std::max(other, c.medium_id)});
            }
        }
    }
    // std::unique only removes adjacent duplicates, so the pairs must be sorted first.
    std::sort(r.overlaps.begin(), r.overlaps.end(), [](const TurbidGlobalOverlap& a, const TurbidGlobalOverlap& b) {
        return std::tie(a.first_medium_id, a.second_medium_id) < std::tie(b.first_medium_id, b.second_medium_id);
    });
    r.overlaps.erase(std::unique(r.overlaps.begin(), r.overlaps.end(),
                                 [](const TurbidGlobalOverlap& a, const TurbidGlobalOverlap& b) {
                                     return a.first_medium_id == b.first_medium_id &&
                                            a.second_medium_id == b.second_medium_id;
                                 }),
                     r.overlaps.end());
    install_scene_relations(std::move(r));
}

// Requires a one-to-one match between domain components and relation owners, and requires each
// owner's parts, joined in vertex order, to reproduce the component's geometry. It changes nothing
// and throws at the first mismatch.
void TurbidDomainStore::check_relation_coverage() const {
    validate_scene_relations(relations);
    std::uint64_t components = 0;
    for (const auto& [key, entry] : domains) components += entry.definition.components.size();
    if (components != relations.owners.size()) throw std::invalid_argument("Turbid domain/relation owner coverage mismatch");

    using OwnerKey = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>;
    // Keeps a list per identity instead of one index, so that two owners with the same identity
    // can be reported as duplicates.
    std::map<OwnerKey, std::vector<std::size_t>> owners_by_identity;
    for (std::size_t i = 0; i < relations.owners.size(); ++i) {
        const TurbidSceneOwner& o = relations.owners[i];
        owners_by_identity[{o.domain_key, o.instance_id, o.component_id, o.medium_id}].push_back(i);
    }
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> parts_by_owner;
    for (std::size_t p = 0; p < relations.parts.size(); ++p) parts_by_owner[relations.parts[p].owner_id].push_back(p);

    std::vector<std::uint64_t> keys;
    for (const auto& [key, entry] : domains) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    std::vector<bool> matched(relations.owners.size(), false);
    std::size_t matched_count = 0;
    for (std::uint64_t key : keys) {
        const TurbidDomainDefinition& def = domains.at(key).definition;
        for (std::size_t k = 0; k < def.components.size(); ++k) {
            const TurbidComponent& c = def.components[k];
            const auto found = owners_by_identity.find({key, c.instance_id, c.component_id, c.medium_id});
            if (found != owners_by_identity.end() && found->second.size() > 1) {
                throw std::invalid_argument("Duplicate Turbid domain/relation owner coverage");
            }
            // The matched test stops two components with the same identity from sharing a single
            // owner.
            if (found == owners_by_identity.end() || matched[found->second.front()]) {
                throw std::invalid_argument("Missing Turbid domain/relation owner coverage");
            }
            const std::size_t owner = found->second.front();
            matched[owner] = true;
            ++matched_count;

            std::vector<std::size_t> parts;
            if (const auto it = parts_by_owner.find(relations.owners[owner].owner_id); it != parts_by_owner.end()) {
                parts = it->second;
            }
            if (parts.empty()) throw std::invalid_argument("Turbid relation owner has no authoritative part");
            // The walk below consumes the component's rows from the start, so parts must come in
            // vertex order. The stable sort keeps table order for parts with equal offsets.
            std::stable_sort(parts.begin(), parts.end(), [&](std::size_t a, std::size_t b) {
                return relations.parts[a].vertex_offset < relations.parts[b].vertex_offset;
            });
            const ComponentGeometry g = component_geometry(def, k);
            std::uint64_t vertices_used = 0;
            std::uint64_t triangles_used = 0;
            for (std::size_t p : parts) {
                const TurbidScenePart& part = relations.parts[p];
                // Compares with the remaining rows instead of adding to the used ones, because a
                // huge count could overflow the sum. The subtraction cannot wrap, as the used rows
                // never exceed the total.
                if (part.vertex_count > g.vertex_count - vertices_used ||
                    part.triangle_count > g.triangle_count - triangles_used) {
                    throw std::invalid_argument("Turbid domain/relation geometry range mismatch");
                }
                for (std::uint64_t i = 0; i < 3 * part.vertex_count; ++i) {
                    const float a = relations.vertices[3 * part.vertex_offset + i];
                    const float b = def.vertices[3 * (g.vertex_begin + vertices_used) + i];
                    // Plain float equality: NaN never matches, while 0.0 and -0.0 do.
                    if (!(a == b)) throw std::invalid_argument("Turbid domain/relation vertex mismatch");
                }
                for (std::uint64_t i = 0; i < 3 * part.triangle_count; ++i) {
                    // Both sides are reduced to indices local to the component. With part offset
                    // 20 and 8 vertices used, relation index 22 becomes 10, which matches domain
                    // index 13 when vertex_begin is 3.
                    const std::uint64_t a = relations.triangles[3 * part.triangle_offset + i] - part.vertex_offset +
                                            vertices_used;
                    const std::uint64_t b = def.triangles[3 * (g.triangle_begin + triangles_used) + i] - g.vertex_begin;
                    if (a != b) throw std::invalid_argument("Turbid domain/relation triangle mismatch");
                }
                vertices_used += part.vertex_count;
                triangles_used += part.triangle_count;
            }
            // The checks above only stop parts from exceeding the component; this one rejects
            // parts that leave some of its rows uncovered.
            if (vertices_used != g.vertex_count || triangles_used != g.triangle_count) {
                throw std::invalid_argument("Turbid domain/relation geometry range mismatch");
            }
        }
    }
    // Each component claimed a different owner, so equal counts mean that no owner is left without
    // a component.
    if (matched_count != relations.owners.size()) {
        throw std::invalid_argument("Turbid relation table contains an unowned resident");
    }
}

}  // namespace vorn::turbid
