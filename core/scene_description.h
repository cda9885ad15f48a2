#pragma once
// One scene description for every backend: the meshes and instances on the host, materials, the
// spectral table and band count, optical turbid media, sun, camera, sky, tiling, the measurement plane,
// the radiance modes and the per-primitive and per-instance thermal and SIF overrides, with one
// validation. Each backend's scene manager owns one beside its acceleration structures and builds them
// from it; what a backend states differently comes in as SceneDescriptionRules.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/optical_turbid_media.h"
#include "core/scene_contract.h"
#include "core/scene_records.h"
#include "core/world_geometry.h"
#include "module/busy_mark.h"

namespace vorn::backend {

// Error kinds of the Overview's conventions (ValueError, IndexError, RuntimeError, OverflowError).
enum class SceneError : std::uint8_t { invalid_argument, out_of_range, runtime_error, overflow_error };

// Throws the standard exception of `kind` with `message`.
[[noreturn]] void throw_scene_error(SceneError kind, const char* message);
[[noreturn]] void throw_scene_error(SceneError kind, const std::string& message);

// A message text may hold the placeholder {n}, which the description fills in with a decimal number.

// What the backends state differently about their scene descriptions; every other rule is shared.
struct SceneDescriptionRules {
    // First word of the messages of the in-use guard, the counts, the band count, the overrides,
    // untraceable transforms and refused rays ("Embree", "Vulkan", "OptiX").
    const char* backend;
    // a primitive (instanced triangle) or mesh triangle count past the signed 32-bit range
    const char* primitive_count_overflow;
    const char* triangle_count_overflow;
    std::int32_t initial_band_count;
    // set_num_bands above max_band_count (0: no limit): {n}
    std::int32_t max_band_count;
    SceneError band_limit_error;
    const char* band_limit_message;
    // The scene manager's Python class, which the refusal of a second workflow names ("EmbreeSceneManager");
    // null: "<backend> scene manager".
    const char* manager_class = nullptr;
};

struct GroundCover;
struct GroundSurvey;
struct GroundTerms;
struct MeshSurvey;
struct PlanBox;
class MeshSurveys;
class TracedScene;

// A per-primitive override table (temperatures or emissivities) for `count` primitives: the values set,
// NaN, which overrides nothing (primitive_override_set), for the primitives of instances added since.
std::vector<float> primitive_override_table(const std::vector<float>& values, std::size_t count);

// `text` with each {name} of `values` replaced by its number.
std::string fill_message(const char* text, std::initializer_list<std::pair<std::string_view, std::int64_t>> values);

struct SceneChangeEvent {
    SceneChange change;
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

// A post on a vertical side of a mesh's box: its place along the face (y on an x face, x on a y face) and its
// height.
struct SidePost {
    double along = 0.0;
    double z = 0.0;
};

// Sides in the order x low, x high, y low, y high: side k lies at the box's bound k % 2 (0 low, 1 high) of
// axis k / 2.
inline constexpr int kTileSides = 4;

// What every pass reads of a mesh's geometry, measured once, when the mesh is made (a mesh never changes).
// Only the vertices its triangles use count: an exporter's vertex that no triangle uses (the post of a
// dropped no-data cell) changes no output.
struct MeshFacts {
    // the box of the vertices the triangles use (lo x, y, z, then hi): that of the triangles themselves
    std::array<float, 6> box{};
    // one index per distinct vertex position, +0 and -0 as one (position_ids): the welded mesh
    std::vector<std::uint32_t> position_ids;
    // per vertex, 0 where no triangle uses it; empty when every vertex is used
    std::vector<std::uint8_t> used;
    // The edges of the welded mesh (the collapsed edges of degenerate triangles left out) that an odd number of
    // triangles border, where the surface ends: none for a closed surface, whichever way its triangles are
    // wound (a face left out leaves its rim). Each as the first triangle that holds it and its side there
    // (corners side and side + 1), in the order of the edges' welded ends.
    struct OpenEdge {
        std::uint32_t triangle = 0;
        std::uint32_t side = 0;
    };
    std::vector<OpenEdge> open_edges;
    // The welded edges that fewer triangles run along one way than the other: 0 when the faces agree on which
    // side is out (neighbours run along their shared edge in opposite directions).
    std::size_t misoriented = 0;
    // The posts of each vertical side of the box, sorted along it: the vertices on that face when they are at
    // least two, one height per place, reaching both ends of the face; empty for a side that is no height
    // field's edge (a leaf or a crown touches its box at a corner or two, the face of a closed solid holds two
    // heights per place). The edges of a DEM tile (core/tile_sides.h).
    std::array<std::vector<SidePost>, kTileSides> tile_sides;

