#pragma once
#include <cstdint>

#include "turbid/domain.h"
#include "turbid/sampling_plan.h"

namespace vorn::turbid {

// The contract view under which a sample set is accepted as a domain's sample population.
struct TurbidSamplePool {
    std::uint32_t contract_revision = 1;
    std::uint8_t point_kind = 0;  // 0: scientific leaf-area integration points
    std::uint64_t domain_revision = 0;
    std::uint64_t geometry_revision = 0;
    std::uint64_t sampling_revision = 0;
    TurbidSamplingConfig config;
    TurbidSpan<TurbidLeafAreaSample> samples;
    TurbidSpan<TurbidSampleOwner> owners;
    TurbidSpan<std::uint64_t> owner_offsets;

    // The view a driver builds over a fresh set.
    static TurbidSamplePool of(const TurbidSampleSet& set);

    void validate() const;
    void validate_against_domain(const TurbidDomainDescriptor& descriptor) const;
};

void validate_sample_owners(const TurbidSampleOwner* owners, std::uint64_t count);

}  // namespace vorn::turbid
