#pragma once
// The OptiX backend's scene: the shared scene description on the host, the device copies the OptiX
// programs read, and the per-primitive tables of global primitive ids. Edits of the description reach
// the device as the scene-change contract says (core/scene_contract.h): at once where the backend mirrors
// them (spectral table, thermal wavelengths, the emitter direction, instance records made by a build, and
// every per-primitive and per-instance override), before the next launch for the other copies a build
// makes (materials, emitter, media); meshes and instances leave the scene unbuilt until the next build.
#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/instance_seams.h"
#include "core/traced_scene.h"
#include "core/scene_checks.h"
#include "core/scene_description.h"
#include "core/stated_settings.h"
#include "module/joint_thermo_physiology.h"
#include "module/owner_process.h"
#include "optix/device_memory.h"
#include "optix/launch_records.h"
#include "optix/optix_api/optix_types.h"
#include "optix/primitive_tables.h"
#include "optix/scene_packing.h"

namespace vorn {

class OptiXContext;

// The OptiX backend's own rules of the shared scene description.
extern const backend::SceneDescriptionRules kOptixSceneRules;

// Largest band count of one simulation on the device.
constexpr std::int32_t kOptixMaxBands = backend::kDeviceMaxBands;

// The device side of one mesh of the description, made by build.
struct GpuMesh {
    optix::DeviceMemory vertices;  // f32[3] per vertex
    optix::DeviceMemory normals;   // f32[3] per vertex; none when the mesh has none
    optix::DeviceMemory indices;   // u32[3] per triangle
    std::uint32_t n_vertices = 0;
    std::uint32_t n_triangles = 0;
    std::int32_t material_id = 0;
    OptixTraversableHandle gas_handle = 0;
    optix::DeviceMemory gas_output;
};

// The turbid thermal state of every instance on the device, one f32 per instance each.
struct DeviceInstanceTurbidThermalState {
    optix::DeviceMemory sunlit_temperature;
    optix::DeviceMemory shaded_temperature;
    optix::DeviceMemory sunlit_fraction;
    optix::DeviceMemory emissivity;
};

// The gridded SIF sources of every instance on the device, in the description's layout.
struct DeviceInstanceSifSourceFields {
    optix::DeviceMemory spatial;
    optix::DeviceMemory orientation;
    optix::DeviceMemory joint;
    optix::DeviceMemory direct_joint;
    optix::DeviceMemory bounds_min;
    optix::DeviceMemory bounds_max;
    optix::DeviceMemory grid_dims;
};

// The instance and mesh lookup tables on the device, made by a build when a per-primitive or mode flag
// is set, else by the first launch that reads them (a mode set since, an element launch).
struct DeviceInstanceTables {
    optix::DeviceMemory instance_mesh_ids;
    optix::DeviceMemory instance_transforms;
    optix::DeviceMemory mesh_vertex_ptrs;
    optix::DeviceMemory mesh_index_ptrs;
    optix::DeviceMemory mesh_tri_counts;
    optix::DeviceMemory mesh_material_ids;
    std::uint32_t table_instance_count = 0;
    std::uint32_t max_mesh_triangles = 0;
};

class SceneManager {
public:
    // Keeps a pointer to `context`, which must outlive the manager (the Python object keeps it alive).
    explicit SceneManager(OptiXContext& context);
    ~SceneManager() { release_gpu_resources(); }
    SceneManager(const SceneManager&) = delete;
    SceneManager& operator=(const SceneManager&) = delete;

    // Every edit of the scene goes through the description; an added mesh or instance leaves the scene
    // unbuilt until the next build.
    backend::SceneDescription& description() { return description_; }
    const backend::SceneDescription& description() const { return description_; }
    // What the user's calls stated of the band count and the radiance mode (the warnings read it).
    backend::StatedSettings& stated_settings() { return stated_settings_; }
    const backend::StatedSettings& stated_settings() const { return stated_settings_; }
    // Held by every Python workflow on the scene (module/python/busy_calls.h).
    const BusyMark& busy_mark() const { return description_.busy_mark(); }
    // The context's: the manager is usable where its context is.
    const OwnerProcess& owner_process() const;
    OptiXContext& context() const { return *context_; }

