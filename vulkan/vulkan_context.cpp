/*
 * Lists the Vulkan devices, ranks them, and opens one that supports ray query as a context with
 * its own instance, logical device, compute queue and command pool. The listing and the
 * VulkanContext constructor take the same path: create an instance, probe each physical device,
 * then order the results with device_info_precedes. The constructor and destructor share release
 * for the teardown. Immediate submissions reuse one command buffer and one fence, and they depend
 * on that fence being signalled between calls; restore_signalled_fence brings this state back when
 * a submission fails.
 */
#include "vulkan/vulkan_context.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_set>

#include "module/out_of_memory.h"
#include "vulkan/vk_check.h"

namespace vorn::vulkan {

namespace {

constexpr std::uint32_t kVulkan12 = VK_MAKE_API_VERSION(0, 1, 2, 0);  // 0x402000
// Packed like a Vulkan version, with the minor number shifted by 12 bits: 3 * 4096 + 2 = 12290.
constexpr std::uint32_t kAppVersion = 12290;                          // 0.3.2

// A lower rank is preferred. VK_PHYSICAL_DEVICE_TYPE_OTHER and unknown types get 4 and so sort
// behind even CPU devices.
int device_type_rank(VkPhysicalDeviceType type) {
    switch (type) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 0;
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 1;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
        case VK_PHYSICAL_DEVICE_TYPE_CPU: return 3;
        default: return 4;
    }
}

std::vector<VkQueueFamilyProperties> queue_families(VkPhysicalDevice device) {
    std::uint32_t count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(device, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vkGetPhysicalDeviceQueueFamilyProperties(device, &count, families.data());
    // The second call writes back how many entries it filled, so a shorter answer leaves no zeroed
    // families at the end.
    families.resize(count);
    return families;
}

// Owns a temporary instance for the device listing.
struct InstanceGuard {
    // Stays null when create_instance throws, which leaves the destructor nothing to destroy.
    VkInstance instance = VK_NULL_HANDLE;
    ~InstanceGuard() {
        if (instance != VK_NULL_HANDLE) vkDestroyInstance(instance, nullptr);
    }
};

// Extension entry points are looked up on the device itself. Pfn has to be the function type
// belonging to the name, because the cast checks nothing; a null lookup throws here rather than
// crashing at the first call.
template <typename Pfn>
Pfn load_device_function(VkDevice device, const char* name) {
    auto function = reinterpret_cast<Pfn>(vkGetDeviceProcAddr(device, name));
    if (function == nullptr) throw std::runtime_error(std::string("Vulkan: failed to load ") + name);
    return function;
}

}  // namespace

VkInstance create_instance() {
    std::uint32_t version = VK_MAKE_API_VERSION(0, 1, 0, 0);
    // This is the version of the instance-level loader, not of a device; classify_device tests
    // each device's own version later.
    vk_check(vkEnumerateInstanceVersion(&version), "vkEnumerateInstanceVersion");
    if (version < kVulkan12) throw std::runtime_error("Vulkan 1.2 or newer is required for the VORN Ray Query backend");

    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "VORNAPP";
    app.applicationVersion = kAppVersion;
    app.pEngineName = "VORNAPP";
    app.engineVersion = kAppVersion;
    app.apiVersion = kVulkan12;

    // No layers or instance extensions are requested here: vkGetPhysicalDeviceFeatures2, which the
    // probe needs, is core since Vulkan 1.1.
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    vk_check(vkCreateInstance(&info, nullptr, &instance), "vkCreateInstance");
    return instance;
}

std::vector<VkPhysicalDevice> enumerate_physical_devices(VkInstance instance) {
    std::uint32_t count = 0;
    vk_check(vkEnumeratePhysicalDevices(instance, &count, nullptr), "vkEnumeratePhysicalDevices(count)");
    if (count == 0) throw std::runtime_error("Vulkan: no physical devices were found");
    std::vector<VkPhysicalDevice> devices(count);
    // If a device appears between the two calls, this returns VK_INCOMPLETE, which vk_check
    // rejects like any error.
    vk_check(vkEnumeratePhysicalDevices(instance, &count, devices.data()), "vkEnumeratePhysicalDevices");
    devices.resize(count);
    return devices;
}

// Tests the requirements in a fixed order and keeps the first one missing as the reason, so a
// Vulkan 1.1 device without ray query reports only the version. The compatible flag is derived
// from the empty reason, so the two cannot disagree after this call.
void classify_device(VulkanDeviceInfo& info) {
    info.unavailable_reason.clear();
    if (info.api_version < kVulkan12) {
        info.unavailable_reason = "requires Vulkan 1.2";
    } else if (!info.has_compute_queue) {
        info.unavailable_reason = "no compute queue";
    } else if (!info.has_acceleration_structure) {
        info.unavailable_reason = "acceleration structures unavailable";
    } else if (!info.has_ray_query) {
        info.unavailable_reason = "ray query unavailable";
    } else if (!info.has_buffer_device_address) {
        info.unavailable_reason = "buffer device address unavailable";
    }
    info.compatible = info.unavailable_reason.empty();
}

// Reads a device's properties without creating a logical device. The index must be its position in
// the enumerated handles, since it is stored as physical_index and breaks the last tie when
// devices are ranked.
VulkanDeviceInfo probe_physical_device(VkPhysicalDevice device, std::uint32_t index) {
    VulkanDeviceInfo info;
    info.physical_index = static_cast<std::int32_t>(index);

    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(device, &properties);
    info.name = properties.deviceName;
    info.vendor_id = properties.vendorID;
    info.device_id = properties.deviceID;
    info.device_type = properties.deviceType;
    info.api_version = properties.apiVersion;

    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(device, &memory);
    for (std::uint32_t i = 0; i < memory.memoryHeapCount; ++i) {
        // Device-local heaps are added up: heaps of 8 GiB and 256 MiB count as 8.25 GiB.
        if (memory.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) info.device_local_memory += memory.memoryHeaps[i].size;
    }

    for (const auto& family : queue_families(device)) {
        if (family.queueCount > 0 && (family.queueFlags & VK_QUEUE_COMPUTE_BIT)) info.has_compute_queue = true;
    }

    std::uint32_t extension_count = 0;
    vk_check(vkEnumerateDeviceExtensionProperties(device, nullptr, &extension_count, nullptr),
             "vkEnumerateDeviceExtensionProperties(count)");
    std::vector<VkExtensionProperties> extensions(extension_count);
    vk_check(vkEnumerateDeviceExtensionProperties(device, nullptr, &extension_count, extensions.data()),
             "vkEnumerateDeviceExtensionProperties");
    extensions.resize(extension_count);
    std::unordered_set<std::string> names;
    for (const auto& extension : extensions) names.insert(extension.extensionName);

    // The feature structs are chained from features through address and acceleration to ray_query,
    // and one query fills them all. They start zeroed, so a struct the driver does not recognise
    // keeps its flag at VK_FALSE.
    VkPhysicalDeviceRayQueryFeaturesKHR ray_query{};
    ray_query.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR;
    VkPhysicalDeviceAccelerationStructureFeaturesKHR acceleration{};
    acceleration.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR;
    acceleration.pNext = &ray_query;
    VkPhysicalDeviceBufferDeviceAddressFeatures address{};
    address.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES;
    address.pNext = &acceleration;
    VkPhysicalDeviceFeatures2 features{};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    features.pNext = &address;
    vkGetPhysicalDeviceFeatures2(device, &features);

    // An advertised extension is not enough, because the feature bit can still be off; both are
    // required. Deferred host operations count too, as the acceleration structure extension
    // depends on them.
    info.has_acceleration_structure = names.count(VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME) > 0 &&
                                      names.count(VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME) > 0 &&
                                      acceleration.accelerationStructure == VK_TRUE;
    info.has_ray_query = names.count(VK_KHR_RAY_QUERY_EXTENSION_NAME) > 0 && ray_query.rayQuery == VK_TRUE;
    // Buffer device address is core in Vulkan 1.2, so the feature bit alone decides and no
    // extension name is looked up.
    info.has_buffer_device_address = address.bufferDeviceAddress == VK_TRUE;
    classify_device(info);
    return info;
}

// A strict ordering for the sorts: compatibility outweighs everything, so a compatible CPU device
// precedes an incompatible discrete GPU. Type comes next, then more local memory, then the ids and
// name. Two identical cards tie on all of these and are separated by physical_index, which makes
// the order repeatable within one enumeration.
bool device_info_precedes(const VulkanDeviceInfo& a, const VulkanDeviceInfo& b) {
    if (a.compatible != b.compatible) return a.compatible;
    const int rank_a = device_type_rank(a.device_type);
    const int rank_b = device_type_rank(b.device_type);
    if (rank_a != rank_b) return rank_a < rank_b;
    if (a.device_local_memory != b.device_local_memory) return a.device_local_memory > b.device_local_memory;
    if (a.vendor_id != b.vendor_id) return a.vendor_id < b.vendor_id;
    if (a.device_id != b.device_id) return a.device_id < b.device_id;
    if (a.name != b.name) return a.name < b.name;  // byte-wise; a proper prefix comes first
    return a.physical_index < b.physical_index;
}

// Compatible devices move to the front, so the position of a compatible device in the ranked list
// is also the index that select_compatible_device accepts for it.
void rank_devices(std::vector<VulkanDeviceInfo>& devices) {
    std::stable_sort(devices.begin(), devices.end(), device_info_precedes);
}

// The argument counts compatible devices in ranked order, while the return value is a position in
// the given vector. Take an incompatible device at 0, a compatible integrated GPU at 1 and a
// compatible discrete GPU at 2: kept starts as {1, 2}, is sorted to {2, 1}, and device 0 returns
// 2.
std::size_t select_compatible_device(const std::vector<VulkanDeviceInfo>& devices, int device) {
    if (device < 0) throw std::out_of_range("Vulkan device index must be non-negative");
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].compatible) kept.push_back(i);
    }
    // Sorting positions instead of the entries leaves the caller's vector untouched, so the result
    // still fits a parallel list of handles.
    std::stable_sort(kept.begin(), kept.end(),
                     [&](std::size_t a, std::size_t b) { return device_info_precedes(devices[a], devices[b]); });
    // Tested before the range, so a machine without a suitable device reports that cause rather
    // than a bad index.
    if (kept.empty()) throw std::runtime_error("Vulkan: no device supports acceleration structures and ray query");
    if (static_cast<std::size_t>(device) >= kept.size()) {
        throw std::out_of_range("Vulkan compatible device index " + std::to_string(device) + " is outside [0, " +
                                std::to_string(kept.size()) + ")");
    }
    return kept[static_cast<std::size_t>(device)];
}

