#pragma once
// Results of the optical workflows, handed by value from a backend's tracer to its binding.
// Flat row-major vectors, last index fastest; a vector the tracer did not fill is empty.
#include <array>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "module/execution_identity.h"
#include "module/forward_tally_rows.h"

namespace vorn {

// The parsed `outputs` argument of the backward (sensor image) workflows.
struct OpticalOutputSelection {
    bool standard_error = false;
    bool event_aov = false;
    bool scattering_order = false;
    std::int32_t max_output_order = 0;
};

struct OpticalBackwardResult {
    std::vector<float> payload;           // [row][column][band], mean of spp samples
    std::vector<float> standard_error;    // same size, or empty
    std::vector<float> event_aov;         // 4 images: surface, medium, environment, emission
    std::vector<float> scattering_order;  // order_slots images
    std::int32_t order_slots = 0;         // max_output_order + 2 when requested, else 0
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t n_bands = 0;
    ExecutionIdentity execution;
};

// Horizontal flux maps; G = ny * nx * n_bands, [row y][column x][band].
struct FluxResult {
    std::vector<float> downwelling;
    std::vector<float> upwelling;
    std::vector<float> downwelling_direct;   // G when the direct/diffuse split is requested
    std::vector<float> downwelling_diffuse;  // G when the split is requested
    std::int32_t nx = 0;
    std::int32_t ny = 0;
    std::int32_t n_bands = 0;
    ExecutionIdentity execution;
    // Filled by the CPU flux tracer only when the scene holds an optical turbid medium.
    std::vector<float> grid;
    std::vector<float> leaf;  // whole rows of n_bands values
    std::vector<float> terrain;
    std::vector<float> escaped;
    std::vector<float> incident;
    std::vector<float> grid_direct;
    std::vector<float> grid_diffuse;
    // What the warnings read, never a result key: per band, the power the photons brought in, the power of
    // the paths max_depth ended, and (radiation field) the power that met the terrain instance from below.
    std::vector<float> emitted;
    std::vector<float> depth_limited;
    std::vector<float> terrain_below;
};

// Forward photon tallies; V = nz * ny * nx * n_bands, [layer][row y][column x][band].
struct ForwardRadiationResult {
    std::vector<float> grid;
    std::vector<float> leaf;     // whole rows of n_bands values
    std::vector<float> brf;      // num_brf_dirs * n_bands
    std::vector<float> albedo;   // n_bands
    std::vector<float> terrain;  // n_bands
    std::vector<float> escaped;  // n_bands
    std::vector<float> incident; // n_bands
    std::vector<float> grid_direct;
    std::vector<float> grid_diffuse;
    // What the warnings read, never a result key: per band, the power the photons brought in, the power of
    // the paths max_depth ended (of a backward BRF run: the BRF summed over its directions that the depth
    // limit left out, depth_limit_tail), and the power that met the terrain instance from below.
    std::vector<float> emitted;
    std::vector<float> depth_limited;
    std::vector<float> terrain_below;
    std::int32_t nx = 0;
    std::int32_t ny = 0;
    std::int32_t nz = 0;
    std::int32_t n_bands = 0;
    ExecutionIdentity execution;
};

// Per-triangle radiation; multiband tallies are band-major ([band][primitive]).
struct ElementRadiationResult {
    std::vector<float> top;
    std::vector<float> bottom;           // empty unless two-sided
    std::vector<float> sunlit_fraction;  // multiband transport only
};

// Irradiance of Turbid leaf samples, band-major ([band][sample]).
struct TurbidLeafRrtResult {
    std::vector<float> top;
    std::vector<float> bottom;
    std::vector<float> direct_top;
    std::vector<float> direct_bottom;
    std::vector<float> sunlit_probability;  // n_samples
};

struct LidarResult {
    std::vector<float> waveform;  // num_pulses * num_bins * num_wavelengths; empty in direct mode
    std::vector<float> points;    // num_returns rows of 8 values
    std::int32_t num_bins = 0;
    std::int32_t num_returns = 0;
    // the rays (direct mode: pulses) whose first surface lay before min_range: the warnings read it
    std::int64_t rays_before_window = 0;
};

// The member of `Result` that each forward tally row lands in: the member named by the row, null where
// `Result` has none.
template <class Result>
using ForwardTallyMember = std::vector<float> Result::*;

template <class Result>
constexpr std::array<ForwardTallyMember<Result>, kForwardTallyRowCount> forward_tally_members() {
#define VORN_FORWARD_TALLY_MEMBER(id, member, extent, keepers)                   \
    [](auto* result) {                                                           \
        using R = std::remove_pointer_t<decltype(result)>;                       \
        if constexpr (requires { &R::member; }) {                                \
            return ForwardTallyMember<Result>{&R::member};                       \
        } else {                                                                 \
            return ForwardTallyMember<Result>{};                                 \
        }                                                                        \
    }(static_cast<Result*>(nullptr)),
    return {VORN_FORWARD_TALLY_ROWS(VORN_FORWARD_TALLY_MEMBER)};
#undef VORN_FORWARD_TALLY_MEMBER
}

}  // namespace vorn
