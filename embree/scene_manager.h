#pragma once
// The CPU backend's scene: one Embree device, one committed triangle scene per mesh, one top-level
// scene of instances, and every piece of scene description the CPU tracers and processes read.
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/optical_turbid_media.h"
#include "core/scene_records.h"
#include "core/vec3.h"
#include "embree/rtcore_api.h"
#include "module/joint_thermo_physiology.h"
#include "turbid/domain_store.h"
#include "turbid/residency.h"
#include "turbid/turbid_field.h"
#include "turbid/turbid_state.h"

namespace vorn::embree {

// The CPU backend is written in the shared core's vocabulary: vectors, generators, materials, skies and
// cameras are named without qualification.
using namespace vorn::core;

using backend::Emitter;
using backend::HitRecord;
using backend::MeshInstance;
using backend::OpticalTurbidMediaTable;
using backend::PrimitiveRecord;
using backend::RepetitiveConfig;
using backend::SensorConfig;
using backend::SkyConfig;
using backend::SurfaceMaterial;
using backend::TraceRay;

struct EmbreeMesh {
    std::vector<std::array<float, 3>> vertices;         // object space, at least one
    std::vector<std::array<float, 3>> normals;          // empty, or one (unnormalised) per vertex
    std::vector<std::array<std::int32_t, 3>> triangles;  // at least one, indices in [0, vertex count)
    std::int32_t material_id = 0;                       // never compared with the material count
};

struct EmbreeMeshInstance : MeshInstance {
    std::int32_t geom_id = -1;  // instance geometry id in the top scene; -1 until a build includes it
};

// One per instance of the last build, in instance order.
struct InstanceBuildInfo {
    std::int32_t mesh_id = 0;
    std::int32_t material_id = 0;
    std::int32_t first_primitive = 0;  // global primitive id of the instance's triangle 0
    // Cofactor of the linear part of the transform the Embree geometry carries: it maps object-space
    // normals to world space for any invertible transform, mirrored and non-uniform ones included.
    float normal_matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // A new transform was stored by update_instance_transform and reaches Embree at the next refit.
    bool transform_pending = false;
};

// Axis-aligned bounds of all instances, recomputed by build and refit_ias.
struct WorldBounds {
    float max_height = 0.0f;
    float min_height = 0.0f;
    float min_x = 0.0f;
    float max_x = 0.0f;
    float min_y = 0.0f;
    float max_y = 0.0f;
};

struct InstanceTurbidThermalState {
    std::vector<float> temperature_sunlit;
    std::vector<float> temperature_shaded;
    std::vector<float> sunlit_fraction;
    std::vector<float> emissivity;
};

// Gridded per-instance SIF sources; layouts as documented with set_instance_sif_source_fields.
struct InstanceSifSourceFields {
    std::vector<float> spatial_spectra;
    std::vector<float> orientation_spectra;
    std::vector<float> joint_spectra;
    std::vector<float> direct_joint_spectra;
    std::vector<float> bounds_min;
    std::vector<float> bounds_max;
    std::vector<std::int32_t> grid_dims;
    std::int32_t spatial_cell_stride = 0;
    std::int32_t orientation_theta_bins = 0;
    std::int32_t orientation_phi_bins = 0;
};

// Owner of one Embree handle; releases it when destroyed.
template <typename Handle, void (*Release)(Handle)>
class EmbreeHandle {
public:
    EmbreeHandle() = default;
    explicit EmbreeHandle(Handle handle) : handle_(handle) {}
    EmbreeHandle(EmbreeHandle&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    EmbreeHandle& operator=(EmbreeHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = other.handle_;
            other.handle_ = nullptr;
        }
        return *this;
    }
    EmbreeHandle(const EmbreeHandle&) = delete;
    EmbreeHandle& operator=(const EmbreeHandle&) = delete;
    ~EmbreeHandle() { reset(); }

    void reset() {
        if (handle_ != nullptr) Release(handle_);
        handle_ = nullptr;
    }
    Handle get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    Handle handle_ = nullptr;
};

using DeviceHandle = EmbreeHandle<RTCDevice, rtcReleaseDevice>;
using SceneHandle = EmbreeHandle<RTCScene, rtcReleaseScene>;

class EmbreeSceneManager {
public:
    // Marks the scene in use while a ray batch or a workflow runs on it (from any thread); every
    // mutator refuses with a RuntimeError meanwhile. Take it before releasing the interpreter lock.
    class UseGuard {
    public:
        explicit UseGuard(const EmbreeSceneManager& scene) : scene_(scene) { scene_.in_use_.fetch_add(1); }
        ~UseGuard() { scene_.in_use_.fetch_sub(1); }
        UseGuard(const UseGuard&) = delete;
        UseGuard& operator=(const UseGuard&) = delete;

