// Twins of turbid/turbid_field_math.h: the same functions with the same names and arguments, so that the
// field kernels place a point in the cell and a normal in the orientation bin that the host octree does.
// The C++ forms its quotients and angles in double precision; the device has no 64-bit floats, so the
// twins decide the same integer results exactly instead: the quantum of a point by an exact comparison
// of products, the bin of a normal by exact comparisons with the bin boundaries (the azimuth octant from
// signs and |x| against |y|, the zenith quarter from x^2 + y^2 against tan^2(k pi/8) z^2). A value on a
// boundary lands above it, as the C++ one does (theta = pi/4 lands in bin 2, phi = 3pi/4 in octant 3).
// uint64 results are uvec2 (low word first).
#ifndef TURBID_FIELD_MATH_GLSL
#define TURBID_FIELD_MATH_GLSL

#include "cmath.glsl"
#include "double_float.glsl"

const uint turbid_field_max_depth = 10u;
const uint turbid_field_bins = 32u;

// Sign of (q / 1024) extent - offset, exactly: q / 1024 is exact, the product's two halves are, and
// where the difference is small enough to decide anything, p.x - offset is exact too (Sterbenz).
int field_quantum_side(uint q, float extent, float offset) {
    const vec2 p = df_two_prod(float(q) * (1.0 / 1024.0), extent);
    precise float d = p.x - offset;
    precise float r = d + p.y;
    return r > 0.0 ? 1 : (r < 0.0 ? -1 : 0);
}

// Quantised position of a point along one axis of its owner box: 0 to 1023, points outside clamped;
// floor(1024 offset / extent) exactly.
uint quantise_axis(float point, float lo, float hi) {
    precise float extent = hi - lo;
    precise float offset = point - lo;
    if (!(extent > 0.0)) return 0u;
    if (isnan(offset)) return 1023u;  // C's fmin takes the number, here the clamp below one
    if (!(offset > 0.0)) return 0u;
    if (offset >= extent) return 1023u;
    uint q = min(uint(offset / extent * 1024.0), 1023u);
    while (q > 0u && field_quantum_side(q, extent, offset) > 0) --q;
    while (q < 1023u && field_quantum_side(q + 1u, extent, offset) <= 0) ++q;
    return q;
}

// Path of the depth-`depth` cell holding the point: 3 bits per level, first level highest, digit
// x | y << 1 | z << 2; depth at most turbid_field_max_depth, so the path fits the low word.
uvec2 morton_code_of(vec3 point, vec3 lo, vec3 hi, uint depth) {
    const uint qx = quantise_axis(point.x, lo.x, hi.x);
    const uint qy = quantise_axis(point.y, lo.y, hi.y);
    const uint qz = quantise_axis(point.z, lo.z, hi.z);
    uint path = 0u;
    for (uint i = 0u; i < depth; ++i) {
        const uint s = 9u - i;
        const uint digit = ((qx >> s) & 1u) | (((qy >> s) & 1u) << 1) | (((qz >> s) & 1u) << 2);
        path = (path << 3) | digit;
    }
    return uvec2(path, 0u);
}

// Sign of the sum of six floats, exactly: the terms are grown one by one into a non-overlapping
// expansion of increasing magnitude (error-free sums), whose largest non-zero component has the sign.
int field_exact_sign(float terms[6]) {
    float e[6];
    for (int m = 0; m < 6; ++m) {
        float q = terms[m];
        for (int i = 0; i < m; ++i) {
            const vec2 s = df_two_sum(q, e[i]);
            e[i] = s.y;
            q = s.x;
        }
        e[m] = q;
    }
    for (int i = 5; i >= 0; --i) {
        if (e[i] != 0.0) return e[i] > 0.0 ? 1 : -1;
    }
    return 0;
}

// x^2 + y^2 >= t z^2 with t = t_hi + t_lo to double-float accuracy (t is irrational: no ties).
bool field_beyond_cone(vec2 xx, vec2 yy, vec2 zz, float t_hi, float t_lo) {
    const vec2 rr = df_add(xx, yy);
    const vec2 tz = df_mul(vec2(t_hi, t_lo), zz);
    const vec2 d = df_sub(rr, tz);
    return d.x > 0.0 || (d.x == 0.0 && d.y >= 0.0);
}

