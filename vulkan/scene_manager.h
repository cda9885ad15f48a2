#pragma once
// The Vulkan backend's scene: the whole scene description on the host, the acceleration structures
// made from it on the device, and the base ray-query pipeline of closest-hit queries.
#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "embree/optical_turbid_media.h"
#include "embree/scene_manager.h"
#include "embree/scene_records.h"
#include "vulkan/acceleration_structure.h"
#include "vulkan/buffer.h"
#include "vulkan/pipelines.h"

namespace vorn::vulkan {

using backend::Emitter;
using backend::MeshInstance;
using backend::OpticalTurbidMediaTable;
using backend::PrimitiveRecord;
using backend::RepetitiveConfig;
using backend::SensorConfig;
using backend::SkyConfig;
using backend::SurfaceMaterial;
using backend::TraceRay;
using HitRecord = embree::HitRecord;

class VulkanContext;

using Float3 = std::array<float, 3>;
using Index3 = std::array<std::int32_t, 3>;

struct VulkanMesh {
    std::vector<Float3> vertices;  // object space
    std::vector<Float3> normals;   // empty, or one per vertex
    std::vector<Index3> triangles;
    std::int32_t material_id = 0;
    std::unique_ptr<Buffer> vertex_buffer;  // made by build
    std::unique_ptr<Buffer> index_buffer;
    std::unique_ptr<AccelerationStructure> blas;

    // Throws std::invalid_argument for an empty mesh, partial normals or an index outside the vertices.
    void validate() const;
};

// Row-major 3x4 holding the transpose of the inverse of the transform's linear part (translation 0);
// a singular linear part is an std::invalid_argument.
std::array<float, 12> instance_normal_matrix(const float* transform);

// Rays per submission of a closest-hit query: the dispatch limit at 64 rays per workgroup and the
// largest storage-buffer range at 32 bytes per ray, whichever is smaller.
std::uint64_t trace_batch_rays(std::uint64_t max_storage_buffer_range, std::uint32_t max_workgroups_x);

class VulkanSceneManager {
public:
    VulkanSceneManager(VulkanContext& context, std::string trace_shader);
    ~VulkanSceneManager();
    VulkanSceneManager(const VulkanSceneManager&) = delete;
    VulkanSceneManager& operator=(const VulkanSceneManager&) = delete;

    // --- geometry --------------------------------------------------------------------------------
    std::uint32_t add_mesh(std::vector<Float3> vertices, std::vector<Float3> normals, std::vector<Index3> triangles,
                           std::int32_t material_id);
    std::int32_t add_instance(std::int32_t mesh_id, float x, float y, float z, float scale);
    std::int32_t add_instance_xform(std::int32_t mesh_id, const float* transform);
    std::uint32_t add_instances_xform(std::int32_t mesh_id, const float* transforms, std::uint64_t count);
    void update_instance_transform(std::int32_t instance_id, const float* transform);
    void refit_ias();

    // --- materials and spectra -------------------------------------------------------------------
    std::int32_t add_material(std::int32_t type, std::int32_t spectral_offset);
    void set_material_param(std::int32_t material_id, int index, float value);
    void upload_spectral_params(std::vector<float> values);
    void update_spectral_params(std::int32_t offset, const std::vector<float>& values);
    void set_num_bands(std::int32_t n) { num_bands_ = n; }
    std::int32_t num_bands() const { return num_bands_; }
    const std::vector<SurfaceMaterial>& materials() const { return materials_; }
    const std::vector<float>& spectral_params() const { return spectral_params_; }

    // --- optical turbid media --------------------------------------------------------------------
    void set_optical_turbid_media(std::vector<float> leaf_area_density, std::vector<std::int32_t> leaf_angle_types,
                                  std::vector<std::int32_t> orientations, std::vector<float> leaf_characteristic_lengths,
                                  std::vector<std::int32_t> material_medium_ids);
    const OpticalTurbidMediaTable& optical_turbid_media_table() const { return optical_turbid_media_; }
    std::int32_t num_optical_turbid_media() const { return static_cast<std::int32_t>(optical_turbid_media_.media.size()); }
    std::vector<std::int32_t> material_medium_ids() const { return optical_turbid_media_.material_medium_ids; }

