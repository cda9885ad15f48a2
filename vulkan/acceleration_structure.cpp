#include "vulkan/acceleration_structure.h"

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

void check_traced_instance_count(std::uint64_t instances) {
    if (instances > kMaxTracedInstances) {
        throw std::overflow_error("Vulkan: a scene of " + std::to_string(instances) +
                                  " instances exceeds the 16777216 instances a top-level structure can identify");
    }
}

}  // namespace vorn::vulkan