// Prefers the first family that offers compute without graphics and returns it at once; failing
// that, it falls back to the first family with both. Families {graphics+compute, transfer,
// compute} give 2, while {graphics+compute, transfer} gives 0.
std::uint32_t select_compute_queue_family(const std::vector<VkQueueFamilyProperties>& families) {
    bool found = false;
    std::uint32_t first_with_graphics = 0;
    for (std::uint32_t i = 0; i < families.size(); ++i) {
        const auto& family = families[i];
        if (family.queueCount == 0 || !(family.queueFlags & VK_QUEUE_COMPUTE_BIT)) continue;
        if (!(family.queueFlags & VK_QUEUE_GRAPHICS_BIT)) return i;
        if (!found) {
            found = true;
            first_with_graphics = i;
        }
    }
    if (!found) throw std::runtime_error("Vulkan: selected device has no compute queue");
    return first_with_graphics;
}

std::uint32_t find_compute_queue_family(VkPhysicalDevice device) {
    return select_compute_queue_family(queue_families(device));
}

std::vector<VulkanDeviceInfo> enumerate_devices() {
    // The guard destroys the instance on return or on a throw, and the physical device handles
    // become invalid with it, so none of them may be kept beyond this function.
    InstanceGuard guard;
    guard.instance = create_instance();
    const auto handles = enumerate_physical_devices(guard.instance);
    std::vector<VulkanDeviceInfo> devices;
    devices.reserve(handles.size());
    for (std::size_t i = 0; i < handles.size(); ++i) {
        devices.push_back(probe_physical_device(handles[i], static_cast<std::uint32_t>(i)));
    }
    rank_devices(devices);
    return devices;
}

