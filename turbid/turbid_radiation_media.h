#pragma once
// The per-owner optics and overlap relations of a radiation contract flattened into the integer and
// float tables the resident radiation executors hand to their tracers.
#include <cstdint>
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

// Validates the contract against the domain, then builds the tables for `resident_medium_count` media.
TurbidRadiationMedia assemble_radiation_media(const TurbidDomain& domain, const TurbidRadiationContract& contract,
                                              std::uint64_t resident_medium_count);

}  // namespace vorn::turbid
