/*
 * Host-side work around the per-owner moment reduction: one function checks the request and widens
 * its field ids before the device runs, the other turns the downloaded moments into aggregates.
 * Both rely on the same field order, so the ids given to the second must be those the moments were
 * reduced with.
 */
#include "resident/turbid_state_device.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace vorn::backend {

std::vector<std::uint32_t> turbid_reduction_fields(std::uint64_t sample_count, std::uint64_t owner_count,
                                                   const std::vector<std::uint8_t>& field_ids) {
    if (field_ids.empty()) throw std::invalid_argument("invalid OptiX Turbid state reduction fields");
    std::vector<std::uint32_t> fields;
    fields.reserve(field_ids.size());
    for (const std::uint8_t id : field_ids) {
        if (id >= turbid::turbid_state_field_count) {
            throw std::invalid_argument("invalid OptiX Turbid state reduction fields");
        }
        // Request order and duplicates are kept, because a field's position here is its position
        // in each owner's moments.
        fields.push_back(id);
    }
    constexpr std::uint64_t limit = std::numeric_limits<std::int32_t>::max();
    // Dividing the limit avoids forming a sample product that could wrap; with 30 columns at most
    // 71582788 samples pass. Bounding owner_count first likewise keeps its product with the field
    // count small.
    if (sample_count > limit / kStateColumns || owner_count > limit || owner_count * fields.size() > limit) {
        throw std::overflow_error("OptiX Turbid state reduction exceeds 32-bit device indexing");
    }
    return fields;
}

std::vector<turbid::TurbidGroupAggregate> turbid_aggregates_from_moments(const std::vector<DeviceMoments>& moments,
                                                                         std::uint64_t owner_count,
                                                                         const std::vector<std::uint8_t>& field_ids) {
    const std::uint64_t field_count = field_ids.size();
    std::vector<turbid::TurbidGroupAggregate> groups(owner_count);
    for (std::uint64_t g = 0; g < owner_count; ++g) {
        turbid::TurbidGroupAggregate& group = groups[g];
        // Moments lie owner by owner: with 3 fields, field 1 of owner 2 is entry 2 * 3 + 1 = 7. A
        // list that is too short makes at() throw std::out_of_range.
        const DeviceMoments& first = moments.at(g * field_count);
        group.leaf_area = first.leaf_area;
        group.p_sun = first.p_sun;
        group.support = first.support;
        group.converged = first.converged;
        for (std::uint64_t j = 0; j < field_count; ++j) {
            const DeviceMoments& m = moments.at(g * field_count + j);
            // For nearly constant values, rounding can leave the second moment slightly below the
            // squared mean, so a negative difference is stored as 0.
            const double variance = m.second_moment - m.mean * m.mean;
            group.fields.push_back({static_cast<turbid::TurbidStateField>(field_ids[j]),
                                    {m.mean, m.sunlit_mean, m.shaded_mean, m.second_moment, variance > 0 ? variance : 0}});
        }
    }
    return groups;
}

}  // namespace vorn::backend