    private:
        const EmbreeSceneManager& scene_;
    };

    EmbreeSceneManager();
    ~EmbreeSceneManager();
    EmbreeSceneManager(const EmbreeSceneManager&) = delete;
    EmbreeSceneManager& operator=(const EmbreeSceneManager&) = delete;

    // --- meshes, instances, build ---------------------------------------------------------------
    std::int32_t add_mesh(std::vector<std::array<float, 3>> vertices, std::vector<std::array<float, 3>> normals,
                          std::vector<std::array<std::int32_t, 3>> triangles, std::int32_t material_id);
    std::int32_t add_instance(std::int32_t mesh_id, float x, float y, float z, float scale);
    std::int32_t add_instance_xform(std::int32_t mesh_id, const float* transform);
    std::int32_t add_instances_xform(std::int32_t mesh_id, const float* transforms, std::uint64_t count);
    void update_instance_transform(std::int32_t id, const float* transform);
    void build();
    void build_reuse_gas();
    void refit_ias();

    bool is_built() const { return built_; }
    std::uint64_t geometry_build_revision() const { return geometry_build_revision_; }
    bool has_meshes() const { return !meshes_.empty(); }
    std::int32_t num_instances() const { return static_cast<std::int32_t>(instances_.size()); }
    std::int32_t total_triangles() const;
    std::int32_t n_primitives() const;
    std::vector<std::int32_t> instance_triangle_counts() const;
    std::vector<std::int32_t> get_instance_primitive_offsets() const;
    float max_height() const { return bounds_.max_height; }
    float min_height() const { return bounds_.min_height; }
    const WorldBounds& world_bounds() const { return bounds_; }

    const std::vector<EmbreeMesh>& meshes() const { return meshes_; }
    const std::vector<EmbreeMeshInstance>& instances() const { return instances_; }
    const std::vector<InstanceBuildInfo>& instance_build_info() const { return instance_build_info_; }

    // --- ray queries (read-only, reentrant; need a built scene) --------------------------------
    HitRecord intersect_closest(const float origin[3], const float direction[3], float tnear, float tfar) const;
    bool occluded(const float origin[3], const float direction[3], float tfar) const;
    bool occluded_periodic(const float origin[3], const float direction[3], float tfar) const;
    std::vector<HitRecord> trace_closest(const std::vector<TraceRay>& rays) const;

    // --- primitive table -------------------------------------------------------------------------
    std::vector<PrimitiveRecord> build_primitive_table() const;
    std::vector<float> get_primitive_areas() const;
    std::vector<std::int32_t> get_primitive_mat_ids() const;

    // --- materials, spectra, optical turbid media -----------------------------------------------
    std::int32_t add_material(std::int32_t type, std::int32_t spectral_offset);
    // Writes parameter `index` (< 8) of an existing material.
    void set_material_param(std::int32_t material_id, int index, float value);
    void upload_spectral_params(std::vector<float> values);
    void set_num_bands(std::int32_t n);
    void set_optical_turbid_media(std::vector<float> leaf_area_density, std::vector<std::int32_t> leaf_angle_types,
                                  std::vector<std::int32_t> orientations,
                                  std::vector<float> leaf_characteristic_lengths,
                                  std::vector<std::int32_t> material_medium_ids);
    std::int32_t num_optical_turbid_media() const {
        return static_cast<std::int32_t>(optical_turbid_media_.media.size());
    }
    const std::vector<std::int32_t>& material_medium_ids() const { return optical_turbid_media_.material_medium_ids; }
    const OpticalTurbidMediaTable& optical_turbid_media_table() const { return optical_turbid_media_; }
    const std::vector<SurfaceMaterial>& materials() const { return materials_; }
    const std::vector<float>& spectral_params() const { return spectral_params_; }
    std::int32_t n_bands() const { return n_bands_; }

    // --- emitter, sensor, sky, tiling, modes ------------------------------------------------------
    void set_emitter(std::int32_t type, const float direction[3], std::int32_t spectral_offset);
    void update_emitter_direction(const float direction[3]);
    void set_sensor(const SensorConfig& sensor);
    void set_terrain_following(bool enabled);
    void set_sky(std::int32_t spectral_offset);
    void set_directional_sky(std::int32_t spectral_offset);
    void set_hw_sky(std::int32_t spectral_offset, const float sun_direction[3]);
    void set_repetitive(std::int32_t num_repetitions, float scene_x_size, float scene_y_size);
    void set_measurement_plane(float height);
    void set_thermal_mode(bool enabled, std::vector<float> wavelengths);
    void set_sif_only_mode(bool enabled);
    void clear_for_reuse();

