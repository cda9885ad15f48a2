/*
 * Draws the Turbid sample set on the CPU by handing a parallel candidate generator to the shared
 * sampling plan. A candidate depends on the owner's data and its own index, not on the thread that
 * computes it.
 */
#include "resident/embree_turbid_sampling.h"

#include "module/owner_process.h"
#include "resident/turbid_candidate_math.h"

namespace vorn::embree {

void generate_turbid_candidates(const turbid::TurbidOwnerSamplingPlan& owner, std::uint32_t first_index,
                                std::span<turbid::TurbidCandidate> candidates) {
    const std::int64_t n = static_cast<std::int64_t>(candidates.size());
    turbid::TurbidCandidate* records = candidates.data();
    // front() must not be called on an empty vector, so an owner without boundary triangles passes
    // null and a count of 0.
    const float* boundary = owner.world_triangles.empty() ? nullptr : owner.world_triangles.front().data();
    // Three consecutive entries form one triangle: 36 entries give 12.
    const std::uint64_t triangles = owner.world_triangles.size() / 3;
    const float* lo = owner.component.bounds_min.data();
    const float* hi = owner.component.bounds_max.data();
    run_parallel_region([&] {
#pragma omp parallel for schedule(static)
        for (std::int64_t j = 0; j < n; ++j) {
            turbid::TurbidCandidate& c = records[j];
            // With first_index 100, record 5 is candidate 105, so splitting a stream into batches
            // leaves its candidates unchanged.
            c.index = first_index + static_cast<std::uint32_t>(j);
            c.status = turbid::turbid_candidate(boundary, triangles, lo, hi, owner.stream_key,
                                                owner.component.leaf_angle_distribution,
                                                owner.component.closed_orientation, c.index, c.position, c.normal);
        }
    });
}

turbid::TurbidSampleSet run_native_sampling(const turbid::TurbidDomainDescriptor& descriptor) {
    ExecutionIdentity identity;
    identity.backend = NativeBackend::embree;
    identity.executor = "embree.cpp.turbid_sampling";
    identity.native = true;
    return turbid::execute_sampling_plan(descriptor, identity, generate_turbid_candidates);
}

}  // namespace vorn::embree
