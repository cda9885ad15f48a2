#include "resident/embree_turbid_sampling.h"

#include "resident/turbid_candidate_math.h"

namespace vorn::embree {

void generate_turbid_candidates(const turbid::TurbidOwnerSamplingPlan& owner, std::uint32_t first_index,
                                std::span<turbid::TurbidCandidate> candidates) {
    using turbid::SobolAxis;
    const std::uint32_t key = owner.stream_key;
    const std::int64_t n = static_cast<std::int64_t>(candidates.size());
    turbid::TurbidCandidate* records = candidates.data();
    const auto& lo = owner.component.bounds_min;
    const auto& hi = owner.component.bounds_max;
#pragma omp parallel for schedule(static)
    for (std::int64_t j = 0; j < n; ++j) {
        turbid::TurbidCandidate& c = records[j];
        const std::uint32_t i = first_index + static_cast<std::uint32_t>(j);
        const std::uint32_t g = turbid::gray_code(i);
        c.index = i;
        c.status = 0;
        c.normal[0] = 0.0f;
        c.normal[1] = 0.0f;
        c.normal[2] = 1.0f;
        const SobolAxis axes[3] = {SobolAxis::x, SobolAxis::y, SobolAxis::z};
        for (int a = 0; a < 3; ++a) {
            const std::uint32_t u =
                turbid::scramble_bits(turbid::sobol_coordinate(axes[a], g), key, static_cast<std::uint32_t>(a));
            const float extent = hi[a] - lo[a];
            const float scaled = turbid::unit_interval(u) * extent;
            c.position[a] = scaled + lo[a];
        }
        if (owner.contains({c.position[0], c.position[1], c.position[2]})) {
            float normal[3];
            const bool ok = turbid::sample_de_wit_normal(owner.component.leaf_angle_distribution, i, key, normal);
            c.status = ok ? 1u : 2u;
            c.normal[0] = normal[0];
            c.normal[1] = normal[1];
            c.normal[2] = normal[2];
        }
    }
}

turbid::TurbidSampleSet run_native_sampling(const turbid::TurbidDomainDescriptor& descriptor) {
    ExecutionIdentity identity;
    identity.backend = NativeBackend::embree;
    identity.executor = "embree.cpp.turbid_sampling";
    identity.native = true;
    return turbid::execute_sampling_plan(descriptor, identity, generate_turbid_candidates);
}

}  // namespace vorn::embree