VulkanContext::VulkanContext(int device) {
    if (device < 0) throw std::out_of_range("Vulkan device index must be non-negative");
    // A constructor that throws does not get its destructor run, so the catch below has to release
    // what was created so far.
    try {
        instance_ = create_instance();
        const auto handles = enumerate_physical_devices(instance_);
        std::vector<VulkanDeviceInfo> probed;
        probed.reserve(handles.size());
        for (std::size_t i = 0; i < handles.size(); ++i) {
            probed.push_back(probe_physical_device(handles[i], static_cast<std::uint32_t>(i)));
        }
        // The probed list is filled in the order of the handles and never sorted here, so the
        // chosen position is valid in both.
        const std::size_t chosen = select_compatible_device(probed, device);
        physical_device_ = handles[chosen];
        device_info_ = probed[chosen];
        // This is the caller's index among compatible devices; the driver's own position is
        // device_info_.physical_index.
        device_index_ = device;
        queue_family_index_ = find_compute_queue_family(physical_device_);

        VkPhysicalDeviceProperties properties{};
        vkGetPhysicalDeviceProperties(physical_device_, &properties);
        max_storage_buffer_range_ = properties.limits.maxStorageBufferRange;
        max_workgroup_count_x_ = properties.limits.maxComputeWorkGroupCount[0];

        // The create structs hold pointers to the priority, the extension names and the feature
        // chain, so these locals must live until vkCreateDevice returns.
        const float priority = 1.0f;
        VkDeviceQueueCreateInfo queue_info{};
        queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        queue_info.queueFamilyIndex = queue_family_index_;
        queue_info.queueCount = 1;
        queue_info.pQueuePriorities = &priority;

        const char* extensions[] = {VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME, VK_KHR_RAY_QUERY_EXTENSION_NAME,
                                    VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME};
        // The same chain as in probe_physical_device, now asking for the features instead of
        // reading them. Vulkan refuses device creation when a requested feature is unsupported, so
        // a feature added here also needs a test in classify_device.
        VkPhysicalDeviceRayQueryFeaturesKHR ray_query{};
        ray_query.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR;
        ray_query.rayQuery = VK_TRUE;
        VkPhysicalDeviceAccelerationStructureFeaturesKHR acceleration{};
        acceleration.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR;
        acceleration.accelerationStructure = VK_TRUE;
        acceleration.pNext = &ray_query;
        VkPhysicalDeviceBufferDeviceAddressFeatures address{};
        address.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES;
        address.bufferDeviceAddress = VK_TRUE;
        address.pNext = &acceleration;

        VkDeviceCreateInfo device_create{};
        device_create.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
        device_create.pNext = &address;
        device_create.queueCreateInfoCount = 1;
        device_create.pQueueCreateInfos = &queue_info;
        device_create.enabledExtensionCount = 3;
        device_create.ppEnabledExtensionNames = extensions;
        vk_check(vkCreateDevice(physical_device_, &device_create, nullptr, &device_), "vkCreateDevice");
        vkGetDeviceQueue(device_, queue_family_index_, 0, &queue_);

        // These pointers were obtained from this device and must not be called with another one or
        // after release has destroyed it.
        create_acceleration_structure =
            load_device_function<PFN_vkCreateAccelerationStructureKHR>(device_, "vkCreateAccelerationStructureKHR");
        destroy_acceleration_structure =
            load_device_function<PFN_vkDestroyAccelerationStructureKHR>(device_, "vkDestroyAccelerationStructureKHR");
        get_acceleration_structure_build_sizes = load_device_function<PFN_vkGetAccelerationStructureBuildSizesKHR>(
            device_, "vkGetAccelerationStructureBuildSizesKHR");
        cmd_build_acceleration_structures = load_device_function<PFN_vkCmdBuildAccelerationStructuresKHR>(
            device_, "vkCmdBuildAccelerationStructuresKHR");
        get_acceleration_structure_device_address = load_device_function<PFN_vkGetAccelerationStructureDeviceAddressKHR>(
            device_, "vkGetAccelerationStructureDeviceAddressKHR");

        VkCommandPoolCreateInfo pool_info{};
        pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        // The reset flag is what permits immediate_submit to reset its command buffer
        // individually; without it, only the whole pool could be reset.
        pool_info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT | VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pool_info.queueFamilyIndex = queue_family_index_;
        vk_check(vkCreateCommandPool(device_, &pool_info, nullptr, &command_pool_), "vkCreateCommandPool");

        VkCommandBufferAllocateInfo allocate{};
        allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        allocate.commandPool = command_pool_;
        allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        allocate.commandBufferCount = 1;
        vk_check(vkAllocateCommandBuffers(device_, &allocate, &immediate_command_buffer_),
                 "vkAllocateCommandBuffers(immediate)");

        VkFenceCreateInfo fence_info{};
        fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        // Created signalled because immediate_submit begins by waiting on it with no timeout; an
        // unsignalled fence would block the first call forever.
        fence_info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        vk_check(vkCreateFence(device_, &fence_info, nullptr, &immediate_fence_), "vkCreateFence(immediate)");
    } catch (...) {
        release();
        throw;
    }
}

