// Joint thermo-physiology on OptiX: static inputs uploaded once, then per iteration the publish kernel, the
// element and Turbid leaf longwave tracings of the simulator and the solve kernel, with one status download.
#include "resident/optix_joint_thermo_physiology.h"

#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "module/process_fixed_point.h"
#include "optix/optix_scene_manager.h"
#include "optix/simulator.h"
#include "resident/joint_device.h"
#include "resident/joint_state_ids.h"
#include "resident/optix_turbid_residency.h"
#include "resident/resident_leaf_request.h"

namespace vorn::optix {

namespace {

// DeviceMemory reports "CUDA: <label> - <error>"; the driver's failures read "<label>: <error>".
template <class Step>
void labelled(const std::string& label, Step&& step) {
    // Only runtime errors are relabelled; other exceptions pass through. A relabelled error is
    // thrown as a plain std::runtime_error, so a more derived type is lost.
    try {
        step();
    } catch (const std::runtime_error& error) {
        const std::string what = error.what();
        const std::string prefix = "CUDA: " + label + " - ";
        // The prefix must stand at position 0. With the label "joint status", "CUDA: joint status
        // - X" becomes "joint status: X", while an error worded otherwise is rethrown unchanged.
        if (what.rfind(prefix, 0) != 0) throw;
        throw std::runtime_error(label + ": " + what.substr(prefix.size()));
    }
}

// The device arrays of one solve, freed when the solve ends.
class JointArrays {
public:
    DeviceMemory& make(std::uint64_t bytes, const std::string& label) {
        // Growing the vector can relocate its DeviceMemory objects, so a reference from an earlier
        // make may dangle after this line. Callers keep the device pointer instead, or make no
        // further array while they hold the reference.
        arrays_.emplace_back();
        DeviceMemory& memory = arrays_.back();
        // The size is raised to at least 4 bytes, so an empty column still gets a real allocation
        // instead of a zero-byte request.
        labelled(label, [&] { memory.allocate(bytes < 4 ? 4 : bytes, label.c_str()); });
        return memory;
    }
    template <class T>
    const T* hold(const std::vector<T>& values, const std::string& label) {
        DeviceMemory& memory = make(sizeof(T) * values.size(), label);
        // An empty vector skips the upload, yet the caller still receives the pointer of its
        // 4-byte buffer. That buffer holds no element, so kernels must go by the counts in the
        // view.
        if (!values.empty()) labelled(label, [&] { memory.upload(values.data(), sizeof(T) * values.size(), label.c_str()); });
        return memory.as<const T>();
    }

private:
    std::vector<DeviceMemory> arrays_;
};

std::uint32_t device_count(std::uint64_t n) {
    // The value buffer holds kJointValueBlocks floats per element, so the whole block index must
    // fit 32 bits, not just n. With 20 blocks the largest n is 214748364, which gives 4294967280
    // floats. Dividing the limit avoids a product that could wrap.
    if (n > std::numeric_limits<std::uint32_t>::max() / kJointValueBlocks) {
        throw std::overflow_error("OptiX joint thermo-physiology exceeds 32-bit device indexing");
    }
    return static_cast<std::uint32_t>(n);
}

}  // namespace

// Also runs when a solve throws after borrow, which is how a failed solve gives the overrides
// back. The description must therefore outlive the session unless keep_overrides has cleared the
// pointer.
JointSession::~JointSession() {
    values.release();
    if (scene != nullptr) {
        scene->restore_thermal_overrides(std::move(saved_primitive_temperatures), std::move(saved_primitive_emissivities),
                                         std::move(saved_instance_state));
    }
}

// Call this before changing any override, and once per session: a second call on the same
// description would save the solve's own sources as if they were the originals.
void JointSession::borrow(backend::SceneDescription& description) {
    saved_primitive_temperatures = description.primitive_temperatures();
    saved_primitive_emissivities = description.primitive_emissivities();
    saved_instance_state = description.instance_turbid_thermal_state();
    // The pointer is set after the three saves, so if one of them throws, a fresh session has
    // nothing half-saved to restore.
    scene = &description;
}

void require_joint_scene(const JointScene& scene) {
    if (!scene.built) {
        throw std::runtime_error("OptiX joint_thermo_physiology requires a built scene. No fallback was performed.");
    }
    // A scene without instances traces one identity instance per mesh.
    const bool covered = scene.instances > 0 ? scene.table_instances == static_cast<std::uint32_t>(scene.instances)
                                             : scene.table_instances > 0;
    // With 3 instances the tables must number exactly 3; with 0 instances any non-zero table count
    // is accepted.
    if (!covered) {
        throw std::runtime_error(
            "OptiX joint_thermo_physiology requires resident instance lookup tables. No fallback was performed.");
    }
}

namespace {

// The solve's inputs on the device, each array in `arrays`.
void hold_joint_inputs(JointArrays& arrays, JointDeviceView& view, const JointThermoPhysiologyRequest& request,
                       const std::vector<float>& areas) {
    const std::vector<DeviceJointElement> elements = joint_device_elements(request);
    // The view receives bare device pointers while arrays keeps the ownership, so arrays must live
    // until the last kernel that reads the view has finished.
    view.elements = arrays.hold(elements, "joint elements");
    view.domains = arrays.hold(request.domain_ids, "joint domains");
    view.media = arrays.hold(request.transport_medium_ids, "joint media");
    view.instances = arrays.hold(request.transport_instance_ids, "joint instances");
    view.terrain = arrays.hold(request.terrain_primitive_indices, "joint terrain");
    view.primitive_areas = arrays.hold(areas, "joint primitive areas");
    view.emissivity = arrays.hold(request.emissivity, "joint emissivity");
    view.sidedness = arrays.hold(request.sidedness, "joint sidedness");
    view.sensible_derivative = arrays.hold(request.sensible_derivative, "joint sensible_derivative");
    view.latent_coefficient = arrays.hold(request.latent_coefficient, "joint latent_coefficient");
    view.ground_heat = arrays.hold(request.ground_heat, "joint ground_heat");
    view.absorbed_shortwave = arrays.hold(request.absorbed_shortwave, "joint absorbed_shortwave");
    view.absorbed_shortwave_sunlit = arrays.hold(request.absorbed_shortwave_sunlit, "joint absorbed_shortwave_sunlit");
    view.absorbed_shortwave_shaded = arrays.hold(request.absorbed_shortwave_shaded, "joint absorbed_shortwave_shaded");
    view.apar = arrays.hold(request.apar, "joint apar");
    view.apar_sunlit = arrays.hold(request.apar_sunlit, "joint apar_sunlit");
    view.apar_shaded = arrays.hold(request.apar_shaded, "joint apar_shaded");
    view.leaf_width = arrays.hold(request.leaf_width, "joint leaf_width");
    view.stomata_sides = arrays.hold(request.stomata_sides, "joint stomata_sides");
    view.vcmax25 = arrays.hold(request.vcmax25, "joint vcmax25");
    view.jmax25 = arrays.hold(request.jmax25, "joint jmax25");
    view.rd25 = arrays.hold(request.rd25, "joint rd25");
    view.ball_berry_slope = arrays.hold(request.ball_berry_slope, "joint ball_berry_slope");
    view.ball_berry_intercept = arrays.hold(request.ball_berry_intercept, "joint ball_berry_intercept");
    view.quantum_yield = arrays.hold(request.quantum_yield, "joint quantum_yield");
}

// The value blocks of `n` elements, cleared, with the request's initial columns seeded into theirs.
DeviceMemory seeded_joint_values(const JointThermoPhysiologyRequest& request, std::uint64_t n) {
    // The 4ull factor makes the size a 64-bit product of 4 bytes per float, the block count and n.
    const std::uint64_t value_bytes = 4ull * kJointValueBlocks * n;
    DeviceMemory values;
    labelled("joint values", [&] { values.allocate(value_bytes < 4 ? 4 : value_bytes, "joint values"); });
    // Clearing has to come before the seeds, which it would otherwise erase. Blocks that get no
    // seed start at zero.
    labelled("joint values clear", [&] { values.zero("joint values clear"); });
    const auto seed = [&](const std::vector<float>& column, std::uint64_t block, const char* label) {
        if (n == 0) return;
        // Blocks lie one after another, each n floats long: for n = 100, block 7 starts at byte
        // 2800 and takes 400 bytes. The upload reads n floats whatever the column's size, so each
        // seeded column must hold at least n values.
        labelled(label, [&] { values.upload(column.data(), 4 * n, label, 4 * block * n); });
    };
    // The block numbers 0, 7, 8 and 9 are part of the buffer's layout and must agree with what the
    // solve kernel and fill_joint_result_blocks expect there.
    seed(request.initial_temperature, 0, "joint temperature seed");
    seed(request.sunlit_fraction, 7, "joint sunlit fraction seed");
    seed(request.initial_temperature_sunlit, 8, "joint sunlit temperature seed");
    seed(request.initial_temperature_shaded, 9, "joint shaded temperature seed");
    return values;
}

void set_joint_scalars(JointDeviceView& view, const JointThermoPhysiologyRequest& request, std::uint32_t elements,
                       std::uint64_t primitives, std::uint64_t instances) {
    view.element_count = elements;
    view.terrain_count = static_cast<std::uint32_t>(request.terrain_primitive_indices.size());
    // Both counts originate as signed 32-bit values, already refused or clamped when negative, so
    // these two narrowing casts lose nothing.
    view.primitive_count = static_cast<std::uint32_t>(primitives);
    view.instance_count = static_cast<std::uint32_t>(instances);
    view.air_temperature = request.air_temperature;
    view.co2 = request.co2;
    view.relative_humidity = request.relative_humidity;
    view.vapor_pressure = request.vapor_pressure;
    view.pressure = request.pressure;
    view.wind_speed = request.wind_speed;
    view.damping = request.damping;
}

// The scene's sources taken over for the solve; the session gives them back when it ends.
void borrow_joint_sources(JointSession& out, backend::SceneDescription& description, const JointSources& sources) {
    out.result = JointThermoPhysiologyResult{};
    // A buffer left from an earlier use of the session is freed here, before the new solve
    // allocates its own.
    out.values.release();
    out.iteration_dispatches = 0;
    out.scalar_downloads = 0;
    // Saving must precede the three setters below. If one of them throws, the session already
    // holds the originals and its destructor restores them.
    out.borrow(description);
    description.set_primitive_temperatures(sources.primitive_temperatures);
    description.set_primitive_emissivities(sources.primitive_emissivities);
    description.set_instance_turbid_thermal_state(sources.instance_sunlit, sources.instance_shaded,
                                                  sources.instance_fractions, sources.instance_emissivities);
}

// The thermal Turbid leaf pass of every iteration over the domain's resident samples, in the sky's longwave.
TurbidLeafRrtRequest joint_leaf_request(const JointThermoPhysiologyRequest& request,
                                        const turbid::TurbidRadiationMedia& media,
                                        const std::vector<std::int32_t>& active_offsets,
                                        const ResidentDomainView& resident, const float& no_sun, const float& sky) {
    TurbidLeafRrtRequest leaf = resident_leaf_request(media, active_offsets, resident.samples, resident.owner_offsets,
                                                      resident.sample_count, resident.owner_count);
    // With a single band, one float each is enough for the sun and sky inputs that are passed by
    // pointer below.
    leaf.n_bands = 1;
    leaf.rays_per_sample = request.rays_per_element;
    leaf.max_depth = request.max_depth;
    // The request keeps the addresses of no_sun and sky, not their values. Both are taken by
    // reference so that they point at the caller's variables, which must outlive every launch made
    // with this request.
    leaf.sun_irradiance = &no_sun;
    leaf.sky_diffuse_radiance = &sky;
    leaf.thermal_mode = true;
    return leaf;
}

FixedPointStep joint_step(const DeviceMemory& status) {
    JointStatusDevice read{};
    labelled("joint status download", [&] { status.download(&read, sizeof(read), "joint status download"); });
    FixedPointStep step;
    // The status stores its maxima as raw float bits in integer fields, so the bits are
    // reinterpreted, not converted: 0x3F800000 reads as 1.0, where a numeric cast would give
    // 1065353216.
    step.temperature_change = std::bit_cast<float>(read.max_temperature_change);
    step.energy_residual = std::bit_cast<float>(read.max_energy_residual);
    step.physiology_change = std::bit_cast<float>(read.max_physiology_change);
    step.converged = read.all_converged != 0;
    return step;
}

// The final values downloaded into the result, which the session keeps on the device as well.
void finish_joint_result(JointSession& out, const JointThermoPhysiologyRequest& request, DeviceMemory values,
                         FixedPointReport report, std::uint64_t n) {
    std::vector<float> downloaded(kJointValueBlocks * n);
    // Without elements there is nothing to download, and the result blocks are filled from an
    // empty vector.
    if (n > 0) {
        labelled("joint final values download", [&] {
            values.download(downloaded.data(), downloaded.size() * sizeof(float), "joint final values download");
        });
    }
    fill_joint_result_blocks(out.result, downloaded, n);
    out.result.ground_heat = request.ground_heat;
    out.result.report = std::move(report);
    out.result.header[10] = 1;
    out.result.header[11] = 1;
    // The identifier is taken after the download and the filling, so a failure in either consumes
    // none.
    out.result.joint_state_id = take_joint_state_id();
    // The buffer is handed over last. Until then the by-value parameter owns it, so a throw above
    // frees it and leaves the session's values empty.
    out.values = std::move(values);
}

}  // namespace

// Host checks and tables come first, then the scene's overrides are borrowed, the device arrays
// are filled and the fixed point runs. On success the session owns the value buffer and still has
// the overrides on loan; the caller decides whether to call keep_overrides.
void run_joint_thermo_physiology(JointSession& out, Simulator& simulator, SceneManager& scene,
                                 const JointThermoPhysiologyRequest& request) {
    backend::SceneDescription& description = scene.description();
    const std::vector<float> areas = description.get_primitive_areas();
    // The tables are made before facts is filled, because facts records their instance count for
    // the precondition check.
    scene.make_element_tables();
    const JointScene facts{scene.is_built(), description.num_instances(), scene.table_instance_count(),
                           description.n_primitives(), areas.size()};
    OptixTurbidResidency& residency = turbid_residency(scene);
    // This check must come before the domain lookups below, which rely on a domain id that has
    // been found resident.
    const std::uint64_t domain_id = require_joint_preconditions(request, facts, residency.tables());
    const ResidentDomainView resident = residency.resident_domain_buffers(domain_id);
    const turbid::TurbidDomain& domain = residency.turbid_domains().domain_by_id(domain_id);

    const std::uint64_t n = request.elements.count;
    const auto primitives = static_cast<std::uint64_t>(facts.primitives);
    // A negative instance count is treated as zero, which would otherwise turn into a huge
    // unsigned size.
    const auto instances = static_cast<std::uint64_t>(std::max(facts.instances, 0));
    const std::uint32_t n32 = device_count(n);
    const JointSources sources = seed_joint_sources(request, primitives, instances, 0, "OptiX");
    const turbid::TurbidRadiationMedia media = joint_owner_media_tables(
        request, domain, static_cast<std::uint64_t>(description.num_optical_turbid_media()), request.sky_lw_radiance);
    // The index limit, the seeded sources and the media tables are all worked out above this line,
    // so a throw from any of them leaves the scene's overrides untouched.
    borrow_joint_sources(out, description, sources);

    JointArrays arrays;
    JointDeviceView view{};
    hold_joint_inputs(arrays, view, request, areas);
    // Kept apart from arrays because this buffer outlives the solve: it is moved into the session
    // at the end, while the others are freed on return.
    DeviceMemory values = seeded_joint_values(request, n);
    view.values = values.as<float>();
    view.instance_radiance = arrays.make(4 * instances, "joint instance radiance").as<float>();
    set_joint_scalars(view, request, n32, primitives, instances);
    // This must remain the last make on arrays, since the reference is used throughout the loop
    // and another make could relocate the object behind it.
    DeviceMemory& status = arrays.make(sizeof(JointStatusDevice), "joint status");

    EbRrtRequest eb;
    eb.band_type = 1;
    eb.n_samples = request.rays_per_element;
    eb.sky_lw_radiance = request.sky_lw_radiance;
    eb.two_sided = true;
    const std::vector<std::int32_t> active_offsets = resident_active_offsets(media);
    const float no_sun = 0.0f;
    const float sky = request.sky_lw_radiance;
    TurbidLeafRrtRequest leaf = joint_leaf_request(request, media, active_offsets, resident, no_sun, sky);
    // One float per instance, in a buffer that stays in place for the whole solve, so this pointer
    // is set once, unlike the emissivity view, which is renewed in each iteration.
    leaf.instance_lw_radiance_view = view.instance_radiance;
    // The order is fixed: publishing updates the scene's sources, both tracings read them, and the
    // solve needs both tracings' results. Tracing first would use the temperatures of the previous
    // iteration.
    const auto iteration = [&](bool commit) {
        // The scene's device buffers are asked for again in every pass, so no pointer from an
        // earlier pass is reused.
        const DeviceInstanceTurbidThermalState& instance_state = scene.device_instance_turbid_thermal_state();
        publish_joint_sources(view, {scene.device_primitive_temperatures(), instance_state.sunlit_temperature.as<float>(),
                                     instance_state.shaded_temperature.as<float>(),
                                     instance_state.sunlit_fraction.as<float>(), instance_state.emissivity.as<float>()});
        const EbRrtDeviceResult mesh = simulator.run_energy_balance(scene, eb);
        leaf.instance_emissivity_view = instance_state.emissivity.as<const float>();
        const TurbidLeafRrtDeviceResult turbid = simulator.run_turbid_leaf_rrt(scene, leaf);
        // The mesh and Turbid results are read together here, so the second tracing must leave the
        // first one's output intact.
        solve_joint_elements(view, {mesh.top, mesh.bottom, turbid.top, turbid.bottom, resident.samples,
                                    resident.owner_offsets},
                             status.as<JointStatusDevice>(), commit);
    };

    FixedPointReport report = backend::run_damped_fixed_point(
        request.max_iterations, request.convergence_tolerance, request.energy_tolerance, request.physiology_tolerance,
        [] {},
        [&] {
            iteration(true);
            // The status is read only after the solve kernel has been given it to fill. The
            // counters below rise after the download, so a failed download is counted in neither.
            const FixedPointStep step = joint_step(status);
            out.iteration_dispatches += 1;
            out.scalar_downloads += 1;
            return step;
        },
        [&] { iteration(false); });

    // The view still holds the buffer's pointer after this move, so no kernel may be launched
    // through it from here on.
    finish_joint_result(out, request, std::move(values), std::move(report), n);
}

}  // namespace vorn::optix
