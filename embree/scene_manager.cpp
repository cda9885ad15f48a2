/*
 * Keeps the CPU backend's meshes and instances and turns them into a two-level Embree scene: one
 * triangle scene per mesh, and a top scene whose instance geometries point at them. The add
 * functions only record descriptions; build makes the scenes from them in local handles and swaps
 * these in once Embree has reported no error. A moved instance is marked pending, and refit_ias
 * later passes its transform on and recommits the top scene. Ray queries take the top scene
 * through require_top_scene, and mutators call require_idle so that nothing changes under a
 * running query. The last part swaps staged turbid state and field tables in and counts what
 * changed.
 */
#include "embree/scene_manager.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace vorn::embree {

namespace {

// Upper limit for primitive ids and for their total, because the offset table stores the total as
// its last signed 32-bit entry.
constexpr std::int32_t kIndexMax = std::numeric_limits<std::int32_t>::max();

// Column-major 4x4 of a row-major 3x4 transform, as Embree's FLOAT4X4_COLUMN_MAJOR format wants it.
std::array<float, 16> column_major(const float m[12]) {
    // The translation m[3], m[7], m[11] ends up in elements 12 to 14, and the constant row 0 0 0 1
    // is spread over elements 3, 7, 11 and 15.
    return {m[0], m[4], m[8], 0.0f, m[1], m[5], m[9], 0.0f, m[2], m[6], m[10], 0.0f, m[3], m[7], m[11], 1.0f};
}

// Cofactor matrix of the 3x3 linear part, row-major: (B - A) x (C - A) of transformed vertices equals
// cof(M) applied to the object-space cross product, so it carries normals and their orientation.
void cofactor(const float m[12], float out[9]) {
    // The products are taken in double and rounded once at the end. A uniform scale of 2 gives 2 *
    // 2 = 4 on the diagonal. A mirror in x gives 1, -1, -1, so the x normal of a triangle in the
    // yz plane keeps its direction, as the cross product of its moved edges does.
    const double a = m[0], b = m[1], c = m[2];
    const double d = m[4], e = m[5], f = m[6];
    const double g = m[8], h = m[9], i = m[10];
    const double cof[9] = {e * i - f * h, f * g - d * i, d * h - e * g,  //
                           c * h - b * i, a * i - c * g, b * g - a * h,  //
                           b * f - c * e, c * d - a * f, a * e - b * d};
    for (int k = 0; k < 9; ++k) out[k] = static_cast<float>(cof[k]);
}

// Embree inverts every instance transform while tracing; a singular or non-finite one turns the
// rays into NaNs, which Embree's assertions answer by aborting the process.
bool traceable_transform(const float m[12]) {
    for (int k = 0; k < 12; ++k) {
        if (!std::isfinite(m[k])) return false;
    }
    float cof[9];
    cofactor(m, cof);
    // Expansion along the first row, using the float cofactors. Very small scales are therefore
    // refused too: 1e-30 has cofactors of 1e-60, which round to zero in float and make the
    // determinant zero.
    const double det = static_cast<double>(m[0]) * cof[0] + static_cast<double>(m[1]) * cof[1] +
                       static_cast<double>(m[2]) * cof[2];
    if (det == 0.0 || !std::isfinite(det)) return false;
    // A cofactor divided by the determinant is an entry of the inverse, which must fit in a float.
    // For a scale of 2 that is 4 / 8 = 0.5. The negated comparison also rejects NaN, which a plain
    // greater-than test would let through.
    for (float c : cof) {
        if (!(std::fabs(static_cast<double>(c) / det) <= static_cast<double>(std::numeric_limits<float>::max()))) {
            return false;
        }
    }
    return true;
}

// Turns the test into an exception that names the instance. build and refit_ias call it before
// they hand a transform to Embree.
void require_traceable_transform(const float m[12], std::size_t instance) {
    if (!traceable_transform(m)) {
        throw std::invalid_argument("Embree: instance " + std::to_string(instance) +
                                    " has a singular or non-finite transform and cannot be traced");
    }
}

// For Embree calls that return a handle or a buffer pointer: null becomes an exception naming the
// call, anything else passes through so the check can wrap the call in place.
template <typename T>
T require_created(T handle, const char* what) {
    if (handle == nullptr) throw std::runtime_error(std::string("Embree: ") + what + " failed");
    return handle;
}

// Embree reports failures of calls that return nothing (a commit that ran out of memory, say) only
// through the device's error slot.
void check_device(RTCDevice device, const char* operation) {
    // Reading the slot also clears it, and until then it keeps the first error. build and
    // refit_ias therefore empty it before they start, or an older failure would be reported as
    // theirs.
    const RTCError error = rtcGetDeviceError(device);
    if (error != RTC_ERROR_NONE) {
        throw std::runtime_error(std::string("Embree: ") + operation + " failed (error " +
                                 std::to_string(static_cast<int>(error)) + ")");
    }
}

// Scene set-up written out in full, so that no Embree default is relied on.
SceneHandle new_scene(RTCDevice device) {
    SceneHandle scene(require_created(rtcNewScene(device), "rtcNewScene"));
    rtcSetSceneFlags(scene.get(), RTC_SCENE_FLAG_NONE);
    rtcSetSceneBuildQuality(scene.get(), RTC_BUILD_QUALITY_MEDIUM);
    return scene;
}

// Owner of one geometry handle until it is attached.
struct GeometryHandle {
    // Attaching gives the scene a reference of its own, so the release in the destructor drops
    // only this one and the geometry lives on in the scene. If the constructor throws on null, the
    // destructor does not run and null is never released.
    RTCGeometry handle;
    explicit GeometryHandle(RTCGeometry g) : handle(require_created(g, "rtcNewGeometry")) {}
    ~GeometryHandle() { rtcReleaseGeometry(handle); }
    GeometryHandle(const GeometryHandle&) = delete;
    GeometryHandle& operator=(const GeometryHandle&) = delete;
};

// Returns a committed scene holding the mesh as its single geometry, in object space. Any
// exception on the way releases both handles.
SceneHandle build_mesh_scene(RTCDevice device, const EmbreeMesh& mesh) {
    SceneHandle scene = new_scene(device);
    GeometryHandle geometry(rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE));
    // With all mask bits set, a ray's own nonzero mask never filters this geometry out.
    rtcSetGeometryMask(geometry.handle, 0xFFFFFFFFu);
    // Embree allocates and owns this buffer, and pads it as its vertex loads, which read past the
    // third float, require. The copy also makes the geometry independent of meshes_, whose storage
    // may move when a mesh is added.
    auto* vertices = static_cast<float*>(require_created(
        rtcSetNewGeometryBuffer(geometry.handle, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float),
                                mesh.vertices.size()),
        "rtcSetNewGeometryBuffer (vertices)"));
    for (std::size_t v = 0; v < mesh.vertices.size(); ++v) {
        for (int c = 0; c < 3; ++c) vertices[3 * v + c] = mesh.vertices[v][c];
    }
    auto* indices = static_cast<std::uint32_t*>(require_created(
        rtcSetNewGeometryBuffer(geometry.handle, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3,
                                3 * sizeof(std::uint32_t), mesh.triangles.size()),
        "rtcSetNewGeometryBuffer (indices)"));
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
        // The cast to unsigned keeps the value because a stored mesh has its indices in [0, vertex
        // count).
        for (int c = 0; c < 3; ++c) indices[3 * t + c] = static_cast<std::uint32_t>(mesh.triangles[t][c]);
    }
    // The order matters: the geometry commit publishes the filled buffers, and the scene commit
    // builds the acceleration structure over the geometries attached by then.
    rtcCommitGeometry(geometry.handle);
    rtcAttachGeometry(scene.get(), geometry.handle);
    rtcCommitScene(scene.get());
    return scene;
}

}  // namespace

