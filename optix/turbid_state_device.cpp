// The host halves of the turbid_state launchers: the checks before any allocation and the records
// the kernels' outputs become.
#include "optix/turbid_state_device.h"

#include <stdexcept>

namespace vorn::backend {

namespace {

// Every failed check of the unpack mapping ends here, so the message does not tell the caller
// which rule was broken.
[[noreturn]] void invalid_mapping() {
    throw std::invalid_argument("invalid resident OptiX Turbid radiation sample mapping");
}

}  // namespace

// Ids are compared one by one and repeats are accepted; a repeated id simply takes another slot in
// each group.
void require_turbid_state_reduction(std::int32_t n, std::int32_t group_count, const std::vector<std::uint8_t>& fields) {
    if (fields.empty()) throw std::invalid_argument("Turbid aggregation fields cannot be empty");
    for (const std::uint8_t f : fields) {
        if (f >= turbid::turbid_state_field_count) throw std::out_of_range("Turbid state field id is out of range");
    }
    // The signs are tested before the cast below: a group_count of -1 would turn into a huge
    // unsigned number and be reported as an overflow instead of a bad argument. The largest
    // product of groups and fields that passes is 4294967168.
    if (n < 0 || group_count < 0) throw std::invalid_argument("Turbid state reduction counts must not be negative");
    // The grid is computed in 32-bit unsigned arithmetic.
    if (static_cast<std::uint64_t>(group_count) * fields.size() > 0xFFFFFFFFull - 127)
        throw std::overflow_error("OptiX Turbid state reduction exceeds 32-bit device indexing");
}

// Expects counts that passed require_turbid_state_reduction. Record g * per_group + j belongs to
// group g and field j, so with 2 fields group 3 reads records 6 and 7. Too few records make at()
// throw std::out_of_range; surplus ones are ignored.
std::vector<turbid::TurbidGroupAggregate> turbid_group_aggregates(const std::vector<DeviceMoments>& records,
                                                                  std::int32_t group_count,
                                                                  const std::vector<std::uint8_t>& fields) {
    std::vector<turbid::TurbidGroupAggregate> groups(static_cast<std::size_t>(group_count));
    const std::size_t per_group = fields.size();
    for (std::size_t g = 0; g < groups.size(); ++g) {
        turbid::TurbidGroupAggregate& aggregate = groups[g];
        // With an empty field list this index would be 0 for every group, which is one reason the
        // list must hold at least one id.
        const DeviceMoments& first = records.at(g * per_group);
        aggregate.leaf_area = first.leaf_area;
        aggregate.p_sun = first.p_sun;
        aggregate.support = first.support;
        aggregate.converged = first.converged;
        for (std::size_t j = 0; j < per_group; ++j) {
            const DeviceMoments& r = records.at(g * per_group + j);
            turbid::TurbidMoments m;
            m.mean = r.mean;
            m.sunlit_mean = r.sunlit_mean;
            m.shaded_mean = r.shaded_mean;
            m.second_moment = r.second_moment;
            m.variance = turbid::turbid_variance(r.second_moment, r.mean);
            // The cast does no range test and relies on the earlier id check. Entries keep the
            // order of the request.
            aggregate.fields.push_back({static_cast<turbid::TurbidStateField>(fields[j]), m});
        }
    }
    return groups;
}

void require_turbid_radiation_shape(std::uint32_t n_owners, std::uint32_t n_bands, const std::vector<float>& wavelengths,
                                    const std::vector<float>& reflectance, const std::vector<float>& back_reflectance,
                                    const std::vector<float>& transmittance) {
    // Widened before multiplying: 65536 owners by 65536 bands would wrap to 0 in 32 bits and match
    // empty optics tables.
    const std::uint64_t optics = std::uint64_t{n_owners} * n_bands;
    if (wavelengths.size() != n_bands || reflectance.size() != optics || back_reflectance.size() != optics ||
        transmittance.size() != optics)
        throw std::invalid_argument("invalid OptiX radiation postprocess spectral shape");
}

// Records are owner-major: with 3 bands, owner 2 and band 1 is record 7. With zero bands no record
// is read, and the groups keep empty spectra and their initial scalars.
std::vector<turbid::TurbidRadiationGroup> turbid_radiation_groups(const std::vector<DeviceRadiationAggregate>& records,
                                                                  std::uint32_t n_owners, std::uint32_t n_bands) {
    std::vector<turbid::TurbidRadiationGroup> groups(n_owners);
    for (std::uint32_t o = 0; o < n_owners; ++o) {
        turbid::TurbidRadiationGroup& g = groups[o];
        g.absorbed_sw_direct.assign(n_bands, 0.0);
        g.absorbed_sw_diffuse.assign(n_bands, 0.0);
        for (std::uint32_t b = 0; b < n_bands; ++b) {
            const DeviceRadiationAggregate& r = records.at(std::uint64_t{o} * n_bands + b);
            // The per-owner scalars are taken from the band 0 record alone; later bands add only
            // their spectra.
            if (b == 0) {
                g.leaf_area = r.leaf_area;
                g.support = r.sample_count;
                g.p_sun = r.p_sun;
            }
            g.absorbed_sw_direct[b] = r.sunlit_spectrum;
            g.absorbed_sw_diffuse[b] = r.shaded_spectrum;
        }
    }
    return groups;
}

// The sample, offset and output pointers are only compared with null, never dereferenced, because
// they refer to device memory. The owner tables are host vectors, so their contents can be
// checked.
void require_turbid_unpack_mapping(const turbid::TurbidLeafAreaSample* samples, const std::uint64_t* owner_offsets,
                                   std::uint32_t n_samples, std::uint32_t n_owners, const TurbidOwnerMedia& owners,
                                   std::uint32_t active_count, const TurbidUnpackedSamples& out) {
    if (samples == nullptr || owner_offsets == nullptr || n_samples == 0 || n_owners == 0) invalid_mapping();
    if (out.positions == nullptr || out.normals == nullptr || out.medium_ids == nullptr ||
        out.instance_ids == nullptr || out.active_offsets == nullptr)
        invalid_mapping();
    // The kernel reads one entry per owner of each table, n_owners + 1 offsets and active_count entries
    // of each active list; the offsets must stay inside the lists.
    if (owners.medium_ids.size() != n_owners || owners.instance_ids.size() != n_owners ||
        owners.active_offsets.size() != std::size_t{n_owners} + 1 || owners.active_medium_ids.size() != active_count ||
        owners.active_instance_ids.size() != active_count)
        invalid_mapping();
    // The size check above guarantees at least two offsets, so front() and back() exist. Widening
    // active_count keeps a count above 2^31 - 1 from matching a negative offset.
    if (owners.active_offsets.front() != 0 || owners.active_offsets.back() != static_cast<std::int64_t>(active_count))
        invalid_mapping();
    // Together with the fixed ends, non-decreasing offsets keep each one within 0 to active_count.
    // Offsets 0, 5, 3 with a count of 3 pass the end test but fail here at o = 1. Equal neighbours
    // are allowed and mean an owner without active media.
    for (std::uint32_t o = 0; o < n_owners; ++o) {
        if (owners.active_offsets[o + 1] < owners.active_offsets[o]) invalid_mapping();
    }
    // With no active entries the two active output lists may be null, though active_offsets is
    // still required.
    if (active_count > 0 && (out.active_medium_ids == nullptr || out.active_instance_ids == nullptr)) invalid_mapping();
}

}  // namespace vorn::backend
