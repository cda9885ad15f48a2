#pragma once
// The tables of a scene that a path reads, as pointers and counts: what a backend hands its tracers in
// their launch records (the CPU scene's vectors, a device's bound buffers). Ids outside a table read as
// absent.
#include <stdint.h>

#include "core/optical_turbid_media.h"
#include "core/scene_records.h"
#include "module/host_device.h"

namespace vorn::core {

// A table of a launch record: `size` values at `data` (null when empty).
template <class T>
struct TableView {
    const T* data = nullptr;
    int64_t size = 0;
};

struct SceneTables {
    const backend::SurfaceMaterial* materials = nullptr;
    int32_t material_count = 0;
    const float* spectral_table = nullptr;
    int64_t spectral_count = 0;
    const backend::OpticalTurbidMedium* media = nullptr;
    int32_t media_count = 0;
    const int32_t* material_medium_ids = nullptr;  // per material: the medium its surfaces bound, or -1
    int32_t material_medium_id_count = 0;
    backend::RepetitiveConfig tiling;
};

// Whether a per-primitive override (a temperature or an emissivity) of `count` values holds one for primitive
// g: it covers the primitives it was set for, and a device copy laid out for more has NaN (none) past them.
VORN_HOST_DEVICE inline bool primitive_override_set(const float* values, int64_t count, int64_t g) {
    return values != nullptr && g >= 0 && g < count && values[g] == values[g];
}

// RayQuery, the scene's acceleration structure as the steps that trace rays see it (a class with these
// const members; each backend implements it):
//   backend::HitRecord closest_hit(Vec3 origin, Vec3 direction, float t_near, float t_far): the closest hit;
//   bool occluded(Vec3 origin, Vec3 direction, float t_far): any hit between 1e-4 and t_far;
//   bool occluded_periodic(Vec3 origin, Vec3 direction, float t_far): the same through the periodic tiles.

VORN_HOST_DEVICE inline const backend::OpticalTurbidMedium* medium_at(const SceneTables& scene, int32_t medium_id) {
    if (medium_id < 0 || medium_id >= scene.media_count) return nullptr;
    return &scene.media[medium_id];
}

VORN_HOST_DEVICE inline const backend::SurfaceMaterial* material_at(const SceneTables& scene, int32_t material_id) {
    if (material_id < 0 || material_id >= scene.material_count) return nullptr;
    return &scene.materials[material_id];
}

// Medium that a hit material bounds, or -1 (material outside material_medium_ids or mapped to none).
VORN_HOST_DEVICE inline int32_t boundary_medium(const SceneTables& scene, int32_t material_id) {
    if (material_id < 0 || material_id >= scene.material_medium_id_count) return -1;
    return scene.material_medium_ids[material_id];
}

// table[index], or 0 for an index outside the spectral table (a negative offset or one past its end).
VORN_HOST_DEVICE inline float spectral_or_zero(const SceneTables& scene, int64_t index) {
    if (index < 0 || index >= scene.spectral_count) return 0.0f;
    return scene.spectral_table[index];
}

}  // namespace vorn::core
