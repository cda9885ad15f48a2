#pragma once
// The Vulkan backend's scene: the shared scene description on the host, the acceleration structures
// made from it on the device, and the base ray-query pipeline of closest-hit queries.
#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/instance_seams.h"
#include "core/optical_turbid_media.h"
#include "core/scene_description.h"
#include "core/scene_records.h"
#include "core/stated_settings.h"
#include "core/traced_scene.h"
#include "module/optical_results.h"
#include "module/owner_process.h"
#include "module/progress.h"
#include "vulkan/acceleration_structure.h"
#include "vulkan/buffer.h"
#include "vulkan/compute_job.h"
#include "vulkan/device_scene_tables.h"
#include "vulkan/forward_flux.h"
#include "vulkan/joint_state.h"
#include "vulkan/microwave_wavefront_bindings.h"
#include "vulkan/pipelines.h"
#include "vulkan/vulkan_lidar_bindings.h"
#include "vulkan/workflow_resources.h"

namespace vorn::turbid {
struct TurbidRadiationMedia;
}

namespace vorn::vulkan {

using backend::Emitter;
using backend::HitRecord;
using backend::HostMesh;
using backend::MeshInstance;
using backend::OpticalTurbidMediaTable;
using backend::PrimitiveRecord;
using backend::RepetitiveConfig;
using backend::SceneDescription;
using backend::SensorConfig;
using backend::SkyConfig;
using backend::SurfaceMaterial;
using backend::TraceRay;

class VulkanContext;

using Float3 = std::array<float, 3>;
using Index3 = std::array<std::int32_t, 3>;

// The Vulkan backend's own rules of the shared scene description.
extern const backend::SceneDescriptionRules kVulkanSceneRules;

// The device objects of one mesh of the description, made by build.
struct MeshStructures {
    std::unique_ptr<Buffer> vertex_buffer;
    std::unique_ptr<Buffer> index_buffer;
    std::unique_ptr<AccelerationStructure> blas;
};

// Row-major 3x4 holding the transpose of the inverse of the transform's linear part (translation 0);
// a singular linear part is an std::invalid_argument.
std::array<float, 12> instance_normal_matrix(const float* transform);

// Grow-on-demand device buffers of one workflow, one per storage slot, kept by the scene manager
// between calls.
template <std::size_t N>
struct WorkflowBuffers {
    std::array<std::unique_ptr<Buffer>, N> slots;
};
using LidarResources = WorkflowBuffers<std::size(kLidarBindings)>;
using MicrowaveResources = WorkflowBuffers<std::size(kMicrowaveWavefrontBindings)>;
struct MicrowaveWavefrontRequest;

// Rays per submission of a closest-hit query: the dispatch limit at 64 rays per workgroup and the
// largest storage-buffer range at 32 bytes per ray, whichever is smaller.
std::uint64_t trace_batch_rays(std::uint64_t max_storage_buffer_range, std::uint32_t max_workgroups_x);

// Where the members not defined inline here live, by group (all in vulkan/):
//   vulkan_scene_manager.cpp    construction, refit_ias, clear_for_reuse, mark_built, store_joint_state
//   vulkan_scene_build.cpp      build, build_reuse_geometry, the acceleration structures and scene bounds,
//                               the trace, workflow, optical and flux pipelines
//   trace_closest.cpp           trace_closest, trace_batch, material_reflectance_at_band
//   forward_flux.cpp            simulate_flux, simulate_forward_radiation, run_forward_photons
//   vulkan_energy_balance.cpp   run_energy_balance_transport, run_energy_balance_gpu,
//                               run_energy_balance_multiband_gpu
//   vulkan_turbid_leaf_rrt.cpp  run_turbid_leaf_rrt_gpu, run_turbid_leaf_rrt_resident
//   vulkan_lidar.cpp            simulate_lidar
//   microwave_wavefront.cpp     run_microwave_wavefront
//   backward_optical.cpp        simulate_backward, simulate_brf
class VulkanSceneManager {
public:
    VulkanSceneManager(VulkanContext& context, std::string trace_shader);
    ~VulkanSceneManager();
    VulkanSceneManager(const VulkanSceneManager&) = delete;
    VulkanSceneManager& operator=(const VulkanSceneManager&) = delete;

