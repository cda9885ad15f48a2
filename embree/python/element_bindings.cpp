/*
 * Exposes the CPU element and leaf-sample tracers to Python. Each call turns its array arguments
 * into C-contiguous arrays, checks shapes, lengths and value ranges, and only then hands raw
 * pointers to a tracer. Those pointers borrow from the converted arrays, which therefore have to
 * outlive the trace. An optional array with no elements counts as not given and mostly reaches the
 * tracer as a null pointer. The tallies come back as vectors and are copied into new NumPy arrays,
 * returned as a plain tuple by the single-band call and in a dict with an execution identity by
 * the other two.
 */
#include "embree/python/element_bindings.h"

#include <cstring>
#include <span>
#include <stdexcept>
#include <string>

#include "core/python/slip_warnings.h"
#include "core/workflow_input_checks.h"
#include "embree/element_rt.h"
#include "embree/embree_scene_manager.h"
#include "embree/embree_turbid_leaf_rrt.h"
#include "module/buffer_checks.h"
#include "module/execution_identity.h"
#include "module/python/busy_calls.h"
#include "module/python/envelopes.h"
#include "module/python/progress_argument.h"

namespace py = pybind11;

namespace vorn::embree {

namespace {

// None gives an empty array; anything else is converted to C-contiguous float32.
CpuFloatArray optional_float_array(const py::object& value) {
    // The result has one dimension of length 0, so size() is 0 and data_or_null later turns it
    // into a null pointer.
    if (value.is_none()) return CpuFloatArray(py::ssize_t{0});
    // An input that is already C-contiguous float32 is shared, not copied; anything else gets a
    // converted copy. A failed conversion raises the Python error.
    return CpuFloatArray(value);
}

// An array with no element counts as absent.
template <typename T>
const T* data_or_null(const py::array_t<T, py::array::c_style | py::array::forcecast>& array) {
    // An empty array may still have a non-null data pointer, so the decision rests on the size and
    // not on the pointer.
    return array.size() > 0 ? array.data() : nullptr;
}

// Counts elements over all dimensions, not rows: a [3, 16, 32] table gives 1536.
std::size_t length_of(const py::array& array) { return static_cast<std::size_t>(array.size()); }

// pybind11 turns std::runtime_error into a Python RuntimeError, which is what callers see for the
// shape and length failures raised here.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// The four shortwave optics arguments of the element tracers, converted.
struct ShortwaveOptics {
    // These arrays own, or share with the caller's NumPy arrays, the memory that the tracer
    // pointers and the spans below refer to, so the struct must live until the tracer returns.
    CpuFloatArray albedos;
    CpuFloatArray reflectance;
    CpuFloatArray back_reflectance;
    CpuFloatArray transmittance;

    // Conversion only: neither lengths nor values are checked here, so a caller runs the require_
    // methods before passing the pointers on.
    ShortwaveOptics(const py::object& albedos_arg, const py::object& reflectance_arg,
                    const py::object& back_reflectance_arg, const py::object& transmittance_arg)
        : albedos(optional_float_array(albedos_arg)),
          reflectance(optional_float_array(reflectance_arg)),
          back_reflectance(optional_float_array(back_reflectance_arg)),
          transmittance(optional_float_array(transmittance_arg)) {}

    // The span borrows the array's memory and is empty when the argument was absent.
    std::span<const float> values_of(const CpuFloatArray& array) const { return {array.data(), length_of(array)}; }

    // Hands all four tables to the fraction check under their Python argument names, whichever of
    // them the tracer will end up using.
    void require_physical() const {
        backend::require_tables_in({{values_of(albedos), "sw_albedos"},
                                        {values_of(reflectance), "sw_reflectance"},
                                        {values_of(back_reflectance), "sw_back_reflectance"},
                                        {values_of(transmittance), "sw_transmittance"}},
                                   core::kFractionRange);
    }

