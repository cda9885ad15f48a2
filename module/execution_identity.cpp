/*
 * Turns backend and workflow codes into fixed names and builds the identity record of a native
 * result from them. The shorter make_execution_identity looks up the workflow's name and hands it
 * as the step to the longer one, which joins the executor string and fills the record.
 */
#include "module/execution_identity.h"

#include <stdexcept>

namespace vorn {

const char* native_backend_name(NativeBackend backend) {
    switch (backend) {
        case NativeBackend::optix: return "optix";
        case NativeBackend::vulkan: return "vulkan";
        case NativeBackend::embree: return "embree";
    }
    // Reached by a value outside the enumerators, such as 3 cast to NativeBackend; the switch has
    // no default that would catch it.
    throw std::runtime_error("unknown native backend identity");
}

const char* native_workflow_name(NativeWorkflow workflow) {
    switch (workflow) {
        case NativeWorkflow::optical_backward: return "optical_backward";
        case NativeWorkflow::optical_forward: return "optical_forward";
        case NativeWorkflow::optical_flux: return "optical_flux";
        case NativeWorkflow::optical_brf: return "optical_brf";
        case NativeWorkflow::radiation_field_process: return "radiation_field_process";
        case NativeWorkflow::physiology_solver: return "physiology_solver";
        case NativeWorkflow::photosynthesis_process_static: return "photosynthesis_process_static";
        case NativeWorkflow::photosynthesis_process_dynamic: return "photosynthesis_process_dynamic";
        case NativeWorkflow::photosynthesis_process: return "photosynthesis_process";
        case NativeWorkflow::energy_balance_process: return "energy_balance_process";
        case NativeWorkflow::sif_process_finalization: return "sif_process_finalization";
        case NativeWorkflow::sif_source_assembly: return "sif_source_assembly";
        case NativeWorkflow::lidar_point_cloud: return "lidar_point_cloud";
        case NativeWorkflow::lidar_waveform: return "lidar_waveform";
    }
    throw std::runtime_error("unknown native workflow identity");
}

// The backend is checked through its name, while the workflow code is stored as given, since the
// caller supplies the step.
ExecutionIdentity make_execution_identity(NativeBackend backend, NativeWorkflow workflow,
                                          const char* technology, const char* step) {
    ExecutionIdentity id;
    id.backend = backend;
    id.workflow = workflow;
    // Starting from a std::string makes each + a concatenation, which two plain C strings do not
    // offer; technology and step must not be null.
    id.executor = std::string(native_backend_name(backend)) + "." + technology + "." + step;
    id.native = true;
    return id;
}

ExecutionIdentity make_execution_identity(NativeBackend backend, NativeWorkflow workflow,
                                          const char* technology) {
    // The name is looked up before the call, so an unnamed workflow throws before a record exists;
    // embree, lidar_waveform and "cpu" give "embree.cpu.lidar_waveform".
    return make_execution_identity(backend, workflow, technology, native_workflow_name(workflow));
}

}  // namespace vorn