EmbreeSceneManager::EmbreeSceneManager() {
    device_ = DeviceHandle(rtcNewDevice(nullptr));
    if (!device_) throw std::runtime_error("Failed to create Embree device");
}

// Members are destroyed in reverse order of declaration. device_ is declared ahead of the scene
// handles, so the scenes are released before the manager gives up its device.
EmbreeSceneManager::~EmbreeSceneManager() = default;

// Reads the count that UseGuard raises and lowers. Several guards may be held at once, and the
// scene counts as idle again when the last one is gone.
void EmbreeSceneManager::require_idle() const {
    if (in_use_.load() > 0) {
        throw std::runtime_error("Embree: the scene cannot be changed while a ray query or workflow runs on it");
    }
}

std::int32_t EmbreeSceneManager::add_mesh(std::vector<std::array<float, 3>> vertices,
                                          std::vector<std::array<float, 3>> normals,
                                          std::vector<std::array<std::int32_t, 3>> triangles,
                                          std::int32_t material_id) {
    require_idle();
    // Validation comes before the moves, so a refused mesh leaves the scene as it was. The
    // returned id is the position in meshes_, which instances use as mesh_id; the mesh reaches
    // Embree at the next build.
    backend::validate_mesh(vertices, normals, triangles);
    EmbreeMesh mesh;
    mesh.vertices = std::move(vertices);
    mesh.normals = std::move(normals);
    mesh.triangles = std::move(triangles);
    mesh.material_id = material_id;
    meshes_.push_back(std::move(mesh));
    return static_cast<std::int32_t>(meshes_.size() - 1);
}

