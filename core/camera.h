#pragma once
// Camera rays of the backward tracers (shared with the CUDA kernels): a pixel position plus a sub-pixel
// jitter becomes a world-space origin and unit direction. Sensor types: 0 orthographic, 1 perspective,
// 3 pushbroom, 4 fisheye; every other type produces no ray. `camera_to_world` is a row-major 4x4 matrix
// of which rows 0 to 2 are used (column 3 is the camera position); `fov` is in radians: the vertical
// field of view of the perspective type, the across-track fan of the pushbroom and the full field of
// the fisheye. Row 0 of the image lies on the camera's -y side.
#include <math.h>
#include <stdint.h>

#include "core/scene_records.h"
#include "core/vec3.h"
#include "module/host_device.h"

namespace vorn::core {

inline constexpr int32_t kSensorOrthographic = 0;
inline constexpr int32_t kSensorPerspective = 1;
inline constexpr int32_t kSensorPushbroom = 3;
inline constexpr int32_t kSensorFisheye = 4;

// Whether `type` is one of the four sensor types above, the ones that produce rays.
VORN_HOST_DEVICE inline bool is_sensor_type(int32_t type) {
    return type == kSensorOrthographic || type == kSensorPerspective || type == kSensorPushbroom ||
           type == kSensorFisheye;
}

// Fisheye projections; every other value is stereographic.
inline constexpr int32_t kFisheyeEquisolid = 0;
inline constexpr int32_t kFisheyeEquidistant = 1;
inline constexpr int32_t kFisheyeOrthographic = 2;

inline constexpr float kTerrainFollowingBackoff = 100000.0f;

VORN_HOST_DEVICE inline Vec3 camera_point_to_world(const float* m, Vec3 p) {
    return {m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
            m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]};
}

VORN_HOST_DEVICE inline Vec3 camera_direction_to_world(const float* m, Vec3 d) {
    return {m[0] * d.x + m[1] * d.y + m[2] * d.z, m[4] * d.x + m[5] * d.y + m[6] * d.z,
            m[8] * d.x + m[9] * d.y + m[10] * d.z};
}

// Image-plane coordinates in [-0.5, 0.5] of a jittered pixel position.
VORN_HOST_DEVICE inline float camera_plane_coordinate(int32_t pixel, float jitter, int32_t extent) {
    return (static_cast<float>(pixel) + jitter) / static_cast<float>(extent) - 0.5f;
}

// Writes the camera position and the world direction, or a zero direction outside the image circle.
VORN_HOST_DEVICE inline void generate_fisheye_ray(int32_t width, int32_t height, const float* camera_to_world,
                                                  float fov, int32_t projection_type, int32_t px, int32_t py,
                                                  float jitter_x, float jitter_y, Vec3& origin, Vec3& direction) {
    const float u = camera_plane_coordinate(px, jitter_x, width);
    const float v = camera_plane_coordinate(py, jitter_y, height);
    origin = camera_point_to_world(camera_to_world, Vec3{});
    direction = Vec3{};
    const float r = sqrtf(u * u + v * v);
    const float h = 0.5f * fov;
    float theta;
    if (projection_type == kFisheyeEquisolid) {
        const float s = 2.0f * r * sinf(0.5f * h);
        if (s > 1.0f) return;
        theta = 2.0f * asinf(s);
    } else if (projection_type == kFisheyeEquidistant) {
        theta = 2.0f * h * r;
    } else if (projection_type == kFisheyeOrthographic) {
        const float s = 2.0f * r * sinf(h);
        if (s > 1.0f) return;
        theta = asinf(s);
    } else {
        theta = 2.0f * atanf(2.0f * r * tanf(0.5f * h));
    }
    if (theta > h) return;
    const float psi = atan2f(v, u);
    const Vec3 local{cosf(psi) * sinf(theta), sinf(psi) * sinf(theta), -cosf(theta)};
    direction = normalize(camera_direction_to_world(camera_to_world, local));
}