    // As the multiband walk reads them: split optics when all three are given, else the albedos;
    // `values` is the count each must hold.
    void require_length(std::size_t values, const char* what) const {
        // All or nothing: if only two of the three split arrays have elements, the albedos are the
        // ones measured. With 4 bands and 100 primitives each array that counts needs 400 values.
        const bool split = reflectance.size() > 0 && back_reflectance.size() > 0 && transmittance.size() > 0;
        if (!split) {
            // Empty albedos pass this test, because require_array_length treats an array without
            // elements as not given.
            require_array_length(albedos, values, "sw_albedos", what);
        } else if (length_of(reflectance) < values || length_of(back_reflectance) < values ||
                   length_of(transmittance) < values) {
            // One message covers the three arrays, so it does not tell the caller which of them
            // was too short.
            fail(std::string("sw_reflectance, sw_back_reflectance and sw_transmittance must each hold at least ") +
                 what + " values");
        }
    }
};

// A converted radiance array of the shared checks.
void require_radiances(const CpuFloatArray& values, const char* name) {
    // A raw pointer and a count are passed, so the array is checked as one flat run of values
    // whatever its dimensions.
    backend::require_values_in(values.data(), length_of(values), core::kFluxRange, name);
}

// The number of dimensions is tested first because pybind11's shape(i) throws its own index error
// for an axis the array lacks; the short-circuit keeps the message below for those cases.
void require_sky_table_shape(const CpuFloatArray& table, std::int32_t n_bands) {
    if (table.ndim() != 3 || table.shape(0) != n_bands || table.shape(1) != 16 || table.shape(2) != 32) {
        fail("sky_directional_table must have shape [n_bands, 16, 32]");
    }
}

// Kept separate from the turbid leaf identity, which uses the same backend and workflow but adds a
// further label.
ExecutionIdentity radiation_field_identity() {
    return make_execution_identity(NativeBackend::embree, NativeWorkflow::radiation_field_process, "cpu");
}

// Traces a single band and returns the tuple (top, bottom) with one value per primitive. Unlike
// the multiband call it adds no identity envelope, so Python code unpacks the result directly.
py::tuple run_energy_balance_body(const EmbreeSceneManager& scene, std::int32_t n_samples, std::int32_t max_depth,
                                  std::int32_t band_type, const py::object& sun_irradiance_arg,
                                  const py::object& sky_diffuse_radiance_arg, float sky_lw_radiance, float sun_dir_x,
                                  float sun_dir_y, float sun_dir_z, bool two_sided, const py::object& sw_albedos_arg,
                                  const py::object& sw_reflectance_arg, const py::object& sw_back_reflectance_arg,
                                  const py::object& sw_transmittance_arg) {
    backend::warn_tiled_layout(scene, "run_energy_balance_cpu");
    // The converted arrays are named locals, not temporaries, because the tracer call below
    // receives bare pointers into them.
    const CpuFloatArray sun_irradiance = optional_float_array(sun_irradiance_arg);
    const CpuFloatArray sky_diffuse_radiance = optional_float_array(sky_diffuse_radiance_arg);
    const ShortwaveOptics optics(sw_albedos_arg, sw_reflectance_arg, sw_back_reflectance_arg, sw_transmittance_arg);
    backend::require_value_in(sky_lw_radiance, core::kFluxRange, "sky_lw_radiance");
    require_radiances(sun_irradiance, "sun_irradiance");
    require_radiances(sky_diffuse_radiance, "sky_diffuse_radiance");
    backend::require_sun_direction(sun_dir_x, sun_dir_y, sun_dir_z);
    // The clamp comes before the cast: a negative count would otherwise become a huge std::size_t
    // and be used as a required length and as an output shape.
    const auto n = static_cast<std::size_t>(std::max(scene.description().n_primitives(), 0));
    // Only shortwave hits read the albedo of the element they land on.
    if (band_type != 1) require_array_length(optics.albedos, n, "sw_albedos", "n_primitives");
    // Runs for every band_type, so albedos that skipped the length test above still go through the
    // range check.
    optics.require_physical();

    const ElementRadiationResult result = run_element_rt_cpu(
        scene, n_samples, max_depth, band_type, data_or_null(sun_irradiance), data_or_null(sky_diffuse_radiance),
        sky_lw_radiance, sun_dir_x, sun_dir_y, sun_dir_z, two_sided, data_or_null(optics.albedos),
        data_or_null(optics.reflectance), data_or_null(optics.back_reflectance), data_or_null(optics.transmittance),
        0, borrow_batch_report(py::none()));
    // The braces build a shape with the single extent n. If the tracer left a side empty, that
    // side comes back as n zeros.
    return py::make_tuple(float_array_or_zeros({n}, result.top), float_array_or_zeros({n}, result.bottom));
}

// Traces n_bands bands in one run. The optics are flat arrays of n_bands * n_primitives values,
// and the payload is wrapped with an identity that names the backend and workflow.
py::dict run_energy_balance_multiband_body(const EmbreeSceneManager& scene, std::int32_t n_bands,
                                           std::int32_t n_samples, std::int32_t max_depth,
                                           const py::object& sun_irradiance_arg,
                                           const py::object& sky_diffuse_radiance_arg,
                                           const py::object& sky_directional_table_arg, float sun_dir_x,
                                           float sun_dir_y, float sun_dir_z, bool two_sided,
                                           const py::object& sw_albedos_arg, const py::object& sw_reflectance_arg,
                                           const py::object& sw_back_reflectance_arg,
                                           const py::object& sw_transmittance_arg) {
    backend::warn_tiled_layout(scene, "run_energy_balance_multiband_cpu");
    const CpuFloatArray sun_irradiance = optional_float_array(sun_irradiance_arg);
    const CpuFloatArray sky_diffuse_radiance = optional_float_array(sky_diffuse_radiance_arg);
    const CpuFloatArray sky_directional_table = optional_float_array(sky_directional_table_arg);
    const ShortwaveOptics optics(sw_albedos_arg, sw_reflectance_arg, sw_back_reflectance_arg, sw_transmittance_arg);
    // Tests the argument and not the converted array, so an array passed without elements must
    // still have the right shape; only None skips the check. A negative n_bands can match no
    // shape, so with a table given this error comes before the next one.
    if (!sky_directional_table_arg.is_none()) require_sky_table_shape(sky_directional_table, n_bands);
    // Has to come before the cast to std::size_t, where -1 would turn into an enormous band count.
    // pybind11 maps std::invalid_argument to ValueError, while the length failures below are
    // RuntimeError. Zero bands are accepted.
    if (n_bands < 0) throw std::invalid_argument("n_bands must not be negative");
    const auto n = static_cast<std::size_t>(std::max(scene.description().n_primitives(), 0));
    const auto bands = static_cast<std::size_t>(n_bands);
    require_array_length(sun_irradiance, bands, "sun_irradiance", "n_bands");
    require_array_length(sky_diffuse_radiance, bands, "sky_diffuse_radiance", "n_bands");
    // Length is tested before the values, so short optics are reported as short even if they also
    // hold values out of range.
    optics.require_length(bands * n, "n_bands * n_primitives");
    optics.require_physical();
    require_radiances(sun_irradiance, "sun_irradiance");
    require_radiances(sky_diffuse_radiance, "sky_diffuse_radiance");
    require_radiances(sky_directional_table, "sky_directional_table");
    backend::require_sun_direction(sun_dir_x, sun_dir_y, sun_dir_z);

    // Absent inputs arrive as null pointers. Everything borrowed here belongs to locals of this
    // function, which stay alive until the call returns.
    const ElementRadiationResult result = run_radiation_field_cpu(
        scene, n_bands, n_samples, max_depth, data_or_null(sun_irradiance), data_or_null(sky_diffuse_radiance),
        data_or_null(sky_directional_table), sun_dir_x, sun_dir_y, sun_dir_z, two_sided, data_or_null(optics.albedos),
        data_or_null(optics.reflectance), data_or_null(optics.back_reflectance), data_or_null(optics.transmittance),
        0, borrow_batch_report(py::none()));
    // Top and bottom have a row per band, while the sunlit fraction has one value per primitive
    // and no band axis.
    py::tuple payload = py::make_tuple(float_array_or_zeros({bands, n}, result.top),
                                       float_array_or_zeros({bands, n}, result.bottom),
                                       float_array_or_zeros({n}, result.sunlit_fraction));
    return wrap_payload(std::move(payload), radiation_field_identity());
}

// Traces from leaf sample points instead of scene primitives. The array parameters are converted
// by pybind11 before the body starts, so an input that is not needed is passed as an empty array;
// only the sky table may be None. The checks run from shapes to indices to values, and the request
// is filled after all of them have passed.
py::dict run_turbid_leaf_rrt_body(const EmbreeSceneManager& scene, const CpuFloatArray& positions,
                                  const CpuFloatArray& normals, const CpuIntArray& medium_ids,
                                  const CpuIntArray& instance_ids, const CpuIntArray& active_medium_offsets,
                                  const CpuIntArray& active_medium_ids, const CpuIntArray& active_instance_ids,
                                  std::int32_t n_bands, std::int32_t rays_per_sample, std::int32_t max_depth,
                                  const CpuFloatArray& sun_irradiance, const CpuFloatArray& sky_diffuse_radiance,
                                  const py::object& sky_directional_table_arg, const CpuFloatArray& medium_reflectance,
                                  const CpuFloatArray& medium_back_reflectance,
                                  const CpuFloatArray& medium_transmittance, bool thermal_mode,
                                  const CpuFloatArray& instance_lw_radiance, const CpuFloatArray& instance_emissivity,
                                  float sun_dir_x, float sun_dir_y, float sun_dir_z) {
    // The row count of positions defines the number of samples, and the other per-sample arrays
    // are measured against it.
    if (positions.ndim() != 2 || positions.shape(1) != 3) fail("positions must have shape [n_leaf_samples, 3]");
    const py::ssize_t n = positions.shape(0);
    if (normals.ndim() != 2 || normals.shape(1) != 3 || normals.shape(0) != n) {
        fail("normals must have the same [n_leaf_samples, 3] shape");
    }
    if (medium_ids.ndim() != 1 || medium_ids.shape(0) != n) fail("medium_ids must have shape [n_leaf_samples]");
    if (instance_ids.ndim() != 1 || instance_ids.shape(0) != n) fail("instance_ids must have shape [n_leaf_samples]");
    // n + 1 offsets delimit n lists: for three samples, offsets 0, 2, 2, 5 describe lists of 2, 0
    // and 3 entries. The shape is required even when the active lists themselves are empty.
    if (active_medium_offsets.ndim() != 1 || active_medium_offsets.shape(0) != n + 1) {
        fail("active_medium_offsets must have shape [n_leaf_samples + 1]");
    }
    // Stricter than the multiband function, which also accepts zero bands.
    if (n_bands < 1) fail("n_bands must be positive");
    // Starts empty, so when the argument is None the request gets a null table pointer.
    CpuFloatArray sky_directional_table(py::ssize_t{0});
    if (!sky_directional_table_arg.is_none()) {
        sky_directional_table = CpuFloatArray(sky_directional_table_arg);
        require_sky_table_shape(sky_directional_table, n_bands);
    }
    // Both counts are narrowed to std::int32_t when the request is filled, so their size is tested
    // while they are still 64 bits wide.
    require_device_index(static_cast<std::uint64_t>(n), "n_leaf_samples");
    require_device_index(static_cast<std::uint64_t>(active_medium_ids.size()), "active_medium_ids");

    // Everything the tracer reads by index is checked here, before any ray is traced.
    const auto media = static_cast<std::int64_t>(scene.description().num_optical_turbid_media());
    const auto bands = static_cast<std::size_t>(n_bands);
    const std::int32_t* own = medium_ids.data();
    for (py::ssize_t k = 0; k < n; ++k) {
        // Only the upper end is tested, because a negative id is a valid entry. With 3 media, -1,
        // 0 and 2 pass and 3 fails.
        if (own[k] >= media) fail("medium_ids must name optical turbid media of the scene or be negative");
    }
    // The lists count only when ids and instances both have elements. Otherwise their contents are
    // not checked and the request gets null for all three list pointers.
    const bool active_lists = active_medium_ids.size() > 0 && active_instance_ids.size() > 0;
    if (active_lists) {
        std::vector<std::uint64_t> offsets(static_cast<std::size_t>(n + 1));
        const std::int32_t* raw = active_medium_offsets.data();
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            // a negative offset wraps far past every buffer and fails the range test
            offsets[i] = static_cast<std::uint64_t>(static_cast<std::int64_t>(raw[i]));
        }
        // The offsets index active_medium_ids, so the number of ids is the limit they are
        // validated against.
        validate_offsets(offsets.data(), offsets.size(), offsets.size(),
                         static_cast<std::uint64_t>(active_medium_ids.size()), "active medium");
        // The two arrays are read in parallel, entry by entry. Surplus instances are accepted;
        // missing ones would leave an id without a partner.
        if (active_instance_ids.size() < active_medium_ids.size()) {
            fail("active_instance_ids must hold one instance per active medium id");
        }
        const std::int32_t* ids = active_medium_ids.data();
        for (py::ssize_t a = 0; a < active_medium_ids.size(); ++a) {
            // Unlike medium_ids, an entry here may not be negative, since each one has to name a
            // medium.
            if (ids[a] < 0 || ids[a] >= media) fail("active_medium_ids must name optical turbid media of the scene");
        }
    }
    // Empty irradiance arrays pass and become null pointers in the request; an array with elements
    // must cover every band.
    require_array_length(sun_irradiance, bands, "sun_irradiance", "n_bands");
    require_array_length(sky_diffuse_radiance, bands, "sky_diffuse_radiance", "n_bands");
    backend::require_sample_geometry(positions.data(), normals.data(), static_cast<std::size_t>(n));
    const std::int64_t instances = scene.description().num_instances();
    backend::require_sample_instances(instance_ids.data(), static_cast<std::size_t>(n), instances, "instance_ids");
    if (active_lists) {
        // Measured by the number of medium ids, not of instances, so surplus entries at the end
        // are left out. The length test above guarantees that this many can be read.
        backend::require_sample_instances(active_instance_ids.data(), length_of(active_medium_ids), instances,
                                          "active_instance_ids");
    }
    backend::require_sun_direction(sun_dir_x, sun_dir_y, sun_dir_z);
    require_radiances(sun_irradiance, "sun_irradiance");
    require_radiances(sky_diffuse_radiance, "sky_diffuse_radiance");
    require_radiances(sky_directional_table, "sky_directional_table");
    // The three tables are used together or not at all; if one is empty, null goes into the
    // request for all of them.
    const bool medium_optics =
        medium_reflectance.size() > 0 && medium_back_reflectance.size() > 0 && medium_transmittance.size() > 0;
    if (medium_optics) {
        // One value per medium and band: 2 media with 5 bands need 10 values in each table.
        const std::size_t rows = static_cast<std::size_t>(media) * bands;
        if (length_of(medium_reflectance) < rows || length_of(medium_back_reflectance) < rows ||
            length_of(medium_transmittance) < rows) {
            fail("medium_reflectance, medium_back_reflectance and medium_transmittance must each hold at least "
                 "n_media * n_bands values");
        }
    }
    if (thermal_mode) {
        // This inner name hides the signed 64-bit count declared above, because the length helper
        // takes a std::size_t.
        const auto instances = static_cast<std::size_t>(scene.description().num_instances());
        // An empty array passes here even in thermal mode and reaches the request as null.
        require_array_length(instance_lw_radiance, instances, "instance_lw_radiance", "num_instances");
        require_array_length(instance_emissivity, instances, "instance_emissivity", "num_instances");
    }
    const auto values = [](const CpuFloatArray& a) { return std::span<const float>(a.data(), length_of(a)); };
    // The tables are checked whether or not they will be used, so the medium tables are included
    // when one of them is empty, and the emissivities outside thermal mode.
    backend::require_tables_in({{values(medium_reflectance), "medium_reflectance"},
                                {values(medium_back_reflectance), "medium_back_reflectance"},
                                {values(medium_transmittance), "medium_transmittance"},
                                {values(instance_emissivity), "instance_emissivity"}},
                               core::kFractionRange);
    backend::require_tables_in({{values(instance_lw_radiance), "instance_lw_radiance"}}, core::kFluxRange);

