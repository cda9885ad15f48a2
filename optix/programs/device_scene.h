#pragma once
// What every OptiX device program of the backend shares: the launch record "params", the payload that
// carries a closest-hit record back to the program that traced the ray, the two ray queries, and the
// scene as the shared paths of core/ see it (PathScene), read from the launch record's scene block.
//
// Ray types: 0 radiance (closest hit), 1 shadow (any hit ends the ray). Each mesh has one hit-group
// record per ray type (instance SBT offset 2 x mesh id); the main pipeline's miss records are 0 radiance,
// 1 shadow, the energy-balance pipeline has one for both.
#include <stdint.h>

#include "core/leaf_transport.h"
#include "core/medium_transport.h"
#include "core/optical_turbid_media.h"
#include "core/ray_start.h"
#include "core/scene_records.h"
#include "core/scene_tables.h"
#include "core/sky.h"
#include "core/transport_steps.h"
#include "core/vec3.h"
#include "core/world_geometry.h"
#include "optix/launch_records.h"
#include "optix/optix_api/optix_device.h"
#include "optix/programs/hit_common.h"

// The launch record as the bytes of a LaunchParams: the record embeds scene records with default member
// initialisers, which a __constant__ variable cannot have. launch() reads it as the record.
VORN_OPTIX_LAUNCH_PARAMS(vorn::optix::LaunchParams)

namespace vorn::optix::device {

static __forceinline__ __device__ const LaunchParams& launch() {
    return *reinterpret_cast<const LaunchParams*>(params);
}

using backend::HitRecord;
using backend::PrimitiveRecord;
using core::Vec3;

inline constexpr unsigned int kRayTypeRadiance = 0;
inline constexpr unsigned int kRayTypeShadow = 1;
inline constexpr unsigned int kRayTypeCount = 2;

static __forceinline__ __device__ float3 to_float3(Vec3 v) { return make_float3(v.x, v.y, v.z); }

// A shadow query runs without closest-hit programs; its miss program clears the occlusion word.
static __forceinline__ __device__ bool is_shadow_query() {
    return (optixGetRayFlags() & OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT) != 0;
}

// The closest hit of a ray from `origin` along `direction` between t_min and t_max (in direction
// lengths); an empty record (hit 0, t = t_max) for a miss.
static __forceinline__ __device__ HitRecord trace_closest(Vec3 origin, Vec3 direction, float t_min, float t_max,
                                                          unsigned int miss_index) {
    HitRecord record;
    record.t = t_max;
    // a ray from far off is traced from just before the scene's box
    const core::RayStart start = core::start_ray(launch().scene.trace_box, origin, direction, t_min, t_max);
    if (start.misses) return record;
    unsigned int high;
    unsigned int low;
    split_pointer(&record, high, low);
    optixTrace(launch().scene.ias, to_float3(start.origin), to_float3(direction), start.t_near, start.t_far, 0.0f,
               255u, OPTIX_RAY_FLAG_DISABLE_ANYHIT, kRayTypeRadiance, kRayTypeCount, miss_index, high, low);
    if (record.hit) {
        record.t += start.skipped;
    } else {
        record.t = t_max;
    }
    return record;
}

// Whether anything lies between t_min and t_max along the ray.
static __forceinline__ __device__ bool trace_occluded(Vec3 origin, Vec3 direction, float t_min, float t_max,
                                                      unsigned int miss_index) {
    unsigned int occluded = 1;
    unsigned int unused = 0;
    optixTrace(launch().scene.ias, to_float3(origin), to_float3(direction), t_min, t_max, 0.0f, 255u,
               OPTIX_RAY_FLAG_DISABLE_ANYHIT | OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT |
                   OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT,
               kRayTypeShadow, kRayTypeCount, miss_index, occluded, unused);
    return occluded != 0;
}

// The closest-hit record of the current hit (hit_common.h), its global primitive id from the scene block.
static __forceinline__ __device__ void fill_hit_record(HitRecord& record) {
    fill_hit_record(record, launch().scene.instance_primitive_offsets, launch().scene.num_instances);
}

// The scene block's tables as the shared paths read them; the host checks what the materials read of the
// spectral table, so its extent is left open.
static __forceinline__ __device__ core::SceneTables launch_scene_tables() {
    const SceneBlock& b = launch().scene;
    core::SceneTables t;
    t.materials = b.materials;
    t.material_count = b.num_materials;
    t.spectral_table = b.spectral_params;
    t.spectral_count = b.spectral_params != nullptr ? INT64_MAX : 0;
    t.media = b.optical_turbid_media;
    t.media_count = b.optical_turbid_media != nullptr ? b.num_optical_turbid_media : 0;
    t.material_medium_ids = b.material_medium_ids;
    t.material_medium_id_count = b.material_medium_ids != nullptr ? b.num_materials : 0;
    t.tiling.num_repetitions = b.num_repetitions;
    t.tiling.scene_x_size = b.scene_x_size;
    t.tiling.scene_y_size = b.scene_y_size;
    return t;
}

// The scene of the launch record as the shared paths read it: the RayQuery of core/scene_tables.h, the
// TransportScene of core/transport_steps.h and the scene of the element and Turbid leaf paths. Every
// table index comes from the device's own traversal or from host-checked requests; materials and the
// material map are read only below num_materials.
class PathScene {
public:
    // The miss records of closest-hit and of shadow queries.
    __device__ PathScene(unsigned int closest_miss, unsigned int shadow_miss)
        : scene_(launch().scene), closest_miss_(closest_miss), shadow_miss_(shadow_miss) {}

