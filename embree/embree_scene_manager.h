#pragma once
// The CPU backend's scene: the shared scene description, and made from it one Embree device and one
// top-level scene that holds each instance either as instances of its mesh's committed triangle scenes,
// one per cluster of the mesh (embree/mesh_clusters.h), or, for the meshes embree/flattened_meshes.h
// picks, as world-space triangles, there or in a robust scene instanced there (embree/scene_build_plan.h);
// beside them the Turbid tables and the joint thermo-physiology state of this backend.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/instance_seams.h"
#include "core/optical_turbid_media.h"
#include "core/scene_description.h"
#include "core/scene_records.h"
#include "core/stated_settings.h"
#include "core/traced_scene.h"
#include "core/vec3.h"
#include "core/workflow_input_checks.h"
#include "embree/corner_fans.h"
#include "embree/embree_device.h"
#include "embree/flattened_meshes.h"
#include "embree/mesh_clusters.h"
#include "embree/rtcore_api.h"
#include "embree/scene_build_plan.h"
#include "embree/triangle_geometry.h"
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
using backend::HostMesh;
using backend::InstanceSifSourceFields;
using backend::InstanceTurbidThermalState;
using backend::MeshInstance;
using backend::OpticalTurbidMediaTable;
using backend::PrimitiveRecord;
using backend::RepetitiveConfig;
using backend::SceneDescription;
using backend::SensorConfig;
using backend::SkyConfig;
using backend::SurfaceMaterial;
using backend::TraceRay;
using backend::TracedScene;

// The CPU backend's own rules of the shared scene description.
extern const backend::SceneDescriptionRules kEmbreeSceneRules;

// Embree's own bound on ray origin and direction components (FLT_LARGE), which every backend's input
// checks take (backend::kLargestRayCoordinate); Embree checks rays only with assertions, which abort the
// process, so no ray past it reaches Embree.
inline constexpr float kEmbreeLargestCoordinate = backend::kLargestRayCoordinate;

// The triangles of one triangle geometry and the watertight geometry's view of them: one or more copies
// (the instances of a flattened mesh) of the same triangles of a mesh, each copy in slots of its own
// (for the watertight test, in groups); `order` gives the mesh triangle in each slot of a copy.
struct TriangleArrays {
    std::vector<std::uint32_t> order;
    std::vector<float> corners;  // with kCornerPadding
    std::vector<std::uint32_t> ids;
    WatertightTriangles view;
    bool watertight = false;  // the watertight user geometry's groups, else Embree's own triangles, one per slot
};

// The corner fans of a build and the fan geometry's view of them, which reads the corners of the flattened
// meshes' triangle arrays in place.
struct FanArrays {
    CornerFans fans;
    FanGroups groups;
    std::vector<const float*> corners;        // per flattened mesh
    std::vector<std::uint32_t> geometry_ids;  // per flattened mesh
    WatertightFans view;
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

// The Embree scenes made from one SceneBuildPlan and the tables their hits are read with. The triangle
// arrays and fans come first, so that they are released after the scenes that read them.
struct BuiltScenes {
    std::vector<std::unique_ptr<TriangleArrays>> triangle_arrays;
    std::unique_ptr<FanArrays> fans;  // null without corner fans
    std::int32_t fan_geom_id = -1;
    // per mesh one triangle scene per cluster (one for a mesh held whole, none for a flattened mesh)
    std::vector<std::vector<SceneHandle>> mesh_scenes;
    SceneHandle robust_scene;  // the flattened meshes that need the robust flag under an unflagged top
    std::int32_t robust_scene_id = -1;
    SceneHandle top_scene;
    std::vector<InstanceBuildInfo> instance_build_info;
    std::vector<FlattenedMesh> flattened_meshes;
    std::vector<MeshClusters> mesh_clusters;
    std::vector<GeometryRow> geometry_rows;

