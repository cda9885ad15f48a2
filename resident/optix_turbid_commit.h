#pragma once
// The OptiX parts of the resident Turbid tables, written over the device allocator and a kernels policy
// so that the same code runs on CUDA and, in the host tests, over host memory: the field commit's
// device assembly (the topology the host built is uploaded and the bins, and a spectral source's
// spectra, are computed on the device), the device lookup and the device state reduction.
//
// Kernels (a policy over the allocator's Buffer):
//   void assemble_field(const Buffer& samples, const Buffer& state, const Buffer& owner_offsets,
//                       const Buffer& cells, const Buffer& bounds, const Buffer& bins, std::uint32_t samples,
//                       std::uint32_t owners, std::uint32_t cells, const std::uint8_t channels[3]);
//   void assemble_observation(samples, state, direct, diffuse, owner_offsets, cells, bounds, bins, front, back,
//                             the three counts, std::uint8_t kind, wavelengths, emissivity, excitation,
//                             forward, backward);  direct and diffuse may be empty buffers
//   std::vector<TurbidFieldLookupResult> lookup(const Buffer& cells, const Buffer& bounds, const Buffer& bins,
//                                               std::uint32_t owners, std::uint32_t cells,
//                                               const std::vector<DevicePointQuery>& queries, std::uint8_t kind);
//     (all points in one launch)
//   std::vector<TurbidGroupAggregate> reduce(const Buffer& state, const Buffer& convergence,
//                                            const Buffer& owner_offsets, std::uint64_t samples,
//                                            std::uint64_t owners, const std::vector<std::uint8_t>& fields);
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "module/process_contracts.h"
#include "optix/scene_packing.h"
#include "resident/turbid_field_device.h"
#include "resident/turbid_residency.h"

namespace vorn::optix {

// Counts the kernels index with 32-bit values.
inline std::uint32_t optix_device_count(std::uint64_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max()) {
        throw std::overflow_error("OptiX Turbid field exceeds 32-bit device indexing");
    }
    return static_cast<std::uint32_t>(n);
}

// The OptiX part of a field commit for one new or changed field.
template <class Kernels>
struct OptixFieldAssembler {
    Kernels& kernels;

