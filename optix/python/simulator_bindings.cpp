/*
 * Exposes the simulator's runs to Python. The bodies check their arguments, fill a request struct,
 * run the simulator and shape its flat host results into arrays or dicts. Several requests hold
 * raw pointers into the argument arrays, so those arrays, converted copies included, must live
 * until the run returns; the forward request copies its heights and directions instead. Warnings
 * about the setup go out before a run, and warnings about lost photons after it, because they need
 * its sums.
 */
#include "optix/python/simulator_bindings.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "module/out_of_memory.h"
#include "module/python/busy_calls.h"
#include "module/python/envelopes.h"
#include "core/python/slip_warnings.h"
#include "module/python/owner_process_caster.h"
#include "module/python/progress_argument.h"
#include "optix/optix_context.h"
#include "optix/optix_scene_manager.h"
#include "optix/simulator.h"

namespace py = pybind11;

namespace vorn::optix {

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
using IntArray = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;

// Raises RuntimeError in Python, whereas the band count check below throws invalid_argument, which
// pybind11 turns into ValueError. Being noreturn, it lets a check stand as a single if without an
// else.
[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// A negative count becomes 0, because a plain cast would wrap it to a huge size: -1 gives 0 and 5
// gives 5.
std::size_t extent(std::int64_t n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

// None stays absent; anything else is converted to C-contiguous float32 (numpy's error when it cannot).
std::optional<FloatArray> optional_float_array(const py::object& value) {
    if (value.is_none()) return std::nullopt;
    // An array that already is C-contiguous float32 is shared, while a list or a float64 array
    // yields a new one. Pointers must therefore be taken from the returned array, not from the
    // caller's object.
    return FloatArray(value);
}

// The pointer is borrowed from the array inside the optional and is valid only while that array
// lives.
const float* data_or_null(const std::optional<FloatArray>& array) { return array ? array->data() : nullptr; }

// Counts elements over all dimensions, so a [2, 16, 32] table gives 1024. An absent array gives 0,
// which goes with the null pointer from data_or_null.
std::uint32_t count_of(const std::optional<FloatArray>& array) {
    return array ? static_cast<std::uint32_t>(array->size()) : 0;
}

// The photon methods shape their arrays by num_bands; the scene's band count sizes the tallies. An OptiX
// scene has no band until set_num_bands, which the refusal then names.
void require_scene_bands(SceneManager& scene, std::int32_t num_bands, const char* method) {
    const std::int32_t bands = scene.description().n_bands();
    // A scene that is not built passes through here without a comparison. For a built scene
    // without bands, num_bands 3 gives "num_bands (3) must equal the scene's band count (0;
    // set_num_bands was never called...)".
    if (scene.is_built() && num_bands != bands) {
        throw std::invalid_argument(std::string(method) + ": num_bands (" + std::to_string(num_bands) +
                                    ") must equal the scene's band count (" + std::to_string(bands) +
                                    (bands == 0 ? "; set_num_bands was never called: call it with the number of "
                                                  "bands the spectra of the table hold"
                                                : "") +
                                    ")");
    }
}

py::dict simulate_body(Simulator& simulator, SceneManager& scene, std::int32_t spp, std::int32_t max_depth,
                       const py::object& progress, const py::iterable& outputs, std::int32_t max_output_order) {
    // The callback is a local that the run uses through its argument, so it has to stay in scope
    // until simulate returns. The outputs are parsed before the scene is checked, so an error in
    // them is raised first.
    ProgressCallback callback = borrow_batch_report(progress);
    const OpticalOutputSelection selection = parse_optical_outputs(outputs, max_output_order);
    backend::check_scene_before_image(scene, "OptiX: simulate()", "simulate", spp);
    const OpticalBackwardResult result = simulator.simulate(scene, spp, max_depth, callback, selection);
    return backward_result_to_dict(result);
}

py::dict simulate_forward_body(Simulator& simulator, SceneManager& scene, std::int32_t nx, std::int32_t ny,
                               const FloatArray& layer_heights, std::int64_t num_photons, std::int32_t num_bands,
                               bool per_leaf, const FloatArray& brf_directions, std::int32_t num_brf_dirs,
                               std::optional<float> prob_sun_argument, std::int32_t max_depth, std::int32_t terrain_instance_id,
                               bool track_incident, bool decompose, const py::object& progress) {
    // An absent prob_sun runs as 1, but the optional itself goes to the warning below, which can
    // then tell a value the caller chose from the default.
    const float prob_sun = prob_sun_argument.value_or(1.0f);
    SimulatorForwardRequest request;
    // unchecked<1> throws unless the array has exactly one dimension, so the copy on the next line
    // can rely on shape(0) being the whole length. The copy frees the request from the lifetime of
    // the Python array.
    const auto heights = layer_heights.unchecked<1>();
    request.layer_heights.assign(layer_heights.data(), layer_heights.data() + heights.shape(0));
    request.num_photons = num_photons;
    request.per_leaf = per_leaf;
    request.prob_sun = prob_sun;
    request.decompose = decompose;
    request.track_incident = track_incident;
    request.max_depth = max_depth;
    request.terrain_instance_id = terrain_instance_id;
    request.nx = nx;
    request.ny = ny;
    request.progress = borrow_batch_report(progress);
    request.num_brf_dirs = num_brf_dirs;
    // With no directions asked for, the array is not looked at, not even its number of dimensions,
    // so the empty default passes.
    if (num_brf_dirs > 0) {
        const auto directions = brf_directions.unchecked<1>();
        request.brf_directions.assign(brf_directions.data(), brf_directions.data() + directions.shape(0));
    }
    // Must come before the run: the arrays below are shaped by num_bands, while the tallies are
    // sized by the scene's own band count.
    require_scene_bands(scene, num_bands, "simulate_forward");

    backend::warn_forward_run(scene, prob_sun_argument, "simulate_forward", terrain_instance_id, per_leaf);
    backend::warn_layer_heights(scene, request.layer_heights.data(), request.layer_heights.size());
    const ForwardRadiationResult r = simulator.simulate_forward(scene, request);
    // Emitted, depth-limited and below-terrain sums exist only once the run is done, so this
    // warning cannot join the two above.
    backend::warn_forward_losses(r.emitted, r.depth_limited, r.terrain_below, max_depth, terrain_instance_id,
                                 "simulate_forward");
    const std::size_t bands = extent(num_bands);
    // Heights are layer boundaries, so there is one layer fewer than heights. Five heights with ny
    // 2, nx 3 and 4 bands give a grid of shape [4, 2, 3, 4], which is 96 values.
    const std::size_t layers = request.layer_heights.size() - 1;
    const std::vector<std::size_t> volume{layers, extent(ny), extent(nx), bands};
    const std::vector<std::size_t> per_band{bands};
    py::dict d;
    d["grid"] = make_float_array_shaped(volume, r.grid);
    // The direct and diffuse parts have the shape of the full grid, and their keys are present
    // only when decompose was asked for.
    if (decompose) {
        d["grid_direct"] = make_float_array_shaped(volume, r.grid_direct);
        d["grid_diffuse"] = make_float_array_shaped(volume, r.grid_diffuse);
    }
    // The number of leaf rows is not known here and follows from the data: 12 values in 4 bands
    // make 3 rows. From here on an empty result leaves its key out of the dict, so callers must
    // test for the key.
    if (per_leaf && !r.leaf.empty()) d["leaf"] = make_float_array_shaped({r.leaf.size() / bands, bands}, r.leaf);
    if (!r.brf.empty()) d["brf"] = make_float_array_shaped({extent(num_brf_dirs), bands}, r.brf);
    if (!r.albedo.empty()) d["albedo"] = make_float_array_shaped(per_band, r.albedo);
    if (!r.terrain.empty()) d["terrain"] = make_float_array_shaped(per_band, r.terrain);
    if (!r.escaped.empty()) d["escaped"] = make_float_array_shaped(per_band, r.escaped);
    if (!r.incident.empty()) d["incident"] = make_float_array_shaped(per_band, r.incident);
    d["_execution"] = identity_to_dict(r.execution);
    return d;
}

py::dict simulate_flux_body(Simulator& simulator, SceneManager& scene, std::int32_t nx, std::int32_t ny,
                            std::int64_t num_photons, std::int32_t num_bands, std::optional<float> prob_sun_argument,
                            std::int32_t max_bounces, std::int32_t max_depth, std::int32_t rr_depth, bool decompose,
                            const py::object& progress) {
    // As in simulate_forward, the run gets 1 for an absent value, while the warning gets the
    // optional as it came.
    const float prob_sun = prob_sun_argument.value_or(1.0f);
    SimulatorFluxRequest request;
    request.nx = nx;
    request.ny = ny;
    request.num_photons = num_photons;
    request.prob_sun = prob_sun;
    request.max_bounces = max_bounces;
    request.max_depth = max_depth;
    request.rr_depth = rr_depth;
    request.decompose = decompose;
    request.progress = borrow_batch_report(progress);
    // the engine's own checks of photons and grid come first when the bands are wrong as well
    if (num_photons >= 1 && nx >= 1 && ny >= 1) require_scene_bands(scene, num_bands, "simulate_flux");

    backend::warn_forward_run(scene, prob_sun_argument, "simulate_flux");
    FluxResult r = simulator.simulate_flux(scene, request);
    // A flux run takes no terrain instance, so it passes -1, the value simulate_forward has as its
    // default. This has to read the sums before the next line moves the result away.
    backend::warn_forward_losses(r.emitted, r.depth_limited, r.terrain_below, max_depth, -1, "simulate_flux");
    return flux_result_to_dict(std::move(r), decompose);
}

py::tuple run_energy_balance_body(Simulator& simulator, SceneManager& scene, std::int32_t band_type,
                                  std::int32_t n_samples, float sun_irradiance, float sky_diffuse_radiance,
                                  float sky_lw_radiance, float sun_dir_x, float sun_dir_y, float sun_dir_z,
                                  bool two_sided, const py::object& sw_albedos_arg) {
    // Comes before the argument checks, so the warning can appear even when the call then fails.
    backend::warn_tiled_layout(scene, "run_energy_balance");
    EnergyBalanceRequest request;
    request.band_type = band_type;
    request.n_samples = n_samples;
    request.sun_irradiance = sun_irradiance;
    request.sky_diffuse_radiance = sky_diffuse_radiance;
    request.sky_lw_radiance = sky_lw_radiance;
    request.sun_dir_x = sun_dir_x;
    request.sun_dir_y = sun_dir_y;
    request.sun_dir_z = sun_dir_z;
    request.two_sided = two_sided;
    // Kept at function scope because the request stores only a pointer into it. A converted copy
    // that died inside the if would leave that pointer dangling during the run.
    const std::optional<FloatArray> sw_albedos = optional_float_array(sw_albedos_arg);
    if (sw_albedos) {
        if (sw_albedos->ndim() != 1) fail("sw_albedos must be 1D");
        request.sw_albedos = sw_albedos->data();
        // The length is not compared with the scene here; it travels next to the pointer so that
        // the simulator knows how many values it was given.
        request.sw_albedo_count = count_of(sw_albedos);
    }
    request.batch_report = borrow_batch_report(py::none());  // Ctrl-C stops the run between launches
    std::vector<float> top;
    std::vector<float> bottom;
    simulator.run_energy_balance_to_host(scene, request, top, bottom);
    // The lengths come from what the run wrote, so the arrays match its output without a primitive
    // count being computed here.
    return py::make_tuple(make_float_array_shaped({top.size()}, top), make_float_array_shaped({bottom.size()}, bottom));
}

// A spectrum argument: absent when it has no element, else one dimension of n_bands values.
const float* band_spectrum(const FloatArray& values, std::int32_t n_bands, const char* message) {
    // Emptiness is tested before the shape, so the zero-length default means "absent" for whatever
    // n_bands is. With n_bands 3, an array of shape [3] passes and one of shape [3, 1] is refused.
    // The pointer is borrowed from the caller's array.
    if (values.size() == 0) return nullptr;
    if (values.ndim() != 1 || values.shape(0) != n_bands) fail(message);
    return values.data();
}

// One 16 by 32 grid per band, so 2 bands hold 1024 values. Both table users share this test, which
// keeps their accepted layout the same.
bool sky_table_shape(const FloatArray& table, std::int32_t n_bands) {
    return table.ndim() == 3 && table.shape(0) == n_bands && table.shape(1) == 16 && table.shape(2) == 32;
}

py::dict run_energy_balance_multiband_body(Simulator& simulator, SceneManager& scene, std::int32_t n_bands,
                                           std::int32_t n_samples, std::int32_t max_depth,
                                           const FloatArray& sun_irradiance, const FloatArray& sky_diffuse_radiance,
                                           const py::object& sky_directional_table_arg, float sun_dir_x,
                                           float sun_dir_y, float sun_dir_z, bool two_sided,
                                           const py::object& sw_albedos_arg, const py::object& sw_reflectance_arg,
                                           const py::object& sw_back_reflectance_arg,
                                           const py::object& sw_transmittance_arg) {
    backend::warn_tiled_layout(scene, "run_energy_balance_multiband");
    EnergyBalanceMultibandRequest request;
    request.n_bands = n_bands;
    request.n_samples = n_samples;
    request.max_depth = max_depth;
    request.sun_dir_x = sun_dir_x;
    request.sun_dir_y = sun_dir_y;
    request.sun_dir_z = sun_dir_z;
    request.two_sided = two_sided;
    // Here an empty spectrum is allowed and gives a null pointer, unlike in the turbid leaf run,
    // which refuses one.
    request.sun_irradiance = band_spectrum(sun_irradiance, n_bands, "sun_irradiance must be 1D with length n_bands");
    request.sky_diffuse_radiance =
        band_spectrum(sky_diffuse_radiance, n_bands, "sky_diffuse_radiance must be 1D with length n_bands");
    // Held until the end of the function, since the request points into it. None leaves the
    // request's table fields as the struct initialised them.
    const std::optional<FloatArray> sky_table = optional_float_array(sky_directional_table_arg);
    if (sky_table) {
        if (!sky_table_shape(*sky_table, n_bands)) fail("sky_directional_table must have shape [n_bands, 16, 32]");
        request.sky_directional_table = sky_table->data();
        request.sky_directional_count = count_of(sky_table);
    }
    const std::optional<FloatArray> sw_albedos = optional_float_array(sw_albedos_arg);
    if (sw_albedos) {
        // Only the flat form is demanded; a [n_bands, n_prims] array has to be flattened by the
        // caller, even when its total size is right.
        if (sw_albedos->ndim() != 1) fail("sw_albedos must be 1D (flattened [n_bands * n_prims])");
        request.sw_albedos = sw_albedos->data();
        request.sw_albedo_count = count_of(sw_albedos);
    }
    // Declared outside the block that fills them, so the converted arrays outlive it and the
    // request's pointers stay valid through the run.
    std::optional<FloatArray> reflectance;
    std::optional<FloatArray> back_reflectance;
    std::optional<FloatArray> transmittance;
    // The three arrays go together: all None skips the block, all given fills it, and one or two
    // given is refused.
    if (!sw_reflectance_arg.is_none() || !sw_back_reflectance_arg.is_none() || !sw_transmittance_arg.is_none()) {
        if (sw_reflectance_arg.is_none() || sw_back_reflectance_arg.is_none() || sw_transmittance_arg.is_none()) {
            fail("split Mesh optics require sw_reflectance, sw_back_reflectance, and sw_transmittance");
        }
        reflectance = optional_float_array(sw_reflectance_arg);
        back_reflectance = optional_float_array(sw_back_reflectance_arg);
        transmittance = optional_float_array(sw_transmittance_arg);
        // Both factors are widened before the multiplication, because the product can pass the
        // 32-bit range: 300 bands of 10 million primitives make 3 billion values.
        const py::ssize_t values =
            static_cast<py::ssize_t>(n_bands) * static_cast<py::ssize_t>(scene.description().n_primitives());
        // The loop goes over pointers so that the optionals are not copied. None of them is empty
        // here, because a None among the arguments was refused above, so the double dereference is
        // valid.
        for (const std::optional<FloatArray>* optics : {&reflectance, &back_reflectance, &transmittance}) {
            if ((*optics)->ndim() != 1 || (*optics)->size() != values) {
                fail("split Mesh optics must be flattened arrays with n_bands * n_primitives values");
            }
        }
        request.sw_reflectance = reflectance->data();
        request.sw_back_reflectance = back_reflectance->data();
        request.sw_transmittance = transmittance->data();
        // One count serves all three arrays, since the loop has just shown that each holds exactly
        // this many values.
        request.split_optics_count = static_cast<std::uint32_t>(values);
    }

    request.batch_report = borrow_batch_report(py::none());
    std::vector<float> top;
    std::vector<float> bottom;
    std::vector<float> sunlit_fraction;
    simulator.run_energy_balance_multiband(scene, request, top, bottom, sunlit_fraction);
    const std::size_t primitives = extent(scene.description().n_primitives());
    const std::size_t bands = extent(n_bands);
    // The run may leave the bottom side empty. It then comes back as a [0, 0] array, so the
    // payload keeps three entries in the same order and callers can test the size instead of the
    // tuple's length.
    py::object bot = bottom.empty() ? py::object(make_float_array_shaped({0, 0}, bottom))
                                    : py::object(make_float_array_shaped({bands, primitives}, bottom));
    py::tuple payload = py::make_tuple(make_float_array_shaped({bands, primitives}, top), bot,
                                       make_float_array_shaped({primitives}, sunlit_fraction));
    // The identity travels with the payload and names the backend, the workflow and the device
    // kind that produced it.
    return wrap_payload(payload, make_execution_identity(NativeBackend::optix, NativeWorkflow::radiation_field_process,
                                                         "cuda"));
}

// The host samples' arrays, one row per sample (the offsets one more); returns the sample count.
py::ssize_t checked_leaf_samples(const FloatArray& positions, const FloatArray& normals, const IntArray& medium_ids,
                                 const IntArray& instance_ids, const IntArray& active_medium_offsets,
                                 const IntArray& active_medium_ids, const IntArray& active_instance_ids) {
    // Positions set the sample count, and the per-sample arrays below are measured against it, so
    // this check has to come first.
    if (positions.ndim() != 2 || positions.shape(1) != 3) fail("positions must have shape [n_leaf_samples, 3]");
    const py::ssize_t samples = positions.shape(0);
    if (normals.ndim() != 2 || normals.shape(0) != samples || normals.shape(1) != 3) {
        fail("normals must have the same [n_leaf_samples, 3] shape");
    }
    if (medium_ids.ndim() != 1 || medium_ids.shape(0) != samples) fail("medium_ids must have shape [n_leaf_samples]");
    if (instance_ids.ndim() != 1 || instance_ids.shape(0) != samples) {
        fail("instance_ids must have shape [n_leaf_samples]");
    }
    // The extra entry fits the usual offset list, in which the run of one sample ends where the
    // next one begins: 3 samples need 4 offsets.
    if (active_medium_offsets.ndim() != 1 || active_medium_offsets.shape(0) != samples + 1) {
        fail("active_medium_offsets must have shape [n_leaf_samples + 1]");
    }
    // The two lists are parallel, one medium and one instance per active entry. Their common
    // length is independent of the sample count and may be zero.
    if (active_medium_ids.ndim() != 1 || active_instance_ids.ndim() != 1 ||
        active_medium_ids.shape(0) != active_instance_ids.shape(0)) {
        fail("active medium and instance arrays must be matching 1D arrays");
    }
    return samples;
}

// The spectra and the media's optics, one value per band (per medium and band), a row per scene medium;
// returns the directional sky table, if one is given.
std::optional<FloatArray> checked_leaf_band_arrays(std::int32_t n_bands, const FloatArray& sun_irradiance,
                                                   const FloatArray& sky_diffuse_radiance,
                                                   const py::object& sky_directional_table_arg,
                                                   const FloatArray& medium_reflectance,
                                                   const FloatArray& medium_back_reflectance,
                                                   const FloatArray& medium_transmittance, std::int32_t scene_media) {
    // Comes first because the checks that follow compare shapes with n_bands. With at least one
    // band required, an empty spectrum cannot match, so the zero-length defaults of the binding
    // are refused here.
    if (n_bands < 1) fail("n_bands must be positive");
    if (sun_irradiance.ndim() != 1 || sun_irradiance.shape(0) != n_bands) fail("sun_irradiance must have shape [n_bands]");
    if (sky_diffuse_radiance.ndim() != 1 || sky_diffuse_radiance.shape(0) != n_bands) {
        fail("sky_diffuse_radiance must have shape [n_bands]");
    }
    std::optional<FloatArray> sky_table = optional_float_array(sky_directional_table_arg);
    if (sky_table && !sky_table_shape(*sky_table, n_bands)) {
        fail("sky_directional_table must have shape [n_bands, 16, 32]");
    }
    // Reflectance sets the row count that the other two optics must share. The second dimension is
    // fixed by n_bands, so 2 media in 3 bands need [2, 3], and a one-dimensional array fails even
    // for a single medium.
    if (medium_reflectance.ndim() != 2 || medium_reflectance.shape(1) != n_bands) {
        fail("medium_reflectance must have shape [n_media, n_bands]");
    }
    const py::ssize_t rows = medium_reflectance.shape(0);
    const auto same_shape = [&](const FloatArray& optics) {
        return optics.ndim() == 2 && optics.shape(0) == rows && optics.shape(1) == n_bands;
    };
    if (!same_shape(medium_back_reflectance)) fail("medium_back_reflectance must match medium_reflectance");
    if (!same_shape(medium_transmittance)) fail("medium_transmittance must match medium_reflectance");
    // The comparison with the scene comes last, after the three arrays are known to agree, so
    // testing one row count covers them all. A scene without media needs arrays of shape [0,
    // n_bands].
    if (rows != scene_media) fail("medium optics row count must match scene media");
    // Returned so that the caller keeps the converted table alive; the request stores only a
    // pointer into it.
    return sky_table;
}

py::dict run_turbid_leaf_rrt_body(Simulator& simulator, SceneManager& scene, const FloatArray& positions,
                                  const FloatArray& normals, const IntArray& medium_ids, const IntArray& instance_ids,
                                  const IntArray& active_medium_offsets, const IntArray& active_medium_ids,
                                  const IntArray& active_instance_ids, std::int32_t n_bands,
                                  std::int32_t rays_per_sample, std::int32_t max_depth,
                                  const FloatArray& sun_irradiance, const FloatArray& sky_diffuse_radiance,
                                  const py::object& sky_directional_table_arg, const FloatArray& medium_reflectance,
                                  const FloatArray& medium_back_reflectance, const FloatArray& medium_transmittance,
                                  bool thermal_mode, const FloatArray& instance_lw_radiance,
                                  const FloatArray& instance_emissivity, float sun_dir_x, float sun_dir_y,
                                  float sun_dir_z) {
    // The checks run before the request is filled, because the request carries bare pointers and a
    // few counts, from which a wrong shape could no longer be seen.
    const py::ssize_t samples = checked_leaf_samples(positions, normals, medium_ids, instance_ids, active_medium_offsets,
                                                     active_medium_ids, active_instance_ids);
    const std::optional<FloatArray> sky_table = checked_leaf_band_arrays(
        n_bands, sun_irradiance, sky_diffuse_radiance, sky_directional_table_arg, medium_reflectance,
        medium_back_reflectance, medium_transmittance, scene.description().num_optical_turbid_media());
    const py::ssize_t instances = scene.description().num_instances();
    // The instance arrays matter only in thermal mode and may otherwise have any shape, which is
    // what lets their empty defaults pass.
    if (thermal_mode && (instance_lw_radiance.ndim() != 1 || instance_lw_radiance.shape(0) != instances ||
                         instance_emissivity.ndim() != 1 || instance_emissivity.shape(0) != instances)) {
        fail("thermal instance arrays must match num_instances");
    }

    TurbidLeafRrtRequest request;
    request.positions = positions.data();
    request.normals = normals.data();
    request.medium_ids = medium_ids.data();
    request.instance_ids = instance_ids.data();
    request.active_medium_offsets = active_medium_offsets.data();
    request.active_medium_ids = active_medium_ids.data();
    request.active_instance_ids = active_instance_ids.data();
    // Taken from the medium list, but it holds for the instance list too, since their lengths were
    // checked to be equal.
    request.n_active = static_cast<std::int32_t>(active_medium_ids.shape(0));
    request.n_samples = static_cast<std::int32_t>(samples);
    request.n_bands = n_bands;
    request.rays_per_sample = rays_per_sample;
    request.max_depth = max_depth;
    request.sun_dir_x = sun_dir_x;
    request.sun_dir_y = sun_dir_y;
    request.sun_dir_z = sun_dir_z;
    request.sun_irradiance = sun_irradiance.data();
    request.sky_diffuse_radiance = sky_diffuse_radiance.data();
    // Without a table the pointer is null and the count below is 0; both come from the same
    // optional and so cannot disagree.
    request.sky_directional_table = data_or_null(sky_table);
    request.sky_directional_count = count_of(sky_table);
    request.medium_reflectance = medium_reflectance.data();
    request.medium_back_reflectance = medium_back_reflectance.data();
    request.medium_transmittance = medium_transmittance.data();
    request.thermal_mode = thermal_mode;
    // Outside thermal mode the pointers are null even if the caller passed arrays, because those
    // were not checked against the instance count.
    request.instance_lw_radiance = thermal_mode ? instance_lw_radiance.data() : nullptr;
    request.instance_emissivity = thermal_mode ? instance_emissivity.data() : nullptr;
    request.batch_report = borrow_batch_report(py::none());

    std::vector<float> top;
    std::vector<float> bottom;
    std::vector<float> direct_top;
    std::vector<float> direct_bottom;
    std::vector<float> sunlit_probability;
    simulator.run_turbid_leaf_rrt_to_host(scene, request, top, bottom, direct_top, direct_bottom, sunlit_probability);
    // Bands come first and samples second. With 2 bands and 5 samples the four radiation arrays
    // hold 10 values each, while the sunlit probability has no band axis and holds 5.
    const std::vector<std::size_t> shape{extent(n_bands), extent(samples)};
    py::tuple payload = py::make_tuple(make_float_array_shaped(shape, top), make_float_array_shaped(shape, bottom),
                                       make_float_array_shaped(shape, direct_top),
                                       make_float_array_shaped(shape, direct_bottom),
                                       make_float_array_shaped({extent(samples)}, sunlit_probability));
    // The extra label sets this run apart from the multiband one, whose identity has the same
    // backend, workflow and device.
    return wrap_payload(payload, make_execution_identity(NativeBackend::optix, NativeWorkflow::radiation_field_process,
                                                         "cuda", "turbid_leaf_rrt"));
}

}  // namespace

// Registers the class and returns it, so that the caller can go on adding to it. The defaults
// below are part of the Python interface, and some of them lean on how the bodies treat empty
// arrays and None.
SimulatorClass bind_optix_simulator(py::module_& m) {
    SimulatorClass cls(m, "Simulator");
    // keep_alive<1, 2> ties the context (argument 2) to the new simulator (argument 1), so Python
    // cannot free the context while the simulator exists, even if the caller drops its own
    // reference.
    cls.def(py::init<OptiXContext&, std::string>(), py::arg("context"), py::arg("ptx_directory"), py::pos_only(),
            py::keep_alive<1, 2>());
    cls.def("init", marks_busy("init", &Simulator::init));
    cls.def("simulate", marks_busy("simulate", &simulate_body), py::arg("scene"), py::arg("spp") = 16,
            py::arg("max_depth") = 16, py::arg("progress") = py::none(),
            py::arg("outputs") = py::make_tuple("radiance"), py::arg("max_output_order") = 0);
    // layer_heights has no default although nx and ny before it do, so a call that leaves those
    // out must pass it by name. prob_sun defaults to None and not to 1, so that the body can tell
    // whether it was given.
    cls.def("simulate_forward", marks_busy("simulate_forward", &simulate_forward_body), py::arg("scene"),
            py::arg("nx") = 1, py::arg("ny") = 1, py::arg("layer_heights"), py::arg("num_photons") = 10000000,
            py::arg("num_bands") = 1, py::arg("per_leaf") = false,
            py::arg("brf_directions") = FloatArray(py::ssize_t{0}), py::arg("num_brf_dirs") = 0,
            py::arg("prob_sun") = py::none(), py::arg("max_depth") = 16, py::arg("terrain_instance_id") = -1,
            py::arg("track_incident") = false, py::arg("decompose") = false, py::arg("progress") = py::none());
    // Unlike in simulate_forward, the grid, photon count and band count have no defaults and must
    // be given.
    cls.def("simulate_flux", marks_busy("simulate_flux", &simulate_flux_body), py::arg("scene"), py::arg("nx"),
            py::arg("ny"), py::arg("num_photons"), py::arg("num_bands"), py::arg("prob_sun") = py::none(),
            py::arg("max_bounces") = 0, py::arg("max_depth") = 16, py::arg("rr_depth") = 3,
            py::arg("decompose") = false, py::arg("progress") = py::none());
    cls.def("run_energy_balance", marks_busy("run_energy_balance", &run_energy_balance_body),
            py::arg("scene"), py::arg("band_type") = 0, py::arg("n_samples") = 64, py::arg("sun_irradiance") = 0.0f,
            py::arg("sky_diffuse_radiance") = 0.0f, py::arg("sky_lw_radiance") = 0.0f, py::arg("sun_dir_x") = 0.0f,
            py::arg("sun_dir_y") = 0.0f, py::arg("sun_dir_z") = 1.0f, py::arg("two_sided") = true,
            py::arg("sw_albedos") = py::none());
    // The empty spectra given as defaults reach band_spectrum and become null pointers, so a
    // caller may leave out the sun or the sky.
    cls.def("run_energy_balance_multiband",
            marks_busy("run_energy_balance_multiband", &run_energy_balance_multiband_body), py::arg("scene"),
            py::arg("n_bands"), py::arg("n_samples") = 64, py::arg("max_depth") = 8,
            py::arg("sun_irradiance") = FloatArray(py::ssize_t{0}),
            py::arg("sky_diffuse_radiance") = FloatArray(py::ssize_t{0}), py::arg("sky_directional_table") = py::none(),
            py::arg("sun_dir_x") = 0.0f, py::arg("sun_dir_y") = 0.0f, py::arg("sun_dir_z") = 1.0f,
            py::arg("two_sided") = true, py::arg("sw_albedos") = py::none(), py::arg("sw_reflectance") = py::none(),
            py::arg("sw_back_reflectance") = py::none(), py::arg("sw_transmittance") = py::none());
    // The spectra and medium optics have empty defaults here too, but the body's shape checks
    // refuse them, so in practice they must be passed. The thermal arrays may be left out unless
    // thermal_mode is set.
    cls.def("run_turbid_leaf_rrt", marks_busy("run_turbid_leaf_rrt", &run_turbid_leaf_rrt_body),
            py::arg("scene"), py::arg("positions"), py::arg("normals"), py::arg("medium_ids"), py::arg("instance_ids"),
            py::arg("active_medium_offsets"), py::arg("active_medium_ids"), py::arg("active_instance_ids"),
            py::arg("n_bands"), py::arg("rays_per_sample") = 64, py::arg("max_depth") = 8,
            py::arg("sun_irradiance") = FloatArray(py::ssize_t{0}),
            py::arg("sky_diffuse_radiance") = FloatArray(py::ssize_t{0}), py::arg("sky_directional_table") = py::none(),
            py::arg("medium_reflectance") = FloatArray(py::ssize_t{0}),
            py::arg("medium_back_reflectance") = FloatArray(py::ssize_t{0}),
            py::arg("medium_transmittance") = FloatArray(py::ssize_t{0}), py::arg("thermal_mode") = false,
            py::arg("instance_lw_radiance") = FloatArray(py::ssize_t{0}),
            py::arg("instance_emissivity") = FloatArray(py::ssize_t{0}), py::arg("sun_dir_x") = 0.0f,
            py::arg("sun_dir_y") = 0.0f, py::arg("sun_dir_z") = 1.0f);
    return cls;
}

}  // namespace vorn::optix
