#pragma once
// Leaf-area-weighted moments of one TurbidState field over a group of samples, in double precision:
// the host aggregation of TurbidStateStore and the CUDA state reduction add their samples through the
// same function. Sample k has the normalised weight w (its leaf area over the group's), the sunlit
// probability p, the sunlit value a and the shaded value b of the field.
#include "module/host_device.h"

namespace vorn::turbid {

struct TurbidMomentSums {
    double mean = 0;           // sum w (p a + (1 - p) b)
    double p_sun = 0;          // sum w p
    double sunlit = 0;         // sum (w p) a
    double shaded = 0;         // sum (w (1 - p)) b
    double second_moment = 0;  // sum w (p a^2 + (1 - p) b^2)
};

VORN_HOST_DEVICE inline void add_turbid_moment_sample(TurbidMomentSums& s, double w, double p, double a, double b) {
    s.mean += w * (a * p + b * (1 - p));
    s.p_sun += w * p;
    s.sunlit += p * w * a;
    s.shaded += w * (1 - p) * b;
    s.second_moment += w * (a * a * p + b * b * (1 - p));
}

// The sunlit mean: the sunlit sum over the group's sunlit share, or the sum itself without one.
VORN_HOST_DEVICE inline double turbid_sunlit_mean(const TurbidMomentSums& s) {
    return s.p_sun > 0 ? s.sunlit / s.p_sun : s.sunlit;
}

// The shaded mean: the shaded sum over the group's shaded share, or the sum itself without one.
VORN_HOST_DEVICE inline double turbid_shaded_mean(const TurbidMomentSums& s) {
    return s.p_sun < 1 ? s.shaded / (1 - s.p_sun) : s.shaded;
}

// Second moment minus squared mean; rounding can leave it slightly negative, reported as 0.
VORN_HOST_DEVICE inline double turbid_variance(double second_moment, double mean) {
    const double variance = second_moment - mean * mean;
    return variance > 0 ? variance : 0;
}

}  // namespace vorn::turbid