    // The top-level id of the instance of the robust scene (SceneBuildPlan::robust_scene_id),
    // RTC_INVALID_GEOMETRY_ID without one: a hit under it is in world space, as a hit of a flattened mesh in
    // the top scene.
    unsigned robust_scene_instance() const {
        return robust_scene_id < 0 ? RTC_INVALID_GEOMETRY_ID : static_cast<unsigned>(robust_scene_id);
    }
};

class EmbreeSceneManager {
public:
    // Marks the scene in use while a ray batch or a workflow runs on it (from any thread); every edit of
    // the description and of the Embree scenes refuses with a RuntimeError meanwhile. Take it before
    // releasing the interpreter lock.
    class UseGuard {
    public:
        explicit UseGuard(const EmbreeSceneManager& scene) : guard_(scene.description_) {}

    private:
        SceneDescription::UseGuard guard_;
    };

    EmbreeSceneManager();
    ~EmbreeSceneManager();
    EmbreeSceneManager(const EmbreeSceneManager&) = delete;
    EmbreeSceneManager& operator=(const EmbreeSceneManager&) = delete;

    // Every edit of the scene goes through the description, and the tracers and processes read the scene
    // there; the Embree scenes follow it at build and refit_ias.
    SceneDescription& description() { return description_; }
    const SceneDescription& description() const { return description_; }
    // What the user's calls stated of the band count and the radiance mode (the warnings read it).
    backend::StatedSettings& stated_settings() { return stated_settings_; }
    const backend::StatedSettings& stated_settings() const { return stated_settings_; }
    // Held by every Python workflow on the scene (module/python/busy_calls.h).
    const BusyMark& busy_mark() const { return description_.busy_mark(); }

    // --- Embree scenes ----------------------------------------------------------------------------
    void build();
    // Triangles the next builds may add by holding instanced meshes as world-space triangles
    // (kFlattenedTriangleBudget unless set): a smaller budget keeps more meshes instanced.
    void set_flattening_budget(std::uint64_t triangles) { flattening_budget_ = triangles; }
    // Marks the scene built over the scenes of an earlier build; without one it stays unbuilt. Refused
    // (std::runtime_error) when meshes or instances were added since that build.
    void build_reuse_gas();
    // Hands instances moved since the last build or refit to Embree, commits the top scene again and has the
    // description adopt the record of them (bounds and primitive table). A refit that fails before it changes
    // the Embree scenes leaves them as they were; one that fails later (Embree out of memory) leaves the scene
    // unbuilt over the record before, and the next refit_ias() hands every instance to Embree again.
    void refit_ias();
    // The description's clear_for_reuse; geometry and Embree scenes stay, and the scene is unbuilt until
    // build_reuse_gas (or build), as every edit the scene-change contract lists as a rebuild leaves it.
    void clear_for_reuse() { description_.clear_for_reuse(); }

    // True from a build (or build_reuse_gas over one) until an edit of a rebuild row (core/scene_contract.h).
    bool is_built() const { return built_; }
    // Whether the bounds of a traced scene exist (a moved instance keeps them as traced until refit_ias()).
    bool has_traced_bounds() const { return built_; }
    // The refusal of a run on an unbuilt scene, naming the edit that unbuilt it.
    std::string unbuilt_refusal() const {
        return description_.unbuilt_refusal("Embree: build the scene before tracing rays");
    }
    std::uint64_t geometry_build_revision() const { return geometry_build_revision_; }
    // the description's bounds of the instances as traced (SceneDescription::traced_bounds)
    float max_height() const { return aabb()[5]; }
    float min_height() const { return aabb()[2]; }
    // min x, y, z, max x, y, z
    const std::array<float, 6>& aabb() const { return description_.traced_bounds(); }
    const std::vector<InstanceBuildInfo>& instance_build_info() const { return scenes_.instance_build_info; }
    const std::vector<FlattenedMesh>& flattened_meshes() const { return scenes_.flattened_meshes; }
    // Per mesh its clusters (none for a mesh held whole or flattened).
    const std::vector<MeshClusters>& mesh_clusters() const { return scenes_.mesh_clusters; }
    // What a hit under each geometry id belongs to (SceneBuildPlan::geometries).
    const std::vector<GeometryRow>& geometry_rows() const { return scenes_.geometry_rows; }
    unsigned robust_scene_instance() const { return scenes_.robust_scene_instance(); }
    // The scenes of the last build, for the ray queries; throws std::runtime_error "Embree: build the scene
    // before tracing rays" without one.
    const BuiltScenes& traced_scenes() const {
        require_top_scene();
        return scenes_;
    }
    // The scenes the element runs trace over `traced` (the description's traced record, which the run holds):
    // the build's, or where it left instanced a mesh of more triangles than it flattens
    // (kMostFlattenedMeshTriangles) that the flattening budget holds, the same instances with those flattened
    // too, made at the first element run over the record on a device of their own and kept with the record.
    // Rays from the leaves of crowns that overlap cross their neighbours' instances at every step, each a
    // descent into its own hierarchy; world-space triangles cost them none. The element runs then take the
    // time and the hits they took when the build flattened such meshes. Throws as traced_scenes(), and
    // OutOfMemory (MemoryError) where the scenes cannot be made.
    const BuiltScenes& element_scenes(const TracedScene& traced) const;

