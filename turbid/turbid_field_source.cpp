/*
 * Answers, for a collision in a backend instance, which resident field applies and what one band
 * of its spectral source is there. Control follows one chain: instance to its first scene part,
 * part to domain key, domain to field, scene owner to field owner, and then cell, bin and band
 * inside source_value(). The free functions walk that chain on each call. ResidentSpectralSources
 * walks it once per instance in its constructor and keeps errors as values, so a later lookup
 * reads the map and raises a stored error or calls source_value().
 */
#include "turbid/turbid_field_source.h"

#include <cmath>
#include <stdexcept>

namespace vorn::turbid {

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

// Parts are scanned in stored order, so the first part of an instance supplies both its domain key
// and its owner. The ResidentSpectralSources constructor must keep the same rule, or the two
// routes would answer differently.
const TurbidScenePart* first_part_of_instance(const TurbidSceneRelations& relations, std::int32_t instance_id) {
    for (const TurbidScenePart& part : relations.parts) {
        if (part.backend_instance_id == instance_id) return &part;
    }
    return nullptr;
}

// The current field of the domain whose key the part carries, resolved; null when there is none.
const TurbidField* field_of_part(const TurbidFieldTable& fields, const TurbidDomainStore& domains,
                                 const TurbidStateStore& states, const TurbidScenePart& part) {
    for (const std::uint64_t id : domains.sorted_domain_ids()) {
        const auto key = domains.domain_keys.find(id);
        // An id without an entry in domain_keys ends the search with an error if it is reached
        // before the wanted domain, even though its own key was never compared.
        if (key == domains.domain_keys.end()) {
            fail("Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed.");
        }
        const TurbidDomain& domain = domains.domains.at(key->second);
        if (domain.definition.descriptor.domain_key != part.domain_key) continue;
        const auto field_id = fields.field_of_domain.find(domain.domain_id);
        // The first domain with a matching key decides: if it has no field, the answer is null and
        // later ids are not tried.
        if (field_id == fields.field_of_domain.end()) return nullptr;
        const TurbidField& field = fields.field_by_id(field_id->second);
        return &fields.resolve(field.token(), domains, states);
    }
    return nullptr;
}

// Translates a scene owner id into the field's own owner order. The id finds the scene owner,
// whose instance, component and medium ids must all equal those of one field owner; a triple
// stored third in field.owners gives 2. That index selects the cell range and the bounds in
// source_value().
std::uint32_t field_owner_of_part(const TurbidField& field, const TurbidSceneRelations& relations,
                                  const TurbidScenePart& part) {
    const TurbidSceneOwner* owner = nullptr;
    for (const TurbidSceneOwner& o : relations.owners) {
        if (o.owner_id == part.owner_id) {
            owner = &o;
            break;
        }
    }
    if (owner == nullptr) fail("Turbid spectral collision has no authoritative transport part");
    for (std::uint32_t k = 0; k < field.owners.size(); ++k) {
        const TurbidSampleOwner& o = field.owners[k];
        if (o.instance_id == owner->instance_id && o.component_id == owner->component_id &&
            o.medium_id == owner->medium_id) {
            return k;
        }
    }
    fail("Turbid spectral collision owner has no resident field owner");
}

// Root bin whose centre direction is closest to the folded normal, for bins empty along the whole chain.
std::uint32_t nearest_populated_root_bin(const TurbidFieldCell& root, const float normal[3]) {
    // Summing in double keeps tiny float normals usable: a component of 1e-30 squares to 1e-60,
    // which would underflow to zero in float. The negated comparison below also rejects NaN.
    const double length2 = static_cast<double>(normal[0]) * normal[0] + static_cast<double>(normal[1]) * normal[1] +
                           static_cast<double>(normal[2]) * normal[2];
    if (!(length2 > 0)) fail("Turbid spectral lookup normal must be non-zero");
    std::uint32_t populated = 0;
    // Bit k is set when root bin k has positive weight, so bins 0 and 5 alone give 33. The mask
    // limits the bin count to 32.
    for (std::uint32_t k = 0; k < turbid_field_bins; ++k) populated |= root.bins[k].weight > 0 ? 1u << k : 0u;
    const int bin = nearest_populated_bin(normal, populated);
    if (bin < 0) fail("Turbid spectral field has no populated orientation");
    return static_cast<std::uint32_t>(bin);
}

// Requires an owner index from field_owner_of_part() and a band already accepted by
// require_compatible(), because the band is cast to unsigned without another check of its own.
float source_value(const TurbidField& field, std::uint32_t owner, const float position[3], const float normal[3],
                   std::int32_t band, bool back_face) {
    const std::uint64_t begin = field.owner_cell_offsets.at(owner);
    const std::uint64_t end = field.owner_cell_offsets.at(owner + 1);
    const std::array<float, 6>& box = field.owner_bounds.at(owner);
    std::uint64_t cell = begin;
    // The search starts from the first cell of the owner's range and moves only to strictly deeper
    // matches. The code is computed at the candidate's own depth because codes of different depths
    // cannot be compared; a point that matches no deeper cell stays at the start.
    for (std::uint64_t c = begin + 1; c < end; ++c) {
        const TurbidFieldCell& candidate = field.cells[c];
        if (candidate.depth > field.cells[cell].depth && morton_code(position, box, candidate.depth) == candidate.morton_code) {
            cell = c;
        }
    }
    std::uint32_t bin = orientation_bin(normal);
    // The bin stays fixed while the cell grows coarser, so a matching orientation is preferred to
    // a closer location.
    while (!(field.cells[cell].bins[bin].weight > 0) && field.cells[cell].parent != no_parent) {
        cell = field.cells[cell].parent;
    }
    // Still empty here means the climb stopped at a cell without a parent, so the fallback reads
    // the root's bins.
    if (!(field.cells[cell].bins[bin].weight > 0)) bin = nearest_populated_root_bin(field.cells[cell], normal);
    const std::vector<float>& source = back_face ? field.spectral_source_back : field.spectral_source_front;
    // Bands vary fastest, then bins, then cells. With 4 wavelengths and 32 bins, cell 2, bin 5,
    // band 3 is at 4 * (2 * 32 + 5) + 3 = 279.
    const std::uint64_t index = field.spectral_wavelengths.size() * (cell * turbid_field_bins + bin) +
                                static_cast<std::uint64_t>(band);
    // The bound is tested before the element is read, so an empty or short source vector raises
    // the error instead of being indexed.
    if (index >= source.size() || !std::isfinite(source[index])) {
        throw std::runtime_error("Turbid resident spectral source is unavailable");
    }
    return source[index];
}

// Turns the null that means "no source of this kind" into an error, and establishes 0 <= band <
// wavelength count: with two wavelengths only bands 0 and 1 pass.
void require_compatible(const TurbidField* field, TurbidFieldSpectralSource kind, std::int32_t band) {
    if (field == nullptr || field->spectral_source_kind != kind || band < 0 ||
        static_cast<std::uint64_t>(band) >= field->spectral_wavelengths.size()) {
        fail("Turbid collision has no compatible resident spectral source");
    }
}

}  // namespace