    // The request holds borrowed pointers only. The arrays behind them are parameters and locals
    // of this function, so it must not be kept beyond the tracer call.
    TurbidLeafRrtCpuRequest request;
    request.positions = positions.data();
    request.normals = normals.data();
    request.medium_ids = medium_ids.data();
    request.instance_ids = instance_ids.data();
    // Offsets, ids and instances are set or cleared together, so the tracer does not get offsets
    // into a list that was skipped by the checks.
    request.active_medium_offsets = active_lists ? active_medium_offsets.data() : nullptr;
    request.active_medium_ids = active_lists ? active_medium_ids.data() : nullptr;
    request.active_instance_ids = active_lists ? active_instance_ids.data() : nullptr;
    request.n_samples = static_cast<std::int32_t>(n);
    request.n_active = static_cast<std::int32_t>(active_medium_ids.size());
    request.n_bands = n_bands;
    request.rays_per_sample = rays_per_sample;
    request.max_depth = max_depth;
    request.sun_irradiance = data_or_null(sun_irradiance);
    request.sky_diffuse_radiance = data_or_null(sky_diffuse_radiance);
    request.sky_directional_table = data_or_null(sky_directional_table);
    request.medium_reflectance = medium_optics ? medium_reflectance.data() : nullptr;
    request.medium_back_reflectance = medium_optics ? medium_back_reflectance.data() : nullptr;
    request.medium_transmittance = medium_optics ? medium_transmittance.data() : nullptr;
    request.thermal_mode = thermal_mode;
    // Outside thermal mode the pointers are null even if the caller filled the arrays, because
    // their lengths were not checked in that case.
    request.instance_lw_radiance = thermal_mode ? data_or_null(instance_lw_radiance) : nullptr;
    request.instance_emissivity = thermal_mode ? data_or_null(instance_emissivity) : nullptr;
    request.sun_direction[0] = sun_dir_x;
    request.sun_direction[1] = sun_dir_y;
    request.sun_direction[2] = sun_dir_z;
    request.batch_report = borrow_batch_report(py::none());  // Ctrl-C stops the run between batches

