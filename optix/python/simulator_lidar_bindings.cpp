/*
 * Gives the Python Simulator class its simulate_lidar method. A call packs its arguments into a
 * request over the caller's arrays and hands that, with a callback, to backend::run_lidar_request.
 * The callback converts the same arguments again and runs the simulator, and the result goes back
 * as a dict tagged with the workflow that ran.
 */
#include "optix/python/simulator_lidar_bindings.h"

#include <cstdint>
#include <utility>

#include "core/python/lidar_front_door.h"
#include "module/execution_identity.h"
#include "module/python/busy_calls.h"
#include "module/python/envelopes.h"
#include "module/python/owner_process_caster.h"
#include "optix/python/simulator_workflow_requests.h"
#include "optix/optix_scene_manager.h"

namespace py = pybind11;

namespace vorn::optix {

namespace {

py::dict simulate_lidar_body(Simulator& simulator, SceneManager& scene, const WorkflowFloats& pulse_origins,
                             const WorkflowFloats& pulse_directions, std::int32_t num_pulses, float beam_half_angle_rad,
                             std::int32_t beam_samples_per_dim, float pulse_energy, float sensor_area,
                             float range_resolution, float min_range, float max_range, std::int32_t num_wavelengths,
                             float pulse_fwhm_ns, float peak_threshold, std::int32_t max_returns_per_pulse,
                             bool direct_mode) {
    // The values are matched by position and their order differs from the parameters above:
    // min_range and max_range come before range_resolution here. Swapped floats would still
    // compile. The request holds bare pointers, so both pulse arrays must outlive it.
    const backend::LidarRunRequest request{pulse_origins.data(), pulse_directions.data(), num_pulses,
                                           beam_half_angle_rad, min_range, max_range, range_resolution,
                                           peak_threshold, num_wavelengths, max_returns_per_pulse, direct_mode,
                                           beam_samples_per_dim, pulse_energy, sensor_area, pulse_fwhm_ns};
    // The callback captures by reference, so it is valid only while this call runs. The conversion
    // sits inside it and happens only if it is invoked.
    LidarResult result = backend::run_lidar_request(scene, pulse_origins, pulse_directions, request, [&] {
        return simulator.simulate_lidar(
            scene, lidar_request_from_python(pulse_origins, pulse_directions, num_pulses, beam_half_angle_rad,
                                             beam_samples_per_dim, pulse_energy, sensor_area, range_resolution,
                                             min_range, max_range, num_wavelengths, pulse_fwhm_ns, peak_threshold,
                                             max_returns_per_pulse, direct_mode));
    });
    // direct_mode picks the identity: true gives lidar_point_cloud, false gives lidar_waveform.
    return lidar_result_to_dict(
        std::move(result), num_pulses, num_wavelengths,
        make_execution_identity(NativeBackend::optix,
                                direct_mode ? NativeWorkflow::lidar_point_cloud : NativeWorkflow::lidar_waveform,
                                "cuda"));
}

}  // namespace

void bind_simulator_lidar(SimulatorClass& simulator) {
    // The names bind by position to the body's parameters after the simulator, so both lists must
    // change together. The scene, the two pulse arrays and num_pulses have no default.
    simulator.def("simulate_lidar", marks_busy("simulate_lidar", &simulate_lidar_body), py::arg("scene"),
                  py::arg("pulse_origins"), py::arg("pulse_directions"), py::arg("num_pulses"),
                  py::arg("beam_half_angle_rad") = 0.0005, py::arg("beam_samples_per_dim") = 10,
                  py::arg("pulse_energy") = 1.0, py::arg("sensor_area") = 0.1, py::arg("range_resolution") = 0.15,
                  py::arg("min_range") = 0.0, py::arg("max_range") = 100.0, py::arg("num_wavelengths") = 1,
                  py::arg("pulse_fwhm_ns") = 4.0, py::arg("peak_threshold") = 1e-08,
                  py::arg("max_returns_per_pulse") = 5, py::arg("direct_mode") = false);
}

}  // namespace vorn::optix