    // Every edit of the scene goes through the description; an edit of its meshes or instances leaves
    // the scene unbuilt until build, build_reuse_geometry or refit_ias.
    SceneDescription& description() { return description_; }
    const SceneDescription& description() const { return description_; }
    // What the user's calls stated of the band count and the radiance mode (the warnings read it).
    backend::StatedSettings& stated_settings() { return stated_settings_; }
    const backend::StatedSettings& stated_settings() const { return stated_settings_; }
    // Held by every Python workflow on the scene (module/python/busy_calls.h).
    const BusyMark& busy_mark() const { return description_.busy_mark(); }
    // The context's: the manager is usable where its context is.
    const OwnerProcess& owner_process() const;

    // --- acceleration structures -------------------------------------------------------------------
    void build();
    void build_reuse_geometry();
    void refit_ias();
    // The description's clear_for_reuse; the scene is unbuilt afterwards, its structures stay.
    void clear_for_reuse();
    // A moved instance unbuilds it too: the structures trace the record of the last build or refit, which a
    // build_reuse_geometry() keeps.
    bool is_built() const { return built_ && description_.traced().geometry_revision() == description_.geometry_revision(); }
    // Whether the bounds of a traced scene exist: a moved instance leaves them as traced until refit_ias().
    bool has_traced_bounds() const { return built_; }
    std::uint64_t geometry_build_revision() const { return geometry_build_revision_; }
    float max_height() const { return aabb()[5]; }
    float min_height() const { return aabb()[2]; }
    // min x, y, z, max x, y, z as of the last build or refit
    const std::array<float, 6>& aabb() const { return description_.traced_bounds(); }
    bool is_populate_primitive_soa() const { return true; }
    void set_populate_primitive_soa(bool) {}
    std::uint64_t tlas_device_address() const { return tlas_ ? tlas_->device_address : 0; }
    // Per mesh, the order of its triangles in the structures of the last build (structure_order.h).
    const StructureOrders& structure_orders() const { return structure_orders_; }

    // --- queries ---------------------------------------------------------------------------------
    std::vector<HitRecord> trace_closest(const std::vector<TraceRay>& rays);
    float material_reflectance_at_band(std::int32_t material_id, std::int32_t band, bool back_face) const;
    std::uint64_t trace_ray_capacity() const { return trace_ray_capacity_; }

    // --- forward photons (forward_flux.cpp) ------------------------------------------------------------
    // Flux maps over nx x ny columns; max_bounces 0 (or below) records every event.
    FluxResult simulate_flux(std::int32_t nx, std::int32_t ny, std::int64_t num_photons, std::int32_t num_bands,
                             float prob_sun, std::int32_t max_bounces, std::int32_t max_depth, std::int32_t rr_depth,
                             bool decompose, ProgressCallback progress);
    // The absorbed radiation field over nx x ny columns and the layers between layer_heights.
    ForwardRadiationResult simulate_forward_radiation(std::int32_t nx, std::int32_t ny,
                                                      const std::vector<float>& layer_heights,
                                                      std::int64_t num_photons, std::int32_t num_bands, bool per_leaf,
                                                      float prob_sun, std::int32_t max_depth, std::int32_t rr_depth,
                                                      std::int32_t terrain_instance_id, bool decompose,
                                                      ProgressCallback progress);
    // --- element radiation ------------------------------------------------------------------------
    // Radiation arriving at the front (top) and back (bottom) face of every primitive in 1 to 32 bands,
    // band-major (band b, primitive p at b P + p); bottom empty unless two_sided, both empty when the
    // results stay on the device (`device_outputs`) or the scene has no primitives. band_type 0 is
    // shortwave (sun, sky, optics), 1 longwave (sky and the surfaces' emission at the scene's primitive
    // temperatures and emissivities, or the resident buffers given instead).
    std::pair<std::vector<float>, std::vector<float>> run_energy_balance_transport(
        std::int32_t band_type, std::int32_t n_samples, std::int32_t n_bands, std::int32_t max_depth,
        const std::vector<float>& sun_irradiance, const std::vector<float>& sky_radiance,
        const std::vector<float>& sky_directional, float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided,
        const std::vector<float>& albedos, const std::vector<float>& reflectance,
        const std::vector<float>& back_reflectance, const std::vector<float>& transmittance,
        std::vector<float>* sunlit_fraction_out, EnergyBalanceDeviceOutputs* device_outputs, bool upload_scene_thermal,
        const Buffer* resident_temperatures, const Buffer* resident_emissivities,
        ElementShortwaveRule shortwave_rule = ElementShortwaveRule::random_walk,
        const ProgressCallback& batch_report = {});
    // With a `batch_report`, the primitives go in batches of about 2^18 samples, one submission each,
    // and batch_report(primitives done, primitives, milliseconds) runs after each: the run's Ctrl-C
    // check, whose exception ends the run.
    //
    // One band: the sun and sky_diffuse_radiance under the one-reflection rule for band_type 0 (as
    // run_element_rt_cpu), sky_lw_radiance for band_type 1.
    std::pair<std::vector<float>, std::vector<float>> run_energy_balance_gpu(
        std::int32_t band_type, std::int32_t n_samples, float sun_irradiance, float sky_diffuse_radiance,
        float sky_lw_radiance, float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided,
        const std::vector<float>& sw_albedos, const ProgressCallback& batch_report = {});
    // Shortwave in any number of bands, 32 per transport.
    ElementRadiationResult run_energy_balance_multiband_gpu(
        std::int32_t n_bands, std::int32_t n_samples, std::int32_t max_depth, const std::vector<float>& sun_irradiance,
        const std::vector<float>& sky_diffuse_radiance, const std::vector<float>& sky_directional, float sun_dir_x,
        float sun_dir_y, float sun_dir_z, bool two_sided, const std::vector<float>& sw_albedos,
        const std::vector<float>& sw_reflectance, const std::vector<float>& sw_back_reflectance,
        const std::vector<float>& sw_transmittance, const ProgressCallback& batch_report = {});

