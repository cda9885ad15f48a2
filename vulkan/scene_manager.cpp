/*
 * Holds the scene on the host and rebuilds the top-level acceleration structure when instances
 * move. Meshes and instances are appended to lists and addressed by index, and changing them
 * clears built_, which refit_ias() sets again once the new structure is in place. Materials,
 * spectra, emitter, sky and thermal or SIF inputs are stored without touching built_. Setters that
 * check sizes do so before they store, so a refused call leaves the earlier values in place. The
 * per-primitive and per-instance arrays are measured against the scene as it is at that moment, so
 * geometry has to be added first.
 */
#include "vulkan/scene_manager.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>

#include "vulkan/backward_optical.h"
#include "vulkan/context.h"

namespace vorn::vulkan {

void VulkanMesh::validate() const { backend::validate_mesh(vertices, normals, triangles); }

// Keeps a plain pointer, so the context must outlive the manager. The shader directory is derived
// from the member trace_shader_, as the parameter has already been moved from; this needs
// trace_shader_ to be declared before shader_directory_.
VulkanSceneManager::VulkanSceneManager(VulkanContext& context, std::string trace_shader)
    : context_(&context), trace_shader_(std::move(trace_shader)), shader_directory_(shader_directory_of(trace_shader_)) {}

// Destroys the Vulkan objects while the context's device still exists. Pipelines go first, then
// the acceleration structures and the buffers.
VulkanSceneManager::~VulkanSceneManager() {
    const VkDevice device = context_->device();
    // Vulkan forbids destroying objects that pending command buffers still use, so the device has
    // to finish its work before anything below runs.
    if (device != VK_NULL_HANDLE) vkDeviceWaitIdle(device);
    if (trace_descriptor_pool_ != VK_NULL_HANDLE) vkDestroyDescriptorPool(device, trace_descriptor_pool_, nullptr);
    destroy_compute_pipeline(device, trace_pipeline_);
    // The optical and flux pipelines are bare handles held in sets next to a separate layout
    // object, so they are destroyed one by one, with null slots skipped, before the layout goes.
    for (VkPipeline pipeline : optical_plain_) {
        if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(device, pipeline, nullptr);
    }
    for (VkPipeline pipeline : optical_turbid_) {
        if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(device, pipeline, nullptr);
    }
    destroy_compute_pipeline(device, optical_layout_);
    for (VkPipeline pipeline : flux_pipelines_) {
        if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(device, pipeline, nullptr);
    }
    destroy_compute_pipeline(device, flux_layout_);
    for (auto& pipeline : workflow_pipelines_) destroy_compute_pipeline(device, pipeline);
    optical_resources_.reset();
    // The structures are released before the instance buffer, and the explicit resets fix this
    // order instead of leaving it to the order of the member declarations.
    release_acceleration_structures();
    trace_hit_buffer_.reset();
    trace_ray_buffer_.reset();
    instance_buffer_.reset();
}

// Returns the index of the new mesh, which add_instance() takes as mesh_id.
std::uint32_t VulkanSceneManager::add_mesh(std::vector<Float3> vertices, std::vector<Float3> normals,
                                           std::vector<Index3> triangles, std::int32_t material_id) {
    auto mesh = std::make_unique<VulkanMesh>();
    mesh->vertices = std::move(vertices);
    mesh->normals = std::move(normals);
    mesh->triangles = std::move(triangles);
    mesh->material_id = material_id;
    // Validation comes before the mesh joins the list, so a mesh that throws leaves the scene and
    // built_ unchanged.
    mesh->validate();
    meshes_.push_back(std::move(mesh));
    built_ = false;
    return static_cast<std::uint32_t>(meshes_.size() - 1);
}

// Places a mesh with uniform scale and a translation, without rotation.
std::int32_t VulkanSceneManager::add_instance(std::int32_t mesh_id, float x, float y, float z, float scale) {
    backend::check_instance_mesh_id(mesh_id, meshes_.size());
    MeshInstance instance;
    instance.mesh_id = mesh_id;
    // Row-major 3x4 matrix with the translation in the fourth column. With scale 2 and x = 5, an
    // object-space x of 1 becomes 2 * 1 + 5 = 7.
    const float transform[12] = {scale, 0.0f, 0.0f, x, 0.0f, scale, 0.0f, y, 0.0f, 0.0f, scale, z};
    std::memcpy(instance.transform, transform, sizeof(transform));
    instances_.push_back(instance);
    built_ = false;
    return static_cast<std::int32_t>(instances_.size() - 1);
}

std::int32_t VulkanSceneManager::add_instance_xform(std::int32_t mesh_id, const float* transform) {
    backend::check_instance_mesh_id(mesh_id, meshes_.size());
    if (transform == nullptr) throw std::invalid_argument("instance transform must not be null");
    MeshInstance instance;
    instance.mesh_id = mesh_id;
    std::memcpy(instance.transform, transform, sizeof(instance.transform));
    instances_.push_back(instance);
    built_ = false;
    return static_cast<std::int32_t>(instances_.size() - 1);
}

// Appends count instances of one mesh and returns the id of the first; the others follow
// consecutively. Five existing instances and a count of 3 give ids 5, 6 and 7, with 5 returned.
std::uint32_t VulkanSceneManager::add_instances_xform(std::int32_t mesh_id, const float* transforms,
                                                      std::uint64_t count) {
    const auto first = static_cast<std::uint32_t>(instances_.size());
    // An empty batch returns before the checks, so neither the mesh id nor the pointer is looked
    // at and built_ keeps its value. The returned id is the one the next instance will get.
    if (count == 0) return first;
    backend::check_instance_mesh_id(mesh_id, meshes_.size());
    if (transforms == nullptr) throw std::invalid_argument("instance transforms must not be null");
    // Growing the list up front means that a failed allocation throws before any instance of the
    // batch has been added.
    instances_.reserve(instances_.size() + count);
    for (std::uint64_t i = 0; i < count; ++i) {
        MeshInstance instance;
        instance.mesh_id = mesh_id;
        // Matrices lie back to back, 12 floats apiece, so instance 2 of the batch starts at float
        // 24.
        std::memcpy(instance.transform, transforms + 12 * i, sizeof(instance.transform));
        instances_.push_back(instance);
    }
    built_ = false;
    return first;
}

// Changes the host copy only. The scene counts as not built until the top-level structure is
// rebuilt, for which refit_ias() is enough, so several instances can be moved before one refit.
void VulkanSceneManager::update_instance_transform(std::int32_t instance_id, const float* transform) {
    if (instance_id < 0 || static_cast<std::size_t>(instance_id) >= instances_.size()) {
        throw std::out_of_range("Vulkan instance id is outside the scene");
    }
    if (transform == nullptr) throw std::invalid_argument("instance transform must not be null");
    std::memcpy(instances_[static_cast<std::size_t>(instance_id)].transform, transform, 12 * sizeof(float));
    built_ = false;
}

// Rebuilds the top-level structure from the current instances and reuses the bottom-level
// structures of the meshes. All refusals come before the old structure is touched, so a refused
// call leaves it intact.
void VulkanSceneManager::refit_ias() {
    const auto refused = [] {
        return std::runtime_error("Vulkan: build the scene before updating instance transforms");
    };
    // Covers a scene with no meshes, where front() would be undefined, and one whose first mesh
    // was never built.
    if (meshes_.empty() || !meshes_.front()->blas) throw refused();
    // Every instanced mesh needs its bottom-level structure, not only the first mesh.
    for (const auto& instance : instances_) {
        // Catches a mesh added and instanced after the last build. The index needs no range check
        // here because the add functions refuse an unknown mesh id.
        if (!meshes_[static_cast<std::size_t>(instance.mesh_id)]->blas) throw refused();
    }
    check_traced_instance_count(instances_.size());
    built_ = false;  // a failure below leaves no top-level structure to trace
    // The old structure goes before the instance buffer and before the new build, so two top-level
    // structures are not held at once.
    reset_acceleration_structure(tlas_);
    instance_buffer_.reset();
    build_tlas();
    update_scene_bounds();
    ensure_trace_pipeline();
    // Counted up only after the steps above have succeeded, so a failed refit does not announce
    // new geometry.
    ++geometry_build_revision_;
    built_ = true;
}

std::int32_t VulkanSceneManager::add_material(std::int32_t type, std::int32_t spectral_offset) {
    SurfaceMaterial material;
    material.type = type;
    material.spectral_offset = spectral_offset;
    materials_.push_back(material);
    return static_cast<std::int32_t>(materials_.size() - 1);
}

void VulkanSceneManager::set_material_param(std::int32_t material_id, int index, float value) {
    // A negative id becomes a huge size_t in the cast, so at() throws std::out_of_range for it
    // just as for an id past the end.
    materials_.at(static_cast<std::size_t>(material_id)).params[index] = value;
}

void VulkanSceneManager::upload_spectral_params(std::vector<float> values) { spectral_params_ = std::move(values); }

// Overwrites part of the buffer in place and never changes its size. In a buffer of 10 floats, 4
// values at offset 6 just fit and 5 values throw.
void VulkanSceneManager::update_spectral_params(std::int32_t offset, const std::vector<float>& values) {
    // The sign test has to come first: cast to 64 bits, an offset of -1 plus one value would wrap
    // to 0 and pass the size test. For other offsets the 64-bit sum avoids 32-bit overflow.
    if (offset < 0 || static_cast<std::uint64_t>(offset) + values.size() > spectral_params_.size()) {
        throw std::out_of_range("Vulkan spectral update is outside the buffer");
    }
    std::copy(values.begin(), values.end(), spectral_params_.begin() + offset);
}

void VulkanSceneManager::set_optical_turbid_media(std::vector<float> leaf_area_density,
                                                  std::vector<std::int32_t> leaf_angle_types,
                                                  std::vector<std::int32_t> orientations,
                                                  std::vector<float> leaf_characteristic_lengths,
                                                  std::vector<std::int32_t> material_medium_ids) {
    // The table is built against the number of materials present now, so the materials have to be
    // added before this call. The old table is replaced only if the build returns.
    optical_turbid_media_ = backend::build_optical_turbid_media(leaf_area_density, leaf_angle_types, orientations,
                                                                leaf_characteristic_lengths, material_medium_ids,
                                                                materials_.size());
}

void VulkanSceneManager::set_emitter(std::int32_t type, const float direction[3], std::int32_t spectral_offset) {
    // Starting from a fresh Emitter keeps no field of an earlier one, whereas
    // update_emitter_direction() changes the direction and leaves type and spectral offset alone.
    emitter_ = Emitter{};
    emitter_.type = type;
    std::memcpy(emitter_.direction, direction, 3 * sizeof(float));
    emitter_.spectral_offset = spectral_offset;
}

void VulkanSceneManager::update_emitter_direction(const float direction[3]) {
    std::memcpy(emitter_.direction, direction, 3 * sizeof(float));
}

void VulkanSceneManager::set_sensor(const SensorConfig& sensor, bool terrain_following) {
    sensor_ = sensor;
    terrain_following_ = terrain_following;
}

// An offset of -1 marks a sky as unset. Choosing this sky switches off the directional and the hw
// sky.
void VulkanSceneManager::set_sky(std::int32_t offset) {
    sky_.sky_spectral_offset = offset;
    sky_.directional_sky_offset = -1;
    sky_.hw_sky_offset = -1;
}

// Switches off the hw sky but, unlike set_hw_sky(), leaves the offset of the plain sky as it was.
void VulkanSceneManager::set_directional_sky(std::int32_t offset) {
    sky_.directional_sky_offset = offset;
    sky_.hw_sky_offset = -1;
}

void VulkanSceneManager::set_hw_sky(std::int32_t offset, float sun_x, float sun_y, float sun_z) {
    sky_.hw_sky_offset = offset;
    sky_.hw_sun_direction[0] = sun_x;
    sky_.hw_sun_direction[1] = sun_y;
    sky_.hw_sun_direction[2] = sun_z;
    sky_.sky_spectral_offset = -1;
    sky_.directional_sky_offset = -1;
}

void VulkanSceneManager::set_repetitive(std::int32_t count, float scene_x_size, float scene_y_size) {
    repetitive_.num_repetitions = count;
    repetitive_.scene_x_size = scene_x_size;
    repetitive_.scene_y_size = scene_y_size;
}

// Keeps radiance_mode_ in step with two flags: 2 for SIF only, else 1 for thermal, else 0. The
// wavelengths are replaced whether the mode is being enabled or disabled.
void VulkanSceneManager::set_thermal_mode(bool enabled, std::vector<float> wavelengths) {
    thermal_mode_ = enabled;
    // SIF-only mode takes precedence. Enabling thermal during it records the flag and leaves the
    // mode at 2; the flag takes effect once SIF-only ends.
    if (enabled && !sif_only_mode_) radiance_mode_ = 1;
    if (!enabled && radiance_mode_ == 1) radiance_mode_ = 0;
    band_wavelengths_ = std::move(wavelengths);
}

// Ending SIF-only mode falls back to the remembered thermal flag, so the mode goes from 2 to 1 if
// thermal was enabled in the meantime and to 0 otherwise.
void VulkanSceneManager::set_sif_only_mode(bool enabled) {
    sif_only_mode_ = enabled;
    radiance_mode_ = enabled ? 2 : (thermal_mode_ ? 1 : 0);
}

void VulkanSceneManager::set_primitive_temperatures(std::vector<float> temperatures) {
    if (temperatures.size() != static_cast<std::size_t>(n_primitives())) {
        throw std::invalid_argument("Vulkan primitive temperature count must equal n_primitives()");
    }
    primitive_temperatures_ = std::move(temperatures);
}

void VulkanSceneManager::set_primitive_emissivities(std::vector<float> emissivities) {
    if (emissivities.size() != static_cast<std::size_t>(n_primitives())) {
        throw std::invalid_argument("Vulkan primitive emissivity count must equal n_primitives()");
    }
    primitive_emissivities_ = std::move(emissivities);
}

// The expected size is computed in 64 bits: 3 bands and 1000 primitives need 3000 floats. The band
// count is shared with the instance SIF setters, so the latest successful call decides it.
void VulkanSceneManager::set_primitive_sif_spectra(std::vector<float> spectra, std::int32_t n_sif_bands) {
    if (n_sif_bands <= 0) throw std::invalid_argument("Vulkan SIF band count must be positive");
    if (spectra.size() != static_cast<std::uint64_t>(n_sif_bands) * static_cast<std::uint64_t>(n_primitives())) {
        throw std::invalid_argument("Vulkan primitive SIF spectrum size must equal bands * n_primitives()");
    }
    primitive_sif_spectra_ = std::move(spectra);
    sif_band_count_ = n_sif_bands;
}

void VulkanSceneManager::clear_primitive_sif_spectra() {
    primitive_sif_spectra_.clear();
    sif_band_count_ = 0;
}

// All four lengths are compared before the first move, so the arrays are replaced together or not
// at all. With no instances, four empty arrays are accepted.
void VulkanSceneManager::set_instance_turbid_thermal_state(std::vector<float> sunlit_temperature,
                                                           std::vector<float> shaded_temperature,
                                                           std::vector<float> sunlit_fraction,
                                                           std::vector<float> emissivity) {
    const std::size_t n = static_cast<std::size_t>(num_instances());
    if (sunlit_temperature.size() != n || shaded_temperature.size() != n || sunlit_fraction.size() != n ||
        emissivity.size() != n) {
        throw std::invalid_argument(
            "Vulkan instance turbid thermal state: every array length must equal num_instances()");
    }
    instance_turbid_sunlit_temperature_ = std::move(sunlit_temperature);
    instance_turbid_shaded_temperature_ = std::move(shaded_temperature);
    instance_turbid_sunlit_fraction_ = std::move(sunlit_fraction);
    instance_turbid_emissivity_ = std::move(emissivity);
}

void VulkanSceneManager::clear_instance_turbid_thermal_state() {
    instance_turbid_sunlit_temperature_.clear();
    instance_turbid_shaded_temperature_.clear();
    instance_turbid_sunlit_fraction_.clear();
    instance_turbid_emissivity_.clear();
}

void VulkanSceneManager::set_instance_sif_spectra(std::vector<float> spectra, std::int32_t n_sif_bands) {
    if (n_sif_bands <= 0) throw std::invalid_argument("Vulkan instance SIF band count must be positive");
    if (spectra.size() != static_cast<std::uint64_t>(n_sif_bands) * static_cast<std::uint64_t>(num_instances())) {
        throw std::invalid_argument("Vulkan instance SIF spectrum size must equal bands * num_instances()");
    }
    instance_sif_spectra_ = std::move(spectra);
    sif_band_count_ = n_sif_bands;
}

void VulkanSceneManager::clear_instance_sif_spectra() {
    instance_sif_spectra_.clear();
    sif_band_count_ = 0;
}

// Stores the SIF source fields of the instances after checking their sizes against the grid
// dimensions. With 2 instances, 3 bands, 4 spatial cells, 2 theta and 5 phi bins, spatial needs 4
// * 2 * 3 = 24 values, orientation 2 * 5 * 3 * 2 = 60 and joint 4 * 2 * 5 * 3 * 2 = 240.
void VulkanSceneManager::set_instance_sif_source_fields(
    std::vector<float> spatial, std::vector<float> orientation, std::vector<float> joint,
    std::vector<float> direct_joint, std::vector<float> bounds_min, std::vector<float> bounds_max,
    std::vector<std::int32_t> grid_dims, std::int32_t n_sif_bands, std::int32_t spatial_cell_stride,
    std::int32_t orientation_theta_bins, std::int32_t orientation_phi_bins) {
    // Positive values are required before the casts below, which would turn a negative dimension
    // into a huge factor.
    if (n_sif_bands <= 0 || spatial_cell_stride <= 0 || orientation_theta_bins <= 0 || orientation_phi_bins <= 0) {
        throw std::invalid_argument("Vulkan instance SIF source fields: dimensions must be positive");
    }
    // Products of up to five 32-bit factors can leave 64 bits; an overflowing product matches no size.
    const auto n = static_cast<std::uint64_t>(num_instances());
    const auto b = static_cast<std::uint64_t>(n_sif_bands);
    const auto s = static_cast<std::uint64_t>(spatial_cell_stride);
    const auto t = static_cast<std::uint64_t>(orientation_theta_bins);
    const auto p = static_cast<std::uint64_t>(orientation_phi_bins);
    const auto equals_product = [](std::uint64_t size, std::initializer_list<std::uint64_t> factors) {
        std::uint64_t product = 1;
        for (const std::uint64_t f : factors) {
            if (__builtin_mul_overflow(product, f, &product)) return false;
        }
        return size == product;
    };
    if (!equals_product(spatial.size(), {s, n, b})) {
        throw std::invalid_argument("Vulkan instance SIF spatial spectra size mismatch");
    }
    if (!equals_product(orientation.size(), {t, p, b, n})) {
        throw std::invalid_argument("Vulkan instance SIF orientation spectra size mismatch");
    }
    if (!equals_product(joint.size(), {s, t, p, b, n})) {
        throw std::invalid_argument("Vulkan instance SIF joint spectra size mismatch");
    }
    // Comparing with joint is enough, as its size has just been matched against the full product.
    if (direct_joint.size() != joint.size()) {
        throw std::invalid_argument("Vulkan instance SIF direct joint spectra size mismatch");
    }
    // Three values per instance, one per axis. The product 3 * n cannot overflow, since n comes
    // from a 32-bit count.
    if (bounds_min.size() != 3 * n || bounds_max.size() != 3 * n || grid_dims.size() != 3 * n) {
        throw std::invalid_argument("Vulkan instance SIF bounds / grid dims size mismatch");
    }
    instance_sif_spatial_ = std::move(spatial);
    instance_sif_orientation_ = std::move(orientation);
    instance_sif_joint_ = std::move(joint);
    instance_sif_direct_joint_ = std::move(direct_joint);
    instance_sif_bounds_min_ = std::move(bounds_min);
    instance_sif_bounds_max_ = std::move(bounds_max);
    instance_sif_grid_dims_ = std::move(grid_dims);
    sif_band_count_ = n_sif_bands;
    spatial_cell_stride_ = spatial_cell_stride;
    orientation_theta_bins_ = orientation_theta_bins;
    orientation_phi_bins_ = orientation_phi_bins;
}

// Empties the arrays and zeroes the grid dimensions that describe them; the shared sif_band_count_
// keeps its value.
void VulkanSceneManager::clear_instance_sif_source_fields() {
    instance_sif_spatial_.clear();
    instance_sif_orientation_.clear();
    instance_sif_joint_.clear();
    instance_sif_direct_joint_.clear();
    instance_sif_bounds_min_.clear();
    instance_sif_bounds_max_.clear();
    instance_sif_grid_dims_.clear();
    spatial_cell_stride_ = 0;
    orientation_theta_bins_ = 0;
    orientation_phi_bins_ = 0;
}

// Drops materials, spectra, media, emitter, sky and mode settings but keeps meshes, instances,
// sensor and repetition. The kept meshes still refer to materials by index, so new materials have
// to be added in an order that fits those ids.
void VulkanSceneManager::clear_for_reuse() {
    materials_.clear();
    spectral_params_.clear();
    // The media table was built for the materials just cleared, so it cannot outlive them.
    optical_turbid_media_ = OpticalTurbidMediaTable{};
    emitter_ = Emitter{};
    sky_ = SkyConfig{};
    thermal_mode_ = false;
    radiance_mode_ = 0;
    sif_only_mode_ = false;
    band_wavelengths_.clear();
    num_bands_ = 0;
    built_ = false;
}

}  // namespace vorn::vulkan