std::int32_t EmbreeSceneManager::add_instance(std::int32_t mesh_id, float x, float y, float z, float scale) {
    require_idle();
    backend::check_instance_mesh_id(mesh_id, meshes_.size());
    EmbreeMeshInstance instance;
    instance.mesh_id = mesh_id;
    // Row-major 3x4 with a uniform scale and a translation: scale 2 at (5, 0, 1) takes the object
    // point (1, 0, 0) to (7, 0, 1). A scale of zero is stored here and refused by build.
    const float transform[12] = {scale, 0.0f, 0.0f, x, 0.0f, scale, 0.0f, y, 0.0f, 0.0f, scale, z};
    std::copy(transform, transform + 12, instance.transform);
    instances_.push_back(instance);
    return static_cast<std::int32_t>(instances_.size() - 1);
}

std::int32_t EmbreeSceneManager::add_instance_xform(std::int32_t mesh_id, const float* transform) {
    require_idle();
    backend::check_instance_mesh_id(mesh_id, meshes_.size());
    if (transform == nullptr) throw std::invalid_argument("instance transform must not be null");
    EmbreeMeshInstance instance;
    instance.mesh_id = mesh_id;
    // Copies twelve row-major floats, so the caller's array is not needed afterwards. Whether the
    // transform can be traced is checked in build, not here.
    std::copy(transform, transform + 12, instance.transform);
    instances_.push_back(instance);
    return static_cast<std::int32_t>(instances_.size() - 1);
}

std::int32_t EmbreeSceneManager::add_instances_xform(std::int32_t mesh_id, const float* transforms,
                                                     std::uint64_t count) {
    // An empty batch returns the id the next instance would get, before the idle, mesh id and null
    // checks, so none of them can refuse it.
    if (count == 0) return num_instances();
    require_idle();
    backend::check_instance_mesh_id(mesh_id, meshes_.size());
    if (transforms == nullptr) throw std::invalid_argument("instance transforms must not be null");
    const auto first = static_cast<std::int32_t>(instances_.size());
    // Reserving up front means that a failed allocation throws before the first instance is
    // stored. Ids follow on from each other: with 5 instances present, a batch of 3 returns 5 and
    // takes ids 5, 6 and 7.
    instances_.reserve(instances_.size() + count);
    for (std::uint64_t row = 0; row < count; ++row) {
        EmbreeMeshInstance instance;
        instance.mesh_id = mesh_id;
        std::copy(transforms + 12 * row, transforms + 12 * (row + 1), instance.transform);
        instances_.push_back(instance);
    }
    return first;
}

