#version 460
// The static photosynthesis process: one element per invocation, PAR from its absorbed spectra and a
// sunlit and a shaded leaf at their prescribed temperatures with the parameters of its material,
// blended by the sunlit fraction (evaluate_static_photosynthesis_par of the leaf model).
#extension GL_GOOGLE_include_directive : require

#include "element_dispatch.glsl"
#include "leaf_physiology.glsl"
#include "photosynthesis_process_bindings.glsl"

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

layout(std430, binding = VORN_PHOTOSYNTHESIS_PROCESS_BINDING_AbsorbedTop) readonly buffer AbsorbedTop { float absorbed_top[]; };  // element-major
layout(std430, binding = VORN_PHOTOSYNTHESIS_PROCESS_BINDING_AbsorbedBottom) readonly buffer AbsorbedBottom { float absorbed_bottom[]; };
layout(std430, binding = VORN_PHOTOSYNTHESIS_PROCESS_BINDING_AbsorbedDirect) readonly buffer AbsorbedDirect { float absorbed_direct[]; };
layout(std430, binding = VORN_PHOTOSYNTHESIS_PROCESS_BINDING_Wavelengths) readonly buffer Wavelengths { float wavelengths[]; };  // nm
layout(std430, binding = VORN_PHOTOSYNTHESIS_PROCESS_BINDING_SunlitFraction) readonly buffer SunlitFraction { float sunlit_fraction[]; };
layout(std430, binding = VORN_PHOTOSYNTHESIS_PROCESS_BINDING_MaterialIds) readonly buffer MaterialIds { int material_ids[]; };  // -1: no material
layout(std430, binding = VORN_PHOTOSYNTHESIS_PROCESS_BINDING_MaterialActive) readonly buffer MaterialActive { uint material_active[]; };
layout(std430, binding = VORN_PHOTOSYNTHESIS_PROCESS_BINDING_MaterialFluorescent) readonly buffer MaterialFluorescent { uint material_fluorescent[]; };
layout(std430, binding = VORN_PHOTOSYNTHESIS_PROCESS_BINDING_TemperatureSunlit) readonly buffer TemperatureSunlit { float temperature_sunlit[]; };
layout(std430, binding = VORN_PHOTOSYNTHESIS_PROCESS_BINDING_Vcmax25) readonly buffer Vcmax25 { float vcmax25[]; };
layout(std430, binding = VORN_PHOTOSYNTHESIS_PROCESS_BINDING_Jmax25) readonly buffer Jmax25 { float jmax25[]; };
layout(std430, binding = VORN_PHOTOSYNTHESIS_PROCESS_BINDING_Rd25) readonly buffer Rd25 { float rd25[]; };
layout(std430, binding = VORN_PHOTOSYNTHESIS_PROCESS_BINDING_BallBerrySlope) readonly buffer BallBerrySlope { float ball_berry_slope[]; };
layout(std430, binding = VORN_PHOTOSYNTHESIS_PROCESS_BINDING_BallBerryIntercept) readonly buffer BallBerryIntercept { float ball_berry_intercept[]; };
layout(std430, binding = VORN_PHOTOSYNTHESIS_PROCESS_BINDING_QuantumYield) readonly buffer QuantumYield { float quantum_yield[]; };
layout(std430, binding = VORN_PHOTOSYNTHESIS_PROCESS_BINDING_TemperatureOut) writeonly buffer TemperatureOut { float temperature_out[]; };
layout(std430, binding = VORN_PHOTOSYNTHESIS_PROCESS_BINDING_AnOut) writeonly buffer AnOut { float an_out[]; };
layout(std430, binding = VORN_PHOTOSYNTHESIS_PROCESS_BINDING_GsOut) writeonly buffer GsOut { float gs_out[]; };
layout(std430, binding = VORN_PHOTOSYNTHESIS_PROCESS_BINDING_PhiFOut) writeonly buffer PhiFOut { float phi_f_out[]; };
layout(std430, binding = VORN_PHOTOSYNTHESIS_PROCESS_BINDING_AparOut) writeonly buffer AparOut { float apar_out[]; };
layout(std430, binding = VORN_PHOTOSYNTHESIS_PROCESS_BINDING_ActiveOut) writeonly buffer ActiveOut { uint active_out[]; };
layout(std430, binding = VORN_PHOTOSYNTHESIS_PROCESS_BINDING_ConvergedOut) writeonly buffer ConvergedOut { uint converged_out[]; };
layout(std430, binding = VORN_PHOTOSYNTHESIS_PROCESS_BINDING_TemperatureSunlitOut) writeonly buffer TemperatureSunlitOut { float temperature_sunlit_out[]; };
layout(std430, binding = VORN_PHOTOSYNTHESIS_PROCESS_BINDING_TemperatureShadedOut) writeonly buffer TemperatureShadedOut { float temperature_shaded_out[]; };
layout(std430, binding = VORN_PHOTOSYNTHESIS_PROCESS_BINDING_SunlitFractionOut) writeonly buffer SunlitFractionOut { float sunlit_fraction_out[]; };
layout(std430, binding = VORN_PHOTOSYNTHESIS_PROCESS_BINDING_AparSunlitOut) writeonly buffer AparSunlitOut { float apar_sunlit_out[]; };
layout(std430, binding = VORN_PHOTOSYNTHESIS_PROCESS_BINDING_AparShadedOut) writeonly buffer AparShadedOut { float apar_shaded_out[]; };
layout(std430, binding = VORN_PHOTOSYNTHESIS_PROCESS_BINDING_AnSunlitOut) writeonly buffer AnSunlitOut { float an_sunlit_out[]; };
layout(std430, binding = VORN_PHOTOSYNTHESIS_PROCESS_BINDING_AnShadedOut) writeonly buffer AnShadedOut { float an_shaded_out[]; };
layout(std430, binding = VORN_PHOTOSYNTHESIS_PROCESS_BINDING_TemperatureShaded) readonly buffer TemperatureShaded { float temperature_shaded[]; };