    // --- emitter, sensor, sky, tiling ------------------------------------------------------------
    void set_emitter(std::int32_t type, const float direction[3], std::int32_t spectral_offset);
    void update_emitter_direction(const float direction[3]);
    const Emitter& emitter() const { return emitter_; }
    void set_sensor(const SensorConfig& sensor, bool terrain_following);
    const SensorConfig& sensor() const { return sensor_; }
    bool terrain_following() const { return terrain_following_; }
    void set_sky(std::int32_t offset);
    void set_directional_sky(std::int32_t offset);
    void set_hw_sky(std::int32_t offset, float sun_x, float sun_y, float sun_z);
    const SkyConfig& sky() const { return sky_; }
    void set_repetitive(std::int32_t count, float scene_x_size, float scene_y_size);
    const RepetitiveConfig& repetitive() const { return repetitive_; }
    void set_measurement_plane(float z) { measurement_plane_ = z; }
    float measurement_plane() const { return measurement_plane_; }

    // --- modes and overrides ---------------------------------------------------------------------
    void set_thermal_mode(bool enabled, std::vector<float> wavelengths);
    bool thermal_mode() const { return thermal_mode_; }
    std::vector<float> band_wavelengths() const { return band_wavelengths_; }
    void set_sif_only_mode(bool enabled);
    bool sif_only_mode() const { return sif_only_mode_; }
    std::uint8_t radiance_mode() const { return radiance_mode_; }
    void set_primitive_temperatures(std::vector<float> temperatures);
    void clear_primitive_temperatures() { primitive_temperatures_.clear(); }
    const std::vector<float>& primitive_temperatures() const { return primitive_temperatures_; }
    void set_primitive_emissivities(std::vector<float> emissivities);
    const std::vector<float>& primitive_emissivities() const { return primitive_emissivities_; }
    void set_primitive_sif_spectra(std::vector<float> spectra, std::int32_t n_sif_bands);
    void clear_primitive_sif_spectra();
    std::int32_t sif_band_count() const { return sif_band_count_; }
    void set_instance_turbid_thermal_state(std::vector<float> sunlit_temperature, std::vector<float> shaded_temperature,
                                           std::vector<float> sunlit_fraction, std::vector<float> emissivity);
    void clear_instance_turbid_thermal_state();
    void set_instance_sif_spectra(std::vector<float> spectra, std::int32_t n_sif_bands);
    void clear_instance_sif_spectra();
    void set_instance_sif_source_fields(std::vector<float> spatial, std::vector<float> orientation,
                                        std::vector<float> joint, std::vector<float> direct_joint,
                                        std::vector<float> bounds_min, std::vector<float> bounds_max,
                                        std::vector<std::int32_t> grid_dims, std::int32_t n_sif_bands,
                                        std::int32_t spatial_cell_stride, std::int32_t orientation_theta_bins,
                                        std::int32_t orientation_phi_bins);
    void clear_instance_sif_source_fields();
    void clear_for_reuse();

    // --- build -----------------------------------------------------------------------------------
    void build();
    void build_reuse_geometry();
    bool is_built() const { return built_; }
    std::uint64_t geometry_build_revision() const { return geometry_build_revision_; }
    bool has_meshes() const { return !meshes_.empty(); }
    std::int32_t num_instances() const { return static_cast<std::int32_t>(instances_.size()); }
    const std::vector<MeshInstance>& instances() const { return instances_; }
    const std::vector<std::unique_ptr<VulkanMesh>>& meshes() const { return meshes_; }
    std::uint32_t total_triangles() const;
    float max_height() const { return scene_bounds_[5]; }
    float min_height() const { return scene_bounds_[2]; }
    // min x, y, z, max x, y, z as of the last build or refit
    const std::array<float, 6>& scene_bounds() const { return scene_bounds_; }
    bool is_populate_primitive_soa() const { return true; }
    void set_populate_primitive_soa(bool) {}
    std::uint64_t tlas_device_address() const { return tlas_ ? tlas_->device_address : 0; }

    // --- primitive tables ------------------------------------------------------------------------
    std::int32_t n_primitives() const;
    std::vector<std::int32_t> instance_triangle_counts() const;
    std::vector<std::int32_t> get_instance_primitive_offsets() const;
    std::vector<PrimitiveRecord> build_primitive_table() const;
    std::vector<float> get_primitive_areas() const;
    std::vector<std::int32_t> get_primitive_mat_ids() const;

    // --- queries ---------------------------------------------------------------------------------
    std::vector<HitRecord> trace_closest(const std::vector<TraceRay>& rays);
    float material_reflectance_at_band(std::int32_t material_id, std::int32_t band, bool back_face) const;
    std::uint64_t trace_ray_capacity() const { return trace_ray_capacity_; }

