#pragma once
// What a backward run's depth limit leaves out, measured beside the run: a probe renders the same view with
// an eighth of its samples and a far deeper limit, and what the probe's paths gather after max_depth
// interactions is what the run leaves out. The run's own scattering orders cannot tell it:
// - the first orders fade faster than the later ones (the first holds the sunlit tops, multiple scattering
//   builds up over several), so a fade read off orders 1 to 4 names a third of the share at max_depth 4;
// - between stacked plates every second order is 0, and a fade of single orders, or of blocks of an odd
//   count of them, flips with the parity of max_depth;
// - the same four orders come from a single plate that leaves out 1 % and three stacked plates that leave
//   out 12 %: no fade read off them tells the two apart.
// The BRF runs of every backend render the probe beside each of their views and warn from it, as the
// forward runs warn from the power their depth limit ended.
#include <cstdint>
#include <vector>

#include "module/optical_results.h"

namespace vorn::backend {

// The probe of a view rendered with `spp` samples per pixel and `max_depth`: spp / 8 samples (at least one)
// and a limit of 2 max_depth + 32, past which orders that fade by 0.9 an interaction or faster hold less
// than 3 % of what the probe measures; its scattering orders 0 .. max_depth, then the rest. spp 0 (nothing
// measured) where its order planes would pass 16 MiB of float32 for a 32 x 32 view.
struct DepthLimitProbe {
    std::int32_t spp = 0;
    std::int32_t max_depth = 0;
    OpticalOutputSelection outputs;
};
DepthLimitProbe depth_limit_probe(std::int32_t max_depth, std::int64_t spp, std::int32_t n_bands);

// Per band, the mean radiance over the probe's pixels that its paths gather after max_depth interactions:
// the slot of the orders past max_depth (all 0 when the probe holds no orders).
std::vector<double> depth_limit_tail(const OpticalBackwardResult& probe, std::int32_t max_depth);

}  // namespace vorn::backend