    // --- build, reuse and refit -------------------------------------------------------------------------
    // One GAS per mesh, the IAS over every instance (one identity instance per mesh when there is none),
    // the bounds, materials, emitter, media and the per-primitive and lookup tables. A build that fails
    // part-way leaves the scene unbuilt; what it already replaced stays owned here.
    void build();
    // Keeps meshes, GAS, IAS and bounds; uploads materials, emitter, media and tables again.
    void build_reuse_gas();
    // Updates the IAS in place from the device instance records (update_instance_transform writes them),
    // then what is derived from the traced instances: bounds, primitive tables and lookup tables; builds the
    // scene again where a moved instance may be on a seam. A refused update leaves the scene as it was; one
    // that fails later, or a failed build, leaves it unbuilt, and the next refit_ias() builds it again.
    void refit_ias();
    // The description's clear_for_reuse, and the device copies of materials, emitter, spectral table,
    // thermal wavelengths and media freed; geometry, structures, tables and overrides stay.
    void clear_for_reuse();
    // Frees every device buffer and leaves the scene unbuilt.
    void release_gpu_resources() noexcept;

    // --- what a launch reads ---------------------------------------------------------------------------
    // The scene block of the next launch: zeroed, then the description's settings, the device pointers
    // and, in thermal or SIF-only mode, the resident Turbid observation field. Materials, emitter and media
    // edited since the last build are uploaded first.
    void make_launch_params(optix::SceneBlock& block);
    // The scene block of a launch that addresses every primitive through the offsets and the lookup
    // tables (the element tracers), made for it by make_element_tables.
    void make_element_launch_params(optix::SceneBlock& block);
    // The scene block of a Turbid leaf launch: make_launch_params and the instances' element roles.
    void make_turbid_leaf_launch_params(optix::SceneBlock& block);
    // On a built scene, the device offsets and lookup tables of the instances as traced, for the workflows
    // that read them whatever the switch (the element tracers, the resident Turbid and joint workflows),
    // unless those of the last build or launch are there. The host tables the getters report stay as the
    // build made them. Refreshed with the build's at the next build, build over kept geometry or refit
    // (update_build_tables), which drops them when the build makes none.
    void make_element_tables();
    // One record per device mesh, in mesh order.
    std::vector<optix::HitGroupData> hit_group_data() const;
    std::uint32_t table_instance_count() const { return d_instance_tables_.table_instance_count; }
    std::uint32_t max_mesh_triangles() const { return d_instance_tables_.max_mesh_triangles; }
    std::int32_t num_gpu_meshes() const { return static_cast<std::int32_t>(gpu_meshes_.size()); }

    bool is_built() const { return built_; }
    // Whether the bounds of a traced scene exist (a moved instance keeps them as traced until refit_ias()).
    bool has_traced_bounds() const { return built_; }
    std::uint64_t geometry_build_revision() const { return geometry_build_revision_; }
    // Whether a build has made device meshes.
    bool has_meshes() const { return !gpu_meshes_.empty(); }
    // 1 once a build has put the emitter on the device.
    std::int32_t num_emitters() const { return d_emitter_ ? 1 : 0; }
    float max_height() const { return aabb()[5]; }
    float min_height() const { return aabb()[2]; }
    // min x, y, z, max x, y, z of the instances as traced (SceneDescription::traced_bounds)
    const std::array<float, 6>& aabb() const { return description_.traced_bounds(); }

    // --- per-primitive tables -------------------------------------------------------------------------
    void set_populate_primitive_soa(bool enabled) { tables_.set_populate_primitive_soa(enabled); }
    // The switch alone: thermal and SIF-only modes make offsets and lookup tables, not areas and normals.
    bool is_populate_primitive_soa() const { return tables_.populate_primitive_soa(); }
    const optix::PrimitiveTables& primitive_tables() const { return tables_; }

    // Resident Turbid tables (resident/optix_turbid_residency.h), made on first use; the scene manager
    // owns them and releases them with itself.
    std::shared_ptr<void>& turbid_residency_slot() { return turbid_residency_; }
    // Installed by those tables: which resident fields a thermal or SIF-only launch observes.
    void set_observation_provider(optix::ObservationFieldProvider provider) {
        observation_provider_ = std::move(provider);
    }

