// Twins of the closed-boundary test of native Turbid sampling: triangle_solid_angle (turbid/boundary.cpp)
// and TurbidOwnerSamplingPlan::contains (turbid/sampling_plan.cpp). Every product and sum is written out
// in the C++ order and kept precise, so the signed volumes that decide inside and outside are the same
// bits on both sides; sqrt and atan2f (C's signed zeros, cmath.glsl) may differ in their last bits, which
// moves a solid angle but never its sign. The includer defines `vec4 turbid_boundary_vertex(uint k)`, the k-th world-space vertex
// (three per triangle).
#ifndef TURBID_BOUNDARY_GLSL
#define TURBID_BOUNDARY_GLSL

#include "cmath.glsl"

float turbid_dot3(vec3 a, vec3 b) {
    precise float d = a.x * b.x + a.y * b.y + a.z * b.z;
    return d;
}

vec3 turbid_cross3(vec3 a, vec3 b) {
    precise vec3 c = vec3(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
    return c;
}

float triangle_solid_angle(vec3 p0, vec3 p1, vec3 p2, vec3 from) {
    precise vec3 a = p0 - from;
    precise vec3 b = p1 - from;
    precise vec3 c = p2 - from;
    const vec3 bc = turbid_cross3(b, c);
    const float la = sqrt(turbid_dot3(a, a));
    const float lb = sqrt(turbid_dot3(b, b));
    const float lc = sqrt(turbid_dot3(c, c));
    const float numerator = turbid_dot3(a, bc);
    precise float denominator =
        la * lb * lc + turbid_dot3(a, b) * lc + turbid_dot3(a, c) * lb + turbid_dot3(b, c) * la;
    return 2.0 * atan2f(numerator, denominator);
}

// TurbidOwnerSamplingPlan::contains over the owner's triangle_count boundary triangles.
bool owner_contains(vec3 p, uint triangle_count, int closed_orientation) {
    precise float sum = 0.0;
    for (uint t = 0u; t < triangle_count; ++t) {
        const vec3 v0 = turbid_boundary_vertex(3u * t).xyz;
        const vec3 v1 = turbid_boundary_vertex(3u * t + 1u).xyz;
        const vec3 v2 = turbid_boundary_vertex(3u * t + 2u).xyz;
        precise vec3 e1 = v1 - v0;
        precise vec3 e2 = v2 - v0;
        const vec3 n = turbid_cross3(e1, e2);
        const float n2 = turbid_dot3(n, n);
        if (n2 > 1e-20) {
            precise vec3 d = p - v0;
            const float nd = turbid_dot3(n, d);
            precise float nd2 = nd * nd;
            precise float plane_tolerance = 1e-12 * n2;
            if (nd2 <= plane_tolerance) {
                const float e11 = turbid_dot3(e1, e1);
                const float e22 = turbid_dot3(e2, e2);
                const float e12 = turbid_dot3(e1, e2);
                precise float h = e11 * e22 - e12 * e12;
                if (h > 1e-20) {
                    const float d1 = turbid_dot3(d, e1);
                    const float d2 = turbid_dot3(d, e2);
                    precise float u = (d1 * e22 - d2 * e12) / h;
                    precise float v = (d2 * e11 - d1 * e12) / h;
                    precise float uv = u + v;
                    if (u >= -1e-6 && v >= -1e-6 && uv <= 1.000001) return true;
                }
            }
        }
        sum += triangle_solid_angle(v0, v1, v2, p);
    }
    precise float oriented = float(closed_orientation) * sum;
    return oriented > 6.0;
}

#endif
