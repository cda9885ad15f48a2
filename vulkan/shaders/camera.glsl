// GLSL twin of core/camera.h: a pixel position plus a sub-pixel jitter becomes a world-space origin
// and unit direction. Sensor types: 0 orthographic, 1 perspective, 3 pushbroom, 4 fisheye; every other
// type produces no ray. Same names and argument order as the C++, under the rules stated in
// sampling.glsl; `camera_to_world` is the row-major 4x4 matrix as float[16] (rows 0 to 2 are read).
// Reads no table. Only the overloads over plain values are mirrored (SensorConfig is a host record);
// apply_terrain_following, which calls back into the tracer's ray query, has no twin: a shader
// follows it with its own ray query.
#ifndef VORN_CAMERA_GLSL
#define VORN_CAMERA_GLSL

#include "cmath.glsl"

const int kSensorOrthographic = 0;
const int kSensorPerspective = 1;
const int kSensorPushbroom = 3;
const int kSensorFisheye = 4;

// Fisheye projections; every other value is stereographic.
const int kFisheyeEquisolid = 0;
const int kFisheyeEquidistant = 1;
const int kFisheyeOrthographic = 2;

const float kTerrainFollowingBackoff = 100000.0;

vec3 camera_point_to_world(float m[16], vec3 p) {
    return vec3(m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
                m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]);
}

vec3 camera_direction_to_world(float m[16], vec3 d) {
    return vec3(m[0] * d.x + m[1] * d.y + m[2] * d.z, m[4] * d.x + m[5] * d.y + m[6] * d.z,
                m[8] * d.x + m[9] * d.y + m[10] * d.z);
}

// Image-plane coordinates in [-0.5, 0.5] of a jittered pixel position.
float camera_plane_coordinate(int pixel, float jitter, int extent) {
    return (float(pixel) + jitter) / float(extent) - 0.5;
}

// Writes the camera position and the world direction, or a zero direction outside the image circle.
void generate_fisheye_ray(int width, int height, float camera_to_world[16], float fov, int projection_type, int px,
                          int py, float jitter_x, float jitter_y, out vec3 origin, out vec3 direction) {
    const float u = camera_plane_coordinate(px, jitter_x, width);
    const float v = camera_plane_coordinate(py, jitter_y, height);
    origin = camera_point_to_world(camera_to_world, vec3(0.0));
    direction = vec3(0.0);
    const float r = sqrt(u * u + v * v);
    const float h = 0.5 * fov;
    float theta;
    if (projection_type == kFisheyeEquisolid) {
        const float s = 2.0 * r * sin(0.5 * h);
        if (s > 1.0) return;
        theta = 2.0 * asinf(s);
    } else if (projection_type == kFisheyeEquidistant) {
        theta = 2.0 * h * r;
    } else if (projection_type == kFisheyeOrthographic) {
        const float s = 2.0 * r * sin(h);
        if (s > 1.0) return;
        theta = asinf(s);
    } else {
        theta = 2.0 * atanf(2.0 * r * tan(0.5 * h));
    }
    if (theta > h) return;
    const float psi = atan2f(v, u);
    const vec3 local = vec3(cos(psi) * sin(theta), sin(psi) * sin(theta), -cos(theta));
    direction = normalize(camera_direction_to_world(camera_to_world, local));
}

// True when the pixel sample has a ray (a unit direction); false means it contributes nothing.
bool generate_camera_ray(int type, int width, int height, float camera_to_world[16], float fov, float ortho_width,
                         float ortho_height, int projection_type, int px, int py, float jitter_x, float jitter_y,
                         out vec3 origin, out vec3 direction) {
    origin = vec3(0.0);
    direction = vec3(0.0);
    const float u = camera_plane_coordinate(px, jitter_x, width);
    const float v = camera_plane_coordinate(py, jitter_y, height);
    vec3 local_origin = vec3(0.0);
    vec3 local_direction = vec3(0.0);
    if (type == kSensorOrthographic) {
        local_origin = vec3(u * ortho_width, v * ortho_height, 0.0);
        local_direction = vec3(0.0, 0.0, -1.0);
    } else if (type == kSensorPerspective) {
        const float t = tan(0.5 * fov);
        const float y = 2.0 * v * t;
        const float x = 2.0 * u * t * (float(width) / float(height));
        local_direction = vec3(x, y, -1.0) / sqrt(x * x + y * y + 1.0);
    } else if (type == kSensorPushbroom) {
        const float t = tan(u * fov);
        local_origin = vec3(0.0, v * ortho_height, 0.0);
        local_direction = vec3(t, 0.0, -1.0) / sqrt(t * t + 1.0);
    } else if (type == kSensorFisheye) {
        generate_fisheye_ray(width, height, camera_to_world, fov, projection_type, px, py, jitter_x, jitter_y, origin,
                             direction);
        return dot(direction, direction) > 0.5;
    } else {
        return false;
    }
    origin = camera_point_to_world(camera_to_world, local_origin);
    direction = normalize(camera_direction_to_world(camera_to_world, local_direction));
    return dot(direction, direction) > 0.5;
}

#endif