void EmbreeSceneManager::update_instance_transform(std::int32_t id, const float* transform) {
    require_idle();
    if (id < 0 || static_cast<std::size_t>(id) >= instances_.size()) {
        throw std::runtime_error("update_instance_transform: id out of range");
    }
    EmbreeMeshInstance& instance = instances_[static_cast<std::size_t>(id)];
    std::copy(transform, transform + 12, instance.transform);
    // An instance without a geometry in the current top scene needs nothing more, since the next
    // build reads the stored transform. Past this line the id also indexes instance_build_info_,
    // because instances are only appended and geom_id is set by a build that included this one.
    if (!built_ || !top_scene_ || instance.geom_id < 0) return;
    if (rtcGetGeometry(top_scene_.get(), static_cast<unsigned>(instance.geom_id)) == nullptr) {
        throw std::runtime_error("update_instance_transform: rtcGetGeometry returned null");
    }
    // The geometry receives the transform at the next refit: handing it over now would leave the
    // top scene modified but uncommitted while queries run on it.
    instance_build_info_[static_cast<std::size_t>(id)].transform_pending = true;
}

// Running sum of triangle counts in instance order, with the total as an extra last entry.
// Instances with 10, 10 and 4 triangles give 0, 10, 20, 24. Without instances the result is the
// single entry 0, so taking back() is valid.
std::vector<std::int32_t> EmbreeSceneManager::checked_instance_offsets() const {
    std::vector<std::int32_t> offsets;
    offsets.reserve(instances_.size() + 1);
    std::uint64_t sum = 0;
    offsets.push_back(0);
    for (const EmbreeMeshInstance& instance : instances_) {
        sum += meshes_.at(static_cast<std::size_t>(instance.mesh_id)).triangles.size();
        // Checked after each addition in 64 bits, so the narrowing cast below cannot wrap.
        if (sum > static_cast<std::uint64_t>(kIndexMax)) {
            throw std::overflow_error("Embree primitive count exceeds the signed 32-bit index range");
        }
        offsets.push_back(static_cast<std::int32_t>(sum));
    }
    return offsets;
}

// Counts each mesh once, however often it is instanced, while n_primitives counts every instance.
// A mesh of 100 triangles with 3 instances adds 100 here and 300 there.
std::int32_t EmbreeSceneManager::total_triangles() const {
    std::uint64_t sum = 0;
    for (const EmbreeMesh& mesh : meshes_) sum += mesh.triangles.size();
    if (sum > static_cast<std::uint64_t>(kIndexMax)) {
        throw std::overflow_error("Embree triangle count exceeds the signed 32-bit index range");
    }
    return static_cast<std::int32_t>(sum);
}

std::int32_t EmbreeSceneManager::n_primitives() const { return checked_instance_offsets().back(); }

std::vector<std::int32_t> EmbreeSceneManager::get_instance_primitive_offsets() const {
    return checked_instance_offsets();
}

std::vector<std::int32_t> EmbreeSceneManager::instance_triangle_counts() const {
    std::vector<std::int32_t> counts;
    counts.reserve(instances_.size());
    for (const EmbreeMeshInstance& instance : instances_) {
        counts.push_back(
            static_cast<std::int32_t>(meshes_.at(static_cast<std::size_t>(instance.mesh_id)).triangles.size()));
    }
    return counts;
}

