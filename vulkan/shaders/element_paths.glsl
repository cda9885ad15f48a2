// GLSL twin of the steps of core/element_paths.h that trace no ray: a face sample's point, a surface's
// longwave radiance, a primitive's shortwave optics and one scattering event
// of the multiband walk. Same names and argument order as the C++, under the rules stated in sampling.glsl
// (a C++ double is a float here, int64_t indices are int).
//
// Further rules of this file:
// - The ElementScene adapter is the including program: the members these steps read are the
//   element_scene_* prototypes below (its sky: escape_scene_sky_radiance of sky.glsl), and the scene
//   argument is dropped.
// - RadiationFieldInputs is the struct below: each of the C++ arrays is a flag (the C++ non-null pointer)
//   and an element_input_* function the including program implements over its storage buffers.
// - The walk's `double* throughput` and `double* out` are the including program's, reached through
//   element_throughput, set_element_throughput and add_element_radiance.
// - PrimitiveRecord holds the three world-space vertices and the unit normal of the C++ record.
// The loops (element_ray_radiance, radiation_field_path_radiance and the face samples) are the program's,
// in energy_balance.comp.
#ifndef VORN_ELEMENT_PATHS_GLSL
#define VORN_ELEMENT_PATHS_GLSL

#include "element_transport.glsl"
#include "physical_constants.glsl"
#include "random_streams.glsl"
#include "sampling.glsl"
#include "sky.glsl"

const int kMaxElementBands = 64;
const float kElementDefaultEmissivity = 0.97000002861022949;
const float kElementFaceOffset = 1e-4;    // a face sample's rays start this far off the triangle
const float kElementVertexOffset = 2e-4;  // a scattered ray starts this far past the hit point

struct RadiationFieldInputs {
    int n_bands;
    int max_depth;
    bool sun_irradiance;
    bool sky_diffuse_radiance;
    bool sky_directional_table;
    vec3 sun;  // normalised
    bool sw_albedos;
    bool sw_split;  // reflectance, back reflectance and transmittance
    int n_elements;
};

struct PrimitiveRecord {
    vec3 vertex0;
    vec3 vertex1;
    vec3 vertex2;
    vec3 normal;
};

int element_scene_primitive_temperature_count();
float element_scene_primitive_temperature(int h);
int element_scene_primitive_emissivity_count();
float element_scene_primitive_emissivity(int h);

float element_input_sun_irradiance(int band);
float element_input_sw_albedo(int index);
float element_input_sw_reflectance(int index);
float element_input_sw_back_reflectance(int index);
float element_input_sw_transmittance(int index);

float element_throughput(int band);
void set_element_throughput(int band, float value);
void add_element_radiance(int band, float value);

// Uniform point on a triangle from the first two draws of the sample's stream.
vec3 sample_triangle_point(PrimitiveRecord prim, inout Pcg32 rng) {
    const float u1 = next_float(rng);
    const float u2 = next_float(rng);
    return triangle_point(prim.vertex0, prim.vertex1, prim.vertex2, u1, u2);
}

// Longwave radiance of the surface of primitive h: grey-body emission at its temperature override, else at
// `material_temperature`, with its emissivity override, else the default. A NaN entry is no override.
float element_longwave_radiance(int h, float material_temperature) {
    float temperature = material_temperature;
    if (h >= 0 && h < element_scene_primitive_temperature_count() && !isnan(element_scene_primitive_temperature(h))) {
        temperature = element_scene_primitive_temperature(h);
    }
    float emissivity = kElementDefaultEmissivity;
    if (h >= 0 && h < element_scene_primitive_emissivity_count() && !isnan(element_scene_primitive_emissivity(h))) {
        emissivity = element_scene_primitive_emissivity(h);
    }
    return grey_body_radiance(emissivity, temperature);
}

SurfaceOptics element_surface_optics(RadiationFieldInputs in_, int h, int band, bool back_face) {
    const int index = band * in_.n_elements + h;
    float r = 0.0;
    float t = 0.0;
    if (in_.sw_split) {
        r = back_face ? element_input_sw_back_reflectance(index) : element_input_sw_reflectance(index);
        t = element_input_sw_transmittance(index);
    } else if (in_.sw_albedos) {
        r = element_input_sw_albedo(index);
    }
    return clamp_surface_optics(r, t);
}

// One scattering event of a walk at primitive h (normal n facing the arriving ray, ns its cosine with the
// sun). False: the walk ends.
bool radiation_field_event(RadiationFieldInputs in_, int h, vec3 n, bool back_face, float ns, bool sunlit,
                           inout Pcg32 rng, inout vec3 direction) {
    const int bands = in_.n_bands;
    float r_max = 0.0;
    float t_max = 0.0;
    VORN_LOOP for (int b = 0; b < bands; ++b) {
        const SurfaceOptics optics = element_surface_optics(in_, h, b, back_face);
        r_max = fmaxf(r_max, optics.reflectance);
        t_max = fmaxf(t_max, optics.transmittance);
        if (sunlit) {
            add_element_radiance(b, sun_scatter_coefficient(ns, optics) * element_throughput(b) *
                                        element_input_sun_irradiance(b) * abs(ns) / kPi);
        }
    }
    if (r_max + t_max <= 1e-8) return false;
    const ElementScatter scatter = choose_element_scatter(r_max, t_max, rng);
    const bool reflect_ = scatter.reflect;
    const float p = scatter.probability;
    if (p <= 1e-8) return false;

    float largest = 0.0;
    VORN_LOOP for (int b = 0; b < bands; ++b) {
        const SurfaceOptics optics = element_surface_optics(in_, h, b, back_face);
        const float t = element_throughput(b) * ((reflect_ ? optics.reflectance : optics.transmittance) / p);
        set_element_throughput(b, t);
        largest = fmaxf(largest, t);
    }
    if (largest <= 1e-6) return false;

    const float u_phi = next_float(rng);
    const float u_r = next_float(rng);
    direction = cosine_direction_about(reflect_ ? n : -n, u_phi, u_r);
    return true;
}

#endif
