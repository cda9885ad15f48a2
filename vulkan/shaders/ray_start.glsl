// GLSL twin of core/ray_start.h: where a ray from far outside the scene is traced from, same names and
// argument order as the C++, under the rules stated in sampling.glsl. Reads no table.
#ifndef VORN_RAY_START_GLSL
#define VORN_RAY_START_GLSL

const float kFarRayStart = 16.0;

struct RayStart {
    vec3 origin;
    float skipped;
    float t_near;
    float t_far;
    bool misses;
};

struct RayStartBox {
    float lower[3];
    float upper[3];
    bool usable;
};

RayStartBox ray_start_box(float box[6]) {
    RayStartBox grown = RayStartBox(float[3](0.0, 0.0, 0.0), float[3](0.0, 0.0, 0.0), false);
    float reach = 0.0;
    for (int c = 0; c < 6; ++c) reach = max(reach, abs(box[c]));
    if (!(box[0] <= box[3]) || !(box[1] <= box[4]) || !(box[2] <= box[5]) || !(reach <= 1e37)) return grown;
    const float grow = reach * 1.52587890625e-5 + 1.17549435082228750797e-38;
    for (int c = 0; c < 3; ++c) {
        grown.lower[c] = box[c] - grow;
        grown.upper[c] = box[3 + c] + grow;
    }
    grown.usable = true;
    return grown;
}

bool starts_as_given(RayStartBox grown, vec3 origin) {
    return !grown.usable || (origin.x >= grown.lower[0] && origin.x <= grown.upper[0] && origin.y >= grown.lower[1] &&
                             origin.y <= grown.upper[1] && origin.z >= grown.lower[2] && origin.z <= grown.upper[2]);
}

RayStart start_ray_in(RayStartBox grown, vec3 origin, vec3 direction, float t_near, float t_far) {
    RayStart start = RayStart(origin, 0.0, t_near, t_far, false);
    if (starts_as_given(grown, origin)) return start;
    float enter = -3.0e38;
    float leave = 3.0e38;
    float scale = 0.0;
    float longest = 0.0;
    for (int c = 0; c < 3; ++c) {
        const float lower = grown.lower[c];
        const float upper = grown.upper[c];
        scale = max(scale, abs(origin[c]));
        longest = max(longest, abs(direction[c]));
        if (direction[c] != 0.0) {
            const float a = (lower - origin[c]) / direction[c];
            const float b = (upper - origin[c]) / direction[c];
            enter = max(enter, min(a, b));
            leave = min(leave, max(a, b));
        } else if (origin[c] < lower || origin[c] > upper) {
            leave = -3.0e38;
        }
    }
    if (!(enter * longest > kFarRayStart)) return start;
    if (!(leave >= enter) || !(enter < t_far)) {
        start.misses = true;
        return start;
    }
    const float skip = enter - (scale + enter * longest) * 1.9073486328125e-6 / longest;
    if (!(skip > t_near)) return start;
    start.origin = origin + direction * skip;
    start.skipped = skip;
    start.t_near = 0.0;
    start.t_far = t_far - skip;
    return start;
}

RayStart start_ray(float box[6], vec3 origin, vec3 direction, float t_near, float t_far) {
    return start_ray_in(ray_start_box(box), origin, direction, t_near, t_far);
}

#endif