VulkanContext::~VulkanContext() { release(); }

// Destroys the children of the device first, then the device, then the instance, as Vulkan
// requires. The handles are nulled afterwards, so a further call finds nothing to destroy.
void VulkanContext::release() noexcept {
    // In a forked child the driver's threads are gone and waiting for the device would never end; the
    // copy of its memory goes with the process.
    if (!owner_process_.is_current()) return;
    if (device_ != VK_NULL_HANDLE) {
        // The fence and the command buffer may not be destroyed while the queue still uses them.
        vkDeviceWaitIdle(device_);
        if (immediate_fence_ != VK_NULL_HANDLE) vkDestroyFence(device_, immediate_fence_, nullptr);
        // Destroying the pool also frees immediate_command_buffer_, which is why that handle is
        // only nulled below.
        if (command_pool_ != VK_NULL_HANDLE) vkDestroyCommandPool(device_, command_pool_, nullptr);
        vkDestroyDevice(device_, nullptr);
    }
    immediate_fence_ = VK_NULL_HANDLE;
    command_pool_ = VK_NULL_HANDLE;
    immediate_command_buffer_ = VK_NULL_HANDLE;
    device_ = VK_NULL_HANDLE;
    if (instance_ != VK_NULL_HANDLE) vkDestroyInstance(instance_, nullptr);
    instance_ = VK_NULL_HANDLE;
}