    // --- joint thermo-physiology ----------------------------------------------------------------------
    // The device mirrors of the thermal overrides, which a joint solve's publish pass writes.
    float* device_primitive_temperatures() const { return d_primitive_temperatures_.as<float>(); }
    const DeviceInstanceTurbidThermalState& device_instance_turbid_thermal_state() const { return d_instance_turbid_; }
    const JointThermoPhysiologyState& joint_state() const { return joint_state_; }
    // Keeps a converged solve: its values move in (the previous ones are freed), the three generations
    // become the old joint_generation + 1 and the counters grow. Refused, changing nothing, when the
    // values are missing (std::invalid_argument "OptiX joint thermo-physiology values are missing") or
    // the generation is exhausted (std::overflow_error "OptiX joint thermo-physiology generation exhausted").
    void store_joint_state(const JointThermoPhysiologyResult& result, optix::DeviceMemory& values,
                           std::uint64_t iteration_dispatches, std::uint64_t scalar_downloads);

private:
    // Follows an accepted edit of the description as its row of the scene-change contract says: unbuilt,
    // the device copy replaced at once, or marked for refresh_build_copies.
    void on_description_change(const backend::SceneChangeEvent& event);
    void mirror_change(const backend::SceneChangeEvent& event);
    // The device copies whose edit failed to reach the device made again, then, on a built scene, the
    // materials, emitter and media edited since their last upload, uploaded again, and the device offsets
    // and lookup tables made when a mode or override set since needs them.
    void refresh_build_copies();
    // The device copies of the changes marked in unmirrored_changes_ made.
    void remirror_changes();
    void write_instance_transform(std::uint64_t instance);
    void upload_spectral_range(std::uint64_t first, std::uint64_t count);
    void upload_band_wavelengths();
    void upload_primitive_temperatures();
    void upload_primitive_emissivities();
    void upload_primitive_sif_spectra();
    void upload_instance_turbid_thermal_state();
    void upload_instance_sif_spectra();
    void upload_instance_sif_source_fields();
    // Build step of the per-primitive tables: the host tables refreshed and, when they are made, the
    // offsets on the device; whether the build makes the device lookup tables too. A refit keeps the
    // switch the build read (PrimitiveTables::refresh).
    bool update_primitive_tables(bool at_refit = false);
    void free_primitive_device_tables() noexcept { d_instance_primitive_offsets_.release(); }
    // The build steps, each also used by build_reuse_gas.
    void upload_mesh(std::size_t mesh);
    // The record's instance's triangles in world space, their corners on seams welded, into device mesh `slot`.
    void upload_world_mesh(std::size_t slot, const backend::TracedScene& traced, std::size_t instance);
    void build_gas(std::size_t mesh);
    // The IAS records of the first `count` instances of the record, exact copies masked out.
    std::vector<OptixInstance> ias_records(const backend::TracedScene& traced, std::size_t count) const;
    void build_ias(const backend::TracedScene& traced);
    // build(), its out-of-memory message naming `call` as what made it.
    void build_scene(const char* call);
    // The refit of the first `count` instance records in place, then the tables derived from them.
    void update_ias(std::size_t count);
    // The build a refit makes: of moved seams, or of a scene a failed refit left unbuilt.
    void rebuild_for_refit();
    // Leaves the scene unbuilt after a failed refit, which the next refit_ias() makes whole.
    void note_failed_refit();
    // What a build that failed leaves: unbuilt by the build, or by the refit that made it.
    void note_failed_build(const char* call);
    void upload_materials();
    void upload_emitter();
    void upload_optical_turbid_media();
    void upload_instance_tables();
    void free_instance_tables() noexcept;
    // The per-primitive and lookup tables of a build, a build over kept geometry or a refit.
    void update_build_tables(bool at_refit = false);
    // Whether a launch may read the per-primitive and lookup tables: the switch, thermal or SIF-only mode.
    bool tables_wanted() const;
    // Materials, emitter, media and the tables above, as a build and a build over kept geometry end.
    void upload_build_copies();
    std::vector<optix::DeviceMeshView> device_mesh_views() const;
    // The observation field of a launch in `mode`: none, the one applicable field's own buffers, or the
    // cached merge of several (rebuilt when the mode, fields, revisions or instance count change).
    void write_observation_field(optix::SceneBlock& block, std::uint8_t mode);
    void merge_observation_fields(const std::vector<optix::ObservationFieldRef>& fields, std::uint32_t bands,
                                  std::uint64_t key);
    void free_merged_observation() noexcept;

