#pragma once
// Instanced triangles in world space, shared by the scene descriptions and the closest-hit code of every
// backend: the cofactor matrix that carries normals through an instance transform, one world-space
// triangle of an instance, and the normals of a closest-hit record.
#include <math.h>
#include <stdint.h>

#include "core/scene_records.h"
#include "module/host_device.h"

namespace vorn::backend {

// Cofactor matrix of the linear part of a row-major 3x4 transform, row-major 3x3: (B - A) x (C - A) of
// transformed vertices equals it applied to the object-space cross product, so it carries normals and
// their orientation through any invertible transform, mirrored and non-uniform ones included.
VORN_HOST_DEVICE inline void transform_cofactor(const float m[12], float out[9]) {
    const double a = m[0], b = m[1], c = m[2];
    const double d = m[4], e = m[5], f = m[6];
    const double g = m[8], h = m[9], i = m[10];
    const double cof[9] = {e * i - f * h, f * g - d * i, d * h - e * g,  //
                           c * h - b * i, a * i - c * g, b * g - a * h,  //
                           b * f - c * e, c * d - a * f, a * e - b * d};
    for (int k = 0; k < 9; ++k) out[k] = static_cast<float>(cof[k]);
}

// The determinant of the linear part of a row-major 3x4 transform, in double: its sign tells whether the
// transform mirrors, its cube root the scale.
VORN_HOST_DEVICE inline double linear_determinant(const float m[12]) {
    const double a = m[0], b = m[1], c = m[2];
    const double d = m[4], e = m[5], f = m[6];
    const double g = m[8], h = m[9], i = m[10];
    return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
}

// m applied to v (3x3, row-major).
VORN_HOST_DEVICE inline void apply_matrix3(const float m[9], const float v[3], float out[3]) {
    for (int r = 0; r < 3; ++r) out[r] = m[3 * r] * v[0] + m[3 * r + 1] * v[1] + m[3 * r + 2] * v[2];
}

// The point p of object space in world space under a row-major 3x4 transform.
VORN_HOST_DEVICE inline void transform_point(const float m[12], const float p[3], float out[3]) {
    out[0] = m[0] * p[0] + m[1] * p[1] + m[2] * p[2] + m[3];
    out[1] = m[4] * p[0] + m[5] * p[1] + m[6] * p[2] + m[7];
    out[2] = m[8] * p[0] + m[9] * p[1] + m[10] * p[2] + m[11];
}

// The triangle (p0, p1, p2) of object space in world space: its vertices, unit normal (B - A) x (C - A)
// ((0, 0, 1) for a degenerate triangle) and area. Material, instance and triangle ids are the caller's.
VORN_HOST_DEVICE inline void world_triangle(const float m[12], const float p0[3], const float p1[3], const float p2[3],
                                            PrimitiveRecord& record) {
    transform_point(m, p0, record.vertex0);
    transform_point(m, p1, record.vertex1);
    transform_point(m, p2, record.vertex2);
    float e1[3];
    float e2[3];
    for (int c = 0; c < 3; ++c) {
        e1[c] = record.vertex1[c] - record.vertex0[c];
        e2[c] = record.vertex2[c] - record.vertex0[c];
    }
    float cross[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    float len = sqrtf(cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2]);
    float scale = 1.0f;
    if (isinf(len)) {
        // sides past about 4e9 m square the cross product's components past the largest float: measured
        // against its largest component, the cross product keeps its direction and its length
        scale = fmaxf(fabsf(cross[0]), fmaxf(fabsf(cross[1]), fabsf(cross[2])));
        for (float& c : cross) c /= scale;
        len = sqrtf(cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2]);
    }
    if (len > 1e-20f) {
        for (int c = 0; c < 3; ++c) record.normal[c] = cross[c] / len;
    } else {
        record.normal[0] = 0.0f;
        record.normal[1] = 0.0f;
        record.normal[2] = 1.0f;
    }
    record.area = len * 0.5f * scale;
}

