/*
 * Turns a joint thermo-physiology request into flat host arrays for the GPU side and cuts the
 * downloaded values back into the result's vectors. The functions hold no state in common; those
 * given the request walk its elements in index order and branch on representation_code, so
 * position decides which element wins a shared target. Source seeding and device records settle
 * such clashes alike: the last mesh or Turbid element, the first terrain element, terrain over
 * mesh. Change that rule in both, or the seeded value would come from a different element than the
 * one flagged to publish.
 */
#include "resident/joint_gpu_contract.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "resident/turbid_resident_math.h"

namespace vorn {

namespace {

// Stays in force on primitives that no mesh or terrain element overwrites.
constexpr float kDefaultPrimitiveEmissivity = 0.96f;
constexpr float kDefaultInstanceEmissivity = 0.98f;

// operator[] does not check its index, so callers test first and raise the exception type that
// at() would.
[[noreturn]] void bad_subscript() { throw std::out_of_range("invalid vector subscript"); }

}  // namespace

std::uint64_t joint_turbid_domain_id(const JointThermoPhysiologyRequest& request, const std::string& prefix) {
    std::uint64_t domain_id = 0;
    bool named = false;
    for (std::uint64_t j = 0; j < request.elements.count; ++j) {
        if (request.elements[j].representation_code != joint_turbid_owner) continue;
        // The flag is separate from the id because 0 can occur as an id: with ids 0 then 5 the
        // second element throws here, while 0 alone falls through to the check after the loop.
        if (named && request.domain_ids[j] != domain_id) {
            throw std::runtime_error(prefix + " currently requires one resident Turbid domain. No fallback was performed.");
        }
        domain_id = request.domain_ids[j];
        named = true;
    }
    if (domain_id == 0) throw std::runtime_error(prefix + " requires a resident Turbid domain. No fallback was performed.");
    return domain_id;
}

JointSources seed_joint_sources(const JointThermoPhysiologyRequest& r, std::uint64_t primitives,
                                std::uint64_t instances, std::uint64_t min_slots, const char* backend) {
    const float ta = r.air_temperature;
    const std::uint64_t p_slots = std::max<std::uint64_t>(min_slots, primitives);
    const std::uint64_t i_slots = std::max<std::uint64_t>(min_slots, instances);
    // The initializers follow the member order of JointSources. All are float vectors, so a
    // swapped pair would still compile.
    JointSources s{std::vector<float>(p_slots, ta), std::vector<float>(p_slots, kDefaultPrimitiveEmissivity),
                   std::vector<float>(i_slots, 0.0f),  std::vector<float>(i_slots, kDefaultInstanceEmissivity),
                   std::vector<float>(i_slots, ta),    std::vector<float>(i_slots, ta),
                   std::vector<float>(i_slots, 1.0f)};
    const std::uint64_t n = r.elements.count;
    std::vector<bool> owner_instance(i_slots, false);
    std::int64_t first_terrain = -1;
    for (std::uint64_t j = 0; j < n; ++j) {
        const JointElement& e = r.elements[j];
        if (e.representation_code == joint_mesh_primitive) {
            // Tested against the real primitive count, not the padded slot count: with 3
            // primitives and min_slots 8, index 5 would fit the array but is rejected.
            if (e.local_index >= primitives) bad_subscript();
            s.primitive_temperatures[e.local_index] = r.initial_temperature[j];
            s.primitive_emissivities[e.local_index] = r.emissivity[j];
        } else if (e.representation_code == joint_turbid_owner) {
            const std::int32_t m = r.transport_instance_ids[j];
            if (m < 0 || static_cast<std::uint64_t>(m) >= instances) {
                throw std::invalid_argument(std::string(backend) + " joint Turbid instance is outside the scene");
            }
            const auto k = static_cast<std::size_t>(m);
            owner_instance[k] = true;
            s.instance_sunlit[k] = r.initial_temperature_sunlit[j];
            s.instance_shaded[k] = r.initial_temperature_shaded[j];
            s.instance_fractions[k] = r.sunlit_fraction[j];
            s.instance_emissivities[k] = r.emissivity[j];
        } else if (e.representation_code == joint_terrain && first_terrain < 0) {
            // Later terrain elements are ignored. The values are written after the loop, once
            // every mesh element has written its own.
            first_terrain = static_cast<std::int64_t>(j);
        }
    }
    // Runs last so that terrain overrides a mesh element on the same primitive, wherever the two
    // stand in the request.
    if (!r.terrain_primitive_indices.empty() && first_terrain >= 0) {
        const auto j = static_cast<std::size_t>(first_terrain);
        for (const std::uint32_t t : r.terrain_primitive_indices) {
            if (t >= primitives) bad_subscript();
            s.primitive_temperatures[t] = r.initial_temperature[j];
            s.primitive_emissivities[t] = r.emissivity[j];
        }
    }
    // Only the Turbid owners' instances emit as media; every other instance emits 0 here, so that the
    // leaf transport takes the temperatures published on its primitives (the mesh and terrain elements).
    for (std::uint64_t k = 0; k < i_slots; ++k) {
        if (!owner_instance[k]) continue;
        // Computed after all elements are read, so when two name one instance the radiance matches
        // the temperatures, fraction and emissivity the later one left.
        s.instance_radiance[k] = turbid::element_emitted_radiance(s.instance_emissivities[k], s.instance_fractions[k],
                                                                  s.instance_sunlit[k], s.instance_shaded[k]);
    }
    return s;
}

turbid::TurbidRadiationMedia joint_owner_media_tables(const JointThermoPhysiologyRequest& r,
                                                      const turbid::TurbidDomain& domain, std::uint64_t media_count,
                                                      float sky_lw_radiance) {
    const std::uint64_t owners = domain.samples.owners.size();
    turbid::TurbidRadiationMedia media;
    // -1 marks an owner without a medium, which keeps it out of the active lists below.
    media.owner_transport_medium_ids.assign(owners, -1);
    media.owner_transport_instance_ids.assign(owners, -1);
    media.reflectance.assign(media_count, 0.0f);
    media.back_reflectance.assign(media_count, 0.0f);
    media.transmittance.assign(media_count, 0.0f);
    for (std::uint64_t j = 0; j < r.elements.count; ++j) {
        const JointElement& e = r.elements[j];
        if (e.representation_code != joint_turbid_owner) continue;
        if (e.local_index >= owners) bad_subscript();
        media.owner_transport_medium_ids[e.local_index] = r.transport_medium_ids[j];
        media.owner_transport_instance_ids[e.local_index] = r.transport_instance_ids[j];
    }
    // Running offsets into the active lists, starting at 0 and ending with owners + 1 entries.
    // Media {3, -1, 5} give active media {3, 5} and offsets {0, 1, 1, 2}.
    media.active_offsets.push_back(0);
    const std::vector<std::uint64_t>& offsets = domain.samples.owner_offsets;
    for (std::uint64_t o = 0; o < owners; ++o) {
        if (media.owner_transport_medium_ids[o] >= 0) {
            media.active_transport_medium_ids.push_back(media.owner_transport_medium_ids[o]);
            media.active_transport_instance_ids.push_back(media.owner_transport_instance_ids[o]);
            // Adds the owner's sample count, the width of its range in owner_offsets, which must
            // therefore hold owners + 1 entries.
            media.expanded_active_count += offsets[o + 1] - offsets[o];
        }
        // Pushed for inactive owners too; their range is empty, and skipping it would shift the
        // ranges of all later owners.
        media.active_offsets.push_back(static_cast<std::uint32_t>(media.active_transport_medium_ids.size()));
    }
    for (std::uint64_t j = 0; j < r.elements.count; ++j) {
        if (r.elements[j].representation_code != joint_turbid_owner) continue;
        const std::int32_t m = r.transport_medium_ids[j];
        // A negative medium on a Turbid element throws here, so in a returned table -1 belongs
        // only to owners no element names.
        if (m < 0 || static_cast<std::uint64_t>(m) >= media_count) bad_subscript();
        // Transmittance stays 0, so what is not absorbed is reflected equally on both faces:
        // emissivity 0.96 gives about 0.04. Elements sharing a medium overwrite each other, the
        // last one staying.
        media.reflectance[static_cast<std::size_t>(m)] = 1.0f - r.emissivity[j];
        media.back_reflectance[static_cast<std::size_t>(m)] = 1.0f - r.emissivity[j];
    }
    media.sky_radiance = {sky_lw_radiance};
    return media;
}

std::vector<DeviceJointElement> joint_device_elements(const JointThermoPhysiologyRequest& r) {
    const std::uint64_t n = r.elements.count;
    std::vector<DeviceJointElement> records(n);
    // Maps each target to the element that will publish to it; assigning again replaces the
    // earlier element, which leaves the last one.
    std::unordered_map<std::uint32_t, std::uint64_t> primitive_writer;
    std::unordered_map<std::int32_t, std::uint64_t> instance_writer;
    std::int64_t terrain_writer = -1;
    for (std::uint64_t j = 0; j < n; ++j) {
        const JointElement& e = r.elements[j];
        // Starts without the publish flag, which can be granted only once all elements have been
        // seen.
        records[j] = {e.representation_code, e.mode_code, e.local_index, e.dynamic != 0 ? joint_element_dynamic : 0u};
        if (e.representation_code == joint_mesh_primitive) {
            primitive_writer[e.local_index] = j;
        } else if (e.representation_code == joint_terrain) {
            if (terrain_writer < 0) terrain_writer = static_cast<std::int64_t>(j);
        } else {
            // Takes every element that is neither mesh nor terrain, keyed by its transport
            // instance.
            instance_writer[r.transport_instance_ids[j]] = j;
        }
    }
    if (terrain_writer >= 0) {
        records[static_cast<std::size_t>(terrain_writer)].flags |= joint_element_publishes;
        // Must come before the flags are set from the map. If mesh elements 0 and 2 name primitive
        // 7 and terrain element 1 covers it, the entry 7 -> 2 is dropped and only element 1
        // publishes there.
        for (const std::uint32_t t : r.terrain_primitive_indices) primitive_writer.erase(t);
    }
    // The map's iteration order does not matter, as setting the bit twice changes nothing. An
    // element that lost its target keeps the flag clear.
    for (const auto& [primitive, j] : primitive_writer) records[j].flags |= joint_element_publishes;
    for (const auto& [instance, j] : instance_writer) records[j].flags |= joint_element_publishes;
    return records;
}

void fill_joint_result_blocks(JointThermoPhysiologyResult& result, const std::vector<float>& values, std::uint64_t n) {
    // The order here is the block order of the buffer and must match whatever writes it. A block
    // count above the number of entries would leave null pointers for the loop to dereference.
    std::vector<float>* blocks[kJointValueBlocks] = {
        &result.temperature,          &result.an,                   &result.gs,
        &result.absorbed_longwave,    &result.net_radiation,        &result.sensible_heat,
        &result.latent_heat,          &result.sunlit_fraction,      &result.temperature_sunlit,
        &result.temperature_shaded,   &result.an_sunlit,            &result.an_shaded,
        &result.gs_sunlit,            &result.gs_shaded,            &result.net_radiation_sunlit,
        &result.net_radiation_shaded, &result.sensible_heat_sunlit, &result.sensible_heat_shaded,
        &result.latent_heat_sunlit,   &result.latent_heat_shaded};
    for (std::uint32_t b = 0; b < kJointValueBlocks; ++b) {
        // values must hold at least kJointValueBlocks * n floats, as nothing checks it. With n =
        // 3, block 2 copies entries 6 to 8 into gs; n = 0 empties every vector.
        blocks[b]->assign(values.begin() + static_cast<std::ptrdiff_t>(b * n),
                          values.begin() + static_cast<std::ptrdiff_t>((b + 1) * n));
    }
}

}  // namespace vorn
