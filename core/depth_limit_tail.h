#pragma once
// What a backward run's depth limit leaves out, measured from the run itself: the radiance its paths add
// after k interactions (its scattering orders) fades about geometrically once light has scattered a few
// times, so the orders past max_depth add about c_K r / (1 - r), with c_K the last order the limit lets in
// and r the fade over the orders before it. The BRF runs of every backend render their views with the
// orders this needs and warn from it, as the forward runs warn from the power their depth limit ended.
#include <cstdint>
#include <vector>

#include "module/optical_results.h"

namespace vorn::backend {

// The outputs a view of `n_bands` bands renders to measure its depth limit: the scattering orders up to
// max_depth + 1. Nothing is measured (the plain radiance alone) below max_depth 2, where no fade can be seen,
// and where the order planes of a 32 x 32 view would pass 16 MiB of float32.
OpticalOutputSelection depth_limit_outputs(std::int32_t max_depth, std::int32_t n_bands);

// Per band, the mean radiance over the image's pixels that the orders past max_depth would add, from the
// image's scattering orders (all 0 when it holds none): c_k the pixels' mean of order k, the fade r the
// ratio of the sums of orders lo + 1 .. K and lo .. K - 1 with K = max_depth and lo = max(1, K - 5) (the
// radiance seen with no interaction left out), and c_K alone where the orders do not fade (a lower bound).
std::vector<double> depth_limit_tail(const OpticalBackwardResult& image, std::int32_t max_depth);

}  // namespace vorn::backend