    template <class Step>
    void assemble(Step& step) {
        const turbid::TurbidField& field = step.field;
        const turbid::TurbidSampleSet& set = step.domain.samples;
        const std::vector<backend::DeviceTurbidFieldCell> cells = field.device_cells();
        const std::vector<backend::DeviceTurbidFieldBounds> boxes = field.device_bounds();
        const std::uint32_t owners = optix_device_count(field.owners.size());
        const std::uint32_t cell_count = optix_device_count(cells.size());
        const std::uint32_t samples = optix_device_count(set.samples.size());
        backend::require_turbid_field_assembly(owners, cell_count);

        auto& entry = step.entry;
        const std::uint64_t cell_bytes = sizeof(backend::DeviceTurbidFieldCell) * std::uint64_t{cell_count};
        const std::uint64_t bounds_bytes = sizeof(backend::DeviceTurbidFieldBounds) * std::uint64_t{owners};
        const std::uint64_t bin_bytes =
            sizeof(backend::DeviceTurbidFieldBin) * turbid::turbid_field_bins * std::uint64_t{cell_count};
        entry.cells = step.allocate(cell_bytes, "persistent Turbid field cell allocation");
        entry.bounds = step.allocate(bounds_bytes, "persistent Turbid field bounds allocation");
        entry.bins = step.allocate(bin_bytes, "persistent Turbid field bin allocation");
        step.upload(entry.cells, cells.data(), cell_bytes, "persistent Turbid field cell upload");
        step.upload(entry.bounds, boxes.data(), bounds_bytes, "persistent Turbid field bounds upload");

        step.checkpoint("field_assembly");
        const auto& domain_entry = step.domain_entry;
        const auto& state_entry = step.state_entry;
        kernels.assemble_field(domain_entry.samples, state_entry.state_soa, domain_entry.owner_offsets, entry.cells,
                               entry.bounds, entry.bins, samples, owners, cell_count, field.channels.data());

        const std::uint64_t map_bytes = sizeof(std::int32_t) * std::uint64_t{step.instance_count};
        if (field.memory_budget < map_bytes || field.memory_budget - map_bytes < field.resident_bytes) {
            throw_over_budget();
        }
        step.make_instance_map();

        if (field.spectral_source_kind != turbid::TurbidFieldSpectralSource::none) {
            const std::uint64_t bands = field.spectral_wavelengths.size();
            const std::uint64_t elements =
                checked_extent_product({cell_count, turbid::turbid_field_bins, bands}, "OptiX Turbid observation field");
            const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
            if (elements > (max - map_bytes - field.resident_bytes) / 8 ||
                field.resident_bytes + 8 * elements + map_bytes > field.memory_budget) {
                throw_over_budget();
            }
            const auto kind = static_cast<std::uint8_t>(field.spectral_source_kind);
            const bool has_direct = static_cast<bool>(state_entry.direct_spectrum);
            const bool has_diffuse = static_cast<bool>(state_entry.diffuse_spectrum);
            // The source's own checks come before its buffers are made.
            backend::observation_source_emissivity(owners, cell_count, kind, has_direct, has_diffuse, true, true,
                                                   field.spectral_wavelengths, field.emissivity,
                                                   field.sif_excitation_wavelengths, field.sif_front_matrix,
                                                   field.sif_back_matrix);
            // A SIF source reads one value per excitation band and sample from the state's spectra.
            if (kind == static_cast<std::uint8_t>(turbid::TurbidFieldSpectralSource::sif) &&
                state_entry.spectral_band_count != field.sif_excitation_wavelengths.size()) {
                throw std::invalid_argument("Turbid SIF source requires matching resident radiation bands");
            }
            entry.front_source = step.allocate(4 * elements, "persistent Turbid front-source allocation");
            entry.back_source = step.allocate(4 * elements, "persistent Turbid back-source allocation");
            kernels.assemble_observation(domain_entry.samples, state_entry.state_soa, state_entry.direct_spectrum,
                                         state_entry.diffuse_spectrum, domain_entry.owner_offsets, entry.cells,
                                         entry.bounds, entry.bins, entry.front_source, entry.back_source, samples,
                                         owners, cell_count, kind, field.spectral_wavelengths, field.emissivity,
                                         field.sif_excitation_wavelengths, field.sif_front_matrix,
                                         field.sif_back_matrix);
            entry.spectral_band_count = static_cast<std::uint32_t>(bands);
        }

        entry.owner_count = owners;
        entry.cell_count = cell_count;
        // The root of each owner is its first cell in the host topology.
        entry.root_cells.assign(field.owner_cell_offsets.begin(), field.owner_cell_offsets.end() - 1);
    }

    [[noreturn]] static void throw_over_budget() {
        throw std::invalid_argument("OptiX Turbid observation field exceeds its hard resident memory budget");
    }
};

// A resident field answers a batch of points on the device in one launch, each for the owner the host
// chooses for it.
template <class Tables, class Kernels>
std::vector<turbid::TurbidFieldLookupResult> lookup_resident_field(
    Tables& tables, Kernels& kernels, const turbid::TurbidFieldToken& token,
    const std::vector<turbid::TurbidFieldPointQuery>& queries, turbid::TurbidFieldChannel kind) {
    const turbid::TurbidField& field =
        tables.turbid_fields().resolve(token, tables.turbid_domains(), tables.turbid_states());
    std::vector<backend::DevicePointQuery> device_queries(queries.size());
    for (std::size_t i = 0; i < queries.size(); ++i) {
        backend::DevicePointQuery& q = device_queries[i];
        q.owner = tables.turbid_fields().select_owner(field, tables.turbid_domains(), queries[i].point,
                                                      queries[i].selector);
        for (int c = 0; c < 3; ++c) {
            q.point[c] = queries[i].point[c];
            q.normal[c] = queries[i].normal[c];
        }
    }
    const auto entry = tables.field_table().find(token.field_id);
    if (entry == tables.field_table().end()) {
        throw std::runtime_error("Resident OptiX TurbidField has no device buffers. No fallback was performed.");
    }
    const auto& e = entry->second;
    std::vector<turbid::TurbidFieldLookupResult> results =
        kernels.lookup(e.cells, e.bounds, e.bins, e.owner_count, e.cell_count, device_queries,
                       static_cast<std::uint8_t>(kind));
    for (std::size_t i = 0; i < results.size(); ++i) tables.count_device_lookup();
    return results;
}