    // --- workflow programs -----------------------------------------------------------------------
    const std::filesystem::path& shader_directory() const { return shader_directory_; }
    // Makes the workflow's pipeline from its file in the shader directory unless it exists.
    const ComputePipeline& workflow_pipeline(WorkflowPipeline workflow);
    // The backward-optical pipeline of a band-capacity variant (0..5), plain or Turbid, made on first use.
    VkPipeline optical_pipeline(std::uint64_t variant, bool turbid);
    VkPipelineLayout optical_pipeline_layout() const { return optical_layout_.layout; }
    // The two forward-flux pipelines (constant 0 = 0: no optical turbid media, 1: with media).
    const std::array<VkPipeline, 2>& flux_pipelines();
    VkPipelineLayout flux_pipeline_layout() const { return flux_layout_.layout; }

    // --- Turbid residency ------------------------------------------------------------------------
    VulkanContext& context() const { return *context_; }
    // The scene's Turbid stores, resident tables and kernels (vorn::vulkan::VulkanTurbidResidency of
    // resident/), made there on first use; held untyped so that this backend does not depend on them.
    std::shared_ptr<void>& turbid_residency_slot() { return turbid_residency_; }

private:
    void build_blas(VulkanMesh& mesh);
    void build_tlas();
    void update_scene_bounds();
    void release_acceleration_structures() noexcept;
    void create_trace_pipeline();
    void ensure_trace_pipeline();
    void trace_batch(const TraceRay* rays, std::uint64_t count, std::uint32_t* hit_words);

    VulkanContext* context_;
    std::string trace_shader_;
    std::filesystem::path shader_directory_;
    std::vector<std::unique_ptr<VulkanMesh>> meshes_;
    std::vector<MeshInstance> instances_;
    std::unique_ptr<AccelerationStructure> tlas_;
    std::unique_ptr<Buffer> instance_buffer_;
    std::unique_ptr<Buffer> trace_ray_buffer_;
    std::unique_ptr<Buffer> trace_hit_buffer_;
    std::uint64_t trace_ray_capacity_ = 0;

    std::vector<SurfaceMaterial> materials_;
    std::vector<float> spectral_params_;
    OpticalTurbidMediaTable optical_turbid_media_;
    Emitter emitter_{};
    SensorConfig sensor_{};
    bool terrain_following_ = false;
    std::vector<float> band_wavelengths_;
    std::vector<float> primitive_temperatures_;
    std::vector<float> primitive_emissivities_;
    std::vector<float> primitive_sif_spectra_;
    std::int32_t sif_band_count_ = 0;
    std::vector<float> instance_turbid_sunlit_temperature_;
    std::vector<float> instance_turbid_shaded_temperature_;
    std::vector<float> instance_turbid_sunlit_fraction_;
    std::vector<float> instance_turbid_emissivity_;
    std::vector<float> instance_sif_spectra_;
    std::vector<float> instance_sif_spatial_;
    std::vector<float> instance_sif_orientation_;
    std::vector<float> instance_sif_joint_;
    std::vector<float> instance_sif_direct_joint_;
    std::vector<float> instance_sif_bounds_min_;
    std::vector<float> instance_sif_bounds_max_;
    std::vector<std::int32_t> instance_sif_grid_dims_;
    std::int32_t spatial_cell_stride_ = 0;
    std::int32_t orientation_theta_bins_ = 0;
    std::int32_t orientation_phi_bins_ = 0;
    std::array<float, 6> scene_bounds_{};
    std::int32_t num_bands_ = 1;
    SkyConfig sky_{};
    RepetitiveConfig repetitive_{};
    bool thermal_mode_ = false;
    std::uint8_t radiance_mode_ = 0;  // 0 reflected sunlight, 1 thermal emission, 2 SIF only
    bool sif_only_mode_ = false;
    float measurement_plane_ = 0.0f;

    ComputePipeline trace_pipeline_;
    VkDescriptorPool trace_descriptor_pool_ = VK_NULL_HANDLE;
    VkDescriptorSet trace_descriptor_set_ = VK_NULL_HANDLE;
    ComputePipeline optical_layout_;  // shared by the twelve optical pipelines; its own handle stays null
    std::array<VkPipeline, kOpticalVariants> optical_plain_{};
    std::array<VkPipeline, kOpticalVariants> optical_turbid_{};
    ComputePipeline flux_layout_;
    std::array<VkPipeline, 2> flux_pipelines_{};
    std::array<ComputePipeline, static_cast<std::size_t>(WorkflowPipeline::count)> workflow_pipelines_{};

    bool built_ = false;
    std::uint64_t geometry_build_revision_ = 0;
    std::shared_ptr<void> turbid_residency_;  // released first, its buffers before the scene's own
};

}  // namespace vorn::vulkan