    // --- Turbid leaf reverse ray tracing --------------------------------------------------------------
    // Irradiance on both faces of caller-given leaf samples (positions and normals 3 per sample) inside
    // the scene's optical turbid media, in 1 to 32 bands. With a `batch_report`, the rays go in batches of
    // about 2^18, one submission each, and batch_report(samples done, samples, milliseconds) runs after
    // each: the run's Ctrl-C check, whose exception ends the run.
    TurbidLeafRrtResult run_turbid_leaf_rrt_gpu(
        const std::vector<float>& positions, const std::vector<float>& normals,
        const std::vector<std::int32_t>& medium_ids, const std::vector<std::int32_t>& instance_ids,
        const std::vector<std::int32_t>& active_medium_offsets, const std::vector<std::int32_t>& active_medium_ids,
        const std::vector<std::int32_t>& active_instance_ids, std::int32_t n_bands, std::int32_t rays_per_sample,
        std::int32_t max_depth, const std::vector<float>& sun_irradiance,
        const std::vector<float>& sky_diffuse_radiance, const std::vector<float>& sky_directional_table,
        const std::vector<float>& medium_reflectance, const std::vector<float>& medium_back_reflectance,
        const std::vector<float>& medium_transmittance, bool thermal_mode,
        const std::vector<float>& instance_lw_radiance, const std::vector<float>& instance_emissivity,
        float sun_dir_x, float sun_dir_y, float sun_dir_z, const ProgressCallback& batch_report = {});
    // The same tracing at the samples of a resident Turbid domain (its sample and owner-offset buffers,
    // n samples of `owners` owners): a first pass unpacks the samples and the owners' medium tables
    // (`media`) on the device; the five outputs stay on the device, in `resources`, and `out` points at
    // them. Thermal mode takes the per-instance longwave source and emissivity from the device buffers
    // when both are given, else from the host arrays; the primitive temperature and emissivity come
    // from the device buffers given, else from the scene.
    void run_turbid_leaf_rrt_resident(
        TurbidLeafRrtDeviceResult& out, TurbidRadiationResources& resources, const Buffer& samples,
        const Buffer& owner_offsets, const turbid::TurbidRadiationMedia& media, std::uint32_t n,
        std::uint32_t owners, const std::vector<float>& sun_irradiance, const std::vector<float>& sky_diffuse_radiance,
        const std::vector<float>& sky_directional_table, std::int32_t n_bands, std::int32_t rays_per_sample,
        std::int32_t max_depth, float sun_dir_x, float sun_dir_y, float sun_dir_z, std::uint32_t seed,
        bool thermal_mode, const std::vector<float>* host_instance_lw_radiance,
        const std::vector<float>* host_instance_emissivity, const Buffer* device_instance_lw_radiance,
        const Buffer* device_instance_emissivity, const Buffer* device_primitive_temperature,
        const Buffer* device_primitive_emissivity);
    // --- workflows -------------------------------------------------------------------------------
    // LiDAR pulses (3 values per pulse in each array); waveform mode fills the convolved waveform and
    // its peaks, direct mode the first surface of each pulse as one point.
    LidarResult simulate_lidar(std::span<const float> pulse_origins, std::span<const float> pulse_directions,
                               std::int32_t num_pulses, float beam_half_angle_rad, std::int32_t beam_samples_per_dim,
                               float pulse_energy, float sensor_area, float range_resolution, float min_range,
                               float max_range, std::int32_t num_wavelengths, float pulse_fwhm_ns,
                               float peak_threshold, std::int32_t max_returns_per_pulse, bool direct_mode);
    // Four values per ray, in ray order (empty without rays); vulkan/microwave_wavefront.h.
    std::vector<float> run_microwave_wavefront(const MicrowaveWavefrontRequest& request);
    // The sensor image: mean radiance per pixel and band over spp backward paths, with the selected
    // diagnostics. Refuses an unbuilt scene and invalid sensors, counts, depths and spectral offsets.
    OpticalBackwardResult simulate_backward(std::int32_t spp, std::int32_t max_depth, const OpticalOutputSelection& outputs);
    // The same image seen through `sensor` instead of the scene's own sensor, which stays untouched.
    OpticalBackwardResult simulate_backward(const SensorConfig& sensor, std::int32_t spp, std::int32_t max_depth,
                                            const OpticalOutputSelection& outputs);
    // One 32 x 32 backward image per observation direction (x, y, z), reduced to one BRF value per band.
    // Each view renders through a sensor of its own; the scene, its sensor included, is never changed and
    // refuses every change until the run ends.
    ForwardRadiationResult simulate_brf(const std::vector<std::array<float, 3>>& directions, std::int64_t num_photons,
                                        std::int32_t max_depth, const ProgressCallback& progress);