    const Emitter& emitter() const { return emitter_; }
    const SensorConfig& sensor() const { return sensor_; }
    bool terrain_following() const { return terrain_following_; }
    const SkyConfig& sky() const { return sky_; }
    const RepetitiveConfig& repetitive() const { return repetitive_; }
    float measurement_plane_height() const { return measurement_plane_height_; }
    bool thermal_mode() const { return thermal_mode_; }
    bool sif_only_mode() const { return sif_only_mode_; }
    std::uint8_t radiance_mode() const { return radiance_mode_; }
    const std::vector<float>& band_wavelengths() const { return band_wavelengths_; }

    // The CPU backend always has its primitive data; the switch exists for the OptiX scene manager.
    bool is_populate_primitive_soa() const { return true; }
    void set_populate_primitive_soa(bool /*enabled*/) {}

    // --- per-primitive and per-instance overrides -------------------------------------------------
    void set_primitive_temperatures(std::vector<float> values);
    void set_primitive_emissivities(std::vector<float> values);
    void set_primitive_sif_spectra(std::vector<float> spectra, std::int32_t n_sif_bands);
    void set_instance_sif_spectra(std::vector<float> spectra, std::int32_t n_sif_bands);
    void set_instance_turbid_thermal_state(std::vector<float> temperature_sunlit, std::vector<float> temperature_shaded,
                                           std::vector<float> sunlit_fraction, std::vector<float> emissivity);
    void set_instance_sif_source_fields(std::vector<float> spatial_spectra, std::vector<float> orientation_spectra,
                                        std::vector<float> joint_spectra, std::vector<float> direct_joint_spectra,
                                        std::vector<float> bounds_min, std::vector<float> bounds_max,
                                        std::vector<std::int32_t> grid_dims, std::int32_t n_sif_bands,
                                        std::int32_t spatial_cell_stride, std::int32_t orientation_theta_bins,
                                        std::int32_t orientation_phi_bins);
    void clear_primitive_temperatures();
    void clear_primitive_sif_spectra();
    void clear_instance_turbid_thermal_state();
    void clear_instance_sif_spectra();
    void clear_instance_sif_source_fields();

    const std::vector<float>& primitive_temperatures() const { return primitive_temperatures_; }
    const std::vector<float>& primitive_emissivities() const { return primitive_emissivities_; }
    const std::vector<float>& primitive_sif_spectra() const { return primitive_sif_spectra_; }
    std::int32_t n_sif_bands() const { return n_sif_bands_; }
    const InstanceTurbidThermalState& instance_turbid_thermal_state() const { return instance_turbid_thermal_; }
    const std::vector<float>& instance_sif_spectra() const { return instance_sif_spectra_; }
    const InstanceSifSourceFields& instance_sif_source_fields() const { return instance_sif_source_fields_; }

    bool in_use() const { return in_use_.load() > 0; }

    // --- Turbid domains ----------------------------------------------------------------------------
    // Transactions copy the live store, work on the copy and hand it to commit_turbid_domains, which
    // swaps it in only after every checkpoint passed; on any failure nothing here changes.
    const turbid::TurbidDomainStore& turbid_domains() const { return turbid_domains_; }
    // `staged` is moved from on success and untouched on failure; `domain_ids` are the domains to keep
    // resident, in the caller's order (repeats allowed).
    void commit_turbid_domains(turbid::TurbidDomainStore& staged, const std::vector<std::uint64_t>& domain_ids);
    // Arms the one-shot failure of the next checkpoint named `stage`; the empty string disarms.
    void set_turbid_commit_failure(std::string stage);
    // Throws "Injected Embree Turbid commit failure: <stage>" once when armed with exactly `stage`.
    void check_injected_commit_failure(const std::string& stage);
    turbid::TurbidDomainResidency turbid_domain_residency() const;