// Works on local handles and tables up to the swap. An exception before it releases the new scenes
// and leaves the previous scene, its ids and its build info in use.
void EmbreeSceneManager::build() {
    require_idle();
    rtcGetDeviceError(device_.get());  // reading the slot clears what an earlier call left there
    // Everything that can refuse runs before the previous scenes are given up.
    const std::vector<std::int32_t> offsets = checked_instance_offsets();
    for (std::size_t i = 0; i < instances_.size(); ++i) require_traceable_transform(instances_[i].transform, i);

    RTCDevice device = device_.get();
    SceneHandle top = new_scene(device);
    std::vector<SceneHandle> mesh_scenes;
    mesh_scenes.reserve(meshes_.size());
    // The position in mesh_scenes equals the mesh id. All instances of a mesh share its one scene,
    // so its triangles are stored and built once. These scenes are committed before the top scene,
    // which needs their finished bounds.
    for (const EmbreeMesh& mesh : meshes_) mesh_scenes.push_back(build_mesh_scene(device, mesh));

    std::vector<InstanceBuildInfo> build_info;
    std::vector<std::int32_t> geom_ids;
    build_info.reserve(instances_.size());
    geom_ids.reserve(instances_.size());
    for (std::size_t i = 0; i < instances_.size(); ++i) {
        const EmbreeMeshInstance& instance = instances_[i];
        const auto mesh_index = static_cast<std::size_t>(instance.mesh_id);
        GeometryHandle geometry(rtcNewGeometry(device, RTC_GEOMETRY_TYPE_INSTANCE));
        rtcSetGeometryMask(geometry.handle, 0xFFFFFFFFu);
        rtcSetGeometryInstancedScene(geometry.handle, mesh_scenes[mesh_index].get());
        const std::array<float, 16> matrix = column_major(instance.transform);
        rtcSetGeometryTransform(geometry.handle, 0, RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR, matrix.data());
        rtcCommitGeometry(geometry.handle);
        // Ids in a new scene start at 0 and follow the attach order. The id is kept with the
        // instance because update_instance_transform and refit_ias look the geometry up by it.
        geom_ids.push_back(static_cast<std::int32_t>(rtcAttachGeometry(top.get(), geometry.handle)));

        InstanceBuildInfo info;
        info.mesh_id = instance.mesh_id;
        info.material_id = meshes_[mesh_index].material_id;
        info.first_primitive = offsets[i];
        // Taken from the same transform the geometry has just received, so normals agree with the
        // surface that rays hit. The fresh entry also starts with no pending transform, as the
        // geometry is up to date.
        cofactor(instance.transform, info.normal_matrix);
        build_info.push_back(info);
    }
    rtcCommitScene(top.get());
    // The calls above that return nothing show their failures only here, so this check has to
    // stand before the swap.
    check_device(device, "build");

    // Swap in: the new top scene references the new mesh scenes; the old ones go together.
    top_scene_ = std::move(top);
    mesh_scenes_ = std::move(mesh_scenes);
    instance_build_info_ = std::move(build_info);
    // Assigned only after the swap, so the ids of a failed build never replace those that match
    // the scene still in use.
    for (std::size_t i = 0; i < instances_.size(); ++i) instances_[i].geom_id = geom_ids[i];
    built_ = true;
    update_world_bounds();
    // Goes up with each completed build or refit, but not in build_reuse_gas, so a stored value
    // tells whether the geometry has changed since.
    ++geometry_build_revision_;
}

// Sets the flag and nothing else: bounds and revision stay, and meshes or instances added since
// that build are not traced until build runs again.
void EmbreeSceneManager::build_reuse_gas() {
    require_idle();
    // Reuses the scenes of an earlier build; without one there is nothing to trace and the scene
    // stays unbuilt, so queries refuse it instead of reaching Embree without a scene.
    if (top_scene_) built_ = true;
}

