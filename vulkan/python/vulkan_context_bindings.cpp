/*
 * Exposes the Vulkan context class and a device listing to Python. The listing turns each
 * enumerated device into a dictionary, including devices that cannot be used, so a caller can read
 * why one was rejected.
 */
#include "vulkan/python/vulkan_context_bindings.h"

#include <memory>

#include "module/python/owner_process_caster.h"
#include "vulkan/vulkan_context.h"

namespace py = pybind11;

namespace vorn::vulkan {

// The Python object owns its context through a unique_ptr. Omitting the device argument selects
// device 0.
void bind_vulkan_context(py::module_& m) {
    py::class_<VulkanContext, std::unique_ptr<VulkanContext>>(m, "VulkanContext")
        .def(py::init<int>(), py::arg("device") = 0)
        .def("device_name", [](const VulkanContext& c) { return py::str(c.device_name()); })
        .def("device_index", &VulkanContext::device_index)
        .def("physical_device_index", &VulkanContext::physical_device_index)
        .def("total_vram_mb", &VulkanContext::total_vram_mb)
        .def("api_version", &VulkanContext::api_version)
        .def("queue_family_index", &VulkanContext::queue_family_index);
}

void bind_list_vulkan_devices(py::module_& m) {
    m.def("list_vulkan_devices", [] {
        const std::vector<VulkanDeviceInfo> devices = enumerate_devices();
        py::list result;
        // Counts compatible devices only, separately from physical_index. For a compatible, an
        // incompatible and another compatible device, device_index is 0, -1 and 1.
        int compatible_index = 0;
        for (const VulkanDeviceInfo& info : devices) {
            py::dict entry;
            // The entry is written before the counter advances, so the first compatible device
            // gets 0.
            entry["device_index"] = py::int_(info.compatible ? compatible_index : -1);
            if (info.compatible) ++compatible_index;
            entry["physical_index"] = py::int_(info.physical_index);
            entry["name"] = py::str(info.name);
            entry["vendor_id"] = py::int_(info.vendor_id);
            entry["device_id"] = py::int_(info.device_id);
            entry["device_type"] = py::int_(static_cast<int>(info.device_type));
            entry["is_discrete"] = py::bool_(info.device_type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
            entry["api_version"] = py::int_(info.api_version);
            // Shifting right by 20 divides by 1048576 and drops the remainder, so 8589934592
            // becomes 8192.
            entry["device_local_memory_mb"] = py::int_(info.device_local_memory >> 20);
            entry["has_compute_queue"] = py::bool_(info.has_compute_queue);
            entry["has_acceleration_structure"] = py::bool_(info.has_acceleration_structure);
            entry["has_ray_query"] = py::bool_(info.has_ray_query);
            entry["has_buffer_device_address"] = py::bool_(info.has_buffer_device_address);
            entry["compatible"] = py::bool_(info.compatible);
            // Filled in for compatible devices as well, so the dictionaries all have the same
            // keys.
            entry["unavailable_reason"] = py::str(info.unavailable_reason);
            result.append(std::move(entry));
        }
        return result;
    });
}

}  // namespace vorn::vulkan
