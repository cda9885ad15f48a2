/*
 * Flattens a radiation contract and its domain into index and optics tables for ray tracing, and
 * prepares the per-instance longwave inputs of the energy balance. assemble_radiation_media
 * validates, collects the owners' transport ids, lets assemble_active_media build the overlap
 * lists, then scatters the owner-ordered optics into rows indexed by transport medium. The ids
 * must be in place before the overlap step, which takes its owner count from them. The two
 * energy-balance functions stand apart and only read their contract.
 */
#include "turbid/turbid_radiation_media.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "core/physical_constants.h"
#include "module/process_contracts.h"

namespace vorn::turbid {

namespace {

// Compares bit patterns, not values: identical NaNs match, while 0.0f and -0.0f differ.
bool same_bits(const float* a, const float* b, std::uint64_t n) { return std::memcmp(a, b, n * sizeof(float)) == 0; }

}  // namespace

// Appends to the active tables, so they must arrive empty. The entries of owner k lie from
// active_offsets[k] up to, but not including, active_offsets[k + 1]: lists of 2 and 1 media give
// the offsets 0, 2, 3.
void assemble_active_media(TurbidRadiationMedia& media, const TurbidDomain& domain,
                           const std::unordered_map<std::uint64_t, std::uint64_t>& owner_of_medium,
                           const ActiveMediaMessages& messages) {
    const TurbidDomainDescriptor& descriptor = domain.definition.descriptor;
    const std::vector<std::uint64_t>& offsets = domain.samples.owner_offsets;
    const std::uint64_t owners = media.owner_transport_medium_ids.size();
    // An overlap table of another length counts as no overlaps, and each owner then lists only
    // itself.
    const bool has_overlaps = descriptor.overlap_offsets.count == owners + 1;
    media.active_offsets.push_back(0);
    std::vector<std::uint64_t> list;
    for (std::uint64_t k = 0; k < owners; ++k) {
        // Starting with the owner itself lets the search below also drop an overlap that leads
        // back to it.
        list.assign(1, k);
        if (has_overlaps) {
            for (std::uint64_t i = descriptor.overlap_offsets.data[k]; i < descriptor.overlap_offsets.data[k + 1]; ++i) {
                const auto found = owner_of_medium.find(descriptor.overlap_medium_ids.data[i]);
                if (found == owner_of_medium.end()) throw std::invalid_argument(messages.unknown_overlap);
                if (std::find(list.begin(), list.end(), found->second) == list.end()) list.push_back(found->second);
            }
        }
        for (const std::uint64_t a : list) {
            media.active_transport_medium_ids.push_back(media.owner_transport_medium_ids[a]);
            media.active_transport_instance_ids.push_back(media.owner_transport_instance_ids[a]);
        }
        media.active_offsets.push_back(static_cast<std::uint32_t>(media.active_transport_medium_ids.size()));

        // Each sample of the owner pairs with each medium in its list: 100 samples and 3 media add
        // 300.
        const std::uint64_t pairs = checked_extent_product({offsets[k + 1] - offsets[k], list.size()}, messages.pairs);
        // Subtracting from the limit avoids a sum that could wrap. With 10 pairs of room left, 10
        // more pass and 11 throw.
        if (pairs > 0x7FFFFFFFull - media.expanded_active_count) throw std::overflow_error(messages.overflow);
        media.expanded_active_count += pairs;
    }
}

TurbidRadiationMedia assemble_radiation_media(const TurbidDomain& domain, const TurbidRadiationContract& contract,
                                              std::uint64_t resident_medium_count) {
    const TurbidDomainDescriptor& descriptor = domain.definition.descriptor;
    // Comes first because the loops below index the contract's spans without bounds checks.
    validate_radiation_contract(contract, descriptor);
    if (resident_medium_count == 0) throw std::invalid_argument("Turbid radiation requires resident optical media");

    const std::uint64_t owners = contract.owner_count;
    const std::uint64_t bands = contract.band_count;
    const std::vector<std::uint64_t>& offsets = domain.samples.owner_offsets;
    // The extra offset is needed because the sample count of the last owner is read as
    // offsets[owners] - offsets[owners - 1].
    if (domain.samples.owners.size() != owners || offsets.size() != owners + 1) {
        throw std::invalid_argument("Turbid radiation owners must match domain components");
    }
    TurbidRadiationMedia media;
    std::unordered_map<std::uint64_t, std::uint64_t> owner_of_medium;
    for (std::uint64_t o = 0; o < owners; ++o) {
        const TurbidRadiationOwner& owner = contract.owners.data[o];
        media.owner_transport_medium_ids.push_back(owner.transport_medium_id);
        media.owner_transport_instance_ids.push_back(owner.transport_instance_id);
        owner_of_medium.emplace(owner.medium_id, o);  // the first owner of a medium id keeps it
    }

    assemble_active_media(media, domain, owner_of_medium,
                          {"Turbid radiation overlap references an unknown owner",
                           "Turbid radiation expanded active media", "Turbid radiation active-medium index overflow"});

    // One row per resident medium, including those without an owner, so that a transport medium id
    // can serve directly as the row number.
    const std::uint64_t size = checked_extent_product({resident_medium_count, bands}, "Turbid radiation medium optics");
    media.reflectance.assign(size, 0.0f);
    media.back_reflectance.assign(size, 0.0f);
    media.transmittance.assign(size, 0.0f);
    // A row of zeros cannot tell an unwritten medium from one whose optics are zero, hence the
    // separate flags.
    std::vector<bool> filled(resident_medium_count, false);
    for (std::uint64_t o = 0; o < owners; ++o) {
        const std::int32_t m = contract.owners.data[o].transport_medium_id;
        // Guards the row pointers below: with 4 resident media, id 3 passes and id 4 throws.
        if (m < 0 || static_cast<std::uint64_t>(m) >= resident_medium_count) {
            throw std::invalid_argument("Turbid transport medium ID is not resident in the scene");
        }
        const float* r = contract.reflectance.data + o * bands;
        const float* rb = contract.back_reflectance.data + o * bands;
        const float* t = contract.transmittance.data + o * bands;
        float* row_r = media.reflectance.data() + static_cast<std::uint64_t>(m) * bands;
        float* row_rb = media.back_reflectance.data() + static_cast<std::uint64_t>(m) * bands;
        float* row_t = media.transmittance.data() + static_cast<std::uint64_t>(m) * bands;
        // Owners may share a transport medium, but the table has a single row for it. The first
        // owner writes the row and later ones must match it bit for bit, so the result cannot
        // depend on owner order.
        if (!filled[static_cast<std::size_t>(m)]) {
            std::copy(r, r + bands, row_r);
            std::copy(rb, rb + bands, row_rb);
            std::copy(t, t + bands, row_t);
            filled[static_cast<std::size_t>(m)] = true;
        } else if (!same_bits(r, row_r, bands) || !same_bits(rb, row_rb, bands) || !same_bits(t, row_t, bands)) {
            throw std::invalid_argument("shared Turbid transport medium has conflicting optics");
        }
    }
    media.sky_radiance.assign(contract.sky_radiance.data, contract.sky_radiance.data + bands);
    return media;
}

void energy_balance_instance_longwave(const TurbidEnergyBalanceContract& contract, std::uint64_t instances,
                                      std::vector<float>& source, std::vector<float>& emissivity) {
    constexpr double stefan_boltzmann = core::kStefanBoltzmannDouble;
    constexpr double inverse_pi = core::kInvPi;  // 1 / pi in single precision
    const double ta = contract.air_temperature;
    const double ta4 = ta * ta * ta * ta;
    // Computed in double and narrowed once at the end. At 300 K, sigma T^4 is about 459.3 W m-2,
    // which gives a radiance of about 143.3 W m-2 sr-1.
    source.assign(std::max<std::uint64_t>(1, instances), static_cast<float>(0.98 * stefan_boltzmann * ta4 * inverse_pi));
    emissivity.assign(std::max<std::uint64_t>(1, instances), 0.98f);
    for (std::uint64_t o = 0; o < contract.owner_count; ++o) {
        const std::int32_t i = contract.owners.data[o].transport_instance_id;
        // The sign is tested before the cast, which would turn -1 into a huge unsigned number.
        // Owners outside the range leave both arrays untouched.
        if (i >= 0 && static_cast<std::uint64_t>(i) < instances) {
            emissivity[static_cast<std::size_t>(i)] = contract.owners.data[o].emissivity;
        }
    }
}

std::vector<std::int32_t> energy_balance_owner_instances(const TurbidEnergyBalanceContract& contract,
                                                         std::uint64_t instances) {
    std::vector<std::int32_t> out(contract.owner_count);
    for (std::uint64_t o = 0; o < contract.owner_count; ++o) {
        const std::int32_t i = contract.owners.data[o].transport_instance_id;
        // The result stays parallel to the owners: with 3 instances, the ids 0, 5 and -2 become 0,
        // -1 and -1.
        out[o] = i >= 0 && static_cast<std::uint64_t>(i) < instances ? i : -1;
    }
    return out;
}

}  // namespace vorn::turbid