    bool vertex_used(std::size_t v) const { return used.empty() || used[v] != 0; }
};

// A mesh as the caller gave it, in object space, with its facts, which its constructor measures (in
// core/scene_measurements.cpp).
struct HostMesh {
    // `triangles` index `vertices` (add_mesh checks them first).
    HostMesh(std::vector<std::array<float, 3>> vertices, std::vector<std::array<float, 3>> normals,
             std::vector<std::array<std::int32_t, 3>> triangles, std::int32_t material_id);

    std::vector<std::array<float, 3>> vertices;         // at least one
    std::vector<std::array<float, 3>> normals;          // empty, or one (unnormalised) per vertex
    std::vector<std::array<std::int32_t, 3>> triangles;  // at least one, indices in [0, vertex count)
    std::int32_t material_id = 0;                       // never compared with the material count
    MeshFacts facts;
};

// One value per instance in each array, or all empty.
struct InstanceTurbidThermalState {
    std::vector<float> temperature_sunlit;  // K
    std::vector<float> temperature_shaded;  // K
    std::vector<float> sunlit_fraction;
    std::vector<float> emissivity;
};

// Gridded per-instance SIF sources, with k the instance, b the band, I the scene's instances, S the cell
// stride and T x P orientation bins: spatial cell c at (b I + k) S + c; orientation bin o at (b I + k) T P + o;
// joint and direct joint bin o of cell c at ((b I + k) S + c) T P + o; bounds and grid dims (nx, ny, nz) per
// instance. An instance added after the fields were set has grid dims 0: no cells.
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

// Where the members not defined inline here live, by group (all in core/):
//   scene_description.cpp  construction, the use guard and busy checks, meshes and instances, counts and
//                          offsets, closest-hit batch checks
//   scene_settings.cpp     materials, spectra, optical turbid media, sun, camera, sky, tiling, measurement
//                          plane, radiance modes, clear_for_reuse, per-primitive and per-instance overrides
//   primitive_table.cpp    the primitive table: build_primitive_table, get_primitive_areas,
//                          get_primitive_mat_ids
class SceneDescription {
public:
    // Marks the scene in use while a ray batch or a workflow runs on it (from any thread); every edit
    // refuses with a RuntimeError meanwhile. Take it before releasing the interpreter lock.
    class UseGuard {
    public:
        explicit UseGuard(const SceneDescription& scene) : scene_(scene) { scene_.in_use_.fetch_add(1); }
        ~UseGuard() { scene_.in_use_.fetch_sub(1); }
        UseGuard(const UseGuard&) = delete;
        UseGuard& operator=(const UseGuard&) = delete;

    private:
        const SceneDescription& scene_;
    };

    // `rules` must outlive the description (backends pass a constant).
    explicit SceneDescription(const SceneDescriptionRules& rules);
    ~SceneDescription();
    SceneDescription(const SceneDescription&) = delete;
    SceneDescription& operator=(const SceneDescription&) = delete;

