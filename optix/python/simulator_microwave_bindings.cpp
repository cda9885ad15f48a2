/*
 * Adds simulate_microwave and simulate_active_microwave to the Python Simulator class. Both take
 * the same path: the arguments become a SimulatorMicrowaveRequest, the request is checked, the
 * simulator renders it under a wrapper that describes running out of memory, and the flat film is
 * copied into an array shaped by the scene's sensor. The checks need the converted request and
 * must come before the render. A single flag tells the conversion and the checks which of the two
 * methods is running.
 */
#include "optix/python/simulator_microwave_bindings.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/workflow_input_checks.h"
#include "microwave/python/microwave_slips.h"
#include "module/out_of_memory.h"
#include "module/python/busy_calls.h"
#include "module/python/owner_process_caster.h"
#include "optix/python/simulator_workflow_requests.h"
#include "optix/optix_scene_manager.h"

namespace py = pybind11;

namespace vorn::optix {

namespace {

// The flat film as (height, width, n_channels) of the scene's sensor.
py::array_t<float> image_of(const std::vector<float>& film, SceneManager& scene, std::int32_t n_channels) {
    const auto& sensor = scene.description().sensor();
    // Rows come first and channels vary fastest: with height 2, width 3 and 4 channels, pixel (1,
    // 2) starts at float 1*3*4 + 2*4 = 20 of 24.
    py::array_t<float> image({static_cast<py::ssize_t>(sensor.height), static_cast<py::ssize_t>(sensor.width),
                              static_cast<py::ssize_t>(n_channels)});
    // The length copied comes from the film and the room from the sensor and n_channels, so the
    // film must hold exactly height * width * n_channels floats.
    std::copy(film.begin(), film.end(), image.mutable_data());
    return image;
}

// How the refusals and warnings name material k of the request: by its array and its row there.
std::string microwave_row_name(const SimulatorMicrowaveRequest& request, std::size_t k) {
    const std::int32_t kind = request.materials[k].kind;
    std::size_t row = 0;
    // Counts the earlier materials of the same kind. With kinds 1, 2, 1, material 2 has one soil
    // before it and is named mw_soil_params[1]. This relies on the request keeping each array's
    // rows in their given order.
    for (std::size_t j = 0; j < k; ++j) row += request.materials[j].kind == kind ? 1 : 0;
    const char* array = kind == 1 ? "mw_soil_params[" : kind == 2 ? "mw_veg_params[" : "mw_trunk_params[";
    return array + std::to_string(row) + "]";
}

// The refusals of the microwave models' inputs, then their slips, before anything reaches the device: the
// checks of the CPU evaluators on the frequency and on each soil and trunk row, named by its array and row,
// the atmosphere's and the vegetation rows', and, as the CPU evaluators refuse a result that is not finite,
// the models of every row at the request's frequency.
void check_microwave_inputs(const SimulatorMicrowaveRequest& request, bool active) {
    microwave::require_frequency(request.frequency);
    backend::require_finite_value(request.air_temperature, "air_temperature");
    // This has to come before the sign test: a NaN compares false with 0 and would pass it.
    backend::require_finite_value(request.atm_tau, "atm_tau");
    // a negative optical depth amplifies what crosses the atmosphere, beyond any float at -3e38
    if (request.atm_tau < 0.0f) throw std::invalid_argument("atm_tau must not be negative");
    // Rows are checked in request order and a throw ends the loop, so a refusal names one row even
    // when several are bad.
    for (std::size_t k = 0; k < request.materials.size(); ++k) {
        const MicrowaveMaterial& m = request.materials[k];
        if (m.kind == 1) microwave::require_soil_row(m.params, microwave_row_name(request, k));
        if (m.kind == 2) microwave::require_vegetation_row(m.params, microwave_row_name(request, k));
        if (m.kind == 3) microwave::require_trunk_row(m.params, microwave_row_name(request, k));
    }
    // Runs after the row checks, so the models are evaluated on rows that have passed them. A
    // negative index means that no row was found; otherwise it is the position in
    // request.materials, which microwave_row_name turns back into an array and row.
    const std::int64_t unfinished = first_nonfinite_microwave_material(request, active);
    if (unfinished >= 0) {
        const auto k = static_cast<std::size_t>(unfinished);
        const std::int32_t kind = request.materials[k].kind;
        // Vegetation is blamed on its dielectric values, while soil and trunk are blamed on the
        // frequency or a temperature, so only their message quotes the frequency.
        throw std::invalid_argument(
            microwave_row_name(request, k) +
            (kind == 2 ? ": the vegetation's dielectric (values 3 and 4) gives no finite reflectivity"
                       : std::string(": the microwave ") + (kind == 1 ? "soil" : "trunk") +
                             " model has no finite value at frequency " + quoted_number(request.frequency) +
                             " Hz: the frequency or a temperature lies far outside its range"));
    }
    // Warnings start only once every refusal above has had its chance, so a request refused here
    // gives no warning first.
    microwave::warn_frequency_slip(request.frequency);
    // Running counters give the same numbers as microwave_row_name without rescanning: kinds 1, 3,
    // 1 are named soil 0, trunk 0, soil 1. Vegetation rows have no slip check and need no counter.
    std::size_t soils = 0, trunks = 0;
    for (const MicrowaveMaterial& m : request.materials) {
        if (m.kind == 1) microwave::warn_soil_slips(m.params, "mw_soil_params[" + std::to_string(soils++) + "]");
        if (m.kind == 3) microwave::warn_trunk_slips(m.params, "mw_trunk_params[" + std::to_string(trunks++) + "]");
    }
}

// run(): running out of memory there is a MemoryError that names the image, as the optical images' do.
template <class Run>
std::vector<float> microwave_naming_memory(const char* method, const SceneManager& scene,
                                           const SimulatorMicrowaveRequest& request, Run&& run) {
    // The description is passed as a callable rather than a finished string, so its text is built
    // only when asked for. It reads the scene and request by reference, and both outlive the call.
    return describing_out_of_memory(
        "OptiX: a microwave image ran out of memory",
        [&] {
            const backend::SensorConfig& sensor = scene.description().sensor();
            // Width is written before height, the reverse of the array's shape: "OptiX:
            // simulate_microwave() of a 640 x 480 image (2 channels, 64 samples per pixel)".
            return std::string("OptiX: ") + method + "() of a " + std::to_string(sensor.width) + " x " +
                   std::to_string(sensor.height) + " image (" + std::to_string(request.n_channels) + " channels, " +
                   std::to_string(request.spp) + " samples per pixel)";
        },
        std::forward<Run>(run));
}

py::array_t<float> simulate_microwave_body(Simulator& simulator, SceneManager& scene, float frequency,
                                           std::int32_t n_channels, std::int32_t spp, std::int32_t max_depth,
                                           float air_temperature, bool include_atmosphere, float atm_tau,
                                           const WorkflowFloats& mw_soil_params, const WorkflowFloats& mw_veg_params,
                                           const WorkflowFloats& mw_trunk_params, const WorkflowInts& material_map,
                                           const py::list& mw_veg_mueller_luts, const py::list& mw_trunk_mueller_luts,
                                           const py::object&) {
    // The leading false selects the request of the method that is not active, and must agree with
    // the flag given to check_microwave_inputs.
    const SimulatorMicrowaveRequest request = microwave_request_from_python(
        false, frequency, n_channels, spp, max_depth, air_temperature, include_atmosphere, atm_tau, mw_soil_params,
        mw_veg_params, mw_trunk_params, material_map, mw_veg_mueller_luts, mw_trunk_mueller_luts);
    check_microwave_inputs(request, false);
    // The film is a temporary that lives until image_of has copied it. That copy is made outside
    // the memory wrapper, so a failure to allocate the array itself does not get the image's
    // description.
    return image_of(microwave_naming_memory("simulate_microwave", scene, request,
                                            [&] { return simulator.simulate_microwave(scene, request); }),
                    scene, n_channels);
}

py::array_t<float> simulate_active_microwave_body(Simulator& simulator, SceneManager& scene, float frequency,
                                                  std::int32_t n_channels, std::int32_t spp, std::int32_t max_depth,
                                                  float air_temperature, float atm_tau,
                                                  const WorkflowFloats& mw_soil_params,
                                                  const WorkflowFloats& mw_veg_params,
                                                  const WorkflowFloats& mw_trunk_params,
                                                  const WorkflowInts& material_map, const py::list& mw_veg_mueller_luts,
                                                  const py::list& mw_trunk_mueller_luts) {
    // The second true stands in the place of include_atmosphere: this method has no such argument
    // and always asks for the atmosphere, with atm_tau setting its optical depth.
    const SimulatorMicrowaveRequest request = microwave_request_from_python(
        true, frequency, n_channels, spp, max_depth, air_temperature, true, atm_tau, mw_soil_params, mw_veg_params,
        mw_trunk_params, material_map, mw_veg_mueller_luts, mw_trunk_mueller_luts);
    check_microwave_inputs(request, true);
    return image_of(microwave_naming_memory("simulate_active_microwave", scene, request,
                                            [&] { return simulator.simulate_active_microwave(scene, request); }),
                    scene, n_channels);
}

}  // namespace

void bind_simulator_microwave(SimulatorClass& simulator) {
    // pybind11 builds the default arrays and lists once, at registration, and shares them between
    // calls, so the body must never write to them. The typed zero makes each default array one of
    // length zero. One py::arg is needed for each parameter after the simulator, including the
    // unnamed last one.
    simulator.def("simulate_microwave", marks_busy("simulate_microwave", &simulate_microwave_body), py::arg("scene"),
                  py::arg("frequency") = 1.4e9, py::arg("n_channels") = 2, py::arg("spp") = 64,
                  py::arg("max_depth") = 8, py::arg("air_temperature") = 293.0, py::arg("include_atmosphere") = true,
                  py::arg("atm_tau") = 0.01, py::arg("mw_soil_params") = WorkflowFloats(py::ssize_t{0}),
                  py::arg("mw_veg_params") = WorkflowFloats(py::ssize_t{0}),
                  py::arg("mw_trunk_params") = WorkflowFloats(py::ssize_t{0}),
                  py::arg("material_map") = WorkflowInts(py::ssize_t{0}), py::arg("mw_veg_mueller_luts") = py::list(),
                  py::arg("mw_trunk_mueller_luts") = py::list(), py::arg("_mw_veg_lut_dims") = py::none());
    // The defaults differ from the method above: 4 channels instead of 2, depth 1 instead of 8,
    // and a lower frequency and atm_tau. Positional calls do not carry over either, since atm_tau
    // directly follows air_temperature here.
    simulator.def("simulate_active_microwave", marks_busy("simulate_active_microwave", &simulate_active_microwave_body),
                  py::arg("scene"), py::arg("frequency") = 4.35e8, py::arg("n_channels") = 4, py::arg("spp") = 64,
                  py::arg("max_depth") = 1, py::arg("air_temperature") = 293.0, py::arg("atm_tau") = 0.005,
                  py::arg("mw_soil_params") = WorkflowFloats(py::ssize_t{0}),
                  py::arg("mw_veg_params") = WorkflowFloats(py::ssize_t{0}),
                  py::arg("mw_trunk_params") = WorkflowFloats(py::ssize_t{0}),
                  py::arg("material_map") = WorkflowInts(py::ssize_t{0}), py::arg("mw_veg_mueller_luts") = py::list(),
                  py::arg("mw_trunk_mueller_luts") = py::list());
}

}  // namespace vorn::optix