// True when the pixel sample has a ray (a unit direction); false means it contributes nothing.
VORN_HOST_DEVICE inline bool generate_camera_ray(int32_t type, int32_t width, int32_t height,
                                                 const float* camera_to_world, float fov, float ortho_width,
                                                 float ortho_height, int32_t projection_type, int32_t px, int32_t py,
                                                 float jitter_x, float jitter_y, Vec3& origin, Vec3& direction) {
    origin = Vec3{};
    direction = Vec3{};
    const float u = camera_plane_coordinate(px, jitter_x, width);
    const float v = camera_plane_coordinate(py, jitter_y, height);
    Vec3 local_origin;
    Vec3 local_direction;
    if (type == kSensorOrthographic) {
        local_origin = Vec3{u * ortho_width, v * ortho_height, 0.0f};
        local_direction = Vec3{0.0f, 0.0f, -1.0f};
    } else if (type == kSensorPerspective) {
        const float t = tanf(0.5f * fov);
        const float y = 2.0f * v * t;
        const float x = 2.0f * u * t * (static_cast<float>(width) / static_cast<float>(height));
        local_direction = Vec3{x, y, -1.0f} / sqrtf(x * x + y * y + 1.0f);
    } else if (type == kSensorPushbroom) {
        const float t = tanf(u * fov);
        local_origin = Vec3{0.0f, v * ortho_height, 0.0f};
        local_direction = Vec3{t, 0.0f, -1.0f} / sqrtf(t * t + 1.0f);
    } else if (type == kSensorFisheye) {
        generate_fisheye_ray(width, height, camera_to_world, fov, projection_type, px, py, jitter_x, jitter_y, origin,
                             direction);
        return dot(direction, direction) > 0.5f;
    } else {
        return false;
    }
    origin = camera_point_to_world(camera_to_world, local_origin);
    direction = normalize(camera_direction_to_world(camera_to_world, local_direction));
    return dot(direction, direction) > 0.5f;
}

VORN_HOST_DEVICE inline bool generate_camera_ray(const backend::SensorConfig& sensor, int32_t px, int32_t py,
                                                 float jitter_x, float jitter_y, Vec3& origin, Vec3& direction) {
    return generate_camera_ray(sensor.type, sensor.width, sensor.height, sensor.camera_to_world, sensor.fov,
                               sensor.ortho_width, sensor.ortho_height, sensor.projection_type, px, py, jitter_x,
                               jitter_y, origin, direction);
}

VORN_HOST_DEVICE inline void generate_fisheye_ray(const backend::SensorConfig& sensor, int32_t px, int32_t py,
                                                  float jitter_x, float jitter_y, Vec3& origin, Vec3& direction) {
    generate_fisheye_ray(sensor.width, sensor.height, sensor.camera_to_world, sensor.fov, sensor.projection_type, px,
                         py, jitter_x, jitter_y, origin, direction);
}

// Result of the downward terrain probe of an orthographic ray.
struct TerrainProbe {
    bool hit = false;
    float t = 0.0f;  // distance below the probe start
};

// Re-bases an orthographic ray just above the terrain beneath it, so that a flat view of uneven terrain
// keeps a constant range to the ground. `probe_down(start)` is the tracer's closest-hit query from
// `start` along (0, 0, -1) (tnear 1e-4, tfar 1e30). The direction never changes. A ray parallel to
// z = 0 has no crossing to probe under and keeps its origin, instead of a NaN or infinite one.
template <class ProbeDown>
VORN_HOST_DEVICE inline void apply_terrain_following(Vec3& origin, Vec3 direction, ProbeDown&& probe_down) {
    const float t0 = -origin.z / direction.z;
    if (!isfinite(t0)) return;
    const Vec3 start{origin.x + t0 * direction.x, origin.y + t0 * direction.y, origin.z};
    const TerrainProbe probe = probe_down(start);
    if (probe.hit) {
        origin = Vec3{start.x, start.y, origin.z - probe.t} - kTerrainFollowingBackoff * direction;
    } else {
        origin = start;
    }
}

}  // namespace vorn::core
