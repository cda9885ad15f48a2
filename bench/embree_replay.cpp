// Replays rays recorded by a VORN_RAY_RECORDING build through Embree alone, on the scene they were
// traced in, and prints the seconds the replay took: the limit the CPU tracers are measured against.
//
//   vorn_embree_replay SCENE RAYS THREADS native|manager [paths1|packet8|packet16]
//
// native: the triangles are Embree's own, with Embree's triangle test, in the scene manager's layout (the
// instances embree/flattened_meshes.h picks as world-space triangles in the top-level scene or in a robust
// scene instanced there, the others as the triangle scenes of their mesh's clusters,
// embree/mesh_clusters.h, instanced there): the limit of
// Embree's traversal and triangle test. manager: the scene is made by EmbreeSceneManager::build itself,
// from the same meshes and instances in the same order, so its triangles are the ones the tracers query
// (embree/triangle_geometry.h: Embree's own, or the watertight user geometry for a mesh that closes a
// fan), laid out however the scene manager does it: the limit of the tracers' own queries, and against
// the native replay the cost of the watertight test where the scene has it.
//
// With a mode, the rays after the camera rays of a backward-tracer recording are replayed path by path
// instead: the paths are rebuilt from the recording (a ray continues the path whose last hit it starts
// from), grouped by camera packet (8 paths, or 16 of two neighbouring packets), and each group advances in
// lockstep, the shadow rays of one bounce of every live path, then their bounce rays. paths1 traces each
// ray alone in that order, packetN traces them as rtcOccludedN / rtcIntersectN packets with a valid mask:
// the measurement of whether packets of such incoherent rays beat single rays.
//
// The native scenes take Embree's robust flag where the scene manager's do (its build's plan,
// embree/scene_build_plan.h: a scene of a mesh whose shared edges Embree's default test does not seal, the
// robust scene of such flattened meshes, a top scene holding them alone or a mesh's clusters), and
// medium build quality, as the scene manager's; VORN_REPLAY_ROBUST=1 gives every scene the flag,
// VORN_REPLAY_ROBUST=0 none, and VORN_REPLAY_QUALITY=high asks for the high-quality build (which Embree
// honours only without the flag).
//
// SCENE (little-endian): int32 mesh count; per mesh int32 vertex count V, int32 triangle count T, V x 3
// float32, T x 3 int32; int32 instance count; per instance int32 mesh id and the 3x4 row-major
// object-to-world float32 transform, in the order the scene manager was given them. RAYS: records of 36
// bytes (uint32 kind: 0 closest hit, 1 occlusion, 2 closest hit of a camera ray;
// float32 origin[3], direction[3], t_near, t_far).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <time.h>
#include <vector>

#include "embree/embree_scene_manager.h"
#include "embree/recorded_ray.h"
#include "embree/rtcore_api.h"
#include "embree/scene_build_plan.h"