    const SceneDescriptionRules& rules() const { return rules_; }
    bool in_use() const { return in_use_.load() > 0; }
    // The scene manager's busy mark (module/busy_mark.h), held by every Python workflow on the scene and
    // checked by every Python edit of it, whose refusal is require_idle's. Unlike a UseGuard it leaves the
    // C++ edits of a workflow itself alone (a process installing its overrides).
    const BusyMark& busy_mark() const { return busy_mark_; }
    // Called after every accepted edit of a kind of SceneChange, with the description already changed;
    // what it throws reaches the caller of the edit.
    void set_change_listener(std::function<void(const SceneChangeEvent&)> listener) { listener_ = std::move(listener); }
    // Throws std::runtime_error while a UseGuard is held. Every edit here calls it first; a scene
    // manager calls it before it changes its acceleration structures.
    void require_idle() const;

    // --- the build state of the scene-change contract (core/scene_contract.h) -----------------------------
    // A scene manager calls note_built after every build (or build over kept geometry) that leaves its scene
    // built, and note_unbuilt with what failed when a build leaves it unbuilt. Until the next build, the
    // description keeps the first edit of a rebuild row, or else of a refit row, as what unbuilt the scene.
    void note_built();
    void note_unbuilt(const char* reason);
    // A scene manager calls note_failed_refit when a refit_ias() that failed part-way leaves its scene
    // unbuilt: runs are refused saying that refit_ias() or build() traces it again ("the last refit_ias()
    // failed; ..."), unless an edit since the last build needs a build anyway, whose refusal takes over.
    void note_failed_refit();
    // Whether a failed refit alone unbuilt the scene since its last build: what a refit that succeeds mends.
    bool unbuilt_by_failed_refit() const;
    // `refusal`, the message of a run refused on an unbuilt scene, followed by ": " and what unbuilt the scene
    // since it was last built (a refusal ending in a full stop by that as a sentence); `refusal` alone for a
    // scene never built.
    std::string unbuilt_refusal(const char* refusal) const;
    // --- what was traced (core/traced_scene.h) --------------------------------------------------------------
    // The record of the last build, refit_ias() or build_reuse_gas() that succeeded (one of nothing traced
    // before the first): every run, warning and element plan reads it. A reference stays valid until the next
    // adopt, which no run overlaps; a run that hands it to threads of its own holds traced_record().
    const TracedScene& traced() const { return *traced_; }
    std::shared_ptr<const TracedScene> traced_record() const { return traced_; }
    // The record of the instances as they stand, for the build or refit about to trace them and the checks
    // before it: made once per geometry revision, after the traced one (whose ground raster and seams it takes
    // over where its instances allow).
    std::shared_ptr<const TracedScene> staged() const;
    // A scene manager calls adopt once its structures trace `record` (staged, or the traced one that a
    // build_reuse_gas() keeps), when nothing else can fail: it becomes the traced record.
    void adopt(std::shared_ptr<const TracedScene> record) noexcept;
    // For a scene manager's destructor: the records, and what the backend derived from them, go now, while
    // the devices they were made on are there. Nothing may read the description after it.
    void release_records() noexcept;
    // Instance `i` as traced: its transform in the traced record (as it is when it was never traced).
    const MeshInstance& traced_instance(std::size_t i) const;
    // The instances moved by update_instance_transform since they were last traced (their transform differs
    // from traced_instance): how many, and the first (-1 for none).
    struct UntracedMoves {
        std::size_t count = 0;
        std::int64_t first = -1;
    };
    UntracedMoves untraced_moves() const;
    // Per mesh, how many instances place it: the traced record's count (made once per record) while it holds
    // the instances as they stand, else counted again (a scene edited since, which a run refuses).
    std::vector<std::uint64_t> mesh_uses() const;
    // min x, y, z, max x, y, z of the instances as traced; all zero before the first build.
    const std::array<float, 6>& traced_bounds() const;
    // Throws std::runtime_error "<backend>: build_reuse_gas() keeps the geometry of the last build, but
    // <what was added>; call build()" when meshes or instances were added since the last build.
    void require_kept_geometry() const;

