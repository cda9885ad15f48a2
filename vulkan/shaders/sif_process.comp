#version 460
// SIF process finalisation: per element the fluorescence yield (its own, else its material's, else
// 0) and its absorbed spectra at the selected bands (finalize_sif_element of sif_assembly.glsl).
#extension GL_GOOGLE_include_directive : require

#include "element_dispatch.glsl"
#include "sif_assembly.glsl"
#include "sif_process_bindings.glsl"

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

layout(std430, binding = VORN_SIF_PROCESS_BINDING_AbsorbedTop) readonly buffer AbsorbedTop { float absorbed_top[]; };  // element-major
layout(std430, binding = VORN_SIF_PROCESS_BINDING_AbsorbedBottom) readonly buffer AbsorbedBottom { float absorbed_bottom[]; };
layout(std430, binding = VORN_SIF_PROCESS_BINDING_MaterialIds) readonly buffer MaterialIds { int material_ids[]; };  // -1: no material
layout(std430, binding = VORN_SIF_PROCESS_BINDING_MaterialPhiF) readonly buffer MaterialPhiF { float material_phi_f[]; };
layout(std430, binding = VORN_SIF_PROCESS_BINDING_SelectedBands) readonly buffer SelectedBands { int selected_band_indices[]; };
layout(std430, binding = VORN_SIF_PROCESS_BINDING_ElementPhiF) readonly buffer ElementPhiF { float element_phi_f[]; };
layout(std430, binding = VORN_SIF_PROCESS_BINDING_PhiFOut) writeonly buffer PhiFOut { float phi_f_out[]; };
layout(std430, binding = VORN_SIF_PROCESS_BINDING_SelectedTop) writeonly buffer SelectedTop { float selected_top[]; };  // element-major
layout(std430, binding = VORN_SIF_PROCESS_BINDING_SelectedBottom) writeonly buffer SelectedBottom { float selected_bottom[]; };

layout(push_constant) uniform SifProcessPush {
    int n_elements;
    int n_bands;
    int n_selected_bands;
    uint has_element_phi_f;
} push;

float sif_absorbed_top(int index) { return absorbed_top[index]; }
float sif_absorbed_bottom(int index) { return absorbed_bottom[index]; }
int sif_material_id(int i) { return material_ids[i]; }
float sif_material_phi_f(int m) { return material_phi_f[m]; }
int sif_selected_band(int j) { return selected_band_indices[j]; }
float sif_element_phi_f(int i) { return element_phi_f[i]; }
void sif_set_phi_f(int i, float value) { phi_f_out[i] = value; }
void sif_set_selected(int index, float top, float bottom) {
    selected_top[index] = top;
    selected_bottom[index] = bottom;
}

void main() {
    const uint e = element_index();
    if (push.n_elements <= 0 || e >= uint(push.n_elements)) return;
    finalize_sif_element(SifFinalizeArrays(push.n_bands, push.n_selected_bands, push.has_element_phi_f != 0u ? 1 : 0),
                         int(e));
}
