#pragma once
#include <cstdint>
#include <string>

namespace vorn::turbid {

enum class TurbidSamplingQuality : std::uint8_t { preview = 0, standard = 1, high = 2 };

enum class DeWitLeafAngleDistribution : std::uint8_t {
    spherical = 0,
    planophile = 1,
    erectophile = 2,
    plagiophile = 3,
    extremophile = 4,
    uniform = 5,
};

// Largest accepted budget per owner (2^22 - 1): candidate counts and sample indices then stay within the
// samplers' 32-bit candidate indexing.
inline constexpr std::uint32_t max_sample_budget = 4194303u;

// Accepted samples per owner for a quality code; other codes throw "unknown Turbid quality".
std::uint32_t quality_default_budget(std::uint8_t quality);

struct TurbidSamplingConfig {
    std::uint8_t quality = 1;
    std::uint32_t sample_budget = 4096;  // accepted samples per owner
    std::uint64_t seed = 0;
    std::uint32_t orientation_theta_bins = 4;
    std::uint32_t orientation_phi_bins = 8;
    std::uint32_t max_samples_per_leaf_cell = 64;

    TurbidSamplingConfig() = default;
    // A budget of 0 takes the quality's default; nothing else is validated here.
    TurbidSamplingConfig(std::uint8_t quality, std::uint32_t sample_budget, std::uint64_t seed);
};

bool operator==(const TurbidSamplingConfig& a, const TurbidSamplingConfig& b);

// Exact, case-sensitive names; other texts throw std::invalid_argument (ValueError).
TurbidSamplingQuality parse_sampling_quality(const std::string& name);
DeWitLeafAngleDistribution parse_de_wit_lad(const std::string& name);

void validate_sampling_config(const TurbidSamplingConfig& config);

}  // namespace vorn::turbid
