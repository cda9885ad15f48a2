/*
 * Runs the coupled photosynthesis and longwave solve with the request's emissivities temporarily
 * placed on the scene.
 */
#include "embree/process_dynamic.h"

#include <cstddef>
#include <stdexcept>
#include <vector>

#include "core/thermal_override_restore.h"
#include "embree/process_energy_balance.h"
#include "core/process_coupled.h"

namespace vorn::embree {

PhotosynthesisDynamicResult execute_photosynthesis_process_dynamic(EmbreeSceneManager& scene,
                                                                   const PhotosynthesisDynamicRequest& request) {
    validate_dynamic_photosynthesis_request(request);
    if (request.n_elements <= 0) throw std::invalid_argument("dynamic photosynthesis n_elements must be positive");
    require_scene_element_count("dynamic photosynthesis", request.n_elements, scene.description().n_primitives(),
                                "\"active\" (and every element array)");
    // Refused here, before the overrides change, rather than by the first transport.
    if (!scene.is_built()) throw std::runtime_error(scene.unbuilt_refusal());
    const std::size_t n = static_cast<std::size_t>(request.n_elements);
    // Built before the emissivities are replaced, so that an exception from the solve unwinds
    // through it and brings the earlier overrides back.
    backend::ThermalOverrideRestore restore(scene.description());
    scene.description().set_primitive_emissivities(
        std::vector<float>(request.emissivity.data, request.emissivity.data + n));
    // The energy-balance pointer stays null here, so solve_energy_balance_step, which dereferences
    // it, must not be called on this object.
    EmbreeCoupledOperations ops{scene};
    PhotosynthesisDynamicResult result;
    backend::run_dynamic_photosynthesis_coupled(result, request, ops, NativeBackend::embree,
                                                "embree.cpu.photosynthesis_process_dynamic");
    // Reached only when the solve has returned normally; moving it above the solve would let a
    // failed run leave its overrides on the scene.
    restore.keep_changes_of(request.active);
    return result;
}

}  // namespace vorn::embree