// Orientation bin of a leaf normal folded onto the upper hemisphere (a normal and its negation share a
// bin), or -1 for a zero normal.
int orientation_bin_of(float x, float y, float z) {
    if (z < 0.0) {
        x = -x;
        y = -y;
        z = -z;
    }
    // The fold turns zero components into negative zeros; as in the C++, they count as +0.
    x += 0.0;
    y += 0.0;
    const float m = max(max(abs(x), abs(y)), z);
    if (!(m > 0.0)) return -1;
    // A power-of-two scale is exact and keeps the squares below 1.
    int e;
    frexp(m, e);
    const float sx = ldexp(x, -e);
    const float sy = ldexp(y, -e);
    const float sz = ldexp(z, -e);

    uint phi_bin;
    const float ax = abs(sx);
    const float ay = abs(sy);
    if (sy >= 0.0 && sx > 0.0) {
        phi_bin = sy < sx ? 0u : 1u;
    } else if (sy > 0.0) {  // x <= 0 < y
        phi_bin = ay > ax ? 2u : 3u;
    } else if (sx < 0.0) {  // y <= 0, x < 0
        phi_bin = ay < ax ? 4u : 5u;
    } else if (sy < 0.0) {  // y < 0 <= x
        phi_bin = ax < ay ? 6u : 7u;
    } else {
        phi_bin = 0u;  // x = y = 0: phi = atan2(+0, +0) = 0
    }

    const vec2 xx = df_two_prod(sx, sx);
    const vec2 yy = df_two_prod(sy, sy);
    const vec2 zz = df_two_prod(sz, sz);
    const float tie[6] = float[6](xx.x, xx.y, yy.x, yy.y, -zz.x, -zz.y);
    uint theta_bin = 0u;
    // tan^2(pi/8) = 3 - 2 sqrt(2), tan^2(3 pi/8) = 3 + 2 sqrt(2), each as a double-float.
    if (field_beyond_cone(xx, yy, zz, 0.17157287895679474, -3.70298480767417e-09)) theta_bin = 1u;
    if (field_exact_sign(tie) >= 0) theta_bin = 2u;
    if (field_beyond_cone(xx, yy, zz, 5.828427314758301, -1.9001211626346048e-07)) theta_bin = 3u;
    return int(theta_bin * 8u + phi_bin);
}

// Of the orientation bins set in `populated` (bit k for bin k), the one whose centre direction is closest
// to the normal folded onto the upper hemisphere (the first of equals), or -1 for none or a zero normal.
// The C++ compares in double: where two bins lie within float rounding of each other, either may win.
int nearest_populated_bin(vec3 normal, uint populated) {
    // sin and cos of the four zenith centres (k + 0.5) pi/8, and of the azimuth centre pi/8
    const float sin_theta[4] = float[4](0.19509032368659973, 0.5555702447891235, 0.8314695954322815, 0.9807852506637573);
    const float cos_theta[4] = float[4](0.9807852506637573, 0.8314695954322815, 0.5555702447891235, 0.19509032368659973);
    const float c = 0.9238795042037964;
    const float s = 0.3826834261417389;
    const vec2 azimuth[8] = vec2[8](vec2(c, s), vec2(s, c), vec2(-s, c), vec2(-c, s), vec2(-c, -s), vec2(-s, -c),
                                    vec2(s, -c), vec2(c, -s));
    vec3 n = normal.z < 0.0 ? -normal : normal;
    const float length = sqrt(dot(n, n));
    if (!(length > 0.0)) return -1;
    n /= length;
    int best = -1;
    float best_dot = 0.0;
    for (uint k = 0u; k < turbid_field_bins; ++k) {
        if (((populated >> k) & 1u) == 0u) continue;
        const vec2 a = azimuth[k % 8u];
        const float d = sin_theta[k / 8u] * (a.x * n.x + a.y * n.y) + cos_theta[k / 8u] * n.z;
        if (best < 0 || d > best_dot) {
            best = int(k);
            best_dot = d;
        }
    }
    return best;
}

#endif
