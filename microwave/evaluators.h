#pragma once
// Host evaluators behind the private _evaluate_microwave_* functions. Inputs are flat float arrays whose
// shapes the bindings have checked; each returns its rows flattened in input order.
#include <cstddef>
#include <span>
#include <vector>

namespace vorn::microwave {

// Rows of 4: (T_bh, T_bv, R_h, R_v), or with active (sigma_hh, sigma_hv, sigma_vh, sigma_vv).
std::vector<float> evaluate_microwave_soil(float frequency, std::span<const float> soil,
                                           std::span<const float> cosines, bool active);

// Rows of 2: smooth-surface (Gamma_h, Gamma_v).
std::vector<float> evaluate_microwave_soil_reflectivity(float frequency, std::span<const float> soil,
                                                        std::span<const float> cosines, bool allow_hallikainen);

// Rows of 4: (T_bh, T_bv, R_h, R_v) of the trunk surface.
std::vector<float> evaluate_microwave_trunk(float frequency, std::span<const float> trunk,
                                            std::span<const float> cosines);

// Rows of 2: (HH, VV) double-bounce backscatter; direction and normal arrays hold `rows` rows of 3.
// Throws std::invalid_argument when the trunk is too large for the cylinder series.
std::vector<float> evaluate_microwave_trunk_ground(float frequency, std::span<const float> soil,
                                                   std::span<const float> trunk, const float* directions_to_trunk,
                                                   const float* directions_to_ground, const float* ground_normals,
                                                   std::size_t rows);

}  // namespace vorn::microwave
