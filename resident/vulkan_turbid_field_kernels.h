#pragma once
// The three pinned TurbidField kernels of the Vulkan backend and their dispatches: the device assembly
// of a field's octree and bins (turbid_field_assemble), its front and back spectral observation sources
// (turbid_observation_source) and the single-point lookup (turbid_field_lookup); plus the capacity plan
// that the field commit sizes the assembly's buffers with.
//
// Device formats (little-endian): cells vorn::backend::DeviceTurbidFieldCell (24 bytes), bounds
// DeviceTurbidFieldBounds (32 bytes per owner), bins DeviceTurbidFieldBin (32 bytes, 32 per cell). The
// assembly writes the cells of every owner into slots 0 .. cell_count - 1, owner after owner, each owner's
// in the pre-order of its octree with children in digit order: the host octree's order, so a slot is the
// host cell's index. The sources hold f32 element (cell x 32 + bin) x bands + band.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "turbid/turbid_field.h"
#include "vulkan/buffer.h"

namespace vorn::vulkan {

class VulkanContext;

// What the assembly returns: the topology in host records (parents as host indices, bins zero: the bin
// statistics stay on the device), per owner its root's slot, and the builder's statistics.
struct TurbidFieldDeviceTopology {
    std::vector<turbid::TurbidFieldCell> cells;
    std::vector<std::uint64_t> owner_cell_offsets;
    std::vector<std::uint32_t> owner_root_cells;
    std::uint32_t cell_capacity = 0;
    std::uint32_t max_leaf_samples = 0;
    std::uint32_t ancestor_fallback_count = 0;
    std::uint64_t classify_invocation_count = 0;
    std::uint64_t scan_invocation_count = 0;
    std::uint64_t fill_invocation_count = 0;
    std::array<float, 3> fallback_probe_position = {0, 0, 0};
    std::array<float, 3> fallback_probe_normal = {0, 0, 1};
};

// The cell capacity of a field under its hard memory budget: every cell slot costs per_cell_bytes (cell,
// 32 bins, front and back sources), the instance map and the owner bounds cost fixed_bytes. The capacity
// is also held to what one storage-buffer binding of `max_binding_bytes` can address.
struct VulkanFieldCapacityPlan {
    std::uint64_t per_cell_bytes = 0;
    std::uint64_t fixed_bytes = 0;
    std::uint64_t capacity = 0;
};
// Throws std::overflow_error "Vulkan Turbid observation field capacity overflow", "Vulkan Turbid field
// capacity planning overflow" and "Vulkan Turbid field cell capacity exceeds device indexing", and
// std::invalid_argument "Vulkan Turbid field hard budget cannot hold mandatory roots".
VulkanFieldCapacityPlan plan_vulkan_field_capacity(std::uint64_t memory_budget, std::uint64_t owners,
                                                   std::uint64_t instances, std::uint64_t samples,
                                                   std::uint64_t bands, std::uint64_t max_binding_bytes);

// The passes of one assembly in their order (turbid_field_assemble.comp describes them), each a push block
// (pass number, samples, owners, capacity, the three channels, the leaf cap, then the pass's own words)
// and its invocations: 0 over the capacity's bins, 1 over the samples, 2 once per phase of each owner
// with samples (as many phases as it has samples), 3, the scan steps of 4 over doubling strides below the
// sample count, 5 over the owners, 6 over the samples and 7 over the bins. The owner offsets (owners + 1,
// from 0 to the sample count) are those the caller checked.
struct FieldAssemblyPass {
    std::array<std::uint32_t, 12> push{};
    std::uint64_t invocations = 0;
};
std::vector<FieldAssemblyPass> plan_turbid_field_assembly(const std::vector<std::uint64_t>& owner_offsets,
                                                          std::uint32_t cell_capacity,
                                                          std::uint32_t max_samples_per_leaf_cell,
                                                          const std::array<std::uint8_t, 3>& channels);

// Builds the octree of the resident samples under the resident state into `cells`, `bounds` (uploaded by
// the caller), `bins` and `owner_ranges` (16 zero bytes per owner, uploaded by the caller), in one
// submission; `host_owner_offsets` are the domain's owner offsets (owners + 1). Throws
// std::invalid_argument for an inconsistent owner topology, a wrong owner-range size, a leaf cap the depth
// limit cannot meet or a capacity too small for the topology; std::overflow_error for a capacity beyond
// 32-bit bin indexing; std::runtime_error for device results that break the format, and the pipeline's
// and artifact's errors.
TurbidFieldDeviceTopology dispatch_turbid_field_assemble(
    VulkanContext& context, const std::string& path, const Buffer& samples, const Buffer& state,
    const Buffer& owner_offsets, const Buffer& cells, const Buffer& bounds, const Buffer& bins,
    const Buffer& owner_ranges, const std::vector<std::uint64_t>& host_owner_offsets, std::uint32_t sample_count,
    std::uint32_t owner_count, std::uint32_t cell_capacity, std::uint32_t max_samples_per_leaf_cell,
    const std::array<std::uint8_t, 3>& channels);

// Fills `front` and `back` for the `cell_count` assembled cells. Kind 1 (thermal): `emissivity` holds 1 or
// band-count values; kind 2 (SIF): `forward` and `backward` hold band count x excitation count values,
// `direct` and `diffuse` the state's absorbed spectra (sample-major, excitation count per sample). For a
// thermal source `direct` and `diffuse` are bound but not read.
void dispatch_turbid_observation_source(VulkanContext& context, const std::string& path, const Buffer& samples,
                                        const Buffer& state, const Buffer& direct, const Buffer& diffuse,
                                        const Buffer& owner_offsets, const Buffer& cells, const Buffer& bounds,
                                        const Buffer& bins, const Buffer& front, const Buffer& back,
                                        std::uint32_t sample_count, std::uint32_t cell_count, std::uint8_t kind,
                                        const std::vector<float>& wavelengths, const std::vector<float>& emissivity,
                                        const std::vector<float>& excitation_wavelengths,
                                        const std::vector<float>& forward, const std::vector<float>& backward);

// The value of the requested channel (0 source, 1 direct, 2 diffuse) at one point and normal of one owner,
// with the depth of the deepest cell holding the point and that of the answering cell. Throws
// std::invalid_argument "Turbid field lookup has no populated spatial/orientation ancestor".
turbid::TurbidFieldLookupResult dispatch_turbid_field_lookup(VulkanContext& context, const std::string& path,
                                                             const Buffer& cells, const Buffer& bounds,
                                                             const Buffer& bins, std::uint32_t owner_count,
                                                             std::uint32_t cell_count, std::uint32_t owner,
                                                             const float point[3], const float normal[3],
                                                             std::uint8_t kind);

}  // namespace vorn::vulkan
