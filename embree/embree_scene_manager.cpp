#include "embree/embree_scene_manager.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/box_meetings.h"
#include "core/scene_checks.h"
#include "core/scene_measurements.h"
#include "core/world_geometry.h"
#include "embree/embree_device.h"
#include "module/out_of_memory.h"

namespace vorn::embree {

namespace {

constexpr float kIdentityTransform[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

// Column-major 4x4 of a row-major 3x4 transform, as Embree's FLOAT4X4_COLUMN_MAJOR format wants it.
std::array<float, 16> column_major(const float m[12]) {
    return {m[0], m[4], m[8], 0.0f, m[1], m[5], m[9], 0.0f, m[2], m[6], m[10], 0.0f, m[3], m[7], m[11], 1.0f};
}

// `handle`, unless Embree refused to make it: OutOfMemory (MemoryError) where it ran out of memory.
template <typename T>
T require_created(RTCDevice device, T handle, const char* what) {
    if (handle != nullptr) return handle;
    const std::string failed = std::string("Embree: ") + what + " failed";
    if (rtcGetDeviceError(device) == RTC_ERROR_OUT_OF_MEMORY) throw OutOfMemory(failed + ": out of memory");
    throw std::runtime_error(failed);
}


// Scene set-up written out in full, so that no Embree default is relied on. Robust: its traversal never
// culls a box the ray grazes, so a ray aimed at the boundary of two triangle clusters reaches both, and
// its triangles agree along every shared edge; at a cost of x1.15-1.34 per ray, so a scene is robust
// only where its triangles or boxes need it (SceneBuildPlan::robust_top).
SceneHandle new_scene(RTCDevice device, bool robust) {
    SceneHandle scene(require_created(device, rtcNewScene(device), "rtcNewScene"));
    rtcSetSceneFlags(scene.get(), robust ? RTC_SCENE_FLAG_ROBUST : RTC_SCENE_FLAG_NONE);
    rtcSetSceneBuildQuality(scene.get(), RTC_BUILD_QUALITY_MEDIUM);
    return scene;
}

// Owner of one geometry handle until it is attached.
struct GeometryHandle {
    RTCGeometry handle;
    GeometryHandle(RTCDevice device, RTCGeometry g) : handle(require_created(device, g, "rtcNewGeometry")) {}
    ~GeometryHandle() { rtcReleaseGeometry(handle); }
    GeometryHandle(const GeometryHandle&) = delete;
    GeometryHandle& operator=(const GeometryHandle&) = delete;
};

// Arrays for `copies` copies of `count` of the mesh's triangles, those `members` lists (null: the first
// `count`), kept in `arrays`; the copies' corners are left to write_corners. For the watertight test the
// triangles sit in groups (grouped_triangle_order) and the triangle reported for a slot of copy k is
// k * count + its place in `members`; Embree's own triangles sit one per slot in `members` order, so
// that triangle is the slot's index.
TriangleArrays& new_triangle_arrays(std::vector<std::unique_ptr<TriangleArrays>>& arrays, const HostMesh& mesh,
                                    const std::uint32_t* members, std::size_t count, std::size_t copies,
                                    bool watertight) {
    const auto member = [&](std::size_t k) { return members == nullptr ? k : std::size_t{members[k]}; };
    auto created = std::make_unique<TriangleArrays>();
    created->watertight = watertight;
    if (!watertight) {
        created->order.resize(count);
        for (std::size_t s = 0; s < count; ++s) created->order[s] = static_cast<std::uint32_t>(member(s));
        created->corners.resize(9 * count * copies + kCornerPadding);
        created->view.corners = created->corners.data();
        arrays.push_back(std::move(created));
        return *arrays.back();
    }
    // a corner in common, by place: a mesh that repeats its vertices per triangle pairs its quads too
    const std::vector<std::uint32_t> slots = grouped_triangle_order(count, [&](std::size_t a, std::size_t b) {
        const auto corner = [&](std::size_t t, std::size_t k) {
            return mesh.vertices[static_cast<std::size_t>(mesh.triangles[member(t)][k])];
        };
        for (std::size_t i = 0; i < 3; ++i) {
            for (std::size_t j = 0; j < 3; ++j) {
                if (corner(a, i) == corner(b, j)) return true;
            }
        }
        return false;
    });
    created->order.resize(slots.size());
    for (std::size_t s = 0; s < slots.size(); ++s) {
        created->order[s] = slots[s] == kNoPartner ? kNoPartner : static_cast<std::uint32_t>(member(slots[s]));
    }
    created->ids.resize(slots.size() * copies);
    for (std::size_t k = 0; k < copies; ++k) {
        for (std::size_t s = 0; s < slots.size(); ++s) {
            const std::size_t local = slots[s] == kNoPartner ? slots[s - 1] : slots[s];
            created->ids[k * slots.size() + s] = static_cast<std::uint32_t>(k * count + local);
        }
    }
    created->corners.resize(9 * created->ids.size() + kCornerPadding);
    created->view.corners = created->corners.data();
    created->view.ids = created->ids.data();
    created->view.group_count = static_cast<std::uint32_t>(created->ids.size() / kGroupTriangles);
    arrays.push_back(std::move(created));
    return *arrays.back();
}

// A committed geometry over the arrays' triangles, or null where Embree refuses one.
RTCGeometry new_triangle_geometry(RTCDevice device, const TriangleArrays& triangles) {
    if (triangles.watertight) return new_watertight_geometry(device, &triangles.view);
    return new_native_triangle_geometry(device, triangles.corners.data(),
                                        static_cast<std::uint32_t>((triangles.corners.size() - kCornerPadding) / 9));
}

// The corners of copy `copy` of the triangles of `triangles`, each vertex where `place` (vertex index,
// destination) puts it. A vertex that several triangles share is placed by the same operations for each,
// so its copies stay equal.
template <class Place>
void write_corners(const HostMesh& mesh, TriangleArrays& triangles, std::size_t copy, const Place& place) {
    const std::size_t slots = triangles.order.size();
    write_grouped_corners(triangles.order.data(), slots, triangles.corners.data() + 9 * slots * copy,
                          [&](std::uint32_t t, int corner, float* to) {
                              place(static_cast<std::size_t>(mesh.triangles[t][corner]), to);
                          });
}

// Builds the hierarchy of `scene`, which holds `primitives` primitives, once the room its builder needs is
// there (require_worker_room).
void commit_scene(RTCScene scene, std::uint64_t primitives) {
    require_worker_room("build", primitives);
    rtcCommitScene(scene);
}

// The triangle scenes of a mesh instanced in the top scene: one per cluster, over the corners of the
// cluster's triangles in cluster order, or one of the whole mesh when it has no clusters.
std::vector<SceneHandle> build_mesh_scenes(RTCDevice device, const HostMesh& mesh, const MeshClusters& clusters,
                                           bool watertight, bool robust,
                                           std::vector<std::unique_ptr<TriangleArrays>>& arrays) {
    std::vector<SceneHandle> scenes;
    const std::size_t count = std::max<std::size_t>(1, clusters.size());
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t first = clusters.size() == 0 ? 0 : clusters.first[k];
        const std::size_t end = clusters.size() == 0 ? mesh.triangles.size() : clusters.first[k + 1];
        SceneHandle scene = new_scene(device, robust);
        TriangleArrays& triangles = new_triangle_arrays(
            arrays, mesh, clusters.size() == 0 ? nullptr : clusters.order.data() + first, end - first, 1, watertight);
        write_corners(mesh, triangles, 0, [&](std::size_t v, float* to) {
            for (int c = 0; c < 3; ++c) to[c] = mesh.vertices[v][c];
        });
        GeometryHandle geometry(device, new_triangle_geometry(device, triangles));
        rtcAttachGeometry(scene.get(), geometry.handle);
        commit_scene(scene.get(), end - first);
        scenes.push_back(std::move(scene));
    }
    return scenes;
}

// One instance of a mesh scene in the top scene under the geometry id `id`.
void attach_instance(RTCDevice device, RTCScene top, RTCScene scene, const float transform[12], unsigned id) {
    GeometryHandle geometry(device, rtcNewGeometry(device, RTC_GEOMETRY_TYPE_INSTANCE));
    rtcSetGeometryMask(geometry.handle, 0xFFFFFFFFu);
    rtcSetGeometryInstancedScene(geometry.handle, scene);
    const std::array<float, 16> matrix = column_major(transform);
    rtcSetGeometryTransform(geometry.handle, 0, RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR, matrix.data());
    rtcCommitGeometry(geometry.handle);
    rtcAttachGeometryByID(top, geometry.handle, id);
}

// Gives the instance geometry `id` of the top scene a new transform.
void move_instance(RTCScene top, unsigned id, const float transform[12]) {
    RTCGeometry geometry = rtcGetGeometry(top, id);
    if (geometry == nullptr) throw std::runtime_error("update_instance_transform: rtcGetGeometry returned null");
    const std::array<float, 16> matrix = column_major(transform);
    rtcSetGeometryTransform(geometry, 0, RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR, matrix.data());
    rtcCommitGeometry(geometry);
}

// The triangles of one flattened instance in world space, their corners welded where it is on a seam, into
// its copy in the mesh's geometry. An instance on no seam keeps its own corners, as on the devices: the welds
// of the corners of an instance that only touches others would move them by up to the seam tolerance.
void write_instance_corners(const std::vector<HostMesh>& meshes, const std::vector<MeshInstance>& instances,
                            const backend::InstanceSeams& seams, std::int32_t instance, FlattenedMesh& flattened,
                            std::int32_t slot) {
    const auto i = static_cast<std::size_t>(instance);
    const HostMesh& mesh = meshes[static_cast<std::size_t>(flattened.mesh_id)];
    const bool welded = seams.on_seam()[i] != 0;
    write_corners(mesh, *flattened.arrays, static_cast<std::size_t>(slot), [&](std::size_t v, float* to) {
        if (welded) {
            seams.place(meshes, instances[i], i, v, to);
        } else {
            backend::transform_point(instances[i].transform, mesh.vertices[v].data(), to);
        }
    });
}

// One triangle geometry of the flattened mesh's instances in world space, attached to `top` under the
// flattened mesh's geometry id.
void attach_flattened_mesh(RTCDevice device, RTCScene top, const std::vector<HostMesh>& meshes,
                           const std::vector<MeshInstance>& instances, const backend::InstanceSeams& seams,
                           FlattenedMesh& flattened, std::vector<std::unique_ptr<TriangleArrays>>& arrays) {
    const std::size_t copies = flattened.instances.size();
    const HostMesh& mesh = meshes[static_cast<std::size_t>(flattened.mesh_id)];
    TriangleArrays& triangles =
        new_triangle_arrays(arrays, mesh, nullptr, mesh.triangles.size(), copies, flattened.test == TriangleTest::watertight);
    flattened.arrays = &triangles;
    for (std::size_t k = 0; k < copies; ++k) {
        write_instance_corners(meshes, instances, seams, flattened.instances[k], flattened, static_cast<std::int32_t>(k));
    }
    GeometryHandle geometry(device, new_triangle_geometry(device, triangles));
    rtcAttachGeometryByID(top, geometry.handle, static_cast<unsigned>(flattened.geom_id));
}

// The corner fans of the flattened meshes (those with corner_fans) where `seams` puts their corners, read
// from the meshes' triangle arrays.
std::unique_ptr<FanArrays> new_fan_arrays(const std::vector<HostMesh>& meshes, const backend::InstanceSeams& seams,
                                          const std::vector<FlattenedMesh>& flattened) {
    auto arrays = std::make_unique<FanArrays>();
    arrays->fans = corner_fans(meshes, seams, flattened);
    for (const FlattenedMesh& flat : flattened) {
        arrays->corners.push_back(flat.arrays == nullptr ? nullptr : flat.arrays->corners.data());
        arrays->geometry_ids.push_back(static_cast<std::uint32_t>(flat.geom_id));
    }
    WatertightFans& view = arrays->view;
    view.corners = arrays->corners.data();
    view.geometry_ids = arrays->geometry_ids.data();
    view.first = arrays->fans.first.data();
    view.source = arrays->fans.source.data();
    view.triangle = arrays->fans.triangle.data();
    arrays->groups = group_fans(arrays->fans, view.corners);
    view.group_first = arrays->groups.first.data();
    view.group_box = arrays->groups.box.data();
    view.group_axis = arrays->groups.axis.data();
    view.box = arrays->groups.fan_box.data();
    view.group_count = arrays->groups.count();
    return arrays;
}

// The scene that holds the flattened meshes with corner fans, and so their fans.
RTCScene fan_scene(const std::vector<FlattenedMesh>& flattened, RTCScene top, RTCScene robust) {
    for (const FlattenedMesh& flat : flattened) {
        if (flat.corner_fans) return flat.in_robust_scene ? robust : top;
    }
    return top;
}

}  // namespace

const backend::SceneDescriptionRules kEmbreeSceneRules{
    .backend = "Embree",
    .primitive_count_overflow = "Embree primitive count exceeds the signed 32-bit index range",
    .triangle_count_overflow = "Embree triangle count exceeds the signed 32-bit index range",
    .initial_band_count = 1,
    .max_band_count = 0,
    .band_limit_error = backend::SceneError::invalid_argument,
    .band_limit_message = nullptr,
    .manager_class = "EmbreeSceneManager",
};

EmbreeSceneManager::EmbreeSceneManager() {
    device_ = DeviceHandle(new_embree_device(*device_errors_));
    // The tracers read everything but the geometry from the description at each run. The top scene holds
    // the meshes and instances of the last build: with more of them the tracers would miss the new ones
    // while the per-primitive tables already count them. A moved instance stays built; it reaches the top
    // scene at refit_ias.
    description_.set_change_listener([this](const backend::SceneChangeEvent& event) {
        if (backend::scene_refresh(event.change) == backend::SceneRefresh::rebuild) built_ = false;
    });
}

EmbreeSceneManager::~EmbreeSceneManager() {
    // the records hold element scenes of the element device: they go while it and its error slot are there
    description_.release_records();
}

void EmbreeSceneManager::build() {
    description_.require_idle();
    rtcGetDeviceError(device_.get());  // reading the slot clears what an earlier call left there
    device_errors_->take();
    require_worker_room("build");
    try {
        description_.place_meshes_without_instances();
        build_scenes();
    } catch (const std::bad_alloc& error) {
        throw_out_of_memory(
            "Embree: build() ran out of memory",
            [&] { return backend::build_step_text(description_, "Embree", backend::kWholeBuild); }, error);
    }
}

BuiltScenes EmbreeSceneManager::make_scenes(RTCDevice device, SceneBuildPlan& plan, const TracedScene& traced) const {
    const std::vector<MeshInstance>& instances = traced.instances();
    const std::vector<HostMesh>& meshes = traced.meshes();
    BuiltScenes made;
    made.mesh_scenes.resize(meshes.size());
    for (std::size_t m = 0; m < meshes.size(); ++m) {
        const MeshBuildPlan& held = plan.meshes[m];
        if (held.instanced == 0) continue;
        made.mesh_scenes[m] = build_mesh_scenes(device, meshes[m], plan.mesh_clusters[m],
                                                held.instanced_test == TriangleTest::watertight, held.robust_scenes,
                                                made.triangle_arrays);
    }
    made.top_scene = new_scene(device, plan.robust_top);
    RTCScene top = made.top_scene.get();
    std::uint64_t top_primitives = 0;
    for (std::size_t i = 0; i < instances.size(); ++i) {
        const InstanceBuildInfo& info = plan.instances[i];
        if (info.flattened_slot >= 0) continue;
        const std::vector<SceneHandle>& scenes = made.mesh_scenes[static_cast<std::size_t>(info.mesh_id)];
        attach_instance(device, top, scenes[0].get(), instances[i].transform, static_cast<unsigned>(info.geom_id));
        for (std::size_t k = 1; k < scenes.size(); ++k) {
            attach_instance(device, top, scenes[k].get(), instances[i].transform,
                            static_cast<unsigned>(info.cluster_geom_id) + static_cast<unsigned>(k - 1));
        }
        top_primitives += scenes.size();
    }
    std::uint64_t robust_primitives = 0;
    if (plan.robust_scene_id >= 0) made.robust_scene = new_scene(device, true);
    for (FlattenedMesh& flat : plan.flattened) {
        attach_flattened_mesh(device, flat.in_robust_scene ? made.robust_scene.get() : top, meshes, instances, traced.seams(),
                              flat, made.triangle_arrays);
        (flat.in_robust_scene ? robust_primitives : top_primitives) += std::uint64_t{flat.triangles} * flat.instances.size();
    }
    if (plan.fan_geom_id >= 0) {
        made.fans = new_fan_arrays(meshes, traced.seams(), plan.flattened);
        GeometryHandle geometry(device, new_fan_geometry(device, &made.fans->view));
        RTCScene holder = fan_scene(plan.flattened, top, made.robust_scene.get());
        rtcAttachGeometryByID(holder, geometry.handle, static_cast<unsigned>(plan.fan_geom_id));
        (holder == top ? top_primitives : robust_primitives) += made.fans->groups.count();
    }
    if (made.robust_scene) {
        commit_scene(made.robust_scene.get(), robust_primitives);
        attach_instance(device, top, made.robust_scene.get(), kIdentityTransform, static_cast<unsigned>(plan.robust_scene_id));
        ++top_primitives;
    }
    commit_scene(top, top_primitives);
    made.robust_scene_id = plan.robust_scene_id;
    made.fan_geom_id = plan.fan_geom_id;
    made.mesh_clusters = std::move(plan.mesh_clusters);
    made.geometry_rows = std::move(plan.geometries);
    made.instance_build_info = std::move(plan.instances);
    made.flattened_meshes = std::move(plan.flattened);
    return made;
}

void EmbreeSceneManager::build_scenes() {
    // Everything that can refuse runs before the previous scenes are given up: a primitive count past the
    // signed 32-bit range, an instance that cannot be traced, a medium's boundary that bounds nothing.
    description_.n_primitives();
    for (std::size_t i = 0; i < description_.instances().size(); ++i) description_.require_traceable_instance(i);
    backend::require_buildable_scene(description_);
    std::shared_ptr<const TracedScene> traced = description_.staged();
    SceneBuildPlan plan = plan_scene_build(*traced, flattening_budget_);
    BuiltScenes made = make_scenes(device_.get(), plan, *traced);
    check_device(device_.get(), *device_errors_, "build");

    // Swap in, with the record they trace: the new top scene references the new mesh scenes; the old ones go
    // together. Nothing below throws.
    scenes_ = std::move(made);
    element_flattens_more_ = plan.left_large_meshes;
    built_ = true;
    refit_failed_ = false;
    description_.note_built();
    description_.adopt(std::move(traced));
    ++geometry_build_revision_;
}

namespace {

// The scenes an element run traces, kept with the record they were made from.
struct ElementScenes {
    BuiltScenes scenes;
};

}  // namespace

const BuiltScenes& EmbreeSceneManager::element_scenes(const TracedScene& traced) const {
    const BuiltScenes& built = traced_scenes();
    if (!element_flattens_more_) return built;
    return traced.backend_table<ElementScenes>([&] {
        try {
            RTCDevice device = element_device();
            rtcGetDeviceError(device);  // reading the slot clears what an earlier call left there
            element_errors_->take();
            SceneBuildPlan plan = plan_scene_build(traced, flattening_budget_, UINT64_MAX);
            auto made = std::make_shared<ElementScenes>();
            made->scenes = make_scenes(device, plan, traced);
            check_device(device, *element_errors_, "element scenes");
            return std::shared_ptr<const ElementScenes>(std::move(made));
        } catch (const std::bad_alloc& error) {
            throw_out_of_memory("Embree: the element run ran out of memory", [&] {
                return backend::build_step_text(description_, "Embree", backend::kWholeBuild);
            }, error);
        }
    }).scenes;
}

RTCDevice EmbreeSceneManager::element_device() const {
    const std::lock_guard<std::mutex> hold(element_device_lock_);
    if (!element_device_) {
        auto errors = std::make_unique<DeviceErrorText>();
        DeviceHandle device(new_embree_device(*errors));
        element_errors_ = std::move(errors);
        element_device_ = std::move(device);
    }
    return element_device_.get();
}

void EmbreeSceneManager::build_reuse_gas() {
    description_.require_idle();
    // Reuses the scenes of an earlier build, and the record they trace; without one there is nothing to
    // trace and the scene stays unbuilt, so queries refuse it instead of reaching Embree without a scene.
    if (!scenes_.top_scene) return;
    description_.require_kept_geometry();
    if (refit_failed_) {
        throw std::runtime_error("Embree: build_reuse_gas() keeps the scenes of the last build, but the last refit_ias() "
                                 "failed part-way; call refit_ias() or build()");
    }
    built_ = true;
    description_.note_built();
}

void EmbreeSceneManager::refit_ias() {
    if ((!built_ && !refit_failed_) || !scenes_.top_scene) {
        throw std::runtime_error("refit_ias: scene not built. Call build() first.");
    }
    description_.require_idle();
    rtcGetDeviceError(device_.get());
    device_errors_->take();
    // what the refit surely needs is kept before it changes anything, so that a refit refused here leaves the
    // scenes as they were
    require_worker_room("refit_ias", refitted_primitive_bound());
    bool touched = false;  // whether the Embree scenes were changed, which a failure then leaves unbuilt
    try {
        refit_scenes(touched);
    } catch (...) {
        if (touched) {
            built_ = false;
            refit_failed_ = true;
            description_.note_failed_refit();
        }
        try {
            throw;
        } catch (const std::bad_alloc& error) {
            throw_out_of_memory("Embree: refit_ias() ran out of memory", [&] {
                return backend::build_step_text(description_, "Embree", description_.meshes().size(), "refit_ias()");
            }, error);
        }
    }
}

std::uint64_t EmbreeSceneManager::refitted_primitive_bound() const {
    std::uint64_t primitives = scenes_.instance_build_info.size() + (scenes_.fans ? scenes_.fans->groups.count() : 0);
    for (const FlattenedMesh& flat : scenes_.flattened_meshes) primitives += std::uint64_t{flat.triangles} * flat.instances.size();
    return primitives;
}

void EmbreeSceneManager::refit_scenes(bool& touched) {
    std::shared_ptr<const TracedScene> traced = description_.staged();
    const std::vector<MeshInstance>& instances = traced->instances();
    const std::vector<HostMesh>& meshes = traced->meshes();
    // Instances added after the build are not in the top scene; they wait for the next build. After a
    // failed refit every instance is handed to Embree again, as the failed one left some of them there.
    const bool again = refit_failed_;
    const auto moved = [&](std::size_t i) {
        return again || std::memcmp(scenes_.instance_build_info[i].transform, instances[i].transform, sizeof(float) * 12) != 0;
    };
    const backend::InstanceSeams& built_seams = description_.traced().seams();
    bool seams_moved = false;
    for (std::size_t i = 0; i < scenes_.instance_build_info.size(); ++i) {
        if (!moved(i)) continue;
        description_.require_traceable_instance(i);
        seams_moved = seams_moved || built_seams.candidate(i);
    }
    // Instances moved with an edge that may be a seam may meet others at new seams or leave old ones: where
    // the seams change, the scene takes the layout a build gives it (whose failure leaves the scenes as they
    // were). The welds of the flattened instances on seams are written again, as a moved neighbour moves their
    // shared corners.
    const backend::InstanceSeams& seams = traced->seams();
    if (seams.on_seam() != built_seams.on_seam()) {
        build_scenes();
        refit_failed_ = false;
        return;
    }
    // a move can make an instance an exact copy of another or part it from one (instances added since the
    // build come after every built one, so they change no built instance's first copy)
    const std::vector<std::int32_t>& first_copy = traced->first_copies();
    std::vector<std::size_t> refitted;
    refitted.reserve(scenes_.instance_build_info.size());
    std::vector<char> flattened_moved(scenes_.flattened_meshes.size(), 0);
    touched = true;
    for (std::size_t i = 0; i < scenes_.instance_build_info.size(); ++i) {
        const bool rewelded = seams_moved && seams.on_seam()[i];
        if (!moved(i) && !rewelded) continue;
        refitted.push_back(i);
        const InstanceBuildInfo& info = scenes_.instance_build_info[i];
        if (info.flattened_slot >= 0) {
            const auto f = static_cast<std::size_t>(scenes_.geometry_rows[static_cast<std::size_t>(info.geom_id)].flattened);
            write_instance_corners(meshes, instances, seams, static_cast<std::int32_t>(i), scenes_.flattened_meshes[f],
                                   info.flattened_slot);
            flattened_moved[f] = 1;
        } else if (moved(i)) {
            move_instance(scenes_.top_scene.get(), static_cast<unsigned>(info.geom_id), instances[i].transform);
            const std::size_t clusters = scenes_.mesh_scenes[static_cast<std::size_t>(info.mesh_id)].size();
            for (std::size_t k = 1; k < clusters; ++k) {
                move_instance(scenes_.top_scene.get(), static_cast<unsigned>(info.cluster_geom_id) + static_cast<unsigned>(k - 1),
                              instances[i].transform);
            }
        }
    }
    commit_refitted_scenes(flattened_moved, *traced);
    // what the tracers read of the instances follows Embree only once its scenes are committed; nothing below
    // throws
    for (const std::size_t i : refitted) {
        InstanceBuildInfo& info = scenes_.instance_build_info[i];
        std::copy(instances[i].transform, instances[i].transform + 12, info.transform);
        backend::transform_cofactor(instances[i].transform, info.normal_matrix);
    }
    for (std::size_t i = 0; i < scenes_.instance_build_info.size(); ++i) scenes_.instance_build_info[i].first_copy = first_copy[i];
    if (refit_failed_) {
        refit_failed_ = false;
        // built again unless an edit since the build needs a build
        if (description_.unbuilt_by_failed_refit()) {
            built_ = true;
            description_.note_built();
        }
    }
    description_.adopt(std::move(traced));
    ++geometry_build_revision_;
}

void EmbreeSceneManager::commit_refitted_scenes(const std::vector<char>& flattened_moved, const TracedScene& traced) {
    bool robust_moved = false;
    bool fans_moved = false;
    for (std::size_t f = 0; f < scenes_.flattened_meshes.size(); ++f) {
        if (!flattened_moved[f]) continue;
        const FlattenedMesh& flat = scenes_.flattened_meshes[f];
        RTCGeometry geometry =
            rtcGetGeometry(flat.in_robust_scene ? scenes_.robust_scene.get() : scenes_.top_scene.get(), static_cast<unsigned>(flat.geom_id));
        if (geometry == nullptr) throw std::runtime_error("update_instance_transform: rtcGetGeometry returned null");
        commit_moved_triangles(geometry, flat.test == TriangleTest::watertight);
        robust_moved = robust_moved || flat.in_robust_scene;
        fans_moved = fans_moved || flat.corner_fans;
    }
    // The fans' boxes and groups follow their points; where the instances' welds changed, so may the fans.
    if (fans_moved) {
        RTCScene scene = fan_scene(scenes_.flattened_meshes, scenes_.top_scene.get(), scenes_.robust_scene.get());
        RTCGeometry geometry = rtcGetGeometry(scene, static_cast<unsigned>(scenes_.fan_geom_id));
        if (geometry == nullptr) throw std::runtime_error("update_instance_transform: rtcGetGeometry returned null");
        std::unique_ptr<FanArrays> fans = new_fan_arrays(traced.meshes(), traced.seams(), scenes_.flattened_meshes);
        set_fans(geometry, &fans->view);
        scenes_.fans = std::move(fans);
    }
    if (robust_moved) {
        rtcCommitScene(scenes_.robust_scene.get());
        // committed again, so that the top scene's commit takes the scene's new bounds
        move_instance(scenes_.top_scene.get(), static_cast<unsigned>(scenes_.robust_scene_id), kIdentityTransform);
    }
    rtcCommitScene(scenes_.top_scene.get());
    check_device(device_.get(), *device_errors_, "refit_ias");
}

RTCScene EmbreeSceneManager::require_top_scene() const {
    if (!built_ || !scenes_.top_scene) throw std::runtime_error(unbuilt_refusal());
    return scenes_.top_scene.get();
}

void EmbreeSceneManager::set_turbid_commit_failure(std::string stage) {
    description_.require_idle();
    armed_commit_failure_ = std::move(stage);
}

void EmbreeSceneManager::commit_turbid_states(turbid::TurbidStateStore& staged) {
    description_.require_idle();
    turbid::TurbidFieldTable fields = turbid_fields_;
    fields.prune_stale(turbid_domains_, staged);
    check_injected_commit_failure("derived_prune_stage");
    std::uint64_t changed = 0;
    for (const auto& [id, state] : staged.states) {
        const auto resident = turbid_states_.states.find(id);
        if (resident == turbid_states_.states.end() ||
            resident->second.token.state_revision != state.token.state_revision) {
            ++changed;
        }
    }
    turbid_states_ = std::move(staged);
    turbid_fields_ = std::move(fields);
    state_residency_counters_.generation_count += changed;
    state_residency_counters_.commit_count += 1;
}

void EmbreeSceneManager::commit_turbid_fields(turbid::TurbidFieldTable& staged) {
    description_.require_idle();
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
        report.states.push_back({id, state.domain_id, state.token.state_revision, state.token.state_revision});
    }
    report.counters = state_residency_counters_;
    return report;
}

turbid::TurbidFieldResidency EmbreeSceneManager::turbid_field_residency() const {
    turbid::TurbidFieldResidency report;
    for (const std::uint64_t id : turbid_fields_.sorted_field_ids()) {
        const turbid::TurbidField& field = turbid_fields_.fields.at(id);
        report.fields.push_back({id, field.domain_id, field.field_revision, field.field_revision});
    }
    report.counters = field_residency_counters_;
    return report;
}

void EmbreeSceneManager::count_turbid_state_download(bool samples) {
    if (samples) {
        state_residency_counters_.sample_download_count += 1;
    } else {
        state_residency_counters_.aggregate_download_count += 1;
    }
}

}  // namespace vorn::embree