    // --- workflow programs -----------------------------------------------------------------------
    const std::filesystem::path& shader_directory() const { return shader_directory_; }
    // Makes the workflow's pipeline from its file in the shader directory unless it exists; `bindings` is the
    // program's C++ list (listed_binding_names), the same at every call.
    const ComputePipeline& workflow_pipeline(WorkflowPipeline workflow, std::span<const std::string_view> bindings);
    // The backward-optical pipeline of a band-capacity variant (0..5), plain or Turbid, made on first use.
    ComputePipeline optical_pipeline(std::uint64_t variant, bool turbid);
    VkPipelineLayout optical_pipeline_layout() const { return optical_layout_.layout; }
    // The flux program with media (specialisation constant 1) or without; both are made on first use over
    // one layout of the bindings the program declares.
    ComputePipeline flux_pipeline(bool media);

    // --- joint thermo-physiology ---------------------------------------------------------------------
    // The last converged solve: its result, generations and counters, and its value buffer on the device.
    const JointThermoPhysiologyState& joint_state() const { return joint_state_; }
    const Buffer* joint_values() const { return joint_values_.get(); }
    // Takes the solve's result and value buffer (the previous one is released), advances the three
    // generations and adds the solve's counters.
    void store_joint_state(JointRunResult&& run);

    // --- Turbid residency ------------------------------------------------------------------------
    VulkanContext& context() const { return *context_; }
    // The holders of the resident Turbid workflows, empty until a workflow makes them.
    std::unique_ptr<TurbidRadiationResources>& turbid_radiation_resources() { return turbid_radiation_resources_; }
    std::unique_ptr<TurbidPhysiologyResources>& turbid_physiology_resources() { return turbid_physiology_resources_; }
    std::unique_ptr<TurbidEnergyBalanceResources>& turbid_energy_balance_resources() {
        return turbid_energy_balance_resources_;
    }
    // The scene's Turbid stores, resident tables and kernels (vorn::vulkan::VulkanTurbidResidency of
    // resident/), made there on first use; held untyped so that this backend does not depend on them.
    std::shared_ptr<void>& turbid_residency_slot() { return turbid_residency_; }
    // The passive Turbid observation of backward images in thermal (1) and SIF-only (2) radiance mode:
    // the cells, bounds, bins, front and back sources and instance map bound at 24-29, of one resident
    // TurbidField or of a merge that lives as long as the caller holds it; none when no field of the
    // mode's source kind is resident. The scene's Turbid residency gives the source when it is made.
    using PassiveObservation = std::array<std::shared_ptr<Buffer>, 6>;
    using PassiveObservationSource =
        std::function<std::optional<PassiveObservation>(std::uint8_t radiance_mode, std::uint32_t bands)>;
    void set_passive_observation_source(PassiveObservationSource source) { passive_observation_ = std::move(source); }

private:
    // The decoded tallies of a forward call in the flux record's arrays; incident and escaped completed in
    // closed form where the program does not tally them.
    FluxResult run_forward_photons(const ForwardPhotonRequest& request, const ProgressCallback& progress);

