#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "turbid/domain.h"
#include "turbid/sampling_plan.h"
#include "turbid/scene_relations.h"

namespace vorn::turbid {

// Hands out c and advances to c + 1 by compare-and-swap. A counter at 0 or 2^64 - 1 is permanently exhausted:
// the call throws std::overflow_error "TurbidDomain identifier space is permanently exhausted" and leaves it.
std::uint64_t allocate_from_counter(std::atomic<std::uint64_t>& counter);

// The process-wide domain identifier counter (starts at 1, never reset, shared by every store).
std::uint64_t allocate_domain_id();

// max(current + 1, requested); throws std::overflow_error "TurbidDomain revision overflow" at 2^64 - 1.
std::uint64_t next_revision(std::uint64_t current, std::uint64_t requested);

bool same_property_ids(const std::vector<TurbidComponent>& a, const std::vector<TurbidComponent>& b);

// A backend's native sampler: draws the sample set of a descriptor or throws.
using TurbidSampler = std::function<TurbidSampleSet(const TurbidDomainDescriptor&)>;

struct TurbidDomain {
    std::uint64_t domain_id = 0;
    TurbidDomainDefinition definition;
    TurbidSampleSet samples;
    std::uint64_t geometry_fingerprint = 0;  // of the definition the samples were drawn from
    std::uint64_t build_count = 0;
    std::uint64_t extension_count = 0;
    std::uint64_t resident_revision = 0;  // raised whenever samples or their property ids change
    std::uint32_t requested_sample_budget = 0;
};

struct TurbidDomainSummary {
    std::uint64_t domain_key = 0;
    std::uint64_t domain_id = 0;
    std::uint64_t domain_revision = 0;
    std::uint64_t geometry_revision = 0;
    std::uint64_t transport_revision = 0;
    std::uint64_t property_revision = 0;
    std::uint64_t illumination_revision = 0;
    std::uint64_t microclimate_revision = 0;
    std::uint64_t sampling_revision = 0;
    std::uint32_t requested_sample_budget = 0;
    std::uint32_t resident_sample_budget = 0;
    std::uint64_t owner_count = 0;
    std::uint64_t sample_count = 0;
    std::uint64_t build_count = 0;
    std::uint64_t extension_count = 0;
    std::uint64_t resident_revision = 0;
    std::string executor;
    bool native = false;
};

// A scene manager's Turbid domains and relations. A value: transactions work on a copy and swap it in.
class TurbidDomainStore {
public:
    std::unordered_map<std::uint64_t, TurbidDomain> domains;       // domain_key -> entry
    std::unordered_map<std::uint64_t, std::uint64_t> domain_keys;  // domain_id -> domain_key
    TurbidSceneRelations relations;

    TurbidDomain& domain_by_id(std::uint64_t domain_id);
    const TurbidDomain& domain_by_id(std::uint64_t domain_id) const;
    TurbidDomainSummary summary(std::uint64_t domain_id) const;
    std::vector<std::uint64_t> sorted_domain_ids() const;
    void retain_domains(const std::vector<std::uint64_t>& domain_ids);

    // New, extended, relabelled or resampled entry of the descriptor's domain_key; samples come from `sampler`.
    TurbidDomainSummary build_domain(const TurbidDomainDescriptor& descriptor, const TurbidSampler& sampler);
    TurbidDomainSummary extend_domain(std::uint64_t domain_id, const TurbidSamplingConfig& config,
                                      const TurbidSampler& sampler);

    void install_scene_relations(TurbidSceneRelations&& relations);
    void synthesize_scene_relations();
    void check_relation_coverage() const;
};

}  // namespace vorn::turbid
