#include "vulkan/acceleration_structure.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "vulkan/fault_injection.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/vk_check.h"

namespace vorn::vulkan {

AccelerationStructure::~AccelerationStructure() {
    if (context != nullptr && handle != VK_NULL_HANDLE) {
        context->destroy_acceleration_structure(context->device(), handle, nullptr);
    }
    handle = VK_NULL_HANDLE;
    storage.reset();
}

void reset_acceleration_structure(std::unique_ptr<AccelerationStructure>& holder,
                                  std::unique_ptr<AccelerationStructure> value) noexcept {
    std::unique_ptr<AccelerationStructure> previous = std::move(holder);
    holder = std::move(value);
    previous.reset();
}

std::unique_ptr<AccelerationStructure> build_acceleration_structure(VulkanContext& context,
                                                                    VkAccelerationStructureTypeKHR type,
                                                                    const VkAccelerationStructureGeometryKHR& geometry,
                                                                    VkBuildAccelerationStructureFlagsKHR flags,
                                                                    std::uint32_t primitive_count,
                                                                    const char* create_label) {
    VkAccelerationStructureBuildGeometryInfoKHR build{};
    build.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR;
    build.type = type;
    build.flags = flags;
    build.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
    build.geometryCount = 1;
    build.pGeometries = &geometry;

    VkAccelerationStructureBuildSizesInfoKHR sizes{};
    sizes.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR;
    context.get_acceleration_structure_build_sizes(context.device(), VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR,
                                                   &build, &primitive_count, &sizes);

    auto structure = std::make_unique<AccelerationStructure>();
    structure->context = &context;
    structure->storage = std::make_unique<Buffer>(
        &context, sizes.accelerationStructureSize,
        VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_STORAGE_BIT_KHR | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);

    VkAccelerationStructureCreateInfoKHR create{};
    create.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR;
    create.buffer = structure->storage->handle();
    create.size = sizes.accelerationStructureSize;
    create.type = type;
    VkResult created = injected_refusal(MemoryCall::create_acceleration_structure);
    if (created == VK_SUCCESS) {
        created = context.create_acceleration_structure(context.device(), &create, nullptr, &structure->handle);
    }
    vk_check(created, create_label, sizes.accelerationStructureSize);

    Buffer scratch(&context, sizes.buildScratchSize,
                   VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                   VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    build.dstAccelerationStructure = structure->handle;
    build.scratchData.deviceAddress = scratch.device_address();
    VkAccelerationStructureBuildRangeInfoKHR range{};
    range.primitiveCount = primitive_count;
    const VkAccelerationStructureBuildRangeInfoKHR* ranges = &range;
    context.immediate_submit([&](VkCommandBuffer commands) {
        context.cmd_build_acceleration_structures(commands, 1, &build, &ranges);
    });

    VkAccelerationStructureDeviceAddressInfoKHR address{};
    address.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_DEVICE_ADDRESS_INFO_KHR;
    address.accelerationStructure = structure->handle;
    structure->device_address = context.get_acceleration_structure_device_address(context.device(), &address);
    return structure;
}

namespace {

// Whether two triangle geometries of `primitives` triangles each ask the same sizes of a build: the sizes
// read no addresses, so a ground's tiles, one mesh welded many times, are sized once.
bool same_sizes(const VkAccelerationStructureGeometryKHR& a, std::uint32_t a_primitives,
                const VkAccelerationStructureGeometryKHR& b, std::uint32_t b_primitives) {
    const auto& s = a.geometry.triangles;
    const auto& t = b.geometry.triangles;
    return a_primitives == b_primitives && a.geometryType == VK_GEOMETRY_TYPE_TRIANGLES_KHR &&
           b.geometryType == a.geometryType && a.flags == b.flags && a.pNext == nullptr && b.pNext == nullptr &&
           s.pNext == nullptr && t.pNext == nullptr && s.vertexFormat == t.vertexFormat &&
           s.vertexStride == t.vertexStride && s.maxVertex == t.maxVertex && s.indexType == t.indexType &&
           (s.transformData.deviceAddress == 0) == (t.transformData.deviceAddress == 0);
}

}  // namespace

PackedStructures build_packed_bottom_levels(VulkanContext& context,
                                            std::span<const VkAccelerationStructureGeometryKHR> geometries,
                                            std::span<const std::uint32_t> primitive_counts,
                                            VkBuildAccelerationStructureFlagsKHR flags, const char* create_label) {
    // offsets of structures and of scratch ranges in their buffers: 256 bytes meets both alignments
    constexpr std::uint64_t kAlign = 256;
    // scratch of one submission: its builds run at once, each in its own range
    constexpr std::uint64_t kScratchPerSubmission = std::uint64_t{64} << 20;
    const auto aligned = [](std::uint64_t n) { return (n + kAlign - 1) / kAlign * kAlign; };
    const std::size_t count = geometries.size();
    std::vector<VkAccelerationStructureBuildGeometryInfoKHR> builds(count);
    std::vector<std::uint64_t> offsets(count), sizes(count), scratch(count);
    std::uint64_t storage_bytes = 0, scratch_bytes = 0;
    VkAccelerationStructureBuildSizesInfoKHR needed{};
    for (std::size_t k = 0; k < count; ++k) {
        VkAccelerationStructureBuildGeometryInfoKHR& build = builds[k];
        build.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR;
        build.type = VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR;
        build.flags = flags;
        build.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
        build.geometryCount = 1;
        build.pGeometries = &geometries[k];
        if (k == 0 || !same_sizes(geometries[k - 1], primitive_counts[k - 1], geometries[k], primitive_counts[k])) {
            needed = VkAccelerationStructureBuildSizesInfoKHR{};
            needed.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR;
            context.get_acceleration_structure_build_sizes(
                context.device(), VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR, &build, &primitive_counts[k], &needed);
        }
        offsets[k] = storage_bytes;
        sizes[k] = needed.accelerationStructureSize;
        storage_bytes += aligned(sizes[k]);
        scratch[k] = aligned(needed.buildScratchSize);
        scratch_bytes = std::max(scratch_bytes, scratch[k]);
    }
    PackedStructures packed;
    packed.storage = std::make_unique<Buffer>(
        &context, std::max<std::uint64_t>(storage_bytes, kAlign),
        VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_STORAGE_BIT_KHR | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    packed.structures.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        auto structure = std::make_unique<AccelerationStructure>();
        structure->context = &context;
        VkAccelerationStructureCreateInfoKHR create{};
        create.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR;
        create.buffer = packed.storage->handle();
        create.offset = offsets[k];
        create.size = sizes[k];
        create.type = VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR;
        VkResult created = injected_refusal(MemoryCall::create_acceleration_structure);
        if (created == VK_SUCCESS) {
            created = context.create_acceleration_structure(context.device(), &create, nullptr, &structure->handle);
        }
        vk_check(created, create_label, sizes[k]);
        builds[k].dstAccelerationStructure = structure->handle;
        packed.structures.push_back(std::move(structure));
    }
    const std::uint64_t scratch_size = std::max(scratch_bytes, std::min(kScratchPerSubmission, [&] {
        std::uint64_t total = 0;
        for (const std::uint64_t s : scratch) total += s;
        return total;
    }()));
    Buffer scratch_buffer(&context, std::max<std::uint64_t>(scratch_size, kAlign),
                          VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
                          VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    const std::uint64_t scratch_address = scratch_buffer.device_address();
    std::vector<VkAccelerationStructureBuildRangeInfoKHR> ranges(count);
    std::vector<const VkAccelerationStructureBuildRangeInfoKHR*> range_rows(count);
    for (std::size_t first = 0; first < count;) {
        // as many builds as their scratch ranges fit in the buffer, at least one
        std::size_t last = first;
        std::uint64_t used = 0;
        while (last < count && (last == first || used + scratch[last] <= scratch_size)) {
            builds[last].scratchData.deviceAddress = scratch_address + used;
            used += scratch[last];
            ranges[last] = VkAccelerationStructureBuildRangeInfoKHR{};
            ranges[last].primitiveCount = primitive_counts[last];
            range_rows[last] = &ranges[last];
            ++last;
        }
        context.immediate_submit([&](VkCommandBuffer commands) {
            context.cmd_build_acceleration_structures(commands, static_cast<std::uint32_t>(last - first),
                                                      builds.data() + first, range_rows.data() + first);
        });
        first = last;
    }
    for (std::unique_ptr<AccelerationStructure>& structure : packed.structures) {
        VkAccelerationStructureDeviceAddressInfoKHR address{};
        address.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_DEVICE_ADDRESS_INFO_KHR;
        address.accelerationStructure = structure->handle;
        structure->device_address = context.get_acceleration_structure_device_address(context.device(), &address);
    }
    return packed;
}

void check_traced_instance_count(std::uint64_t instances) {
    if (instances > kMaxTracedInstances) {
        throw std::overflow_error("Vulkan: a scene of " + std::to_string(instances) +
                                  " instances exceeds the 16777216 instances a top-level structure can identify");
    }
}

}  // namespace vorn::vulkan