namespace {

using vorn::embree::RecordedRay;

template <class T>
void read(std::FILE* file, T* values, std::size_t count) {
    if (std::fread(values, sizeof(T), count, file) != count) throw std::runtime_error("short read");
}

RTCScene new_scene(RTCDevice device, bool robust_in_manager) {
    RTCScene scene = rtcNewScene(device);
    // without the flag: Embree's default, which a vectorised general renderer keeps; with it everywhere
    // the robust traversal and triangle test's cost on the same rays
    const char* robust = std::getenv("VORN_REPLAY_ROBUST");
    const bool flagged = robust == nullptr ? robust_in_manager : std::string_view(robust) != "0";
    rtcSetSceneFlags(scene, flagged ? RTC_SCENE_FLAG_ROBUST : RTC_SCENE_FLAG_NONE);
    const char* quality = std::getenv("VORN_REPLAY_QUALITY");
    rtcSetSceneBuildQuality(scene, quality != nullptr && std::string_view(quality) == "high" ? RTC_BUILD_QUALITY_HIGH
                                                                                          : RTC_BUILD_QUALITY_MEDIUM);
    return scene;
}

// A triangle geometry of `copies` copies of a mesh, each under its own 3x4 row-major transform.
RTCGeometry triangle_geometry(RTCDevice device, const std::vector<float>& vertices,
                              const std::vector<std::uint32_t>& indices, const std::vector<const float*>& transforms) {
    const std::size_t v = vertices.size() / 3;
    const std::size_t t = indices.size() / 3;
    const std::size_t copies = transforms.size();
    RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    auto* out_v = static_cast<float*>(rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                                              3 * sizeof(float), v * copies));
    auto* out_i = static_cast<std::uint32_t*>(rtcSetNewGeometryBuffer(
        geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(std::uint32_t), t * copies));
    for (std::size_t k = 0; k < copies; ++k) {
        const float* m = transforms[k];
        for (std::size_t i = 0; i < v; ++i) {
            const float* p = &vertices[3 * i];
            float* o = out_v + 3 * (k * v + i);
            o[0] = m[0] * p[0] + m[1] * p[1] + m[2] * p[2] + m[3];
            o[1] = m[4] * p[0] + m[5] * p[1] + m[6] * p[2] + m[7];
            o[2] = m[8] * p[0] + m[9] * p[1] + m[10] * p[2] + m[11];
        }
        for (std::size_t i = 0; i < 3 * t; ++i) out_i[3 * k * t + i] = static_cast<std::uint32_t>(k * v) + indices[i];
    }
    rtcCommitGeometry(geometry);
    return geometry;
}

// The meshes and instances of a scene file.
struct SceneFile {
    std::vector<std::vector<float>> vertices;
    std::vector<std::vector<std::uint32_t>> indices;
    std::vector<std::int32_t> mesh_of;
    std::vector<std::array<float, 12>> transforms;
};

SceneFile read_scene(const char* path) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) throw std::runtime_error(std::string("cannot open ") + path);
    SceneFile scene;
    std::int32_t meshes = 0;
    read(file, &meshes, 1);
    scene.vertices.resize(static_cast<std::size_t>(meshes));
    scene.indices.resize(static_cast<std::size_t>(meshes));
    for (std::size_t m = 0; m < scene.vertices.size(); ++m) {
        std::int32_t counts[2];
        read(file, counts, 2);
        scene.vertices[m].resize(3 * static_cast<std::size_t>(counts[0]));
        scene.indices[m].resize(3 * static_cast<std::size_t>(counts[1]));
        read(file, scene.vertices[m].data(), scene.vertices[m].size());
        read(file, scene.indices[m].data(), scene.indices[m].size());
    }
    std::int32_t instances = 0;
    read(file, &instances, 1);
    scene.mesh_of.resize(static_cast<std::size_t>(instances));
    scene.transforms.resize(static_cast<std::size_t>(instances));
    for (std::size_t i = 0; i < scene.mesh_of.size(); ++i) {
        read(file, &scene.mesh_of[i], 1);
        read(file, scene.transforms[i].data(), 12);
    }
    std::fclose(file);
    return scene;
}

// The file's meshes and instances, in its order, into `description`.
void describe(const SceneFile& file, vorn::backend::SceneDescription& description) {
    for (std::size_t m = 0; m < file.vertices.size(); ++m) {
        std::vector<std::array<float, 3>> vertices(file.vertices[m].size() / 3);
        std::vector<std::array<std::int32_t, 3>> triangles(file.indices[m].size() / 3);
        for (std::size_t i = 0; i < vertices.size(); ++i) {
            for (int c = 0; c < 3; ++c) vertices[i][c] = file.vertices[m][3 * i + c];
        }
        for (std::size_t t = 0; t < triangles.size(); ++t) {
            for (int c = 0; c < 3; ++c) triangles[t][c] = static_cast<std::int32_t>(file.indices[m][3 * t + c]);
        }
        description.add_mesh(std::move(vertices), {}, std::move(triangles), 0);
    }
    for (std::size_t i = 0; i < file.mesh_of.size(); ++i) {
        description.add_instance_xform(file.mesh_of[i], file.transforms[i].data());
    }
}

