#version 460
// SIF process finalisation: per element the fluorescence yield (its own, else its material's, else
// 0) and its absorbed spectra at the selected bands.
#extension GL_GOOGLE_include_directive : require

#include "element_dispatch.glsl"

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

layout(std430, binding = 0) readonly buffer AbsorbedTop { float absorbed_top[]; };  // element-major
layout(std430, binding = 1) readonly buffer AbsorbedBottom { float absorbed_bottom[]; };
layout(std430, binding = 2) readonly buffer MaterialIds { int material_ids[]; };  // -1: no material
layout(std430, binding = 3) readonly buffer MaterialPhiF { float material_phi_f[]; };
layout(std430, binding = 4) readonly buffer SelectedBands { int selected_band_indices[]; };
layout(std430, binding = 5) readonly buffer ElementPhiF { float element_phi_f[]; };
layout(std430, binding = 6) writeonly buffer PhiFOut { float phi_f_out[]; };
layout(std430, binding = 7) writeonly buffer SelectedTop { float selected_top[]; };  // element-major
layout(std430, binding = 8) writeonly buffer SelectedBottom { float selected_bottom[]; };

layout(push_constant) uniform SifProcessPush {
    int n_elements;
    int n_bands;
    int n_selected_bands;
    uint has_element_phi_f;
} push;

void main() {
    const uint e = element_index();
    if (push.n_elements <= 0 || e >= uint(push.n_elements)) return;
    float phi_f = 0.0;
    if (push.has_element_phi_f != 0u) {
        phi_f = element_phi_f[e];
    } else if (material_ids[e] >= 0) {
        phi_f = material_phi_f[material_ids[e]];
    }
    phi_f_out[e] = phi_f;
    const uint row = e * uint(push.n_bands);
    const uint out_row = e * uint(push.n_selected_bands);
    for (int k = 0; k < push.n_selected_bands; ++k) {
        const uint band = uint(selected_band_indices[k]);
        selected_top[out_row + uint(k)] = absorbed_top[row + band];
        selected_bottom[out_row + uint(k)] = absorbed_bottom[row + band];
    }
}