    // simulate_backward through `sensor` once its preconditions hold.
    OpticalBackwardResult render_backward(const SensorConfig& sensor, std::int32_t spp, std::int32_t max_depth,
                                          const OpticalOutputSelection& outputs);
    // The mesh's structure over its triangles in `order` (structure_order).
    void build_blas(const HostMesh& mesh, const std::vector<std::uint32_t>& order, MeshStructures& structures);
    // The world-space structures of the record's instances on seams.
    void build_world_structures(const backend::TracedScene& traced);
    void release_world_structures() noexcept;
    void build_tlas(const backend::TracedScene& traced);
    void release_acceleration_structures() noexcept;
    void create_trace_pipeline();
    void ensure_trace_pipeline();
    void trace_batch(const TraceRay* rays, std::uint64_t count, std::uint32_t* hit_words);
    // Marks the structures built over the traced record.
    void mark_built();

    VulkanContext* context_;
    std::string trace_shader_;
    std::filesystem::path shader_directory_;
    SceneDescription description_{kVulkanSceneRules};
    backend::StatedSettings stated_settings_;
    std::vector<MeshStructures> mesh_structures_;  // by mesh id, as of the last build
    StructureOrders structure_orders_;             // likewise
    // Instances on seams (backend::InstanceSeams), whatever their transforms, are traced as welded
    // world-space structures of their own under the identity: a ray moved into each instance's space with
    // its own rounding would slip between them. The same triangles in the same order keep the primitive
    // ids and barycentrics; the programs carry the hit's normals by the instance's own transform from
    // their placement table (DeviceSceneTables::placements), not by the structure's. Per instance, its
    // index in world_structures_ or -1; made by build and again by refit_ias. Their vertices share one
    // buffer, their triangles are their mesh's structure's index buffer and their structures share one
    // storage buffer (a ground of many tiles would otherwise outrun the device's count of allocations). The
    // seams are the traced record's.
    std::unique_ptr<Buffer> world_vertices_;
    PackedStructures world_structures_;
    std::vector<std::int32_t> world_structure_of_;
    std::unique_ptr<AccelerationStructure> tlas_;
    std::unique_ptr<Buffer> instance_buffer_;
    std::unique_ptr<Buffer> trace_ray_buffer_;
    std::unique_ptr<Buffer> trace_hit_buffer_;
    std::uint64_t trace_ray_capacity_ = 0;

    ComputePipeline trace_pipeline_;
    std::unique_ptr<ComputeJob> trace_job_;  // its set is rewritten for every batch
    ComputePipeline optical_layout_;  // shared by the twelve optical pipelines; its own handle stays null
    std::array<VkPipeline, kOpticalVariants> optical_plain_{};
    std::array<VkPipeline, kOpticalVariants> optical_turbid_{};
    ComputePipeline flux_layout_;
    std::array<VkPipeline, 2> flux_pipelines_{};
    std::array<ComputePipeline, static_cast<std::size_t>(WorkflowPipeline::count)> workflow_pipelines_{};
    std::unique_ptr<OpticalResources> optical_resources_;  // buffers of the backward workflow, made on first use
    std::unique_ptr<EnergyBalanceResources> energy_balance_resources_;
    std::unique_ptr<TurbidLeafRrtResources> turbid_leaf_rrt_resources_;
    std::unique_ptr<TurbidRadiationResources> turbid_radiation_resources_;
    std::unique_ptr<TurbidPhysiologyResources> turbid_physiology_resources_;
    std::unique_ptr<TurbidEnergyBalanceResources> turbid_energy_balance_resources_;
    std::unique_ptr<LidarResources> lidar_resources_;
    std::unique_ptr<MicrowaveResources> microwave_resources_;

    JointThermoPhysiologyState joint_state_;
    std::shared_ptr<Buffer> joint_values_;

    bool built_ = false;
    std::uint64_t geometry_build_revision_ = 0;
    PassiveObservationSource passive_observation_;
    std::shared_ptr<void> turbid_residency_;  // released first, its buffers before the scene's own
};

}  // namespace vorn::vulkan
