// The four ray queries of the CPU scene. They read the committed Embree scenes of the last build and
// change nothing, so any number of threads may run them at once.
#include <cmath>
#include <stdexcept>
#include <string>

#include "embree/scene_manager.h"

namespace vorn::embree {

namespace {

constexpr float kShadowRayStart = 1e-4f;

// Embree checks rays only with assertions, which abort the process: a ray that fails here never
// reaches it.
bool traceable_ray(const float origin[3], const float direction[3], float tnear, float tfar) {
    for (int c = 0; c < 3; ++c) {
        if (!(std::fabs(origin[c]) <= kEmbreeLargestCoordinate)) return false;
        if (!(std::fabs(direction[c]) <= kEmbreeLargestCoordinate)) return false;
    }
    return tnear >= 0.0f && !std::isnan(tfar);
}

}  // namespace

HitRecord EmbreeSceneManager::intersect_closest(const float origin[3], const float direction[3], float tnear,
                                                float tfar) const {
    RTCScene scene = require_top_scene();
    HitRecord record;
    record.t = tfar;
    if (!traceable_ray(origin, direction, tnear, tfar)) return record;

    RTCRayHit query{};
    query.ray.org_x = origin[0];
    query.ray.org_y = origin[1];
    query.ray.org_z = origin[2];
    query.ray.tnear = tnear;
    query.ray.dir_x = direction[0];
    query.ray.dir_y = direction[1];
    query.ray.dir_z = direction[2];
    query.ray.time = 0.0f;
    query.ray.tfar = tfar;
    query.ray.mask = 0xFFFFFFFFu;
    query.ray.id = 0;
    query.ray.flags = 0;
    query.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    query.hit.primID = RTC_INVALID_GEOMETRY_ID;
    for (unsigned& level : query.hit.instID) level = RTC_INVALID_GEOMETRY_ID;
    rtc_intersect1(scene, &query);
    if (query.hit.geomID == RTC_INVALID_GEOMETRY_ID) return record;

    record.hit = 1;
    record.t = query.ray.tfar;
    for (int c = 0; c < 3; ++c) record.position[c] = origin[c] + record.t * direction[c];
    record.primitive_id = static_cast<std::int32_t>(query.hit.primID);

    const float object_ng[3] = {query.hit.Ng_x, query.hit.Ng_y, query.hit.Ng_z};
    float geometric[3] = {object_ng[0], object_ng[1], object_ng[2]};
    const InstanceBuildInfo* info = nullptr;
    const unsigned instance = query.hit.instID[0];
    if (instance < instance_build_info_.size()) {
        info = &instance_build_info_[instance];
        record.material_id = info->material_id;
        record.instance_id = static_cast<std::int32_t>(instance);
        record.global_primitive_id = record.primitive_id + info->first_primitive;
        backend::apply_matrix3(info->normal_matrix, object_ng, geometric);
    }

    float world[3];
    bool interpolated_normal = false;
    if (info != nullptr) {
        const HostMesh& mesh = description_.meshes()[static_cast<std::size_t>(info->mesh_id)];
        const auto prim = static_cast<std::size_t>(query.hit.primID);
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
    backend::set_hit_normals(record, geometric, interpolated_normal ? world : nullptr, direction);
    return record;
}

bool EmbreeSceneManager::occluded(const float origin[3], const float direction[3], float tfar) const {
    RTCScene scene = require_top_scene();
    if (!traceable_ray(origin, direction, kShadowRayStart, tfar)) return false;
    RTCRay ray{};
    ray.org_x = origin[0];
    ray.org_y = origin[1];
    ray.org_z = origin[2];
    ray.tnear = kShadowRayStart;
    ray.dir_x = direction[0];
    ray.dir_y = direction[1];
    ray.dir_z = direction[2];
    ray.time = 0.0f;
    ray.tfar = tfar;
    ray.mask = 0xFFFFFFFFu;
    ray.id = 0;
    ray.flags = 0;
    rtc_occluded1(scene, &ray);
    return ray.tfar < 0.0f;
}

bool EmbreeSceneManager::occluded_periodic(const float origin[3], const float direction[3], float tfar) const {
    if (occluded(origin, direction, tfar)) return true;
    const RepetitiveConfig& tiling = description_.repetitive();
    if (tiling.num_repetitions <= 0 || tiling.scene_x_size <= 0.0f || tiling.scene_y_size <= 0.0f) return false;

    constexpr float kParallel = 1e-8f;
    constexpr float kMinExit = 1e-4f;
    constexpr float kNoExit = 1e16f;
    float point[3] = {origin[0], origin[1], origin[2]};
    float remaining = tfar;
    for (int repetition = 0; repetition < tiling.num_repetitions; ++repetition) {
        float d = kNoExit;
        int axis = -1;
        const float sizes[2] = {tiling.scene_x_size, tiling.scene_y_size};
        for (int a = 0; a < 2; ++a) {
            if (std::fabs(direction[a]) <= kParallel) continue;
            const float candidates[2] = {-point[a] / direction[a], (sizes[a] - point[a]) / direction[a]};
            for (float candidate : candidates) {
                if (candidate > kMinExit && candidate < d) {
                    d = candidate;
                    axis = a;
                }
            }
        }
        if (axis < 0) return false;
        for (int c = 0; c < 3; ++c) point[c] += d * direction[c];
        point[axis] += direction[axis] > 0.0f ? -sizes[axis] : sizes[axis];
        remaining -= d;
        if (remaining <= 0.0f) return false;
        if (occluded(point, direction, remaining)) return true;
    }
    return false;
}

std::vector<HitRecord> EmbreeSceneManager::trace_closest(const std::vector<TraceRay>& rays) const {
    require_top_scene();
    description_.validate_trace_rays(rays);
    std::vector<HitRecord> hits(rays.size());
    for (std::size_t i = 0; i < rays.size(); ++i) {
        hits[i] = intersect_closest(rays[i].origin, rays[i].direction, rays[i].t_min, rays[i].t_max);
    }
    return hits;
}

}  // namespace vorn::embree