    OptiXContext* context_;
    backend::SceneDescription description_;
    backend::StatedSettings stated_settings_;
    optix::PrimitiveTables tables_;
    bool built_ = false;
    std::uint64_t geometry_build_revision_ = 0;

    // Made by build: device meshes and their GAS, the IAS over every instance with its update buffer
    // (80-byte OptixInstance records, transform in the first 48 bytes), materials, emitter and media.
    std::vector<GpuMesh> gpu_meshes_;
    // Instances on seams (backend::InstanceSeams) are traced as world-space meshes of their own under the
    // identity, past the description's meshes in gpu_meshes_: a ray moved into each instance's space
    // with its own rounding would slip between them. Per instance, its world-space mesh's index, -1 for
    // none (the seams are the traced record's); seams_moved_: an instance with an edge that may be a seam was
    // moved since the build.
    std::vector<std::int32_t> world_meshes_;
    bool seams_moved_ = false;
    bool refit_failed_ = false;  // the last refit left the scene unbuilt; the next refit builds it
    OptixTraversableHandle ias_handle_ = 0;
    optix::DeviceMemory d_ias_output_;
    optix::DeviceMemory d_ias_instances_;
    optix::DeviceMemory d_ias_update_;
    DeviceInstanceTables d_instance_tables_;
    optix::DeviceMemory d_materials_;
    optix::DeviceMemory d_emitter_;
    optix::DeviceMemory d_optical_turbid_media_;
    optix::DeviceMemory d_material_medium_ids_;
    // Device copies that a build makes and that differ from the description since: replaced before the
    // next launch on a built scene.
    struct StaleBuildCopies {
        bool materials = false;
        bool emitter = false;
        bool media = false;
        // an edit of a row whose derived state holds the primitive or lookup tables: a mode or override that
        // needs them may have been set since the build made (or skipped) them
        bool tables = false;
    } stale_build_copies_;
    // One bit per SceneChange whose device copy is still to be made (its upload failed, or, for added
    // instances, the overrides' widening waits for the build): made by the next build or launch.
    std::uint32_t unmirrored_changes_ = 0;

    // Mirrors of the description, replaced by the edits themselves.
    optix::DeviceMemory d_spectral_params_;
    std::int32_t spectral_param_count_ = 0;  // floats in the last uploaded table
    optix::DeviceMemory d_band_wavelengths_;
    optix::DeviceMemory d_instance_primitive_offsets_;  // u32, instances + 1, made by a build
    optix::DeviceMemory d_primitive_temperatures_;
    optix::DeviceMemory d_solid_instances_;        // the description's solid_instances, as uploaded
    std::vector<std::uint8_t> solid_on_device_;
    optix::DeviceMemory d_element_roles_;  // element_primitive_roles as of the last element launch
    std::vector<std::uint8_t> element_roles_on_device_;
    optix::DeviceMemory d_element_instance_roles_;  // element_instance_roles as of the last Turbid leaf launch
    std::vector<std::uint8_t> element_instance_roles_on_device_;
    optix::DeviceMemory d_primitive_emissivities_;
    optix::DeviceMemory d_primitive_sif_spectra_;
    optix::DeviceMemory d_instance_sif_spectra_;
    DeviceInstanceTurbidThermalState d_instance_turbid_;
    DeviceInstanceSifSourceFields d_instance_sif_fields_;
    std::shared_ptr<void> turbid_residency_;
    optix::ObservationFieldProvider observation_provider_;
    struct MergedObservation {
        optix::DeviceMemory cells, bounds, bins, front_source, back_source, instance_map;
        optix::ObservationFieldView view;
        std::uint64_t key = 0;
        bool valid = false;  // the key names the buffers' contents
    } merged_observation_;
    JointThermoPhysiologyState joint_state_;
    optix::DeviceMemory joint_values_;  // the stored solve's value buffer
};

}  // namespace vorn
