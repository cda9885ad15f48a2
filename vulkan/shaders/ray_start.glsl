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

RayStart start_ray(float box[6], vec3 origin, vec3 direction, float t_near, float t_far) {
    RayStart start = RayStart(origin, 0.0, t_near, t_far, false);
    float reach = 0.0;
    for (int c = 0; c < 6; ++c) reach = max(reach, abs(box[c]));
    if (!(box[0] <= box[3]) || !(box[1] <= box[4]) || !(box[2] <= box[5]) || !(reach <= 1e37)) return start;
    const float grow = reach * 1.52587890625e-5 + 1.17549435082228750797e-38;
    bool inside = true;
    for (int c = 0; c < 3; ++c) inside = inside && origin[c] >= box[c] - grow && origin[c] <= box[3 + c] + grow;
    if (inside) return start;
    float enter = -3.0e38;
    float leave = 3.0e38;
    float scale = 0.0;
    float longest = 0.0;
    for (int c = 0; c < 3; ++c) {
        const float lower = box[c] - grow;
        const float upper = box[3 + c] + grow;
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

#endif