// The scene the tracers query: the scene manager's own build of the file's meshes and instances.
std::unique_ptr<vorn::embree::EmbreeSceneManager> build_manager_scene(const SceneFile& file) {
    auto manager = std::make_unique<vorn::embree::EmbreeSceneManager>();
    describe(file, manager->description());
    manager->build();
    return manager;
}

// One scene of a triangle geometry of Embree's own triangles, committed.
RTCScene triangle_scene(RTCDevice device, bool robust, RTCGeometry geometry) {
    RTCScene scene = new_scene(device, robust);
    rtcAttachGeometry(scene, geometry);
    rtcReleaseGeometry(geometry);
    rtcCommitScene(scene);
    return scene;
}

// An instance of `scene` under a row-major 3x4 transform, attached to `top`.
void attach_instance(RTCDevice device, RTCScene top, RTCScene scene, const float* t) {
    RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_INSTANCE);
    rtcSetGeometryInstancedScene(geometry, scene);
    const float column_major[16] = {t[0], t[4], t[8], 0, t[1], t[5], t[9], 0, t[2], t[6], t[10], 0, t[3], t[7], t[11], 1};
    rtcSetGeometryTransform(geometry, 0, RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR, column_major);
    rtcCommitGeometry(geometry);
    rtcAttachGeometry(top, geometry);
    rtcReleaseGeometry(geometry);
}