    // --- Turbid states and fields --------------------------------------------------------------------
    // Host tables only: the commits swap a staged copy in and count it; there are no device buffers, so a
    // state's or field's buffer generation is its revision.
    const turbid::TurbidStateStore& turbid_states() const { return turbid_states_; }
    const turbid::TurbidFieldTable& turbid_fields() const { return turbid_fields_; }
    // Prunes the fields derived from replaced states, passes "derived_prune_stage" and swaps `staged` in
    // (moved from on success, untouched on failure).
    void commit_turbid_states(turbid::TurbidStateStore& staged);
    void commit_turbid_fields(turbid::TurbidFieldTable& staged);
    turbid::TurbidStateResidency turbid_state_residency() const;
    turbid::TurbidFieldResidency turbid_field_residency() const;
    // A finished host aggregation (components) or sample diagnostic (samples) of a state.
    void count_turbid_state_download(bool samples);

    // --- joint thermo-physiology ----------------------------------------------------------------------
    const JointThermoPhysiologyState& joint_state() const { return joint_state_; }
    // Writes the result's final sources into the thermal overrides (every instance's sunlit fraction 0.5),
    // then keeps a copy of the result. A setter's length error propagates and the state is not updated.
    void store_joint_state(const JointThermoPhysiologyResult& result) {
        set_primitive_temperatures(result.primitive_temperatures);
        set_primitive_emissivities(result.primitive_emissivities);
        set_instance_turbid_thermal_state(result.instance_temperatures, result.instance_temperatures,
                                          std::vector<float>(result.instance_temperatures.size(), 0.5f),
                                          result.instance_emissivities);
        joint_state_.result = result;
    }
    // Puts thermal overrides saved earlier back verbatim (an empty array is an unset override). Takes no
    // length check, so a solve that replaced them can always undo its changes, also while unwinding.
    void restore_thermal_overrides(std::vector<float> primitive_temperatures, std::vector<float> primitive_emissivities,
                                   InstanceTurbidThermalState instance_state) noexcept {
        primitive_temperatures_ = std::move(primitive_temperatures);
        primitive_emissivities_ = std::move(primitive_emissivities);
        instance_turbid_thermal_ = std::move(instance_state);
    }

private:
    // Throws std::runtime_error while a query batch or a workflow holds a UseGuard.
    void require_idle() const;
    // Global primitive id of each instance's first triangle plus the total, summed in 64 bits;
    // throws std::overflow_error past the signed 32-bit range.
    std::vector<std::int32_t> checked_instance_offsets() const;
    void update_world_bounds();
    RTCScene require_top_scene() const;

    DeviceHandle device_;
    SceneHandle top_scene_;
    std::vector<EmbreeMesh> meshes_;
    std::vector<EmbreeMeshInstance> instances_;
    std::vector<SurfaceMaterial> materials_;
    std::vector<float> spectral_params_;
    OpticalTurbidMediaTable optical_turbid_media_;
    Emitter emitter_;
    SensorConfig sensor_;
    std::int32_t n_bands_ = 1;
    SkyConfig sky_;
    RepetitiveConfig repetitive_;
    bool built_ = false;
    std::uint64_t geometry_build_revision_ = 0;
    bool terrain_following_ = false;
    bool thermal_mode_ = false;
    std::uint8_t radiance_mode_ = 0;  // 0 optical, 1 thermal, 2 SIF only
    WorldBounds bounds_;
    float measurement_plane_height_ = 0.0f;
    std::vector<float> band_wavelengths_;
    std::vector<float> primitive_temperatures_;  // K, by global primitive id; empty = none
    std::vector<float> primitive_emissivities_;
    std::vector<float> primitive_sif_spectra_;  // band-major
    std::int32_t n_sif_bands_ = 0;              // shared by primitive and instance SIF spectra
    bool sif_only_mode_ = false;
    InstanceTurbidThermalState instance_turbid_thermal_;
    std::vector<float> instance_sif_spectra_;  // band-major
    InstanceSifSourceFields instance_sif_source_fields_;
    std::vector<InstanceBuildInfo> instance_build_info_;
    std::vector<SceneHandle> mesh_scenes_;
    mutable std::atomic<int> in_use_{0};
    turbid::TurbidDomainStore turbid_domains_;
    std::unordered_map<std::uint64_t, turbid::ResidentDomainEntry> resident_domains_;
    turbid::TurbidResidencyCounters domain_residency_counters_;
    std::string armed_commit_failure_;  // empty: disarmed
    turbid::TurbidStateStore turbid_states_;
    turbid::TurbidFieldTable turbid_fields_;
    turbid::TurbidStateResidencyCounters state_residency_counters_;
    turbid::TurbidFieldResidencyCounters field_residency_counters_;
    JointThermoPhysiologyState joint_state_;
};

}  // namespace vorn::embree
