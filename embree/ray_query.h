#pragma once
// The ray query of the CPU tracers over the committed Embree scenes of a build: closest hit, occlusion
// and occlusion through the periodic tiles, one ray at a time or a packet of camera rays. The tracers
// take it as a template parameter (the RayQuery of core/medium_transport.h), so these calls inline into
// their loops. It reads the scene manager's scenes and tables without copying them: valid while the
// scene stays unchanged, which its in-use guard ensures for a traced run.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/ray_start.h"
#include "core/scene_tables.h"
#include "core/transport_steps.h"
#include "core/vec3.h"
#include "core/world_geometry.h"
#include "embree/embree_scene_manager.h"

namespace vorn::embree {

// Which fields of a hit record a step reads. Topology: hit, t, position, the ids and the side that was
// hit; normals adds the unit geometric and shading normals.
enum class HitFields : std::uint8_t { topology, normals };

// Embree checks rays only with assertions, which abort the process: a ray that fails here never
// reaches it.
inline bool traceable_ray(const float origin[3], const float direction[3], float tnear, float tfar) {
    for (int c = 0; c < 3; ++c) {
        if (!(std::fabs(origin[c]) <= kEmbreeLargestCoordinate)) return false;
        if (!(std::fabs(direction[c]) <= kEmbreeLargestCoordinate)) return false;
    }
    return tnear >= 0.0f && !std::isnan(tfar);
}

class EmbreeRayQuery {
public:
    // Throws std::runtime_error "Embree: build the scene before tracing rays" for an unbuilt scene.
    explicit EmbreeRayQuery(const EmbreeSceneManager& scene) : EmbreeRayQuery(scene, scene.traced_scenes()) {}
    // Over `traced`, scenes of `scene` (its build's, or its element scenes).
    EmbreeRayQuery(const EmbreeSceneManager& scene, const BuiltScenes& traced)
        : scene_(traced.top_scene.get()),
          instances_(traced.instance_build_info.data()),
          flattened_(traced.flattened_meshes.data()),
          clusters_(traced.mesh_clusters.data()),
          rows_(traced.geometry_rows.data()),
          row_count_(traced.geometry_rows.size()),
          robust_scene_(traced.robust_scene_instance()),
          meshes_(scene.description().meshes().data()),
          tiling_(scene.description().repetitive()) {
        start_box_ = core::ray_start_box(scene.description().traced_bounds().data());
    }

    VORN_HOT_INLINE backend::HitRecord closest_hit(Vec3 origin, Vec3 direction, float t_near, float t_far,
                                                   HitFields fields = HitFields::normals) const {
        // a scattered ray starts inside the scene's box: traced as given, without the start's record
        if (core::starts_as_given(start_box_, origin)) return closest_hit_from(origin, direction, t_near, t_far, fields);
        const core::RayStart start = core::start_ray_in(start_box_, origin, direction, t_near, t_far);
        if (start.misses) return missed(t_far);
        backend::HitRecord record = closest_hit_from(start.origin, direction, start.t_near, start.t_far, fields);
        from_start(start, t_far, record);
        return record;
    }

    // Closest hits of n rays (n at most kRowChunk) given as rows of 3 floats, each as closest_hit finds
    // it, bit for bit. The queries run back to back and the records are made after them: the tables a
    // record reads stay out of the traversals' way (a tenth off a batch of coherent rays).
    static constexpr std::size_t kRowChunk = 64;
    void closest_hit_rows(std::size_t n, const float* origins, const float* directions, float t_near, float t_far,
                          backend::HitRecord* records) const;

    // Closest hits of n rays at once (n at most kPacketSize), each as closest_hit would find it, bit for bit,
    // except on an exact tie: a ray through an edge or vertex where two triangles lie at the same distance
    // may report the other one, since Embree's packet and single-ray kernels break such ties differently.
    static constexpr int kPacketSize = 8;
    void closest_hits(int n, const Vec3* origins, const Vec3* directions, float t_near, float t_far,
                      backend::HitRecord* records) const;

    bool occluded(Vec3 origin, Vec3 direction, float t_far) const {
        const float o[3] = {origin.x, origin.y, origin.z};
        const float d[3] = {direction.x, direction.y, direction.z};
        if (!traceable_ray(o, d, kShadowRayStart, t_far)) return false;
        RTCRay ray;
        set_ray(ray, o, d, kShadowRayStart, t_far);
        rtc_occluded1(scene_, &ray);
        return ray.tfar < 0.0f;
    }

    bool occluded_periodic(Vec3 origin, Vec3 direction, float t_far) const;

    const backend::RepetitiveConfig& tiling() const { return tiling_; }