// Embree's own triangles in the scene manager's layout, the plan its build makes (the flattened
// instances, the clusters of the meshes instanced and the scenes' flags).
RTCScene build_native_scene(RTCDevice device, const SceneFile& file) {
    const std::vector<std::vector<float>>& vertices = file.vertices;
    const std::vector<std::vector<std::uint32_t>>& indices = file.indices;
    vorn::backend::SceneDescription description{vorn::embree::kEmbreeSceneRules};
    describe(file, description);
    const vorn::embree::SceneBuildPlan plan =
        vorn::embree::plan_scene_build(description, vorn::embree::kFlattenedTriangleBudget);

    RTCScene top = new_scene(device, plan.robust_top);
    std::vector<std::vector<RTCScene>> mesh_scenes(vertices.size());
    const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    for (std::size_t m = 0; m < vertices.size(); ++m) {
        if (plan.meshes[m].instanced == 0) continue;
        const vorn::embree::MeshClusters& clusters = plan.mesh_clusters[m];
        for (std::size_t k = 0; k < std::max<std::size_t>(1, clusters.size()); ++k) {
            std::vector<std::uint32_t> cluster;
            if (clusters.size() == 0) {
                cluster = indices[m];
            } else {
                for (std::uint32_t p = clusters.first[k]; p < clusters.first[k + 1]; ++p) {
                    for (int c = 0; c < 3; ++c) cluster.push_back(indices[m][3 * clusters.order[p] + c]);
                }
            }
            mesh_scenes[m].push_back(triangle_scene(device, plan.meshes[m].robust_scenes,
                                                    triangle_geometry(device, vertices[m], cluster, {identity})));
        }
    }
    for (std::size_t i = 0; i < plan.instances.size(); ++i) {
        if (plan.instances[i].flattened_slot >= 0) continue;
        for (RTCScene scene : mesh_scenes[static_cast<std::size_t>(plan.instances[i].mesh_id)]) {
            attach_instance(device, top, scene, file.transforms[i].data());
        }
    }
    RTCScene robust = plan.robust_scene_id < 0 ? nullptr : new_scene(device, true);
    for (const vorn::embree::FlattenedMesh& flat : plan.flattened) {
        std::vector<const float*> transforms;
        for (const std::int32_t i : flat.instances) transforms.push_back(file.transforms[static_cast<std::size_t>(i)].data());
        const auto m = static_cast<std::size_t>(flat.mesh_id);
        RTCGeometry geometry = triangle_geometry(device, vertices[m], indices[m], transforms);
        rtcAttachGeometry(flat.in_robust_scene ? robust : top, geometry);
        rtcReleaseGeometry(geometry);
    }
    if (robust != nullptr) {
        rtcCommitScene(robust);
        attach_instance(device, top, robust, identity);
        rtcReleaseScene(robust);
    }
    rtcCommitScene(top);
    for (const std::vector<RTCScene>& scenes : mesh_scenes) {
        for (RTCScene scene : scenes) rtcReleaseScene(scene);
    }
    return top;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Processor seconds of every thread of the process: steadier than wall time on a shared machine.
double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

void set_single(RTCRayHit& query, const RecordedRay& r) {
    query = RTCRayHit{};
    query.ray.org_x = r.origin[0];
    query.ray.org_y = r.origin[1];
    query.ray.org_z = r.origin[2];
    query.ray.tnear = r.t_near;
    query.ray.dir_x = r.direction[0];
    query.ray.dir_y = r.direction[1];
    query.ray.dir_z = r.direction[2];
    query.ray.tfar = r.t_far;
    query.ray.mask = 0xFFFFFFFFu;
    query.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    query.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
}

// One bounce of a path: its shadow ray and its bounce ray (indices into the recording, -1 when absent).
struct Step {
    std::int64_t shadow = -1;
    std::int64_t bounce = -1;
};
using Path = std::vector<Step>;

// The recording's paths by camera packet. A ray belongs to the path whose latest hit point it starts
// from (shadow and bounce rays leave a hit a few ulps off the surface).
std::vector<std::vector<Path>> rebuild_paths(RTCScene scene, const std::vector<RecordedRay>& rays,
                                             std::size_t& unmatched) {
    const auto hit_point = [&](std::size_t i, float p[3]) {
        RTCRayHit query;
        set_single(query, rays[i]);
        vorn::embree::rtc_intersect1(scene, &query);
        const bool hit = query.hit.geomID != RTC_INVALID_GEOMETRY_ID;
        for (int c = 0; c < 3; ++c) p[c] = hit ? rays[i].origin[c] + query.ray.tfar * rays[i].direction[c] : NAN;
    };
    const auto near = [](const float o[3], const float a[3]) {
        for (int c = 0; c < 3; ++c) {
            if (!(std::fabs(o[c] - a[c]) <= 2e-3f * (1.0f + std::fabs(a[c])))) return false;
        }
        return true;
    };
    std::vector<std::vector<Path>> blocks;
    std::vector<std::array<float, 3>> anchors;
    int current = -1;
    unmatched = 0;
    for (std::size_t i = 0; i < rays.size(); ++i) {
        const RecordedRay& r = rays[i];
        if (r.kind == 2) {
            if (i == 0 || rays[i - 1].kind != 2) {
                blocks.emplace_back();
                anchors.clear();
                current = -1;
            }
            blocks.back().emplace_back();
            anchors.emplace_back();
            hit_point(i, anchors.back().data());
            continue;
        }
        // paths traced one after the other continue the current one; paths traced in lockstep, any
        int lane = -1;
        if (current >= 0 && near(r.origin, anchors[static_cast<std::size_t>(current)].data())) lane = current;
        for (int j = 0; lane < 0 && j < static_cast<int>(anchors.size()); ++j) {
            if (near(r.origin, anchors[static_cast<std::size_t>(j)].data())) lane = j;
        }
        if (lane < 0) {
            ++unmatched;
            continue;
        }
        current = lane;
        Path& path = blocks.back()[static_cast<std::size_t>(lane)];
        if (r.kind == 1) {
            path.push_back(Step{static_cast<std::int64_t>(i), -1});
        } else {
            if (path.empty() || path.back().bounce >= 0) path.emplace_back();
            path.back().bounce = static_cast<std::int64_t>(i);
            hit_point(i, anchors[static_cast<std::size_t>(lane)].data());
        }
    }
    // camera packets of 8 paths, however many went out together
    std::vector<std::vector<Path>> packets;
    for (auto& block : blocks) {
        for (std::size_t k = 0; k < block.size(); k += 8) {
            const auto end = block.begin() + static_cast<std::ptrdiff_t>(std::min(block.size(), k + 8));
            packets.emplace_back(std::make_move_iterator(block.begin() + static_cast<std::ptrdiff_t>(k)),
                                 std::make_move_iterator(end));
        }
    }
    return packets;
}

#if VORN_EMBREE_MAJOR >= 4
void intersect_packet(const int* valid, RTCScene scene, RTCRayHit8* q) { rtcIntersect8(valid, scene, q); }
void intersect_packet(const int* valid, RTCScene scene, RTCRayHit16* q) { rtcIntersect16(valid, scene, q); }
void occluded_packet(const int* valid, RTCScene scene, RTCRay8* q) { rtcOccluded8(valid, scene, q); }
void occluded_packet(const int* valid, RTCScene scene, RTCRay16* q) { rtcOccluded16(valid, scene, q); }
#else
template <class Packet>
void intersect_packet(const int* valid, RTCScene scene, Packet* q) {
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    if constexpr (sizeof(Packet) == sizeof(RTCRayHit8)) {
        rtcIntersect8(valid, scene, &context, q);
    } else {
        rtcIntersect16(valid, scene, &context, q);
    }
}
template <class Packet>
void occluded_packet(const int* valid, RTCScene scene, Packet* q) {
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    if constexpr (sizeof(Packet) == sizeof(RTCRay8)) {
        rtcOccluded8(valid, scene, &context, q);
    } else {
        rtcOccluded16(valid, scene, &context, q);
    }
}
#endif

template <class Ray>
void set_lane(Ray& ray, int i, const RecordedRay& r) {
    ray.org_x[i] = r.origin[0];
    ray.org_y[i] = r.origin[1];
    ray.org_z[i] = r.origin[2];
    ray.tnear[i] = r.t_near;
    ray.dir_x[i] = r.direction[0];
    ray.dir_y[i] = r.direction[1];
    ray.dir_z[i] = r.direction[2];
    ray.time[i] = 0.0f;
    ray.tfar[i] = r.t_far;
    ray.mask[i] = 0xFFFFFFFFu;
    ray.id[i] = 0;
    ray.flags[i] = 0;
}

// An invalid lane holds an empty ray: Embree's packet kernels compute on every lane, and stack garbage
// (denormals) there would slow the valid ones, as in the tracer's packets.
template <class Ray>
void set_empty_lane(Ray& ray, int i) {
    ray.org_x[i] = 0.0f;
    ray.org_y[i] = 0.0f;
    ray.org_z[i] = 0.0f;
    ray.tnear[i] = 0.0f;
    ray.dir_x[i] = 0.0f;
    ray.dir_y[i] = 0.0f;
    ray.dir_z[i] = 1.0f;
    ray.time[i] = 0.0f;
    ray.tfar[i] = 0.0f;
    ray.mask[i] = 0xFFFFFFFFu;
    ray.id[i] = 0;
    ray.flags[i] = 0;
}

// Steps `step` of the paths of one group, as packets of W lanes (W = 1: ray by ray). Returns the checksum.
template <int W, class Ray, class RayHit>
double trace_step(RTCScene scene, const std::vector<RecordedRay>& rays, const std::vector<const Path*>& group,
                  std::size_t step) {
    double sum = 0.0;
    if constexpr (W == 1) {
        for (const Path* path : group) {
            if (step >= path->size()) continue;
            const Step& s = (*path)[step];
            RTCRayHit query;
            if (s.shadow >= 0) {
                set_single(query, rays[static_cast<std::size_t>(s.shadow)]);
                vorn::embree::rtc_occluded1(scene, &query.ray);
                sum += query.ray.tfar < 0.0f ? 1.0 : 0.0;
            }
            if (s.bounce >= 0) {
                set_single(query, rays[static_cast<std::size_t>(s.bounce)]);
                vorn::embree::rtc_intersect1(scene, &query);
                if (query.hit.geomID != RTC_INVALID_GEOMETRY_ID) sum += query.ray.tfar;
            }
        }
    } else {
        alignas(64) int valid_shadow[W];
        alignas(64) int valid_bounce[W];
        alignas(64) Ray shadow;
        alignas(64) RayHit bounce;
        bool any_shadow = false;
        bool any_bounce = false;
        for (int i = 0; i < W; ++i) {
            valid_shadow[i] = 0;
            valid_bounce[i] = 0;
            bounce.hit.geomID[i] = RTC_INVALID_GEOMETRY_ID;
            const std::size_t lane = static_cast<std::size_t>(i);
            const Step* s = lane < group.size() && step < group[lane]->size() ? &(*group[lane])[step] : nullptr;
            if (s != nullptr && s->shadow >= 0) {
                set_lane(shadow, i, rays[static_cast<std::size_t>(s->shadow)]);
                valid_shadow[i] = -1;
                any_shadow = true;
            } else {
                set_empty_lane(shadow, i);
            }
            if (s != nullptr && s->bounce >= 0) {
                set_lane(bounce.ray, i, rays[static_cast<std::size_t>(s->bounce)]);
                bounce.hit.instID[0][i] = RTC_INVALID_GEOMETRY_ID;
                valid_bounce[i] = -1;
                any_bounce = true;
            } else {
                set_empty_lane(bounce.ray, i);
            }
        }
        if (any_shadow) {
            occluded_packet(valid_shadow, scene, &shadow);
            for (int i = 0; i < W; ++i) sum += valid_shadow[i] != 0 && shadow.tfar[i] < 0.0f ? 1.0 : 0.0;
        }
        if (any_bounce) {
            intersect_packet(valid_bounce, scene, &bounce);
            for (int i = 0; i < W; ++i) {
                if (valid_bounce[i] != 0 && bounce.hit.geomID[i] != RTC_INVALID_GEOMETRY_ID) sum += bounce.ray.tfar[i];
            }
        }
    }
    return sum;
}

struct Replayed {
    double checksum;
    double seconds;
    double cpu_seconds;
};

// Runs `work` (returning its checksum) once on each of `threads` workers; the workers share out the rays
// themselves. Returns the summed checksum with the wall and processor seconds of the run.
template <class Work>
Replayed run_workers(int threads, Work&& work) {
    std::vector<double> sums(static_cast<std::size_t>(threads), 0.0);
    const double cpu_start = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) workers.emplace_back([&, t] { sums[static_cast<std::size_t>(t)] = work(); });
    for (std::thread& worker : workers) worker.join();
    Replayed r{0.0, seconds_since(start), process_cpu_seconds() - cpu_start};
    for (const double sum : sums) r.checksum += sum;
    return r;
}