const TurbidField* resident_field_for_instance(const TurbidFieldTable& fields, const TurbidDomainStore& domains,
                                               const TurbidStateStore& states, std::int32_t instance_id,
                                               TurbidFieldSpectralSource kind) {
    const TurbidScenePart* part = first_part_of_instance(domains.relations, instance_id);
    if (part == nullptr) return nullptr;
    const TurbidField* field = field_of_part(fields, domains, states, *part);
    return field != nullptr && field->spectral_source_kind == kind ? field : nullptr;
}

float resident_spectral_source(const TurbidFieldTable& fields, const TurbidDomainStore& domains,
                               const TurbidStateStore& states, std::int32_t instance_id, const float position[3],
                               const float normal[3], TurbidFieldSpectralSource kind, std::int32_t band,
                               bool back_face) {
    const TurbidField* field = resident_field_for_instance(fields, domains, states, instance_id, kind);
    // This has to come before the dereferences below. A field that passes is non-null, which also
    // proves that the instance has a part.
    require_compatible(field, kind, band);
    const TurbidScenePart* part = first_part_of_instance(domains.relations, instance_id);
    const std::uint32_t owner = field_owner_of_part(*field, domains.relations, *part);
    return source_value(*field, owner, position, normal, band, back_face);
}

// Rebuilds the stored error with its original message, so callers can catch the same standard type
// as on the direct route; kinds without their own case become runtime_error.
void ResidentSpectralSources::Failure::raise() const {
    switch (kind) {
        case Kind::invalid_argument: throw std::invalid_argument(message);
        case Kind::out_of_range: throw std::out_of_range(message);
        default: throw std::runtime_error(message);
    }
}

