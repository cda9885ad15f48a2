#pragma once
// The closed-boundary test of native Turbid sampling over raw single-precision vertices, shared by the
// host sampling plan and the device sampler. Every product and sum is one correctly rounded operation in
// a fixed order (device code that runs it is compiled without contraction or approximate division), so
// the signed volumes that decide inside and outside are the same bits wherever it runs; sqrtf and atan2f
// may differ in their last bits between math libraries, which moves a solid angle but never its sign.
#include <math.h>

#include <cstdint>

#include "module/host_device.h"

namespace vorn::turbid {

VORN_HOST_DEVICE inline float boundary_dot3(const float a[3], const float b[3]) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Van Oosterom-Strackee solid angle of the triangle p0 p1 p2 seen from `from`.
VORN_HOST_DEVICE inline float solid_angle_of_triangle(const float p0[3], const float p1[3], const float p2[3],
                                                      const float from[3]) {
    const float a[3] = {p0[0] - from[0], p0[1] - from[1], p0[2] - from[2]};
    const float b[3] = {p1[0] - from[0], p1[1] - from[1], p1[2] - from[2]};
    const float c[3] = {p2[0] - from[0], p2[1] - from[1], p2[2] - from[2]};
    const float bc[3] = {b[1] * c[2] - b[2] * c[1], b[2] * c[0] - b[0] * c[2], b[0] * c[1] - b[1] * c[0]};
    const float la = sqrtf(boundary_dot3(a, a));
    const float lb = sqrtf(boundary_dot3(b, b));
    const float lc = sqrtf(boundary_dot3(c, c));
    const float numerator = boundary_dot3(a, bc);
    const float denominator =
        la * lb * lc + boundary_dot3(a, b) * lc + boundary_dot3(a, c) * lb + boundary_dot3(b, c) * la;
    return 2.0f * atan2f(numerator, denominator);
}

// Inside or on the closed boundary of `triangle_count` triangles whose world-space vertices are
// (x, y, z, w) quadruples, three per triangle, with the given closed orientation (+1 or -1).
VORN_HOST_DEVICE inline bool closed_boundary_contains(const float* vertices, std::uint64_t triangle_count,
                                                      int closed_orientation, const float p[3]) {
    float sum = 0;
    for (std::uint64_t t = 0; t < triangle_count; ++t) {
        const float* v0 = vertices + 12 * t;
        const float* v1 = v0 + 4;
        const float* v2 = v0 + 8;
        const float e1[3] = {v1[0] - v0[0], v1[1] - v0[1], v1[2] - v0[2]};
        const float e2[3] = {v2[0] - v0[0], v2[1] - v0[1], v2[2] - v0[2]};
        const float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                            e1[0] * e2[1] - e1[1] * e2[0]};
        const float n2 = boundary_dot3(n, n);
        if (n2 > 1e-20f) {
            const float d[3] = {p[0] - v0[0], p[1] - v0[1], p[2] - v0[2]};
            const float nd = boundary_dot3(n, d);
            if (nd * nd <= 1e-12f * n2) {
                const float e11 = boundary_dot3(e1, e1);
                const float e22 = boundary_dot3(e2, e2);
                const float e12 = boundary_dot3(e1, e2);
                const float h = e11 * e22 - e12 * e12;
                if (h > 1e-20f) {
                    const float d1 = boundary_dot3(d, e1);
                    const float d2 = boundary_dot3(d, e2);
                    const float u = (d1 * e22 - d2 * e12) / h;
                    const float v = (d2 * e11 - d1 * e12) / h;
                    if (u >= -1e-6f && v >= -1e-6f && u + v <= 1.000001f) return true;
                }
            }
        }
        sum += solid_angle_of_triangle(v0, v1, v2, p);
    }
    return static_cast<float>(closed_orientation) * sum > 6.0f;
}

}  // namespace vorn::turbid
