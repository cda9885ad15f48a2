#pragma once
// Native Turbid sampling on the CPU backend.
#include <cstdint>
#include <span>

#include "resident/turbid_sampling_driver.h"
#include "turbid/domain.h"
#include "turbid/sampling_plan.h"

namespace vorn::embree {

// Fills every record of `candidates` with candidate first_index + j of the owner's stream; one OpenMP
// loop, results independent of the team size.
void generate_turbid_candidates(const turbid::TurbidOwnerSamplingPlan& owner, std::uint32_t first_index,
                                std::span<turbid::TurbidCandidate> candidates);

// The sample set of a descriptor, drawn by generate_turbid_candidates.
turbid::TurbidSampleSet run_native_sampling(const turbid::TurbidDomainDescriptor& descriptor);

}  // namespace vorn::embree