    const TurbidLeafRrtResult result = run_turbid_leaf_rrt_cpu(scene, request);
    const auto samples = static_cast<std::size_t>(n);
    // Band first, sample second, in C order: with 2 bands and 3 samples, entry [1, 2] is element 1
    // * 3 + 2 = 5 of the tracer's vector.
    const std::vector<std::size_t> tally{bands, samples};
    py::tuple payload = py::make_tuple(
        float_array_or_zeros(tally, result.top), float_array_or_zeros(tally, result.bottom),
        float_array_or_zeros(tally, result.direct_top), float_array_or_zeros(tally, result.direct_bottom),
        float_array_or_zeros({samples}, result.sunlit_probability));
    // The added label tells these results apart from those of the multiband call, which reports
    // the same backend and workflow.
    return wrap_payload(std::move(payload),
                        make_execution_identity(NativeBackend::embree, NativeWorkflow::radiation_field_process, "cpu",
                                                "turbid_leaf_rrt"));
}

}  // namespace

// Copies instead of wrapping the vector, so the returned array does not depend on the tracer
// result, which dies with the calling function.
py::array_t<float> float_array_or_zeros(const std::vector<std::size_t>& shape, const std::vector<float>& values) {
    std::size_t total = 1;
    // A shape {2, 3} gives 6. Any zero extent gives 0, and then neither branch below touches
    // memory.
    for (std::size_t extent : shape) total *= extent;
    // pybind11 allocates this memory without clearing it, so one of the branches below has to fill
    // every element.
    py::array_t<float> array(std::vector<py::ssize_t>(shape.begin(), shape.end()));
    float* out = array.mutable_data();
    // Only an exact match is copied. Any other length, not just an empty vector, yields zeros, so
    // a size mismatch does not raise an error here.
    if (values.size() == total) {
        if (total > 0) std::memcpy(out, values.data(), total * sizeof(float));
    } else if (total > 0) {
        // All bits zero is 0.0f in IEEE float, so clearing bytes is enough.
        std::memset(out, 0, total * sizeof(float));
    }
    return array;
}

