// GLSL twin of core/world_geometry.h: the cofactor matrix that carries normals through an instance
// transform, a matrix applied to a vector or a point, and the normals of a closest-hit record, with the
// same names and argument order, under the rules stated in sampling.glsl. Every program that reports a
// closest hit on an instanced triangle builds its record with set_instanced_hit_normals (the others with
// set_hit_normals), so all of them judge facing and orient normals as the CPU scene does. Reads no table.
//
// Further rules of this file: a float[3] that holds a point or a direction is a vec3 and a row-major
// matrix a float array of the same length; a nullable `const float*` (the shading normal, the vertex
// normals) is a flag plus the vectors; the C++ `out` (a GLSL keyword) is `result`. The HitRecord struct
// (the C++ backend::HitRecord) and the Placement struct are declared here. world_triangle fills a host
// record and has no twin; placement_transform has no C++ namesake.
#ifndef VORN_WORLD_GEOMETRY_GLSL
#define VORN_WORLD_GEOMETRY_GLSL

// VORN_STRUCTURE_BINDING: where a program that traces rays declares the scene's acceleration structure.
#include "structure_binding.glsl"

// The closest hit of a ray (the C++ HitRecord).
struct HitRecord {
    float t;
    vec3 position;
    vec3 normal;            // unit interpolated vertex normal, on the geometric normal's side (no step reads it)
    vec3 geometric_normal;  // unit, facing against the incoming ray
    int material_id;
    int primitive_id;  // triangle index within the mesh
    int global_primitive_id;
    int instance_id;
    bool hit;
    bool is_back_face;
};

HitRecord hit_record() {
    return HitRecord(0.0, vec3(0.0), vec3(0.0, 0.0, 1.0), vec3(0.0, 0.0, 1.0), -1, -1, -1, -1, false, false);
}

// The C++ forms the cofactors in double and rounds each once; here they are float differences of
// products, within a few ulp of the largest product.
void transform_cofactor(float m[12], out float result[9]) {
    const float a = m[0], b = m[1], c = m[2];
    const float d = m[4], e = m[5], f = m[6];
    const float g = m[8], h = m[9], i = m[10];
    result = float[9](e * i - f * h, f * g - d * i, d * h - e * g,  //
                      c * h - b * i, a * i - c * g, b * g - a * h,  //
                      b * f - c * e, c * d - a * f, a * e - b * d);
}

void apply_matrix3(float m[9], vec3 v, out vec3 result) {
    result = vec3(m[0] * v.x + m[1] * v.y + m[2] * v.z, m[3] * v.x + m[4] * v.y + m[5] * v.z,
                  m[6] * v.x + m[7] * v.y + m[8] * v.z);
}

void transform_point(float m[12], vec3 p, out vec3 result) {
    result = vec3(m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
                  m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]);
}

// Normalises v in place; false (and v untouched) when it has no usable length.
bool normalize_in_place(inout vec3 v) {
    float len = sqrt(dot(v, v));
    if (isinf(len)) {
        // a finite vector whose squared length passes the largest float: measured against its largest component
        const float largest = max(abs(v.x), max(abs(v.y), abs(v.z)));
        if (isinf(largest) || isnan(largest)) return false;
        v = v / largest;
        len = sqrt(dot(v, v));
    }
    if (!(len > 0.0) || isinf(len)) return false;
    v = v / len;
    return true;
}

// The normals of a closest hit of a ray along `direction`: `geometric_in` (world space, any length) made
// unit ((0, 0, 1) when it has no length) and turned against the ray, which marks a back-face hit;
// `shading_in` (world space, any length; used when `has_shading`) made unit and turned to the geometric
// normal's side, the geometric normal standing in when it is absent or cancels out.
void set_hit_normals(inout HitRecord record, vec3 geometric_in, bool has_shading, vec3 shading_in, vec3 direction) {
    vec3 geometric = geometric_in;
    if (!normalize_in_place(geometric)) geometric = vec3(0.0, 0.0, 1.0);
    vec3 shading = geometric;
    bool interpolated_shading = false;
    if (has_shading) {
        vec3 interpolated = shading_in;
        if (normalize_in_place(interpolated)) {
            shading = interpolated;
            interpolated_shading = true;
        }
    }
    const bool back_face = dot(direction, geometric) > 0.0;
    record.is_back_face = back_face;
    if (back_face) geometric = -geometric;
    if (!interpolated_shading) {
        shading = geometric;
    } else if (dot(shading, geometric) < 0.0) {
        shading = -shading;
    }
    record.geometric_normal = geometric;
    record.normal = shading;
}

// The normals of a closest hit of a ray along `direction` on the triangle (p0, p1, p2) of an instance whose
// row-major 3x4 object-to-world transform is `transform`: the winding's normal and, when `has_normals`,
// the vertex normals (n0, n1, n2) interpolated at the weights (u, v) of p1 and p2, both carried to world
// space by the transform's cofactor matrix; then set_hit_normals.
void set_instanced_hit_normals(inout HitRecord record, float transform[12], vec3 p0, vec3 p1, vec3 p2, bool has_normals,
                               vec3 n0, vec3 n1, vec3 n2, float u, float v, vec3 direction) {
    float cofactor[9];
    transform_cofactor(transform, cofactor);
    const vec3 e1 = p1 - p0;
    const vec3 e2 = p2 - p0;
    const vec3 winding = vec3(e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z, e1.x * e2.y - e1.y * e2.x);
    vec3 geometric;
    apply_matrix3(cofactor, winding, geometric);
    vec3 shading = vec3(0.0);
    if (has_normals) {
        const float w = 1.0 - u - v;
        apply_matrix3(cofactor, w * n0 + u * n1 + v * n2, shading);
    }
    set_hit_normals(record, geometric, has_normals, shading, direction);
}

// An instance's row-major 3x4 object-to-world transform in three rows of four: a row of a program's
// placement table (DeviceSceneTables::placements). The programs carry a hit's normals by it and not by the
// ray query's ObjectToWorld, which is the identity for an instance traced as a welded world-space structure.
struct Placement {
    vec4 rows[3];
};

// The placement as the C++ float[12].
float[12] placement_transform(Placement p) {
    const vec4 a = p.rows[0], b = p.rows[1], c = p.rows[2];
    return float[12](a.x, a.y, a.z, a.w, b.x, b.y, b.z, b.w, c.x, c.y, c.z, c.w);
}

#endif
