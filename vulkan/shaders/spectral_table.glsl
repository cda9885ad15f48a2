// The spectral table that the material and sky twins read where their C++ twins take
// `const float* table`: the including shader defines, before it includes materials.glsl or sky.glsl,
//     #define VORN_SPECTRAL_TABLE_BINDING <binding>   (and optionally VORN_TWIN_TABLE_SET <set>, default 0)
// and binds there a storage buffer of the table's f32 values. The block is declared here, once, as
// `vorn_spectral_table[]`; the including shader may read it by that name too.
#ifndef VORN_SPECTRAL_TABLE_GLSL
#define VORN_SPECTRAL_TABLE_GLSL

#ifndef VORN_SPECTRAL_TABLE_BINDING
#error "define VORN_SPECTRAL_TABLE_BINDING before including a twin that reads the spectral table"
#endif
#ifndef VORN_TWIN_TABLE_SET
#define VORN_TWIN_TABLE_SET 0
#endif

layout(std430, set = VORN_TWIN_TABLE_SET, binding = VORN_SPECTRAL_TABLE_BINDING) readonly buffer VornSpectralTable {
    float vorn_spectral_table[];
};

#endif
