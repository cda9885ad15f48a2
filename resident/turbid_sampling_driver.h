/*
 * Draws a fixed number of leaf-area samples for each owner of a Turbid domain by rejection
 * sampling. The plan built from the descriptor fixes the budget and the candidate limit; for each
 * owner the driver requests batches of consecutively numbered candidates, checks them in index
 * order and turns accepted ones into samples until the budget is met. Owners are appended in plan
 * order to one shared sample set, so the offsets must be pushed after each owner's samples. A
 * failed check throws and no partial set is returned.
 */
#pragma once
// The one native Turbid sampling driver of every backend. A backend hands it a candidate generator; the
// driver trusts none of the generator's output and re-checks every candidate on the host.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "module/execution_identity.h"
#include "turbid/domain.h"
#include "turbid/sample_pool.h"
#include "turbid/sampling_plan.h"

namespace vorn::turbid {

enum class TurbidCandidateStatus : std::uint32_t { rejected = 0, accepted = 1, lad_exhausted = 2 };

// One candidate as a generator returns it (the layout device generators download into).
struct TurbidCandidate {
    // The host tests this point against the owner's boundary in double precision only when the
    // candidate is accepted.
    float position[3] = {0, 0, 0};  // world space
    float normal[3] = {0, 0, 1};    // unit leaf normal when accepted
    std::uint32_t index = 0;        // first_index + record number
    std::uint32_t status = 0;       // TurbidCandidateStatus; anything above 2 is invalid
};

// Six floats and two 32-bit words make 24 + 8 = 32 bytes, so a change to the fields that alters
// the size stops the build instead of shifting downloaded records.
static_assert(sizeof(TurbidCandidate) == 32);

namespace detail {

[[noreturn]] inline void sampling_failure(const char* message) { throw std::runtime_error(message); }

// Covers rejected candidates too, so a generator must write finite positions and normals even into
// records it rejects.
inline bool all_finite(const TurbidCandidate& c) {
    for (int a = 0; a < 3; ++a) {
        if (!std::isfinite(c.position[a]) || !std::isfinite(c.normal[a])) return false;
    }
    return true;
}

inline TurbidLeafAreaSample sample_from(const TurbidOwnerSamplingPlan& owner, const TurbidCandidate& c) {
    TurbidLeafAreaSample s;
    // The owner tag fills the high 32 bits and the candidate index the low 32, so tag 2 with index
    // 5 gives 2 * 2^32 + 5 = 8589934597. The cast must come before the shift, which would
    // otherwise run on the tag's own type. The id does not depend on batch size.
    s.sample_id = (static_cast<std::uint64_t>(owner.stable_owner_tag) << 32) | c.index;
    std::copy(c.position, c.position + 3, s.position);
    std::copy(c.normal, c.normal + 3, s.normal);
    s.weight = owner.sample_weight;
    s.instance_id = owner.component.instance_id;
    s.component_id = owner.component.component_id;
    s.medium_id = owner.component.medium_id;
    std::copy(owner.component.property_ids.begin(), owner.component.property_ids.end(), s.property_ids);
    return s;
}

}  // namespace detail

// generator(owner_plan, first_index, std::span<TurbidCandidate>) overwrites every record of the span,
// record j with candidate first_index + j. An owner's samples are the first sample_budget accepted
// candidates of its index stream whatever the batch sizes, so a larger budget keeps a smaller one's
// samples as its prefix.
template <class Generator>
TurbidSampleSet execute_sampling_plan(const TurbidDomainDescriptor& descriptor, const ExecutionIdentity& identity,
                                      Generator&& generator) {
    const TurbidSamplingPlan plan = build_sampling_plan(descriptor);
    const std::uint32_t budget = plan.config.sample_budget;
    // Four candidates per wanted sample, multiplied in 64 bits and capped at the 32-bit maximum: a
    // budget of 100 asks for 400 at a time.
    const std::uint64_t batch_size = std::min<std::uint64_t>(4ull * budget, 0xFFFFFFFFull);

    TurbidSampleSet set;
    set.domain_revision = plan.domain_revision;
    set.geometry_revision = plan.geometry_revision;
    set.sampling_revision = plan.sampling_revision;
    set.config = plan.config;
    set.owner_offsets.reserve(plan.owners.size() + 1);
    // The leading 0 gives one more offset than owners, so owner i holds samples [owner_offsets[i],
    // owner_offsets[i + 1]).
    set.owner_offsets.push_back(0);
    set.owners.reserve(plan.owners.size());
    set.candidates_tested.reserve(plan.owners.size());
    set.samples.reserve(plan.owners.size() * budget);

    for (const TurbidOwnerSamplingPlan& owner : plan.owners) {
        set.owners.push_back({owner.component.instance_id, owner.component.component_id, owner.component.medium_id});
        std::uint32_t accepted = 0;
        std::uint64_t issued = 0;
        while (accepted < budget && issued < plan.candidate_limit) {
            // The last batch is cut to the limit: with batches of 400 and a limit of 1000 the
            // requests are 400, 400 and 200.
            const std::uint64_t n = std::min<std::uint64_t>(batch_size, plan.candidate_limit - issued);
            if (n == 0) break;
            std::vector<TurbidCandidate> records(n);
            const auto first = static_cast<std::uint32_t>(issued);
            generator(owner, first, std::span<TurbidCandidate>(records));
            for (std::uint64_t j = 0; j < n; ++j) {
                const TurbidCandidate& c = records[j];
                // Compared in 64 bits against the stream position, which catches missing, repeated
                // or reordered records before any of their data is used.
                if (c.index != issued + j) {
                    detail::sampling_failure(
                        "Turbid downloaded candidate index is not sequential/in range. No fallback was performed.");
                }
                if (c.status > 2) {
                    detail::sampling_failure(
                        "Turbid downloaded candidate status is outside the native ABI. No fallback was performed.");
                }
                // Must precede the normal test: a NaN length makes that comparison false and would
                // pass it.
                if (!detail::all_finite(c)) {
                    detail::sampling_failure(
                        "Turbid downloaded candidate contains non-finite data. No fallback was performed.");
                }
                if (c.status == static_cast<std::uint32_t>(TurbidCandidateStatus::rejected)) continue;
                if (c.status == static_cast<std::uint32_t>(TurbidCandidateStatus::lad_exhausted)) {
                    detail::sampling_failure(
                        "Turbid de Wit LAD transform exhausted its checked attempts. No fallback was performed.");
                }
                const double n2 = static_cast<double>(c.normal[0]) * c.normal[0] +
                                  static_cast<double>(c.normal[1]) * c.normal[1] +
                                  static_cast<double>(c.normal[2]) * c.normal[2];
                // The tolerance applies to the squared length, so the length itself may be off by
                // about 5e-5; a length of 1.0001 squares to about 1.0002 and fails.
                if (std::abs(n2 - 1.0) > 1e-4) {
                    detail::sampling_failure(
                        "Turbid downloaded accepted candidate normal is not unit length. No fallback was performed.");
                }
                if (!owner.contains({c.position[0], c.position[1], c.position[2]})) {
                    detail::sampling_failure(
                        "Turbid downloaded accepted candidate is outside the closed boundary. No fallback was "
                        "performed.");
                }
                set.samples.push_back(detail::sample_from(owner, c));
                // Stops at the budget-th acceptance, leaving the rest of the batch unread; this
                // keeps the chosen samples independent of batch size.
                if (++accepted == budget) break;
            }
            issued += n;
        }
        if (accepted != budget) {
            detail::sampling_failure(
                "Turbid boundary acceptance was too low for the checked candidate limit. No fallback was performed.");
        }
        // Counts whole batches issued, including records after the last accepted one, so unlike
        // the samples this number does depend on batch size.
        set.candidates_tested.push_back(static_cast<std::uint32_t>(issued));
        set.owner_offsets.push_back(set.samples.size());
    }

    if (!identity.native || identity.executor.empty()) {
        throw std::runtime_error("Turbid native sampling execution identity is invalid");
    }
    // Runs on the completed set, once the last owner's offset is in place, and before the
    // execution identity is recorded.
    TurbidSamplePool::of(set).validate_against_domain(descriptor);
    set.execution.backend = identity.backend;
    set.execution.executor = identity.executor;
    set.execution.native = identity.native;
    return set;
}

}  // namespace vorn::turbid
