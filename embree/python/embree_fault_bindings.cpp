/*
 * Adds a submodule that lets tests make Embree's allocations fail and read how many it made and
 * holds. Without VORN_EMBREE_FAULT_INJECTION the function is not defined, so a call to it needs
 * the same guard.
 */
#include "embree/python/embree_fault_bindings.h"

#if defined(VORN_EMBREE_FAULT_INJECTION)
#include "embree/embree_fault_injection.h"

namespace py = pybind11;

namespace vorn::embree {

void bind_embree_fault_injection(py::module_& m) {
    py::module_ d = m.def_submodule(
        "_embree_fault_injection",
        "The allocations of the CPU scenes' Embree devices in this test build: injected refusals, counts, bytes "
        "held. Absent from a user's build.");
    // With successes = 2 the third allocation from now is refused, and with 0 the very next one.
    d.def("refuse_allocation_after", &refuse_allocation_after, py::arg("successes"),
          "The next `successes` allocations Embree asks for pass and the one after is refused (out of memory), "
          "once; a negative count injects nothing.");
    d.def("allocation_count", &allocation_count,
          "The allocations Embree asked for since the process started, the refused ones included.");
    d.def("held_bytes", &held_bytes, "The bytes Embree's allocations hold now.");
}

}  // namespace vorn::embree

#endif