layout(push_constant) uniform PhotosynthesisPush {
    int n_elements;
    int n_bands;
    int max_iterations;
    float tolerance;
    float co2;
    float relative_humidity;
} push;

void main() {
    const uint e = element_index();
    if (push.n_elements <= 0 || e >= uint(push.n_elements)) return;

    const int m = material_ids[e];
    const bool is_active = m >= 0 && material_active[m] != 0u;
    const bool fluorescent = is_active && material_fluorescent[m] != 0u;
    LeafParameters leaf = LeafParameters(0.0, 0.0, 0.0, 0.0, 0.0, 0.0);
    float apar = 0.0;
    float direct = 0.0;
    if (is_active) {
        leaf = LeafParameters(vcmax25[m], jmax25[m], rd25[m], ball_berry_slope[m], ball_berry_intercept[m],
                              quantum_yield[m]);
        const uint row = e * uint(push.n_bands);
        for (int b = 0; b < push.n_bands; ++b) {
            const uint k = row + uint(b);
            accumulate_par(wavelengths[b], absorbed_top[k], absorbed_bottom[k], absorbed_direct[k], apar, direct);
        }
    }
    const PhotosynthesisElementOutputs o = evaluate_static_photosynthesis_par(
        apar, direct, sunlit_fraction[e], temperature_sunlit[e], temperature_shaded[e], is_active, fluorescent, leaf,
        push.co2, push.relative_humidity, push.max_iterations, push.tolerance);
    temperature_out[e] = o.temperature;
    an_out[e] = o.an;
    gs_out[e] = o.gs;
    phi_f_out[e] = o.phi_f;
    apar_out[e] = o.apar;
    active_out[e] = o.is_active;
    converged_out[e] = o.converged;
    temperature_sunlit_out[e] = o.temperature_sunlit;
    temperature_shaded_out[e] = o.temperature_shaded;
    sunlit_fraction_out[e] = o.sunlit_fraction;
    apar_sunlit_out[e] = o.apar_sunlit;
    apar_shaded_out[e] = o.apar_shaded;
    an_sunlit_out[e] = o.an_sunlit;
    an_shaded_out[e] = o.an_shaded;
}