// Replays the paths group by group on `threads` workers; prints the rays traced and the seconds.
template <int W, class Ray, class RayHit>
void replay_paths(RTCScene scene, const std::vector<RecordedRay>& rays, const std::vector<std::vector<Path>>& blocks,
                  int blocks_per_group, int threads, std::size_t unmatched) {
    std::vector<std::vector<const Path*>> groups;
    std::size_t traced = 0;
    for (std::size_t b = 0; b < blocks.size(); b += static_cast<std::size_t>(blocks_per_group)) {
        std::vector<const Path*> group;
        for (std::size_t k = b; k < std::min(blocks.size(), b + static_cast<std::size_t>(blocks_per_group)); ++k) {
            for (const Path& path : blocks[k]) {
                group.push_back(&path);
                for (const Step& s : path) traced += (s.shadow >= 0 ? 1 : 0) + (s.bounce >= 0 ? 1 : 0);
            }
        }
        groups.push_back(std::move(group));
    }
    std::atomic<std::size_t> next{0};
    const Replayed r = run_workers(threads, [&] {
        double sum = 0.0;
        for (;;) {
            const std::size_t g = next.fetch_add(1);
            if (g >= groups.size()) break;
            std::size_t steps = 0;
            for (const Path* path : groups[g]) steps = std::max(steps, path->size());
            for (std::size_t step = 0; step < steps; ++step) sum += trace_step<W, Ray, RayHit>(scene, rays, groups[g], step);
        }
        return sum;
    });
    std::printf("%zu rays %.6f s checksum %.6g cpu %.6f s (%zu groups, %zu rays not in a path)\n", traced, r.seconds,
                r.checksum, r.cpu_seconds, groups.size(), unmatched);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view geometry = argc >= 5 ? argv[4] : "";
    if ((argc != 5 && argc != 6) || (geometry != "native" && geometry != "manager")) {
        std::fprintf(stderr, "usage: %s SCENE RAYS THREADS native|manager [paths1|packet8|packet16]\n", argv[0]);
        return 2;
    }
    try {
        const SceneFile scene_file = read_scene(argv[1]);
        RTCDevice device = nullptr;
        RTCScene scene = nullptr;
        std::unique_ptr<vorn::embree::EmbreeSceneManager> manager;
        if (geometry == "native") {
            device = rtcNewDevice(nullptr);
            scene = build_native_scene(device, scene_file);
        } else {
            manager = build_manager_scene(scene_file);
            scene = manager->top_scene();
        }
        const auto release = [&] {
            if (device == nullptr) return;
            rtcReleaseScene(scene);
            rtcReleaseDevice(device);
        };
        std::FILE* file = std::fopen(argv[2], "rb");
        if (file == nullptr) throw std::runtime_error(std::string("cannot open ") + argv[2]);
        std::fseek(file, 0, SEEK_END);
        const auto count = static_cast<std::size_t>(std::ftell(file)) / sizeof(RecordedRay);
        std::fseek(file, 0, SEEK_SET);
        std::vector<RecordedRay> rays(count);
        read(file, rays.data(), count);
        std::fclose(file);
        const int threads = std::atoi(argv[3]);
        if (argc == 6) {
            std::size_t unmatched = 0;
            const auto blocks = rebuild_paths(scene, rays, unmatched);
            const std::string_view mode = argv[5];
            if (mode == "paths1") {
                replay_paths<1, RTCRay, RTCRayHit>(scene, rays, blocks, 1, threads, unmatched);
            } else if (mode == "packet8") {
                replay_paths<8, RTCRay8, RTCRayHit8>(scene, rays, blocks, 1, threads, unmatched);
            } else if (mode == "packet16") {
                replay_paths<16, RTCRay16, RTCRayHit16>(scene, rays, blocks, 2, threads, unmatched);
            } else {
                throw std::runtime_error("unknown mode " + std::string(mode));
            }
            release();
            return 0;
        }

        constexpr std::size_t kBlock = 4096;
        std::atomic<std::size_t> next{0};
        const Replayed r = run_workers(threads, [&] {
            double sum = 0.0;
            for (;;) {
                const std::size_t first = next.fetch_add(kBlock);
                if (first >= count) break;
                const std::size_t last = first + kBlock < count ? first + kBlock : count;
                for (std::size_t i = first; i < last; ++i) {
                    const RecordedRay& ray = rays[i];
                    RTCRayHit query;
                    set_single(query, ray);
                    if (ray.kind != 1) {
                        vorn::embree::rtc_intersect1(scene, &query);
                        if (query.hit.geomID != RTC_INVALID_GEOMETRY_ID) sum += query.ray.tfar;
                    } else {
                        vorn::embree::rtc_occluded1(scene, &query.ray);
                        sum += query.ray.tfar < 0.0f ? 1.0 : 0.0;
                    }
                }
            }
            return sum;
        });
        std::printf("%zu rays %.6f s checksum %.6g cpu %.6f s\n", count, r.seconds, r.checksum, r.cpu_seconds);
        release();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
