#pragma once
// What a backend's resident domain table reports: one entry per resident domain and the table's counters.
#include <cstdint>
#include <vector>

namespace vorn::turbid {

struct ResidentDomainEntry {
    std::uint64_t domain_id = 0;
    std::uint64_t resident_revision = 0;     // the domain's resident_revision when the entry was made
    std::uint64_t buffer_generation_id = 0;  // generation at which the entry was made
};

// Start at 0 with the scene manager and are never reset.
struct TurbidResidencyCounters {
    std::uint64_t allocation_count = 0;
    std::uint64_t upload_count = 0;
    std::uint64_t free_count = 0;
    std::uint64_t generation_count = 0;
    std::uint64_t commit_count = 0;
};

struct TurbidDomainResidency {
    std::vector<ResidentDomainEntry> entries;  // ascending domain_id
    TurbidResidencyCounters counters;
};

}  // namespace vorn::turbid
