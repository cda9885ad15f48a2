#pragma once
// The leaf temperature solves keep every Newton iterate inside [newton_min_temperature,
// newton_max_temperature] (K). An element that ends on a bound with its balance unmet is not converged;
// the request converters count such elements for the user.
namespace vorn::physiology {

inline constexpr float newton_min_temperature = 200.0f;
inline constexpr float newton_max_temperature = 350.0f;

}  // namespace vorn::physiology
