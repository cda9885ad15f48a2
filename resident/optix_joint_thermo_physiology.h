#pragma once
// Joint thermo-physiology on an OptiX SceneManager with a Simulator: the element state in one CUDA value
// buffer, the elements' temperatures published into the scene's own thermal overrides (from which the
// energy-balance and Turbid leaf tracings take their longwave sources), one 48-byte status read back per
// iteration. The overrides are borrowed: the session puts them back when it ends, unless a converged
// result was stored.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/scene_description.h"
#include "module/joint_thermo_physiology.h"
#include "optix/device_memory.h"
#include "resident/joint_gpu_contract.h"
#include "resident/optix_turbid_processes.h"

namespace vorn {
class Simulator;
class SceneManager;
}  // namespace vorn

namespace vorn::optix {

struct JointSession {
    JointThermoPhysiologyResult result;
    DeviceMemory values;  // 20 x n floats; empty once handed on
    std::uint64_t iteration_dispatches = 0;
    std::uint64_t scalar_downloads = 0;
    // The description whose thermal overrides are restored at the end; null when nothing is to be restored.
    backend::SceneDescription* scene = nullptr;
    std::vector<float> saved_primitive_temperatures;
    std::vector<float> saved_primitive_emissivities;
    backend::InstanceTurbidThermalState saved_instance_state;

    JointSession() = default;
    JointSession(const JointSession&) = delete;
    JointSession& operator=(const JointSession&) = delete;
    ~JointSession();

    // Saves the description's thermal overrides; from here on the end restores them.
    void borrow(backend::SceneDescription& description);
    // A stored solve keeps the overrides it left.
    void keep_overrides() { scene = nullptr; }
};

// The scene facts the preconditions read.
struct JointScene {
    bool built = false;
    std::int32_t instances = 0;
    std::uint32_t table_instances = 0;
    std::int32_t primitives = 0;
    std::uint64_t primitive_areas = 0;
};

void require_joint_scene(const JointScene& scene);

// The preconditions before anything is allocated, in order: the request validates; the scene is built;
// the lookup tables cover exactly its instances; one Turbid domain named, non-zero, in the store,
// resident; the primitive areas number the primitives. Returns the domain id.
template <class Tables>
std::uint64_t require_joint_preconditions(const JointThermoPhysiologyRequest& request, const JointScene& scene,
                                          const Tables& tables) {
    validate_joint_thermo_physiology_request(request);
    require_joint_scene(scene);
    const std::uint64_t domain_id = joint_turbid_domain_id(request, "OptiX joint_thermo_physiology");
    require_resident_domain(tables, domain_id);
    if (scene.primitives < 0 || scene.primitive_areas != static_cast<std::uint64_t>(scene.primitives)) {
        throw std::runtime_error(
            "OptiX joint_thermo_physiology requires resident primitive areas. No fallback was performed.");
    }
    return domain_id;
}

// Fills `out` or throws; the scene manager's joint state is left to the caller.
void run_joint_thermo_physiology(JointSession& out, Simulator& simulator, SceneManager& scene,
                                 const JointThermoPhysiologyRequest& request);


}  // namespace vorn::optix
