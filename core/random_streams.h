#pragma once
// The named random streams of the tracers. A stream is a PCG32 generator seeded from the indices of the
// work item it serves, so every backend that seeds a stream here draws the same numbers for the same
// item whatever thread or device runs it.
#include <stdint.h>

#include "core/sampling.h"
#include "module/host_device.h"

namespace vorn::core {

// One camera sample: pixel index (row-major, wrapping like the 32-bit integer it is) and pass.
VORN_HOST_DEVICE inline Pcg32 pixel_stream(int32_t pixel, int64_t pass) {
    Pcg32 rng;
    rng.seed(static_cast<uint64_t>(static_cast<int64_t>(pixel) + pass * 1000003), static_cast<uint64_t>(pass * 7919 + 1));
    return rng;
}

// One forward photon.
VORN_HOST_DEVICE inline Pcg32 photon_stream(uint64_t photon_index) {
    Pcg32 rng;
    rng.seed(photon_index + 1000003ull, photon_index * 7919ull + 1ull);
    return rng;
}

// One surface sample of an element of the element tracers, whichever worker or device thread draws it.
VORN_HOST_DEVICE inline Pcg32 element_stream(int64_t sample, int64_t element) {
    Pcg32 rng;
    rng.seed(static_cast<uint64_t>(sample) + static_cast<uint64_t>(element) * 1000003ull, 1ull);
    return rng;
}

// One ray of one Turbid leaf sample in one band, under the caller's seed, whichever worker or device
// thread draws it.
VORN_HOST_DEVICE inline Pcg32 leaf_sample_stream(int64_t band, int64_t sample, int64_t ray, uint64_t seed) {
    Pcg32 rng;
    const uint64_t state =
        (static_cast<uint64_t>(band) * 9176ull + static_cast<uint64_t>(sample) * 1000003ull + static_cast<uint64_t>(ray)) ^
        seed;
    rng.seed(state, 17ull);
    return rng;
}

}  // namespace vorn::core