// Call only inside a catch block, since a bare throw with no active exception terminates the
// program. The two specific types are caught before std::exception because they derive from it.
ResidentSpectralSources::Failure ResidentSpectralSources::Failure::of_current_exception() {
    try {
        throw;
    } catch (const std::invalid_argument& e) {
        return {Kind::invalid_argument, e.what()};
    } catch (const std::out_of_range& e) {
        return {Kind::out_of_range, e.what()};
    } catch (const std::exception& e) {
        return {Kind::runtime, e.what()};
    }
}

ResidentSpectralSources::ResidentSpectralSources(const TurbidFieldTable& fields, const TurbidDomainStore& domains,
                                                 const TurbidStateStore& states) {
    // One resolution per domain key: many instances usually place the same domain.
    std::unordered_map<std::uint64_t, Instance> by_key;
    for (const TurbidScenePart& part : domains.relations.parts) {
        if (instances_.count(part.backend_instance_id) != 0) continue;  // the first part of an instance decides
        auto known = by_key.find(part.domain_key);
        // Failures are cached like successes, so a domain that cannot be resolved is tried once
        // and its error is copied to each instance that places it.
        if (known == by_key.end()) {
            Instance resolved;
            try {
                resolved.field = field_of_part(fields, domains, states, part);
            } catch (...) {
                resolved.resolution = Failure::of_current_exception();
            }
            known = by_key.emplace(part.domain_key, std::move(resolved)).first;
        }
        Instance instance = known->second;
        instance.part = &part;
        // Without a field there is no owner to look up. The default owner 0 is then never used,
        // because value() throws before reading it.
        if (instance.field != nullptr) {
            try {
                instance.owner = field_owner_of_part(*instance.field, domains.relations, part);
            } catch (...) {
                instance.owner_failure = Failure::of_current_exception();
            }
        }
        instances_.emplace(part.backend_instance_id, std::move(instance));
    }
}

const TurbidField* ResidentSpectralSources::field_for_instance(std::int32_t instance_id,
                                                               TurbidFieldSpectralSource kind) const {
    const auto found = instances_.find(instance_id);
    if (found == instances_.end()) return nullptr;
    const Instance& instance = found->second;
    if (instance.resolution) instance.resolution.raise();
    return instance.field != nullptr && instance.field->spectral_source_kind == kind ? instance.field : nullptr;
}

float ResidentSpectralSources::value(std::int32_t instance_id, const float position[3], const float normal[3],
                                     TurbidFieldSpectralSource kind, std::int32_t band, bool back_face) const {
    const TurbidField* field = field_for_instance(instance_id, kind);
    require_compatible(field, kind, band);
    // at() cannot miss here: an unknown instance gave a null field, which require_compatible() has
    // already rejected.
    const Instance& instance = instances_.at(instance_id);
    if (instance.owner_failure) instance.owner_failure.raise();
    return source_value(*field, instance.owner, position, normal, band, back_face);
}

}  // namespace vorn::turbid