    // --- meshes and instances ------------------------------------------------------------------------
    // Every edit of this group advances geometry_revision; a refused edit changes nothing.
    std::int32_t add_mesh(std::vector<std::array<float, 3>> vertices, std::vector<std::array<float, 3>> normals,
                          std::vector<std::array<std::int32_t, 3>> triangles, std::int32_t material_id);
    // Rows (scale, 0, 0, x), (0, scale, 0, y), (0, 0, scale, z); x, y, z finite, scale finite and not 0.
    std::int32_t add_instance(std::int32_t mesh_id, float x, float y, float z, float scale);
    // 12 finite values, a row-major 3x4 object-to-world transform.
    std::int32_t add_instance_xform(std::int32_t mesh_id, const float* transform);
    // `count` consecutive transforms; index of the first new instance. With count 0: the instance
    // count, and nothing is checked.
    std::int32_t add_instances_xform(std::int32_t mesh_id, const float* transforms, std::uint64_t count);
    void update_instance_transform(std::int32_t id, const float* transform);
    // What every backend's build() does first: a scene of meshes and no instances gets one identity
    // instance per mesh, so that it traces (and counts) what it holds.
    void place_meshes_without_instances();

    const std::vector<HostMesh>& meshes() const { return meshes_; }
    const std::vector<MeshInstance>& instances() const { return *instances_; }
    bool has_meshes() const { return !meshes_.empty(); }
    std::int32_t num_instances() const { return static_cast<std::int32_t>(instances_.size()); }
    // Counts every accepted mesh or instance edit: an acceleration structure built at one revision
    // shows the geometry of that revision.
    std::uint64_t geometry_revision() const { return geometry_revision_; }
    // Throws std::invalid_argument "<backend>: instance <i> has a singular or non-finite transform and
    // cannot be traced" when the transform cannot be inverted in single precision.
    void require_traceable_instance(std::size_t instance) const;

    // --- counts and the primitive table (global primitive ids, no build needed) ------------------------
    std::int32_t total_triangles() const;  // each mesh once
    std::int32_t n_primitives() const;     // each instanced triangle once
    std::vector<std::int32_t> instance_triangle_counts() const;
    // num_instances + 1 entries: 0, then the running sums of instance_triangle_counts.
    std::vector<std::int32_t> get_instance_primitive_offsets() const;
    // One world-space record per primitive, of the instances as traced (traced_instance).
    std::vector<PrimitiveRecord> build_primitive_table() const;
    std::vector<float> get_primitive_areas() const;
    std::vector<std::int32_t> get_primitive_mat_ids() const;

    // --- materials, spectra, optical turbid media -----------------------------------------------------
    std::int32_t add_material(std::int32_t type, std::int32_t spectral_offset);
    // Writes parameter `index` (< kSettableMaterialParams) of an existing material.
    void set_material_param(std::int32_t material_id, int index, float value);
    void upload_spectral_params(std::vector<float> values);
    // Overwrites values[0..n) at table[offset..offset + n) of the current table.
    void update_spectral_params(std::int32_t offset, const std::vector<float>& values);
    void set_num_bands(std::int32_t n);
    // Builds the new table against the current material count; the old one stays when that fails.
    void set_optical_turbid_media(const std::vector<float>& leaf_area_density,
                                  const std::vector<std::int32_t>& leaf_angle_types,
                                  const std::vector<std::int32_t>& orientations,
                                  const std::vector<float>& leaf_characteristic_lengths,
                                  const std::vector<std::int32_t>& material_medium_ids);

    const std::vector<SurfaceMaterial>& materials() const { return materials_; }
    const std::vector<float>& spectral_params() const { return spectral_params_; }
    bool has_spectral_table() const { return has_spectral_table_; }
    std::int32_t n_bands() const { return n_bands_; }
    const OpticalTurbidMediaTable& optical_turbid_media_table() const { return optical_turbid_media_; }
    const std::vector<std::int32_t>& material_medium_ids() const { return optical_turbid_media_.material_medium_ids; }
    std::int32_t num_optical_turbid_media() const {
        return static_cast<std::int32_t>(optical_turbid_media_.media.size());
    }

