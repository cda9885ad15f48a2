/*
 * Gives Python tests control over injected memory-call refusals and a view of call counts and live
 * buffers. Everything after this include is compiled only when VORN_VULKAN_FAULT_INJECTION is
 * defined. One name table serves both directions, from a Python string to a MemoryCall and from a
 * counter back to its name.
 */
#include "vulkan/python/vulkan_fault_bindings.h"

#if defined(VORN_VULKAN_FAULT_INJECTION)
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <string>

#include "vulkan/fault_injection.h"

namespace py = pybind11;

namespace vorn::vulkan {

namespace {

// The position of a name is its MemoryCall value, so the order must match that enumeration. A new
// kind needs a name here too, or its slot would be a null pointer.
constexpr std::array<const char*, kMemoryCallKinds> kCallNames{"create_buffer", "allocate_memory", "map_memory",
                                                                "create_acceleration_structure"};

// Finds the name by linear search and casts its index, so 'map_memory' becomes the MemoryCall with
// value 2. An unknown name raises a Python ValueError listing the accepted ones.
MemoryCall memory_call(const std::string& name) {
    for (std::size_t k = 0; k < kCallNames.size(); ++k) {
        if (name == kCallNames[k]) return static_cast<MemoryCall>(k);
    }
    throw py::value_error("call must be 'create_buffer', 'allocate_memory', 'map_memory' or "
                          "'create_acceleration_structure', not '" + name + "'");
}

}  // namespace

void bind_vulkan_fault_injection(py::module_& m) {
    py::module_ d = m.def_submodule(
        "_vulkan_fault_injection",
        "The Vulkan backend's memory calls of this test build: injected refusals, call counts, buffers alive. "
        "Absent from a user's build.");
    d.def(
        "refuse_after", [](const std::string& call, std::int64_t successes) { refuse_after(memory_call(call), successes); },
        py::arg("call"), py::arg("successes"),
        "The next `successes` calls of `call` ('create_buffer', 'allocate_memory', 'map_memory', "
        "'create_acceleration_structure') pass and the one after is refused as a driver out of memory refuses "
        "it, once; a negative count injects nothing.");
    d.def(
        "call_counts",
        [] {
            const auto counts = memory_call_counts();
            py::dict out;
            // Uses the same index for name and count, so the counters must also be in MemoryCall
            // order.
            for (std::size_t k = 0; k < kCallNames.size(); ++k) out[kCallNames[k]] = counts[k];
            return out;
        },
        "The calls of each kind made since the process started, the refused ones included.");
    d.def(
        "live_memory",
        [] {
            const LiveMemory live = vulkan::live_memory();
            py::dict out;
            out["buffers"] = live.buffers;
            out["bytes"] = live.bytes;
            return out;
        },
        "{'buffers', 'bytes'}: the buffers (each with its memory) alive now and their sizes.");
}

}  // namespace vorn::vulkan

#endif
