// GLSL structs of the scene records of core/scene_records.h that the twins pass by value, same fields in
// the same order. SurfaceMaterial is the 48-byte device record of the photon-transport programs (type,
// spectral offset, the reserved word, a zero word, params[0..7]): the twins read no other field of the
// C++ record. RepetitiveConfig is medium_transport.glsl's and HitRecord transport_steps.glsl's; host-only
// records (Emitter, SensorConfig) are left out.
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

#endif