    // --- sun, camera, sky, tiling, measurement plane ----------------------------------------------------
    // The direction (towards the sun) is stored unit length: one within the tolerance of unit length as
    // given, any other normalised (normalise_direction), as is the parametric sky's sun. A zero or
    // non-finite one is refused: "<method>: the sun direction must be nonzero with a finite squared length".
    void set_emitter(std::int32_t type, const float direction[3], std::int32_t spectral_offset);
    void update_emitter_direction(const float direction[3]);
    // Refuses a camera transform with a non-finite value, and a non-finite or non-positive field of view
    // (perspective, pushbroom, fisheye) or footprint (orthographic width and height, pushbroom height)
    // for the sensor types that use it.
    void set_sensor(const SensorConfig& sensor);
    // Puts back a sensor read from sensor() earlier, without checks, so that a workflow that swapped its
    // own views in can always undo that, also while unwinding.
    void restore_sensor(const SensorConfig& sensor) noexcept { sensor_ = sensor; }
    void set_terrain_following(bool enabled);
    void set_sky(std::int32_t spectral_offset);
    void set_directional_sky(std::int32_t spectral_offset);
    void set_hw_sky(std::int32_t spectral_offset, const float sun_direction[3]);
    // A repetition count of 0 means no periodic crossings. Sizes must be finite and positive, except for
    // the untiled (0, 0, 0).
    void set_repetitive(std::int32_t num_repetitions, float scene_x_size, float scene_y_size);
    void set_measurement_plane(float height);

    const Emitter& emitter() const { return emitter_; }
    // Whether the sun was given a direction (set_emitter, update_emitter_direction), both of which refuse
    // a zero one: until then the emitter's direction is (0, 0, 0).
    bool sun_set() const {
        return emitter_.direction[0] != 0.0f || emitter_.direction[1] != 0.0f || emitter_.direction[2] != 0.0f;
    }
    const SensorConfig& sensor() const { return sensor_; }
    bool terrain_following() const { return terrain_following_; }
    const SkyConfig& sky() const { return sky_; }
    const RepetitiveConfig& repetitive() const { return repetitive_; }
    float measurement_plane_height() const { return measurement_plane_height_; }

    // --- radiance modes --------------------------------------------------------------------------------
    void set_thermal_mode(bool enabled, std::vector<float> wavelengths);
    void set_sif_only_mode(bool enabled);
    // Drops materials, spectral table, media, band wavelengths, emitter, sky and modes and sets the band
    // count to 0, keeping geometry, sensor, tiling, measurement plane and overrides.
    void clear_for_reuse();

    bool thermal_mode() const { return thermal_mode_; }
    bool sif_only_mode() const { return sif_only_mode_; }
    std::uint8_t radiance_mode() const { return radiance_mode_; }  // 0 optical, 1 thermal, 2 SIF only
    const std::vector<float>& band_wavelengths() const { return band_wavelengths_; }

    // --- per-primitive and per-instance overrides -------------------------------------------------------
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
    void clear_primitive_emissivities();
    void clear_primitive_sif_spectra();
    void clear_instance_turbid_thermal_state();
    void clear_instance_sif_spectra();
    void clear_instance_sif_source_fields();
    // Puts thermal overrides saved earlier back verbatim (an empty array is an unset override). Takes no
    // length check, so a solve that replaced them can always undo its changes, also while unwinding; a
    // change listener that fails here is left with what it made of the failure.
    void restore_thermal_overrides(std::vector<float> primitive_temperatures, std::vector<float> primitive_emissivities,
                                   InstanceTurbidThermalState instance_state) noexcept;