    __device__ HitRecord closest_hit(Vec3 origin, Vec3 direction, float t_near, float t_far) const {
        return trace_closest(origin, direction, t_near, t_far, closest_miss_);
    }
    __device__ HitRecord closest(Vec3 origin, Vec3 direction) const {
        return closest_hit(origin, direction, core::kTransportNear, core::kTransportFar);
    }
    // Whether anything lies between 1e-4 and t_max along the ray.
    __device__ bool occluded(Vec3 origin, Vec3 direction, float t_max) const {
        return trace_occluded(origin, direction, 1e-4f, t_max, shadow_miss_);
    }
    __device__ bool sun_visible(Vec3 origin, Vec3 sun) const { return !occluded_periodic(origin, sun, 1e30f); }
    // occluded(), continued through the periodic tiles: after each tile wall ahead (at most
    // num_repetitions of them) the ray goes on from the opposite wall for the rest of t_max.
    __device__ bool occluded_periodic(Vec3 origin, Vec3 direction, float t_max) const {
        return core::occluded_through_tiles(*this, tiling(), origin, direction, t_max);
    }
    // The world-space triangle of the hit from the instance and mesh lookup tables.
    __device__ const PrimitiveRecord* primitive(const HitRecord& hit, PrimitiveRecord& storage) const {
        if (hit.global_primitive_id < 0 || hit.global_primitive_id >= scene_.n_primitives) return nullptr;
        if (scene_.instance_mesh_ids == nullptr || hit.instance_id < 0 ||
            static_cast<uint32_t>(hit.instance_id) >= scene_.num_instances) {
            return nullptr;
        }
        const int32_t mesh = scene_.instance_mesh_ids[hit.instance_id];
        const float* vertices = reinterpret_cast<const float*>(scene_.mesh_vertex_ptrs[mesh]);
        const uint32_t* triangle = reinterpret_cast<const uint32_t*>(scene_.mesh_index_ptrs[mesh]) + 3 * hit.primitive_id;
        backend::world_triangle(scene_.instance_transforms + 12 * hit.instance_id, vertices + 3 * triangle[0],
                                vertices + 3 * triangle[1], vertices + 3 * triangle[2], storage);
        storage.material_id = scene_.mesh_material_ids[mesh];
        storage.instance_id = hit.instance_id;
        storage.primitive_id = hit.primitive_id;
        return &storage;
    }
    // Read on element launches only: other launches carry no table, and every primitive reads 0.
    __device__ uint32_t element_role(int32_t h) const {
        if (scene_.element_primitive_roles == nullptr || h < 0 || h >= scene_.num_element_primitive_roles) return 0u;
        return scene_.element_primitive_roles[h];
    }
    // Read on Turbid leaf launches only, as element_role.
    __device__ uint32_t instance_role(int32_t instance) const {
        if (scene_.element_instance_roles == nullptr || instance < 0 || instance >= scene_.num_element_instance_roles) {
            return 0u;
        }
        return scene_.element_instance_roles[instance];
    }
    __device__ const backend::SurfaceMaterial* material(int32_t id) const {
        if (scene_.materials == nullptr || id < 0 || id >= scene_.num_materials) return nullptr;
        return scene_.materials + id;
    }
    __device__ const float* primitive_temperatures() const { return scene_.primitive_temperatures; }
    __device__ int64_t primitive_temperature_count() const {
        return scene_.primitive_temperatures != nullptr ? scene_.n_primitives : 0;
    }
    __device__ const float* primitive_emissivities() const { return scene_.primitive_emissivities; }
    __device__ int64_t primitive_emissivity_count() const {
        return scene_.primitive_emissivities != nullptr ? scene_.n_primitives : 0;
    }
    __device__ double sky_radiance(Vec3 direction, int32_t band) const {
        if (scene_.spectral_params == nullptr) return 0.0;
        return core::sky_radiance(scene_.sky_spectral_offset, scene_.directional_sky_offset, scene_.hw_sky_offset,
                                  core::load_vec3(scene_.hw_sun_direction), scene_.spectral_params, direction, band);
    }

    // optical turbid media
    __device__ int32_t boundary_medium(int32_t material_id) const {
        if (scene_.material_medium_ids == nullptr || material_id < 0 || material_id >= scene_.num_materials) return -1;
        return scene_.material_medium_ids[material_id];
    }
    __device__ const backend::OpticalTurbidMedium* media() const { return scene_.optical_turbid_media; }
    __device__ int32_t media_count() const { return scene_.num_optical_turbid_media; }
    __device__ const backend::OpticalTurbidMedium& medium(int32_t id) const { return scene_.optical_turbid_media[id]; }
    __device__ int32_t medium_orientation(int32_t id) const { return scene_.optical_turbid_media[id].orientation; }
    __device__ int32_t num_instances() const { return static_cast<int32_t>(scene_.num_instances); }
    // The host checks that the materials the meshes use read inside the spectral table.
    __device__ core::SurfaceOptics surface_optics(int32_t material_id, int32_t band, int32_t band_stride,
                                                  bool back_face) const {
        const backend::SurfaceMaterial* m = material(material_id);
        if (m == nullptr) return core::SurfaceOptics{};
        const int64_t table_size = scene_.spectral_params != nullptr ? INT64_MAX : 0;
        return core::material_surface_optics(m->type, m->spectral_offset, m->params[0], m->params[1],
                                             scene_.spectral_params, table_size, band, band_stride, back_face);
    }
    __device__ const backend::RepetitiveConfig tiling() const {
        backend::RepetitiveConfig config;
        config.num_repetitions = scene_.num_repetitions;
        config.scene_x_size = scene_.scene_x_size;
        config.scene_y_size = scene_.scene_y_size;
        return config;
    }

private:
    const SceneBlock& scene_;
    unsigned int closest_miss_;
    unsigned int shadow_miss_;
};

}  // namespace vorn::optix::device