// Bit i of type_bits allows memory type i, as in VkMemoryRequirements::memoryTypeBits. The lowest
// allowed index having at least the requested flags wins, and extra flags do not exclude a type.
// With type_bits 0b1010, type 1 device-local and type 3 host-visible and coherent, a request for
// host-visible memory returns 3. Vulkan has at most 32 memory types, so the shift stays in range.
std::uint32_t VulkanContext::find_memory_type(std::uint32_t type_bits, VkMemoryPropertyFlags flags) const {
    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(physical_device_, &memory);
    for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
        if ((type_bits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & flags) == flags) return i;
    }
    throw std::runtime_error("Vulkan: no compatible memory type");
}

// An index out of range yields 0, which a valid type without any property flags yields too.
VkMemoryPropertyFlags VulkanContext::memory_type_flags(std::uint32_t index) const {
    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(physical_device_, &memory);
    return index < memory.memoryTypeCount ? memory.memoryTypes[index].propertyFlags : 0;
}

// A fence that could not be brought back to the signalled state is dropped, which makes every later
// submission fail loudly instead of waiting forever. The queue is drained first: a submission that threw
// may have reached the driver with the fence. A layer between us and the driver (the validation layer)
// throws std::bad_alloc through the calls when it runs out of memory, so none of them is trusted to return.
void VulkanContext::restore_signalled_fence() noexcept {
    try {
        vkQueueWaitIdle(queue_);
        vkDestroyFence(device_, immediate_fence_, nullptr);
        immediate_fence_ = VK_NULL_HANDLE;
        VkFenceCreateInfo fence_info{};
        fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        fence_info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        // The result is tested directly instead of through vk_check: a failure here must end in a
        // null fence, not in an exception that replaces the one the caller is about to throw.
        if (vkCreateFence(device_, &fence_info, nullptr, &immediate_fence_) != VK_SUCCESS) {
            immediate_fence_ = VK_NULL_HANDLE;
        }
    } catch (...) {
        immediate_fence_ = VK_NULL_HANDLE;
    }
}

