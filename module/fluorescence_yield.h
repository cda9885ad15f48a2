#pragma once
// The leaf fluorescence yield of the photosynthesis solve is (quantum_yield / quantum_yield_reference) x phi,
// where phi falls from fluorescence_yield_peak (low light, open reaction centres) as photochemistry and
// heat dissipation take over: quantum_yield = quantum_yield_reference gives the model's leaf as it is. A
// leaf's fluorescence yield stays below about fluorescence_yield_limit even with every reaction centre
// closed, which a quantum_yield above quantum_yield_reference x limit / peak lets phi_f pass.
namespace vorn::physiology {

inline constexpr float fluorescence_yield_peak = 0.05f;
inline constexpr float quantum_yield_reference = 0.03f;
inline constexpr float fluorescence_yield_limit = 0.1f;

}  // namespace vorn::physiology
