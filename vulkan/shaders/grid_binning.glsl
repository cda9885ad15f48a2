// GLSL twin of core/grid_binning.h: the cell of a point along one axis of a box and the
// zenith-azimuth bin of a leaf normal, with the same names and argument order, under the rules stated
// in sampling.glsl. Reads no table. The cell edges are exact only with correctly rounded division,
// which lavapipe gives; acosf and atan2f are cmath.glsl's, a few ulp from C.
#ifndef VORN_GRID_BINNING_GLSL
#define VORN_GRID_BINNING_GLSL

#include "cmath.glsl"
#include "physical_constants.glsl"

int grid_cell_index(float v, float extent, int n) {
    const float smallest_normal = 1.17549435e-38;
    const float largest = 3.4028235e38;
    const float slack = 9.5367431640625e-7;  // 2^-20
    if (n <= 0 || !(extent >= smallest_normal && extent <= largest)) return -1;
    if (isnan(v) || v > largest || v < -largest) return -1;
    if (v < -extent * slack || v > extent + extent * slack) return -1;
    const float s = v < 0.0 ? 0.0 : fminf(extent, v);
    const float cells = float(n);
    int k = int(s / extent * cells);
    if (k >= n) k = n - 1;
    if (k > 0 && s < float(k) * extent / cells) return k - 1;
    if (k < n - 1 && s == float(k + 1) * extent / cells) k = k + 1;
    return k > 0 ? k : 0;
}

int orientation_bin(float x, float y, float z, int theta_bins, int phi_bins) {
    const float length = sqrt(x * x + y * y + z * z);
    if (!(length > 0.0)) return -1;
    x /= length;
    y /= length;
    z /= length;
    if (z < 0.0) {
        x = -x;
        y = -y;
        z = -z;
    }
    const float theta = acosf(fminf(1.0, z));
    float phi = atan2f(y, x);
    if (phi < 0.0) phi += kTwoPi;
    int t = int(theta / kHalfPi * float(theta_bins));
    if (t > theta_bins - 1) t = theta_bins - 1;
    int p = int(phi / kTwoPi * float(phi_bins));
    if (p > phi_bins - 1) p = phi_bins - 1;
    return t * phi_bins + p;
}

#endif