// Records one batch, submits it and blocks until the device has finished it. The command buffer,
// fence and queue are shared between calls and Vulkan expects them to be externally synchronised,
// so calls on one context must not overlap. The recorder must not call immediate_submit either,
// since the inner call would reset the buffer still being recorded.
void VulkanContext::immediate_submit(const CommandRecorder& record) {
    if (immediate_fence_ == VK_NULL_HANDLE) {
        throw std::runtime_error("Vulkan: the context lost its submission fence after a failed submission");
    }
    // Passes at once after a successful call, which has already waited. It matters when the final
    // wait of an earlier call failed and the command buffer may still be in use.
    vk_check(vkWaitForFences(device_, 1, &immediate_fence_, VK_TRUE, UINT64_MAX), "vkWaitForFences(immediate)");
    vk_check(vkResetCommandBuffer(immediate_command_buffer_, 0), "vkResetCommandBuffer(immediate)");
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vk_check(vkBeginCommandBuffer(immediate_command_buffer_, &begin), "vkBeginCommandBuffer");
    // If the recorder throws, the fence has not been reset yet, so it stays signalled and the next
    // call can reset the half-recorded buffer and start again.
    record(immediate_command_buffer_);  // an empty recorder throws std::bad_function_call
    vk_check(vkEndCommandBuffer(immediate_command_buffer_), "vkEndCommandBuffer");

    // The fence is reset only once nothing can fail before the submission that signals it again.
    vk_check(vkResetFences(device_, 1, &immediate_fence_), "vkResetFences(immediate)");
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &immediate_command_buffer_;
    VkResult submitted = VK_ERROR_UNKNOWN;
    try {
        submitted = vkQueueSubmit(queue_, 1, &submit, immediate_fence_);
    } catch (const std::system_error& error) {
        // a layer that ran out of room left the fence reset, which the next submission would wait on for ever;
        // one that could not start a thread of its own had no room for the thread's stack
        restore_signalled_fence();
        // A thread that cannot be started is reported as resource_unavailable_try_again, and this
        // becomes OutOfMemory, as does not_enough_memory. Any other system error is rethrown
        // unchanged.
        if (error.code() != std::errc::resource_unavailable_try_again && error.code() != std::errc::not_enough_memory) {
            throw;
        }
        throw OutOfMemory(std::string("Vulkan: vkQueueSubmit failed: out of memory (a layer could not start a thread: ") +
                          error.what() + ")");
    } catch (...) {
        restore_signalled_fence();
        throw;
    }
    if (submitted != VK_SUCCESS) {
        // The fence has to be restored first because vk_check throws. Without this, the fence
        // reset above would stay unsignalled and block the next call.
        restore_signalled_fence();
        vk_check(submitted, "vkQueueSubmit");
    }
    // Makes the call synchronous: on a normal return the batch is complete, its buffers are no
    // longer in use by it, and the fence is signalled for the next call.
    vk_check(vkWaitForFences(device_, 1, &immediate_fence_, VK_TRUE, UINT64_MAX),
             "vkWaitForFences(immediate completion)");
}

}  // namespace vorn::vulkan
