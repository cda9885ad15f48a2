/*
 * Exposes the emulated device's controls and counters to Python as a submodule. Each binding
 * forwards to a free function of the emulation or to the CUDA runtime, and no state is kept here.
 * Statistics come back as plain dicts, and the OptiX call to make fail is chosen by a string that
 * is translated to the enum first.
 */
#include "optix/emulation/python/emulated_device_bindings.h"

#include <cuda_runtime_api.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "optix/emulation/emulated_device.h"

namespace py = pybind11;

namespace vorn::emulation {

namespace {

// Matches the exact, case-sensitive name. An unknown one raises Python's ValueError, so a misspelt
// call in a test fails at once instead of injecting nothing.
OptixCall optix_call(const std::string& name) {
    if (name == "module_create") return OptixCall::module_create;
    if (name == "program_group_create") return OptixCall::program_group_create;
    if (name == "pipeline_create") return OptixCall::pipeline_create;
    if (name == "pipeline_set_stack_size") return OptixCall::pipeline_set_stack_size;
    throw py::value_error("call must be 'module_create', 'program_group_create', 'pipeline_create' or "
                          "'pipeline_set_stack_size', not '" + name + "'");
}

}  // namespace

void bind_emulated_device(py::module_& m) {
    py::module_ d = m.def_submodule(
        "_emulated_device",
        "The host-emulated CUDA/OptiX device of this test build: injected failures, counts of device memory and "
        "OptiX objects, the launch workers. Absent from a user's build.");
    d.def(
        "memory_statistics",
        [] {
            // The values are copied once into a new dict, so a dict taken earlier keeps its
            // numbers and a test can compare it with a later one.
            const MemoryStatistics s = memory_statistics();
            py::dict out;
            out["live_allocations"] = s.live_allocations;
            out["live_bytes"] = s.live_bytes;
            out["peak_bytes"] = s.peak_bytes;
            out["allocations"] = s.allocations;
            return out;
        },
        "{'live_allocations', 'live_bytes', 'peak_bytes', 'allocations'}: the device memory in use now, its "
        "peak, and the allocations granted since the process started.");
    // With 0 the very next allocation is refused; with 2, two are granted and the third is
    // refused.
    d.def("fail_allocation_after", &fail_allocation_after, py::arg("successes"),
          "The next `successes` allocations succeed and the one after is refused (out of memory), once; a negative "
          "count injects nothing.");
    // The name is translated before the injection is set, so a bad name raises without changing
    // what was injected earlier.
    d.def(
        "fail_optix_call_after",
        [](const std::string& call, std::int64_t successes) { fail_optix_call_after(optix_call(call), successes); },
        py::arg("call"), py::arg("successes"),
        "The next `successes` calls of `call` ('module_create', 'program_group_create', 'pipeline_create', "
        "'pipeline_set_stack_size') succeed and the one after fails, once; a negative count injects nothing.");
    // These totals count calls since process start, so a test that wants the calls of one step
    // must subtract an earlier reading. The keys are the same names that fail_optix_call_after
    // accepts.
    d.def(
        "optix_call_counts",
        [] {
            const OptixCallCounts c = optix_call_counts();
            py::dict out;
            out["module_create"] = c.module_create;
            out["program_group_create"] = c.program_group_create;
            out["pipeline_create"] = c.pipeline_create;
            out["pipeline_set_stack_size"] = c.pipeline_set_stack_size;
            return out;
        },
        "The calls of each injectable kind made since the process started, the failed ones included.");
    // Unlike the call totals, these follow objects that still exist, so they suit leak checks: a
    // reading after teardown should match the one before creation.
    d.def(
        "optix_object_counts",
        [] {
            const OptixObjectCounts c = optix_object_counts();
            py::dict out;
            out["contexts"] = c.contexts;
            out["modules"] = c.modules;
            out["program_groups"] = c.program_groups;
            out["pipelines"] = c.pipelines;
            return out;
        },
        "{'contexts', 'modules', 'program_groups', 'pipelines'}: the OptiX objects alive now.");
    d.def("worker_count", &worker_count, "The worker threads a launch runs on.");
    // The setting belongs to the process, not to one launch, so a test that changes it should pass
    // 0 afterwards to keep later tests unaffected.
    d.def("set_worker_count", &set_worker_count, py::arg("workers"),
          "Launches run on this many workers (1: in index order, so atomic sums are reproducible); 0 restores the "
          "default.");
    d.def("launch_index_limit", &launch_index_limit);
    d.def("set_launch_index_limit", &set_launch_index_limit, py::arg("indices"),
          "Launch indices one optixLaunch may run; 0 restores OptiX's 2^30.");
    d.def("last_fault", &last_fault, "The text of the last fault of a kernel or OptiX launch ('' when none).");
    d.def("clear_last_fault", &clear_last_fault);
    // Peeking, unlike cudaGetLastError, does not reset the error, so checking it cannot hide it
    // from the code under test. The enum is cast to int because no Python type is registered for
    // it here.
    d.def(
        "peek_last_error", [] { return static_cast<int>(cudaPeekAtLastError()); },
        "The CUDA runtime's last error of the calling thread (0: none), left in place.");
}

}  // namespace vorn::emulation
