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

// The quantum_yield at which phi_f reaches 1 at its peak: a leaf would send out as fluorescence every photon it
// absorbs. Every float below it keeps phi_f at most 1 (the one just below gives 1 exactly); the argument rules
// refuse it and every larger one.
inline constexpr double largest_quantum_yield = 0.6;
static_assert(static_cast<double>(quantum_yield_reference) / fluorescence_yield_peak - largest_quantum_yield < 1e-6 &&
              largest_quantum_yield - static_cast<double>(quantum_yield_reference) / fluorescence_yield_peak < 1e-6);

}  // namespace vorn::physiology
