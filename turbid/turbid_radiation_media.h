#pragma once
// The per-owner optics and overlap relations of a radiation contract flattened into the integer and
// float tables the resident radiation executors hand to their tracers.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "turbid/domain_store.h"
#include "turbid/turbid_process_contracts.h"

namespace vorn::turbid {

struct TurbidRadiationMedia {
    std::vector<std::int32_t> owner_transport_medium_ids;
    std::vector<std::int32_t> owner_transport_instance_ids;
    std::vector<std::uint32_t> active_offsets;  // owners + 1, from 0
    std::vector<std::int32_t> active_transport_medium_ids;
    std::vector<std::int32_t> active_transport_instance_ids;
    std::uint64_t expanded_active_count = 0;  // (sample, active medium) pairs; at most 2^31 - 1
    std::vector<float> reflectance;  // resident media x bands, medium-major; unused media stay 0
    std::vector<float> back_reflectance;
    std::vector<float> transmittance;
    std::vector<float> sky_radiance;
};

// What assemble_active_media refuses, in the words of its workflow.
struct ActiveMediaMessages {
    const char* unknown_overlap;  // an overlap medium that no owner has
    const char* pairs;  // the label of the (sample, active medium) pair count
    const char* overflow;  // more pairs than the devices index (2^31 - 1)
};

// The active lists of `media`, whose owner transport ids are set, for the owners of `domain`: each owner
// itself, then the owners of the media its component overlaps (owner_of_medium: the first owner of a
// medium id), each once; with the (sample, active medium) pairs the owners' samples expand to.
void assemble_active_media(TurbidRadiationMedia& media, const TurbidDomain& domain,
                           const std::unordered_map<std::uint64_t, std::uint64_t>& owner_of_medium,
                           const ActiveMediaMessages& messages);

// Validates the contract against the domain, then builds the tables for `resident_medium_count` media.
TurbidRadiationMedia assemble_radiation_media(const TurbidDomain& domain, const TurbidRadiationContract& contract,
                                              std::uint64_t resident_medium_count);

// One grey body at the air temperature behind every instance (radiance 0.98 sigma T_air^4 / pi, emissivity
// 0.98), then each owner's emissivity at its instance (a later owner overwrites an earlier one); at least
// one entry each.
void energy_balance_instance_longwave(const TurbidEnergyBalanceContract& contract, std::uint64_t instances,
                                      std::vector<float>& source, std::vector<float>& emissivity);

// Each owner's transport instance, -1 for one outside [0, instances): where its emission is published.
std::vector<std::int32_t> energy_balance_owner_instances(const TurbidEnergyBalanceContract& contract,
                                                         std::uint64_t instances);

}  // namespace vorn::turbid
