#pragma once
#include <cstdint>
#include <string>

namespace vorn {

enum class NativeBackend : std::uint8_t { optix = 0, vulkan = 1, embree = 2 };

enum class NativeWorkflow : std::uint8_t {
    optical_backward = 0,
    optical_forward = 1,
    optical_flux = 2,
    optical_brf = 3,
    radiation_field_process = 4,
    physiology_solver = 5,
    photosynthesis_process_static = 6,
    photosynthesis_process_dynamic = 7,
    photosynthesis_process = 8,
    energy_balance_process = 9,
    // 10 is unassigned
    sif_process_finalization = 11,
    sif_source_assembly = 12,
    lidar_point_cloud = 13,
    lidar_waveform = 14,
};

// Which backend, workflow and executor produced a native result; every writer sets native = true.
struct ExecutionIdentity {
    NativeBackend backend = NativeBackend::optix;
    NativeWorkflow workflow = NativeWorkflow::optical_backward;
    std::string executor;
    bool native = false;
};

// Names of the codes; a code outside the tables (or the unnamed workflow 10) throws
// std::runtime_error "unknown native backend identity" / "unknown native workflow identity".
const char* native_backend_name(NativeBackend backend);
const char* native_workflow_name(NativeWorkflow workflow);

// "<backend>.<technology>.<step>", e.g. "embree.cpu.optical_backward".
ExecutionIdentity make_execution_identity(NativeBackend backend, NativeWorkflow workflow,
                                          const char* technology, const char* step);
// The common case: the step is the workflow's own name.
ExecutionIdentity make_execution_identity(NativeBackend backend, NativeWorkflow workflow,
                                          const char* technology);

}  // namespace vorn
