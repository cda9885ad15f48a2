/*
 * Exposes the joint thermo-physiology solve to Python on three backends and turns its result into
 * a flat dict. An entry point reads and checks the request, runs the solve, builds the dict and,
 * if the solve converged, stores the state on the scene. That order matters: the GPU residency
 * entries are computed from the scene's state before the store, and the Vulkan store takes the run
 * by move. An unconverged solve still returns its values, but its state is not stored.
 */
#include "resident/python/joint_bindings.h"

#include <pybind11/numpy.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/argument_rules.h"
#include "core/python/air_warnings.h"
#include "embree/embree_scene_manager.h"
#include "module/python/busy_calls.h"
#include "module/python/envelopes.h"
#include "module/python/joint_request_dict.h"
#include "module/python/owner_process_caster.h"
#include "module/python/user_warnings.h"
#include "optix/optix_scene_manager.h"
#include "optix/simulator.h"
#include "resident/joint_embree_solver.h"
#include "resident/optix_joint_thermo_physiology.h"
#include "resident/vulkan_joint_thermo_physiology.h"
#include "vulkan/vulkan_scene_manager.h"

namespace py = pybind11;

namespace vorn {

namespace {

// Unweighted mean over the elements whose representation code equals the given one, so element
// area plays no part. With values 10, 20 and 60 and a match on the first and third, the result is
// 70 / 2 = 35.
double absorbed_longwave_mean(const JointThermoPhysiologyRequest& request, const JointThermoPhysiologyResult& result,
                              std::uint8_t code) {
    double sum = 0.0;
    std::uint64_t count = 0;
    // The double bound keeps the index inside both the request's elements and the result's array,
    // so a shorter or empty array ends the sum early.
    for (std::uint64_t i = 0; i < request.elements.count && i < result.absorbed_longwave.size(); ++i) {
        if (request.elements[i].representation_code != code) continue;
        sum += result.absorbed_longwave[i];
        ++count;
    }
    // Avoids 0 / 0 when no element matches; the 0.0 then looks the same to a reader of the dict as
    // a true mean of zero.
    return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

// The scene manager's joint state as it will be once this solve is stored (converged) or not (the
// counters include the solve's dispatches and downloads either way).
py::dict joint_residency_dict(const JointThermoPhysiologyState& state, std::uint64_t iteration_dispatches,
                              std::uint64_t scalar_downloads, bool converged) {
    // All three generations follow the joint one, which advances just when the store will happen:
    // from 4, a converged solve reports 5 and an unconverged one 4.
    const std::uint64_t generation = state.joint_generation + (converged ? 1 : 0);
    py::dict d;
    d["joint_generation"] = generation;
    d["mesh_generation"] = generation;
    d["turbid_generation"] = generation;
    d["iteration_dispatches"] = state.iteration_dispatches + iteration_dispatches;
    d["scalar_downloads"] = state.scalar_downloads + scalar_downloads;
    // Taken over unchanged, since the callers pass in counts for dispatches and scalar downloads
    // alone.
    d["element_downloads"] = state.element_downloads;
    return d;
}

// The request read from its dict, with the warnings of the energy balance's own sky longwave.
JointThermoPhysiologyRequest read_joint_request(const py::dict& request_dict) {
    // Parsing has to come first because the checks below work on the typed arrays. Both the
    // quantum-yield check and the sky longwave warning run before any solver call.
    JointThermoPhysiologyRequest request = parse_joint_thermo_physiology_request(request_dict);
    core::require_arguments(core::Argument::leaf_quantum_yield, request.quantum_yield.data(),
                            request.quantum_yield.size());
    warn_sky_longwave_radiance(request.sky_lw_radiance, request.air_temperature, "sky_lw_radiance");
    return request;
}

}  // namespace

// The request is needed here just for the two absorbed-longwave means, because those are split by
// the elements' representation codes. Everything else comes from the result, which is left
// unchanged so that the caller can still store it.
py::dict joint_result_to_dict(const JointThermoPhysiologyRequest& request, const JointThermoPhysiologyResult& result,
                              const char* backend, const char* executor) {
    // the joint result keeps no per-element flag: in an unconverged solve every element on a bound counts
    if (!result.report.converged &&
        !warn_temperature_bounds("joint thermo-physiology solve", result.temperature,
                                 std::vector<std::uint8_t>(result.temperature.size(), 0), {})) {
        // Reached when the bounds check returned false, so this general message is left out
        // whenever that check returned true. A converged solve skips both calls, because the first
        // operand already ends the test.
        warn_unconverged("joint thermo-physiology solve", static_cast<int>(result.report.iterations),
                         "largest energy residual " + quoted_number(result.report.max_energy_residual) +
                             " W m-2, largest last temperature change " +
                             quoted_number(result.report.max_temperature_change) + " K");
    }
    py::dict d;
    d["backend"] = backend;
    d["workflow"] = "joint_thermo_physiology";
    d["executor"] = executor;
    d["native"] = true;
    // The rows point at the result's own vectors, so building the table copies no data. Each key
    // becomes the Python name of its array, and a further per-element output needs just one more
    // row.
    const std::pair<const char*, const std::vector<float>*> arrays[] = {
        {"temperature", &result.temperature},
        {"sunlit_fraction", &result.sunlit_fraction},
        {"temperature_sunlit", &result.temperature_sunlit},
        {"temperature_shaded", &result.temperature_shaded},
        {"an", &result.an},
        {"an_sunlit", &result.an_sunlit},
        {"an_shaded", &result.an_shaded},
        {"gs", &result.gs},
        {"gs_sunlit", &result.gs_sunlit},
        {"gs_shaded", &result.gs_shaded},
        {"absorbed_longwave", &result.absorbed_longwave},
        {"net_radiation", &result.net_radiation},
        {"net_radiation_sunlit", &result.net_radiation_sunlit},
        {"net_radiation_shaded", &result.net_radiation_shaded},
        {"sensible_heat", &result.sensible_heat},
        {"sensible_heat_sunlit", &result.sensible_heat_sunlit},
        {"sensible_heat_shaded", &result.sensible_heat_shaded},
        {"latent_heat", &result.latent_heat},
        {"latent_heat_sunlit", &result.latent_heat_sunlit},
        {"latent_heat_shaded", &result.latent_heat_shaded},
    };
    // Each array becomes one-dimensional with its own vector's length, so an empty vector gives an
    // empty array.
    for (const auto& [name, values] : arrays) d[name] = make_float_array_shaped({values->size()}, *values);
    d["iterations"] = result.report.iterations;
    d["converged"] = result.report.converged;
    d["max_temperature_change"] = static_cast<double>(result.report.max_temperature_change);
    d["max_energy_residual"] = static_cast<double>(result.report.max_energy_residual);
    d["max_physiology_change"] = static_cast<double>(result.report.max_physiology_change);
    py::dict mesh, turbid;
    // An element with neither of the two codes counts in neither mean, so together the two need
    // not cover the whole request.
    mesh["absorbed_longwave_mean"] = absorbed_longwave_mean(request, result, joint_mesh_primitive);
    turbid["absorbed_longwave_mean"] = absorbed_longwave_mean(request, result, joint_turbid_owner);
    d["mesh"] = mesh;
    d["turbid"] = turbid;
    return d;
}

// The function name is written twice in each registration, once for pybind11 and once for
// marks_busy, so a rename has to touch both strings.
void register_joint_thermo_physiology_bindings(py::module_& m) {
    m.def("_execute_joint_thermo_physiology_embree",
          marks_busy("_execute_joint_thermo_physiology_embree", [](embree::EmbreeSceneManager& scene,
                                                                   const py::dict& request_dict) {
              const JointThermoPhysiologyRequest request = read_joint_request(request_dict);
              const JointThermoPhysiologyResult result = embree::run_joint_thermo_physiology(scene, request);
              py::dict out = joint_result_to_dict(request, result, "embree", "embree.cpp.joint_thermo_physiology");
              // Comes after the dict is built, so an exception while building it leaves before
              // anything is stored.
              if (result.report.converged) scene.store_joint_state(result);
              return out;
          }));
    m.def("_execute_joint_thermo_physiology_optix",
          marks_busy("_execute_joint_thermo_physiology_optix", [](Simulator& simulator, SceneManager& scene,
                                                                  const py::dict& request_dict) {
              const JointThermoPhysiologyRequest request = read_joint_request(request_dict);
              // Ends after the store below: a solve that is not stored gives the scene its overrides back.
              optix::JointSession session;
              // The solver fills the session instead of returning a result, because the result,
              // the values and the counters are all still needed for the store below.
              optix::run_joint_thermo_physiology(session, simulator, scene, request);
              py::dict out = joint_result_to_dict(request, session.result, "optix", "optix.cuda.joint_thermo_physiology");
              const bool converged = session.result.report.converged;
              // Must read joint_state() before the store, since the helper adds this solve's share
              // itself: 40 earlier dispatches and 12 new ones are reported as 52. Moved below the
              // store, it would count the solve twice.
              out["residency"] = joint_residency_dict(scene.joint_state(), session.iteration_dispatches,
                                                      session.scalar_downloads, converged);
              if (converged) {
                  scene.store_joint_state(session.result, session.values, session.iteration_dispatches,
                                          session.scalar_downloads);
                  // Called last, once the store has returned. If the store throws, the session is
                  // destroyed without this call, and the scene gets its overrides back as it does
                  // after an unconverged solve.
                  session.keep_overrides();
              }
              return out;
          }));
    m.def("_execute_joint_thermo_physiology_vulkan",
          marks_busy("_execute_joint_thermo_physiology_vulkan", [](vulkan::VulkanSceneManager& scene,
                                                                   const py::dict& request_dict) {
              const JointThermoPhysiologyRequest request = read_joint_request(request_dict);
              // Declared here and filled by the solver, so that this function owns the run and can
              // hand it over to the scene at the end.
              vulkan::JointRunResult run;
              vulkan::run_joint_thermo_physiology(scene, run, request);
              py::dict out =
                  joint_result_to_dict(request, run.result, "vulkan", "vulkan.slang.joint_thermo_physiology");
              const bool converged = run.result.report.converged;
              out["residency"] =
                  joint_residency_dict(scene.joint_state(), run.iteration_dispatches, run.scalar_downloads, converged);
              // Hands the run over by move, so the dict and the residency counters must be read
              // from it earlier; treat it as moved from after this line.
              if (converged) scene.store_joint_state(std::move(run));
              return out;
          }));
}

}  // namespace vorn