void require_array_length(const CpuFloatArray& array, std::size_t required, std::string_view name,
                          std::string_view what) {
    // With required = 12, sizes 0, 12 and 20 return and 5 throws. Callers that cannot do without
    // the array must test for emptiness themselves.
    if (array.size() == 0 || static_cast<std::size_t>(array.size()) >= required) return;
    std::string message(name);
    message += " must hold at least ";
    message += what;
    message += " values";
    throw std::runtime_error(message);
}

// pybind11 pairs each py::arg with a parameter of the body by position. Many neighbours share a
// type, so swapping two names would still compile and would send values to the wrong input.
void bind_run_energy_balance_multiband_cpu(py::module_& m) {
    m.def("run_energy_balance_multiband_cpu",
          marks_busy("run_energy_balance_multiband_cpu", &run_energy_balance_multiband_body), py::arg("scene"),
          py::arg("n_bands"), py::arg("n_samples") = 64, py::arg("max_depth") = 8,
          py::arg("sun_irradiance") = py::none(), py::arg("sky_diffuse_radiance") = py::none(),
          py::arg("sky_directional_table") = py::none(), py::arg("sun_dir_x") = 0.0, py::arg("sun_dir_y") = 0.0,
          py::arg("sun_dir_z") = 1.0, py::arg("two_sided") = true, py::arg("sw_albedos") = py::none(),
          py::arg("sw_reflectance") = py::none(), py::arg("sw_back_reflectance") = py::none(),
          py::arg("sw_transmittance") = py::none());
}