    // where a sun or shadow ray starts along its direction
    static constexpr float kShadowRayStart = 1e-4f;

private:
    static void set_ray(RTCRay& ray, const float o[3], const float d[3], float t_near, float t_far) {
        ray.org_x = o[0];
        ray.org_y = o[1];
        ray.org_z = o[2];
        ray.tnear = t_near;
        ray.dir_x = d[0];
        ray.dir_y = d[1];
        ray.dir_z = d[2];
        ray.time = 0.0f;
        ray.tfar = t_far;
        ray.mask = 0xFFFFFFFFu;
        ray.id = 0;
        ray.flags = 0;
    }
    static void reset_hit(RTCHit& hit) {
        hit.geomID = RTC_INVALID_GEOMETRY_ID;
        hit.primID = RTC_INVALID_GEOMETRY_ID;
        for (unsigned& level : hit.instID) level = RTC_INVALID_GEOMETRY_ID;
    }
    // The record of a ray traced from `start`: a hit's distance from the given origin, a miss's the given t_far.
    static void from_start(const core::RayStart& start, float t_far, backend::HitRecord& record) {
        if (record.hit) {
            record.t += start.skipped;
        } else {
            record.t = t_far;
        }
    }
    // The record of a ray that misses: as begin_closest_hit leaves it.
    static backend::HitRecord missed(float t_far) {
        backend::HitRecord record;
        record.t = t_far;
        return record;
    }
    // The closest hit of the ray as given (a miss at t_far where Embree cannot take it).
    VORN_HOT_INLINE backend::HitRecord closest_hit_from(Vec3 origin, Vec3 direction, float t_near, float t_far,
                                                        HitFields fields) const {
        const float o[3] = {origin.x, origin.y, origin.z};
        const float d[3] = {direction.x, direction.y, direction.z};
        backend::HitRecord record;
        RTCRayHit query;
        if (!begin_closest_hit(o, d, t_near, t_far, query, record)) return record;
        rtc_intersect1(scene_, &query);
        if (query.hit.geomID != RTC_INVALID_GEOMETRY_ID) fill_hit(query, o, d, fields, record);
        return record;
    }
    // The query of a ray and its record as a miss at t_far; false for a ray Embree cannot take.
    static bool begin_closest_hit(const float o[3], const float d[3], float t_near, float t_far, RTCRayHit& query,
                                  backend::HitRecord& record) {
        record = backend::HitRecord{};
        record.t = t_far;
        if (!traceable_ray(o, d, t_near, t_far)) return false;
        set_ray(query.ray, o, d, t_near, t_far);
        reset_hit(query.hit);
        return true;
    }

    template <int W, class RayHitW, class Trace>
    void closest_hits_packet(int n, const Vec3* origins, const Vec3* directions, float t_near, float t_far,
                             backend::HitRecord* records, Trace&& trace) const;

    // The record of a ray that hit, from Embree's answer in object space.
    void fill_hit(const RTCRayHit& query, const float o[3], const float d[3], HitFields fields,
                  backend::HitRecord& record) const;

