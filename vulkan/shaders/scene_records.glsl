// GLSL structs of the scene records of core/scene_records.h that the twins pass by value, same fields in
// the same order. SurfaceMaterial is the 48-byte device record of the photon-transport programs (type,
// spectral offset, the reserved word, a zero word, params[0..7]): the twins read no other field of the
// C++ record. Host-only records (Emitter, SensorConfig) are left out.
#ifndef VORN_SCENE_RECORDS_GLSL
#define VORN_SCENE_RECORDS_GLSL

struct SurfaceMaterial {
    int type;
    int spectral_offset;  // first index of the material's values in the spectral table
    int reserved;
    uint zero;
    float params[8];
};

// Offsets into the spectral table; -1 means absent.
struct SkyConfig {
    int sky_spectral_offset;
    int directional_sky_offset;
    int hw_sky_offset;
    vec3 hw_sun_direction;
};

// Tiling is active only when all three are positive; the tile is [0, x_size] x [0, y_size].
struct RepetitiveConfig {
    int num_repetitions;
    float scene_x_size;
    float scene_y_size;
};

// Result of one closest-hit query.
struct HitRecord {
    float t;
    vec3 position;
    vec3 normal;            // unit shading normal, on the geometric normal's side
    vec3 geometric_normal;  // unit, facing against the incoming ray
    int material_id;
    int primitive_id;  // triangle index within the mesh
    int global_primitive_id;
    int instance_id;
    bool hit;
    bool is_back_face;
};

// The C++ record's defaults: no hit.
HitRecord no_hit_record() {
    return HitRecord(0.0, vec3(0.0), vec3(0.0, 0.0, 1.0), vec3(0.0, 0.0, 1.0), -1, -1, -1, -1, false, false);
}

#endif