    const std::vector<float>& primitive_temperatures() const { return primitive_temperatures_; }
    // --- the traced record's ground (ground_survey.h), judged against the tiling and media as set -------------
    // What the ground rule reads of mesh m; meshes never change, so it is measured once.
    const MeshSurvey& mesh_survey(std::size_t m) const;
    // What the ground is judged against besides the instances: the tiling, leaving out the boundaries of
    // optical turbid media.
    GroundTerms ground_terms() const;
    // The exact plan box of the instances as traced.
    const PlanBox& plan_box() const;
    // The ground and the solids of the instances as traced, judged against ground_terms(): a build,
    // refit_ias(), set_repetitive() or set_optical_turbid_media() changes them, nothing else.
    const GroundSurvey& ground_survey() const;
    // Per instance, 1 for the outside of a solid (ground_survey().solid).
    const std::vector<std::uint8_t>& solid_instances() const;
    // The solid table for a run's thermal paths, which alone read it: empty outside thermal mode, so that a
    // run that does not read it does not measure it.
    const std::vector<std::uint8_t>& thermal_solid_instances() const;
    // How one instance covers the area the ground is judged against (the terrain instance a run names).
    GroundCover instance_cover(std::size_t instance) const;
    // The element paths' role of each primitive of the instances as traced (TracedScene::element_roles).
    const std::vector<std::uint8_t>& element_roles() const;
    const std::vector<float>& primitive_emissivities() const { return primitive_emissivities_; }
    const std::vector<float>& primitive_sif_spectra() const { return primitive_sif_spectra_; }
    // Shared by the primitive and instance SIF spectra; the source fields carry their own in their lengths.
    std::int32_t n_sif_bands() const { return n_sif_bands_; }
    const InstanceTurbidThermalState& instance_turbid_thermal_state() const { return instance_turbid_thermal_; }
    const std::vector<float>& instance_sif_spectra() const { return instance_sif_spectra_; }
    const InstanceSifSourceFields& instance_sif_source_fields() const { return instance_sif_source_fields_; }

    // --- closest-hit batches ---------------------------------------------------------------------------
    // Throws std::invalid_argument for the first ray without finite origin and direction components
    // (within the rules' limit), without t_min >= 0, or without a finite t_max >= t_min; for a direction
    // of no length, its row of the argument rules' refusal.
    void validate_trace_rays(const std::vector<TraceRay>& rays) const;
    // By the same rules, the first unusable ray among rays first .. last-1 of origins and directions
    // (3 values each) between one t_min and t_max; last when all are usable. Lets a batch be checked
    // block by block by the threads that trace it.
    std::size_t first_unusable_trace_ray(const float* origins, const float* directions, std::size_t first,
                                         std::size_t last, float t_min, float t_max) const;
    // Throws the std::invalid_argument of validate_trace_rays for ray i of this direction.
    [[noreturn]] void refuse_trace_ray(std::size_t i, const float* direction) const;

private:
    std::int32_t next_index(std::size_t count, const char* what) const;
    // Global primitive id of each instance's first triangle plus the total, summed in 64 bits; throws
    // std::overflow_error past the signed 32-bit range.
    std::vector<std::int32_t> checked_instance_offsets() const;
    // Appends `count` instances (12 transform values each) and widens the per-instance SIF spectra and
    // source fields and the per-primitive SIF spectra to cover them; a throw changes nothing.
    void append_instances(std::int32_t mesh_id, const float* transforms, std::uint64_t count);
    // The per-instance SIF spectra and source fields laid out again for `instances` instances: each instance
    // set keeps its values in every band, each added one has zero spectra and a grid of 0 x 0 x 0 cells (none).
    // A throw (out of memory) changes nothing.
    void widen_instance_sif(std::size_t instances);
    // Marks the edit with its row of the contract, then tells the listener.
    void notify(SceneChange change, std::uint64_t first = 0, std::uint64_t count = 0);

