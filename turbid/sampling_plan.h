#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "module/execution_identity.h"
#include "turbid/domain.h"
#include "turbid/leaf_area_sample.h"
#include "turbid/triangle_pair.h"

namespace vorn::turbid {

struct TurbidSampleOwner {
    std::uint64_t instance_id = 0;
    std::uint64_t component_id = 0;
    std::uint64_t medium_id = 0;
};

// The accepted samples of one sampling run, grouped by owner in component order.
struct TurbidSampleSet {
    std::uint64_t domain_revision = 0;
    std::uint64_t geometry_revision = 0;
    std::uint64_t sampling_revision = 0;
    TurbidSamplingConfig config;  // its sample_budget is the resident budget
    std::vector<TurbidLeafAreaSample> samples;
    std::vector<TurbidSampleOwner> owners;
    std::vector<std::uint64_t> owner_offsets;      // owners + 1 entries
    std::vector<std::uint32_t> candidates_tested;  // candidates issued per owner
    ExecutionIdentity execution;                   // the sampler that drew the set

    // Called on the accepted (old) set: the extended set must keep every owner's old samples as its prefix.
    void verify_extension_prefix(const TurbidSampleSet& extended) const;
    // Writes component k's property ids into every sample of owner k.
    void relabel_property_ids(const std::vector<TurbidComponent>& components);
};

struct TurbidOwnerSamplingPlan {
    TurbidComponent component;
    std::vector<std::array<float, 4>> world_triangles;  // three (x, y, z, 0) vertices per triangle
    double volume = 0;                                  // oriented world volume, positive
    float sample_weight = 0;
    std::uint32_t stream_key = 0;        // seeded key of the candidate stream
    std::uint32_t stable_owner_tag = 0;  // seed-independent high half of every sample_id

    // Inside or on the boundary; single precision, safe to call from several threads.
    bool contains(const Point3f& point) const;
};

struct TurbidSamplingPlan {
    TurbidSamplingConfig config;
    std::uint64_t domain_revision = 0;
    std::uint64_t geometry_revision = 0;
    std::uint64_t sampling_revision = 0;
    std::uint32_t candidate_limit = 0;  // most candidates a driver may draw per owner
    std::vector<TurbidOwnerSamplingPlan> owners;
};

TurbidSamplingPlan build_sampling_plan(const TurbidDomainDescriptor& descriptor);

std::uint32_t hash_mix32(std::uint32_t x);
std::uint32_t owner_stream_key(std::uint64_t seed, std::uint64_t instance_id, std::uint64_t component_id);
std::uint32_t stable_owner_tag(std::uint64_t instance_id, std::uint64_t component_id);

}  // namespace vorn::turbid