    RTCScene scene_;
    const InstanceBuildInfo* instances_;
    const FlattenedMesh* flattened_;
    const MeshClusters* clusters_;  // per mesh
    const GeometryRow* rows_;       // per geometry id
    std::size_t row_count_;
    unsigned robust_scene_;  // the top-level id of the robust scene's instance, whose hits are in world space
    const backend::HostMesh* meshes_;
    backend::RepetitiveConfig tiling_;
    core::RayStartBox start_box_;  // the scene's traced box, where rays from far off start (core::start_ray_in)
};

// ----- inline definitions --------------------------------------------------------------------------

VORN_HOT_INLINE void EmbreeRayQuery::fill_hit(const RTCRayHit& query, const float o[3], const float d[3],
                                              HitFields fields, backend::HitRecord& record) const {
    record.hit = 1;
    record.t = query.ray.tfar;
    for (int c = 0; c < 3; ++c) record.position[c] = o[c] + record.t * d[c];
    unsigned primitive = query.hit.primID;
    unsigned instance = query.hit.instID[0];
    const float embree_ng[3] = {query.hit.Ng_x, query.hit.Ng_y, query.hit.Ng_z};
    float geometric[3] = {embree_ng[0], embree_ng[1], embree_ng[2]};
    // a triangle of a flattened mesh (no instance on the way, or the robust scene's under the identity):
    // its geometry's triangle index names the instance and the mesh's triangle, and Embree's normal is in
    // world space already
    const bool world_space = instance == RTC_INVALID_GEOMETRY_ID || instance == robust_scene_;
    const unsigned id = world_space ? query.hit.geomID : instance;
    instance = RTC_INVALID_GEOMETRY_ID;
    std::uint32_t cluster_first = 0;  // where the hit cluster starts in its mesh's clustered triangle order
    if (id < row_count_) {
        const GeometryRow& row = rows_[id];
        if (row.flattened >= 0) {
            const FlattenedMesh& mesh = flattened_[row.flattened];
            // the first copy (every hit of a mesh flattened once) needs no division
            const unsigned copy = primitive < mesh.triangles ? 0u : primitive / mesh.triangles;
            primitive -= copy * mesh.triangles;
            instance = static_cast<unsigned>(mesh.instances[copy]);
        } else {
            instance = static_cast<unsigned>(row.instance);
            cluster_first = row.cluster_first;
        }
    }
    const InstanceBuildInfo* info = nullptr;
    if (instance != RTC_INVALID_GEOMETRY_ID) {
        // an exact copy's hit is its first copy's: the same triangle at the same place
        instance = static_cast<unsigned>(instances_[instance].first_copy);
        info = &instances_[instance];
        if (!world_space) {
            const MeshClusters& clusters = clusters_[static_cast<std::size_t>(info->mesh_id)];
            if (!clusters.order.empty()) primitive = clusters.order[cluster_first + primitive];
        }
        record.material_id = info->material_id;
        record.instance_id = static_cast<std::int32_t>(instance);
        record.global_primitive_id = static_cast<std::int32_t>(primitive) + info->first_primitive;
        if (!world_space) backend::apply_matrix3(info->normal_matrix, embree_ng, geometric);
    }
    record.primitive_id = static_cast<std::int32_t>(primitive);
    if (fields == HitFields::topology) {
        // the side from the unit normal, as set_hit_normals decides it
        if (!backend::normalize_in_place(geometric)) {
            geometric[0] = 0.0f;
            geometric[1] = 0.0f;
            geometric[2] = 1.0f;
        }
        record.is_back_face = d[0] * geometric[0] + d[1] * geometric[1] + d[2] * geometric[2] > 0.0f ? 1 : 0;
        return;
    }

    float world[3];
    bool interpolated_normal = false;
    if (info != nullptr) {
        const backend::HostMesh& mesh = meshes_[static_cast<std::size_t>(info->mesh_id)];
        const auto prim = static_cast<std::size_t>(primitive);
        if (!mesh.normals.empty() && prim < mesh.triangles.size()) {
            const auto& tri = mesh.triangles[prim];
            const float u = query.hit.u;
            const float v = query.hit.v;
            const float w = 1.0f - u - v;
            float interpolated[3];
            for (int c = 0; c < 3; ++c) {
                interpolated[c] = w * mesh.normals[static_cast<std::size_t>(tri[0])][c] +
                                  u * mesh.normals[static_cast<std::size_t>(tri[1])][c] +
                                  v * mesh.normals[static_cast<std::size_t>(tri[2])][c];
            }
            backend::apply_matrix3(info->normal_matrix, interpolated, world);
            interpolated_normal = true;
        }
    }
    // vertex normals that cancel out leave the geometric normal in place
    backend::set_hit_normals(record, geometric, interpolated_normal ? world : nullptr, d);
}

inline bool EmbreeRayQuery::occluded_periodic(Vec3 origin, Vec3 direction, float t_far) const {
    return core::occluded_through_tiles(*this, tiling_, origin, direction, t_far);
}

// A vector as a table of a launch record.
template <class T>
core::TableView<T> view_of(const std::vector<T>& values) {
    return {values.empty() ? nullptr : values.data(), static_cast<std::int64_t>(values.size())};
}

// A table's length as a count: every int32 id below the count lies inside the table.
inline std::int32_t table_count(std::size_t size) {
    constexpr std::size_t largest = 2147483647u;
    return static_cast<std::int32_t>(size < largest ? size : largest);
}

// Views of the scene's vectors: valid while the scene's materials, spectra and media stay unchanged.
inline core::SceneTables scene_tables(const EmbreeSceneManager& scene) {
    core::SceneTables t;
    t.materials = scene.description().materials().data();
    t.material_count = table_count(scene.description().materials().size());
    t.spectral_table = scene.description().spectral_params().data();
    t.spectral_count = static_cast<std::int64_t>(scene.description().spectral_params().size());
    const auto& media = scene.description().optical_turbid_media_table().media;
    t.media = media.data();
    t.media_count = table_count(media.size());
    t.material_medium_ids = scene.description().material_medium_ids().data();
    t.material_medium_id_count = table_count(scene.description().material_medium_ids().size());
    t.tiling = scene.description().repetitive();
    return t;
}

}  // namespace vorn::embree
