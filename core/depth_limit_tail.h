#pragma once
// What a backward run's depth limit leaves out, measured from the run itself: the radiance its paths add
// after k interactions (its scattering orders) fades about geometrically once light has scattered a few
// times, so the orders past max_depth = K add about as much as a geometric series of blocks of orders that
// fades as the last block of orders before K fades from the block before it. Blocks, not single orders:
// between stacked plates every second order is 0, and the last orders are the noisiest. The BRF runs of
// every backend render their views with the orders this needs and warn from it, as the forward runs warn
// from the power their depth limit ended.
#include <cstdint>
#include <vector>

#include "module/optical_results.h"

namespace vorn::backend {

// The outputs a view of `n_bands` bands renders to measure its depth limit: the scattering orders up to
// max_depth + 1. Nothing is measured (the plain radiance alone) below max_depth 2, where no fade can be seen,
// and where the order planes of a 32 x 32 view would pass 16 MiB of float32.
OpticalOutputSelection depth_limit_outputs(std::int32_t max_depth, std::int32_t n_bands);

// Per band, the mean radiance over the image's pixels that the orders past max_depth would add, from the
// image's scattering orders (all 0 when it holds none): with c_k the pixels' mean of order k, the last block
// B = c_{K-m+1} + ... + c_K and the one before it P (m = min(3, K / 2) orders each; order 0, the radiance seen
// with no interaction, is never in them), the fade R = B / P gives B R / (1 - R), and B alone where the
// orders do not fade (a lower bound).
std::vector<double> depth_limit_tail(const OpticalBackwardResult& image, std::int32_t max_depth);

}  // namespace vorn::backend