// Normalises v in place; false (and v untouched) when it has no usable length.
VORN_HOST_DEVICE inline bool normalize_in_place(float v[3]) {
    float len = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (isinf(len)) {
        // a finite vector whose squared length passes the largest float (a hit's unnormalised normal on
        // triangles of sides past about 4e9 m): measured against its largest component
        const float largest = fmaxf(fabsf(v[0]), fmaxf(fabsf(v[1]), fabsf(v[2])));
        if (!isfinite(largest)) return false;
        for (int c = 0; c < 3; ++c) v[c] /= largest;
        len = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    }
    if (!(len > 0.0f) || !isfinite(len)) return false;
    for (int c = 0; c < 3; ++c) v[c] /= len;
    return true;
}

// The normals of a closest hit of a ray along `direction`: `geometric` (world space, any length) made
// unit ((0, 0, 1) when it has no length) and turned against the ray, which marks a back-face hit;
// `shading` (world space, any length; null for none) made unit and turned to the geometric normal's
// side, the geometric normal standing in when it is absent or cancels out.
VORN_HOST_DEVICE inline void set_hit_normals(HitRecord& record, const float geometric_in[3], const float* shading_in,
                                             const float direction[3]) {
    float geometric[3] = {geometric_in[0], geometric_in[1], geometric_in[2]};
    if (!normalize_in_place(geometric)) {
        geometric[0] = 0.0f;
        geometric[1] = 0.0f;
        geometric[2] = 1.0f;
    }
    float shading[3] = {geometric[0], geometric[1], geometric[2]};
    bool interpolated_shading = false;
    if (shading_in != nullptr) {
        float interpolated[3] = {shading_in[0], shading_in[1], shading_in[2]};
        if (normalize_in_place(interpolated)) {
            for (int c = 0; c < 3; ++c) shading[c] = interpolated[c];
            interpolated_shading = true;
        }
    }
    // selects rather than branches: the side of a hit is as likely one as the other
    const bool back_face = direction[0] * geometric[0] + direction[1] * geometric[1] + direction[2] * geometric[2] > 0.0f;
    record.is_back_face = back_face ? 1 : 0;
    for (float& c : geometric) c = back_face ? -c : c;
    if (!interpolated_shading) {
        // the geometric normal stands in, turned with it
        for (int c = 0; c < 3; ++c) shading[c] = geometric[c];
    } else if (shading[0] * geometric[0] + shading[1] * geometric[1] + shading[2] * geometric[2] < 0.0f) {
        for (float& c : shading) c = -c;
    }
    for (int c = 0; c < 3; ++c) {
        record.geometric_normal[c] = geometric[c];
        record.normal[c] = shading[c];
    }
}

// The normals of a closest hit of a ray along `direction` on the triangle (p0, p1, p2) of an instance whose
// row-major 3x4 object-to-world transform is `transform`: the winding's normal (p1 - p0) x (p2 - p0) and,
// where the mesh has vertex normals (n0, n1, n2; null for none), their interpolation at the weights (u, v)
// of p1 and p2, both carried to world space by the transform's cofactor matrix, which keeps the winding's
// side through a mirroring transform; then set_hit_normals.
VORN_HOST_DEVICE inline void set_instanced_hit_normals(HitRecord& record, const float transform[12], const float p0[3],
                                                       const float p1[3], const float p2[3], const float* n0,
                                                       const float* n1, const float* n2, float u, float v,
                                                       const float direction[3]) {
    float cofactor[9];
    transform_cofactor(transform, cofactor);
    const float e1[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
    const float e2[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
    const float winding[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    float geometric[3];
    apply_matrix3(cofactor, winding, geometric);
    if (n0 == nullptr || n1 == nullptr || n2 == nullptr) {
        set_hit_normals(record, geometric, nullptr, direction);
        return;
    }
    const float w = 1.0f - u - v;
    float interpolated[3];
    for (int c = 0; c < 3; ++c) interpolated[c] = w * n0[c] + u * n1[c] + v * n2[c];
    float shading[3];
    apply_matrix3(cofactor, interpolated, shading);
    set_hit_normals(record, geometric, shading, direction);
}

}  // namespace vorn::backend