void EmbreeSceneManager::refit_ias() {
    if (!built_ || !top_scene_) throw std::runtime_error("refit_ias: scene not built. Call build() first.");
    require_idle();
    rtcGetDeviceError(device_.get());
    // All pending transforms are checked before the first is applied, so one bad instance refuses
    // the refit with no geometry modified. The loop runs over the build info because instances
    // added after the build have no geometry yet.
    for (std::size_t i = 0; i < instance_build_info_.size(); ++i) {
        if (instance_build_info_[i].transform_pending) require_traceable_transform(instances_[i].transform, i);
    }
    for (std::size_t i = 0; i < instance_build_info_.size(); ++i) {
        InstanceBuildInfo& info = instance_build_info_[i];
        if (!info.transform_pending) continue;
        const EmbreeMeshInstance& instance = instances_[i];
        RTCGeometry geometry = rtcGetGeometry(top_scene_.get(), static_cast<unsigned>(instance.geom_id));
        if (geometry == nullptr) throw std::runtime_error("update_instance_transform: rtcGetGeometry returned null");
        const std::array<float, 16> matrix = column_major(instance.transform);
        rtcSetGeometryTransform(geometry, 0, RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR, matrix.data());
        rtcCommitGeometry(geometry);
        // Updated together with the geometry. Until the refit, hits and normals both follow the
        // old transform.
        cofactor(instance.transform, info.normal_matrix);
        info.transform_pending = false;
    }
    // Rebuilds only the level above the instances. The mesh scenes are in object space and
    // unaffected by a move.
    rtcCommitScene(top_scene_.get());
    check_device(device_.get(), "refit_ias");
    update_world_bounds();
    ++geometry_build_revision_;
}

// Transforms the corners of each mesh's object-space box rather than every vertex. The result
// encloses the instance but can be larger: vertices along the line from (0, 0, 0) to (1, 1, 0),
// turned 45 degrees about z, all have x = 0, yet the box corners reach x = -0.71 and 0.71.
void EmbreeSceneManager::update_world_bounds() {
    if (instances_.empty()) {
        bounds_ = WorldBounds{};
        return;
    }
    // Starts inverted so that the first corner replaces every bound. The values are positional and
    // follow the member order of WorldBounds, which begins with max_height and then min_height.
    WorldBounds b{-1e30f, 1e30f, 1e30f, -1e30f, 1e30f, -1e30f};
    for (const EmbreeMeshInstance& instance : instances_) {
        const EmbreeMesh& mesh = meshes_.at(static_cast<std::size_t>(instance.mesh_id));
        float lo[3] = {1e30f, 1e30f, 1e30f};
        float hi[3] = {-1e30f, -1e30f, -1e30f};
        for (const auto& v : mesh.vertices) {
            for (int c = 0; c < 3; ++c) {
                lo[c] = std::fmin(lo[c], v[c]);
                hi[c] = std::fmax(hi[c], v[c]);
            }
        }
        const float* m = instance.transform;
        for (int corner = 0; corner < 8; ++corner) {
            // The three bits of corner choose the high or low side per axis: corner 5, binary 101,
            // is high x, low y, high z.
            const float x = (corner & 1) ? hi[0] : lo[0];
            const float y = (corner & 2) ? hi[1] : lo[1];
            const float z = (corner & 4) ? hi[2] : lo[2];
            const float wx = m[0] * x + m[1] * y + m[2] * z + m[3];
            const float wy = m[4] * x + m[5] * y + m[6] * z + m[7];
            const float wz = m[8] * x + m[9] * y + m[10] * z + m[11];
            b.min_x = std::fmin(b.min_x, wx);
            b.max_x = std::fmax(b.max_x, wx);
            b.min_y = std::fmin(b.min_y, wy);
            b.max_y = std::fmax(b.max_y, wy);
            // World z is the height axis.
            b.min_height = std::fmin(b.min_height, wz);
            b.max_height = std::fmax(b.max_height, wz);
        }
    }
    bounds_ = b;
}

// The returned handle is borrowed: the manager keeps ownership, and the next successful build
// replaces the scene.
RTCScene EmbreeSceneManager::require_top_scene() const {
    if (!built_ || !top_scene_) throw std::runtime_error("Embree: build the scene before tracing rays");
    return top_scene_.get();
}