// With the default band_type of 0, albedos that are given must cover every primitive.
void bind_run_energy_balance_cpu(py::module_& m) {
    m.def("run_energy_balance_cpu", marks_busy("run_energy_balance_cpu", &run_energy_balance_body), py::arg("scene"),
          py::arg("n_samples") = 64, py::arg("max_depth") = 8, py::arg("band_type") = 0,
          py::arg("sun_irradiance") = py::none(), py::arg("sky_diffuse_radiance") = py::none(),
          py::arg("sky_lw_radiance") = 0.0, py::arg("sun_dir_x") = 0.0, py::arg("sun_dir_y") = 0.0,
          py::arg("sun_dir_z") = 1.0, py::arg("two_sided") = true, py::arg("sw_albedos") = py::none(),
          py::arg("sw_reflectance") = py::none(), py::arg("sw_back_reflectance") = py::none(),
          py::arg("sw_transmittance") = py::none());
}

// Some arguments without a default follow others that have one. A caller who leaves out
// rays_per_sample or max_depth therefore has to pass the later ones by keyword.
void bind_run_turbid_leaf_rrt_cpu(py::module_& m) {
    m.def("run_turbid_leaf_rrt_cpu", marks_busy("run_turbid_leaf_rrt_cpu", &run_turbid_leaf_rrt_body), py::arg("scene"),
          py::arg("positions"), py::arg("normals"), py::arg("medium_ids"), py::arg("instance_ids"),
          py::arg("active_medium_offsets"), py::arg("active_medium_ids"), py::arg("active_instance_ids"),
          py::arg("n_bands"), py::arg("rays_per_sample") = 64, py::arg("max_depth") = 8, py::arg("sun_irradiance"),
          py::arg("sky_diffuse_radiance"), py::arg("sky_directional_table") = py::none(), py::arg("medium_reflectance"),
          py::arg("medium_back_reflectance"), py::arg("medium_transmittance"), py::arg("thermal_mode") = false,
          py::arg("instance_lw_radiance"), py::arg("instance_emissivity"), py::arg("sun_dir_x") = 0.0,
          py::arg("sun_dir_y") = 0.0, py::arg("sun_dir_z") = 1.0);
}

}  // namespace vorn::embree