    const SceneDescriptionRules& rules_;
    mutable std::atomic<int> in_use_{0};
    bool ever_built_ = false;
    const char* unbuilt_by_ = nullptr;  // the first rebuild edit (or failed build) since the last build
    const char* geometry_added_by_ = nullptr;  // the first mesh or instance added since the last build
    BusyMark busy_mark_;
    std::function<void(const SceneChangeEvent&)> listener_;
    std::vector<HostMesh> meshes_;
    // The instances as edited, shared with the record staged from them until the next edit copies them: a
    // refit of one leaf of a million holds the instances twice (the record before and these), not three times.
    class EditedInstances {
    public:
        const std::vector<MeshInstance>& operator*() const { return *held_; }
        std::size_t size() const { return held_->size(); }
        bool empty() const { return held_->empty(); }
        std::size_t capacity() const { return held_->capacity(); }
        const MeshInstance& operator[](std::size_t i) const { return (*held_)[i]; }
        const MeshInstance& at(std::size_t i) const { return held_->at(i); }
        std::vector<MeshInstance>::const_iterator begin() const { return held_->begin(); }
        std::vector<MeshInstance>::const_iterator end() const { return held_->end(); }
        std::shared_ptr<const std::vector<MeshInstance>> shared() const { return held_; }
        // The instances to edit, copied first where a record holds them (which may throw std::bad_alloc
        // before anything changed).
        std::vector<MeshInstance>& edit() {
            if (held_.use_count() > 1) held_ = std::make_shared<std::vector<MeshInstance>>(*held_);
            return *held_;
        }

    private:
        std::shared_ptr<std::vector<MeshInstance>> held_ = std::make_shared<std::vector<MeshInstance>>();
    };
    EditedInstances instances_;
    std::uint64_t geometry_revision_ = 0;
    std::unique_ptr<MeshSurveys> mesh_surveys_;  // before the records, which read it
    std::shared_ptr<const TracedScene> traced_;
    mutable std::mutex staged_lock_;
    mutable std::shared_ptr<const TracedScene> staged_;  // of the geometry revision it names
    mutable std::uint64_t records_made_ = 0;
    std::vector<SurfaceMaterial> materials_;
    std::vector<float> spectral_params_;
    bool has_spectral_table_ = false;  // uploaded since construction or the last clear_for_reuse
    std::int32_t n_bands_;
    OpticalTurbidMediaTable optical_turbid_media_;
    Emitter emitter_;
    SensorConfig sensor_;
    bool terrain_following_ = false;
    SkyConfig sky_;
    RepetitiveConfig repetitive_;
    float measurement_plane_height_ = 0.0f;
    bool thermal_mode_ = false;
    bool sif_only_mode_ = false;
    std::uint8_t radiance_mode_ = 0;
    std::vector<float> band_wavelengths_;
    // K, by global primitive id; empty = none. The temperatures and emissivities cover the primitives they
    // were set for: the primitives of instances added since have none.
    std::vector<float> primitive_temperatures_;
    std::vector<float> primitive_emissivities_;
    std::vector<float> primitive_sif_spectra_;  // band-major: band b of primitive p at b n_primitives + p
    std::int32_t n_sif_bands_ = 0;
    InstanceTurbidThermalState instance_turbid_thermal_;
    std::vector<float> instance_sif_spectra_;  // band-major: band b of instance k at b num_instances + k
    InstanceSifSourceFields instance_sif_source_fields_;
};

// Values laid out [band][row][w] for `before` rows, grown in place (the vector already resized to hold them)
// to `after` rows: every band's rows move to their new place and the added rows are 0.
void shift_band_rows(std::vector<float>& values, std::size_t bands, std::size_t before, std::size_t after,
                     std::size_t w) noexcept;

// Triangle `triangle` of `mesh` in world space under `instance` (whose id the record carries): unit
// normal (B - A) x (C - A), (0, 0, 1) for a degenerate triangle, area in the units of the transform.
PrimitiveRecord world_primitive(const HostMesh& mesh, const MeshInstance& instance, std::int32_t instance_id,
                                std::int32_t triangle);

}  // namespace vorn::backend