    // The CPU backend always has its primitive data; the switch exists for the OptiX scene manager.
    bool is_populate_primitive_soa() const { return true; }
    void set_populate_primitive_soa(bool /*enabled*/) {}

    // --- ray queries (read-only, reentrant; need a built scene) --------------------------------
    HitRecord intersect_closest(const float origin[3], const float direction[3], float tnear, float tfar) const;
    bool occluded(const float origin[3], const float direction[3], float tfar) const;
    bool occluded_periodic(const float origin[3], const float direction[3], float tfar) const;
    // Closest hits of n rays (origins and directions 3 values each) into `out`, on num_threads workers
    // (<= 0: one per hardware thread). Throws std::invalid_argument for the lowest unusable ray, with `out`
    // partly written.
    void trace_closest(const float* origins, const float* directions, std::size_t n, float t_min, float t_max,
                       const backend::HitColumns& out, int num_threads = 0) const;
    // The top scene of the last build, for the tracers' ray queries; throws std::runtime_error
    // "Embree: build the scene before tracing rays" without one.
    RTCScene top_scene() const { return require_top_scene(); }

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
        description_.set_primitive_temperatures(result.primitive_temperatures);
        description_.set_primitive_emissivities(result.primitive_emissivities);
        description_.set_instance_turbid_thermal_state(result.instance_temperatures, result.instance_temperatures,
                                                       std::vector<float>(result.instance_temperatures.size(), 0.5f),
                                                       result.instance_emissivities);
        joint_state_.result = result;
    }

private:
    // build() once its refusals have run: the scenes of the staged record, swapped in with it only when all
    // are made.
    void build_scenes();
    // The Embree scenes, on `device`, of a plan of `traced`'s instances.
    BuiltScenes make_scenes(RTCDevice device, SceneBuildPlan& plan, const TracedScene& traced) const;
    // The primitives whose hierarchies a refit may build again: every instance, flattened triangle and fan.
    std::uint64_t refitted_primitive_bound() const;
    // refit_ias() once its refusals have run; sets `touched` once it changes the Embree scenes.
    void refit_scenes(bool& touched);
    void commit_refitted_scenes(const std::vector<char>& flattened_moved, const TracedScene& traced);
    RTCScene require_top_scene() const;
    // The device the element scenes are made on, made at the first call.
    RTCDevice element_device() const;

    SceneDescription description_{kEmbreeSceneRules};
    backend::StatedSettings stated_settings_;
    std::unique_ptr<DeviceErrorText> device_errors_ = std::make_unique<DeviceErrorText>();  // outlives device_
    DeviceHandle device_;
    BuiltScenes scenes_;
    // element_scenes(): made where the element runs flatten more than the build (element_flattens_more_), on a
    // device of their own, so that making them in a run reads and clears no error of the build's device
    bool element_flattens_more_ = false;
    mutable std::mutex element_device_lock_;
    mutable std::unique_ptr<DeviceErrorText> element_errors_;  // outlives element_device_
    mutable DeviceHandle element_device_;
    bool built_ = false;
    bool refit_failed_ = false;  // the last refit left the scenes part-way; the next one hands them everything
    std::uint64_t geometry_build_revision_ = 0;
    std::uint64_t flattening_budget_ = kFlattenedTriangleBudget;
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
