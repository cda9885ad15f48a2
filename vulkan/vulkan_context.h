#pragma once
// The Vulkan instance, the chosen ray-query device and the one synchronous submission path that all
// GPU work of the backend goes through.
#include <vulkan/vulkan.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "module/owner_process.h"

namespace vorn::vulkan {

// What the probe learns about one physical device.
struct VulkanDeviceInfo {
    std::int32_t physical_index = 0;  // position in vkEnumeratePhysicalDevices order
    std::string name;
    std::uint32_t vendor_id = 0;
    std::uint32_t device_id = 0;
    VkPhysicalDeviceType device_type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
    std::uint32_t api_version = 0;
    std::uint64_t device_local_memory = 0;  // bytes over every DEVICE_LOCAL heap
    bool has_compute_queue = false;
    bool has_acceleration_structure = false;
    bool has_ray_query = false;
    bool has_buffer_device_address = false;
    bool compatible = false;
    std::string unavailable_reason;  // empty when compatible
};

// Records the commands of one batch into the command buffer it is given.
using CommandRecorder = std::function<void(VkCommandBuffer)>;

VkInstance create_instance();
std::vector<VkPhysicalDevice> enumerate_physical_devices(VkInstance instance);
VulkanDeviceInfo probe_physical_device(VkPhysicalDevice device, std::uint32_t index);

// Sets `compatible` and `unavailable_reason` from the probed version and flags.
void classify_device(VulkanDeviceInfo& info);
// The ranking: compatible first, then discrete, integrated, virtual, CPU, other; more device-local
// memory; smaller vendor id, device id; name; enumeration index.
bool device_info_precedes(const VulkanDeviceInfo& a, const VulkanDeviceInfo& b);
void rank_devices(std::vector<VulkanDeviceInfo>& devices);
// Position in `devices` (enumeration order) of the `device`-th compatible device in ranked order.
std::size_t select_compatible_device(const std::vector<VulkanDeviceInfo>& devices, int device);

// A compute family without graphics when there is one, else the first compute family.
std::uint32_t select_compute_queue_family(const std::vector<VkQueueFamilyProperties>& families);
std::uint32_t find_compute_queue_family(VkPhysicalDevice device);

// Every physical device, probed and ranked, through a temporary instance.
std::vector<VulkanDeviceInfo> enumerate_devices();

class VulkanContext {
public:
    explicit VulkanContext(int device);
    ~VulkanContext();
    VulkanContext(const VulkanContext&) = delete;
    VulkanContext& operator=(const VulkanContext&) = delete;

    VkDevice device() const { return device_; }
    VkPhysicalDevice physical_device() const { return physical_device_; }
    VkQueue queue() const { return queue_; }
    const VulkanDeviceInfo& device_info() const { return device_info_; }
    const OwnerProcess& owner_process() const { return owner_process_; }
    const std::string& device_name() const { return device_info_.name; }
    std::int32_t device_index() const { return device_index_; }
    std::uint32_t physical_device_index() const { return static_cast<std::uint32_t>(device_info_.physical_index); }
    std::uint64_t total_vram_mb() const { return device_info_.device_local_memory >> 20; }
    std::uint32_t api_version() const { return device_info_.api_version; }
    std::uint32_t queue_family_index() const { return queue_family_index_; }
    // Largest range one storage-buffer descriptor may bind on this device.
    std::uint64_t max_storage_buffer_range() const { return max_storage_buffer_range_; }
    // Per-dimension workgroup-count limit of a dispatch on this device.
    std::uint32_t max_workgroup_count_x() const { return max_workgroup_count_x_; }

    std::uint32_t find_memory_type(std::uint32_t type_bits, VkMemoryPropertyFlags flags) const;
    // The property flags of memory type `index` (all it has, beyond what it was chosen for).
    VkMemoryPropertyFlags memory_type_flags(std::uint32_t index) const;
    // Records and runs one batch; returns after the device has finished it.
    void immediate_submit(const CommandRecorder& record);

    PFN_vkCreateAccelerationStructureKHR create_acceleration_structure = nullptr;
    PFN_vkDestroyAccelerationStructureKHR destroy_acceleration_structure = nullptr;
    PFN_vkGetAccelerationStructureBuildSizesKHR get_acceleration_structure_build_sizes = nullptr;
    PFN_vkCmdBuildAccelerationStructuresKHR cmd_build_acceleration_structures = nullptr;
    PFN_vkGetAccelerationStructureDeviceAddressKHR get_acceleration_structure_device_address = nullptr;

private:
    void release() noexcept;
    void restore_signalled_fence() noexcept;

    VkInstance instance_ = VK_NULL_HANDLE;
    VkPhysicalDevice physical_device_ = VK_NULL_HANDLE;
    VkDevice device_ = VK_NULL_HANDLE;
    VkQueue queue_ = VK_NULL_HANDLE;
    VkCommandPool command_pool_ = VK_NULL_HANDLE;
    VkCommandBuffer immediate_command_buffer_ = VK_NULL_HANDLE;
    VkFence immediate_fence_ = VK_NULL_HANDLE;
    std::uint32_t queue_family_index_ = 0;
    std::int32_t device_index_ = 0;
    VulkanDeviceInfo device_info_;
    std::uint64_t max_storage_buffer_range_ = 0;
    std::uint32_t max_workgroup_count_x_ = 0;
    OwnerProcess owner_process_;
};

}  // namespace vorn::vulkan