// One aggregate per owner of the state's domain, reduced on the device from the resident buffers.
template <class Tables, class Kernels>
std::vector<turbid::TurbidGroupAggregate> reduce_resident_turbid_state(Tables& tables, Kernels& kernels,
                                                                      const turbid::TurbidStateToken& token,
                                                                      const std::vector<std::uint8_t>& field_ids) {
    const turbid::TurbidState& state = tables.turbid_states().resolve(token, tables.turbid_domains());
    const auto entry = tables.state_table().find(token.state_id);
    if (entry == tables.state_table().end()) {
        throw std::runtime_error("Resident OptiX TurbidState has no device buffers. No fallback was performed.");
    }
    const auto domain_entry = tables.domain_table().find(state.domain_id);
    if (domain_entry == tables.domain_table().end()) {
        throw std::runtime_error("Resident OptiX TurbidDomain has no device buffers. No fallback was performed.");
    }
    const turbid::TurbidDomain& domain = tables.turbid_domains().domain_by_id(state.domain_id);
    const std::vector<turbid::TurbidSampleOwner>& owners = domain.samples.owners;
    std::vector<turbid::TurbidGroupAggregate> groups =
        kernels.reduce(entry->second.state_soa, entry->second.convergence, domain_entry->second.owner_offsets,
                       domain.samples.samples.size(), owners.size(), field_ids);
    for (std::size_t o = 0; o < owners.size() && o < groups.size(); ++o) {
        groups[o].instance_id = owners[o].instance_id;
        groups[o].component_id = owners[o].component_id;
    }
    tables.count_device_reduction();
    return groups;
}

// The resident fields a thermal (mode 1) or SIF-only (mode 2) launch observes: every field whose
// spectral source kind is the mode, in ascending field id, with its device view; `address` gives a
// table buffer's device address. A field of the kind without resident sources throws.
template <class Tables, class Address>
std::vector<ObservationFieldRef> applicable_observation_fields(const Tables& tables, std::uint8_t mode,
                                                               Address address) {
    std::vector<ObservationFieldRef> fields;
    const turbid::TurbidFieldTable& table = tables.turbid_fields();
    for (const std::uint64_t id : table.sorted_field_ids()) {
        const turbid::TurbidField& field = table.resolve_by_id(id, tables.turbid_domains(), tables.turbid_states());
        if (static_cast<std::uint8_t>(field.spectral_source_kind) != mode) continue;
        const auto entry = tables.field_table().find(id);
        if (entry == tables.field_table().end() || !entry->second.cells || !entry->second.bins ||
            !entry->second.front_source || !entry->second.back_source) {
            throw std::runtime_error("Passive Turbid observation field is not resident. No fallback was performed.");
        }
        const auto& e = entry->second;
        ObservationFieldRef ref;
        ref.field_id = id;
        ref.revision = field.field_revision;
        ref.view.cells = static_cast<const DeviceTurbidFieldCell*>(address(e.cells));
        ref.view.bounds = static_cast<const DeviceTurbidFieldBounds*>(address(e.bounds));
        ref.view.bins = static_cast<const DeviceTurbidFieldBin*>(address(e.bins));
        ref.view.front_source = static_cast<const float*>(address(e.front_source));
        ref.view.back_source = static_cast<const float*>(address(e.back_source));
        ref.view.instance_map = static_cast<const std::int32_t*>(address(e.instance_map));
        ref.view.band_count = e.spectral_band_count;
        ref.view.instance_count = e.instance_count;
        ref.view.owner_count = e.owner_count;
        ref.view.cell_count = e.cell_count;
        fields.push_back(ref);
    }
    return fields;
}

// The host copies of one resident field that a merge reads: its cells and owner bounds from the host
// field, its instance map from the device.
template <class Tables>
ObservationFieldHost observation_field_host(const Tables& tables, const ObservationFieldRef& ref) {
    const turbid::TurbidField& field =
        tables.turbid_fields().resolve_by_id(ref.field_id, tables.turbid_domains(), tables.turbid_states());
    ObservationFieldHost host;
    host.cells = field.device_cells();
    host.owner_bounds = field.device_bounds();
    const auto& entry = tables.field_table().at(ref.field_id);
    host.instance_map.assign(entry.instance_count, -1);
    if (entry.instance_map && entry.instance_count > 0) {
        tables.allocator().download(entry.instance_map, host.instance_map.data(),
                                    sizeof(std::int32_t) * host.instance_map.size(), 0,
                                    "resident Turbid observation instance-map download");
    }
    return host;
}

}  // namespace vorn::optix