void EmbreeSceneManager::set_turbid_commit_failure(std::string stage) {
    require_idle();
    // Overwrites a name armed earlier, so at most one failure is armed at a time.
    armed_commit_failure_ = std::move(stage);
}

void EmbreeSceneManager::commit_turbid_states(turbid::TurbidStateStore& staged) {
    require_idle();
    // Pruning works on a copy, against the staged states. If the checkpoint below throws, the live
    // fields and states are both still the old ones.
    turbid::TurbidFieldTable fields = turbid_fields_;
    fields.prune_stale(turbid_domains_, staged);
    check_injected_commit_failure("derived_prune_stage");
    std::uint64_t changed = 0;
    // Counts new ids and ids whose revision differs, and must run before staged is moved from.
    // With resident revisions 1:3 and 2:5, staging 1:3, 2:6 and 7:1 gives 2. A resident state
    // missing from staged is dropped without being counted.
    for (const auto& [id, state] : staged.states) {
        const auto resident = turbid_states_.states.find(id);
        if (resident == turbid_states_.states.end() ||
            resident->second.token.state_revision != state.token.state_revision) {
            ++changed;
        }
    }
    // States and pruned fields are replaced together, so no field derived from a replaced state
    // stays beside the new states.
    turbid_states_ = std::move(staged);
    turbid_fields_ = std::move(fields);
    state_residency_counters_.generation_count += changed;
    // Rises by one per commit, also when no state changed.
    state_residency_counters_.commit_count += 1;
}

// Replaces the whole field table, so a field missing from staged is gone afterwards. New and
// revised fields are counted as in commit_turbid_states, here by field_revision, with no pruning
// and no checkpoint.
void EmbreeSceneManager::commit_turbid_fields(turbid::TurbidFieldTable& staged) {
    require_idle();
    std::uint64_t changed = 0;
    for (const auto& [id, field] : staged.fields) {
        const auto resident = turbid_fields_.fields.find(id);
        if (resident == turbid_fields_.fields.end() || resident->second.field_revision != field.field_revision) {
            ++changed;
        }
    }
    turbid_fields_ = std::move(staged);
    field_residency_counters_.generation_count += changed;
    field_residency_counters_.commit_count += 1;
}

turbid::TurbidStateResidency EmbreeSceneManager::turbid_state_residency() const {
    turbid::TurbidStateResidency report;
    for (const std::uint64_t id : turbid_states_.sorted_state_ids()) {
        const turbid::TurbidState& stored = turbid_states_.states.at(id);
        const turbid::TurbidState& state = turbid_states_.resolve(stored.token, turbid_domains_);
        // The revision is given twice, as the state's revision and as its buffer generation, which
        // are the same thing for tables held on the host.
        report.states.push_back({id, state.domain_id, state.token.state_revision, state.token.state_revision});
    }
    report.counters = state_residency_counters_;
    return report;
}

turbid::TurbidFieldResidency EmbreeSceneManager::turbid_field_residency() const {
    turbid::TurbidFieldResidency report;
    // Rows come in the order of sorted_field_ids. Fields are read straight from the table, without
    // the resolve step that states go through.
    for (const std::uint64_t id : turbid_fields_.sorted_field_ids()) {
        const turbid::TurbidField& field = turbid_fields_.fields.at(id);
        report.fields.push_back({id, field.domain_id, field.field_revision, field.field_revision});
    }
    report.counters = field_residency_counters_;
    return report;
}

// Adds to the same counters that turbid_state_residency reports, and leaves the states themselves
// alone.
void EmbreeSceneManager::count_turbid_state_download(bool samples) {
    if (samples) {
        state_residency_counters_.sample_download_count += 1;
    } else {
        state_residency_counters_.aggregate_download_count += 1;
    }
}

}  // namespace vorn::embree
