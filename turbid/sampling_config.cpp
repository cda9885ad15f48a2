/*
 * Turns quality and leaf-angle names into codes, fills in a default sample budget and checks a
 * sampling config. The constructor chooses values without checking them all;
 * validate_sampling_config is the separate step that does, and TurbidSamplePool::validate calls
 * it.
 */
#include "turbid/sampling_config.h"

#include <array>
#include <stdexcept>
#include <string_view>

#include "module/buffer_checks.h"

namespace vorn::turbid {

namespace {

// The position is the code, since parse_sampling_quality casts the index: high is 2, for which
// quality_default_budget returns 16384. Reordering would change the meaning without an error.
constexpr std::array<std::string_view, 3> quality_names = {"preview", "standard", "high"};
// The order must follow the enum here too, because parse_de_wit_lad casts the index; uniform gives
// 5.
constexpr std::array<std::string_view, 6> lad_names = {"spherical",    "planophile",   "erectophile",
                                                       "plagiophile", "extremophile", "uniform"};

}  // namespace

std::uint32_t quality_default_budget(std::uint8_t quality) {
    switch (quality) {
        case 0: return 512;
        case 1: return 4096;
        case 2: return 16384;
        default: throw std::invalid_argument("unknown Turbid quality");
    }
}

// A budget of 0 asks for the default: quality 1 gives 4096 with budget 0, but 100 with budget 100.
// An unknown quality throws here only when the budget is 0, as the lookup is skipped otherwise.
TurbidSamplingConfig::TurbidSamplingConfig(std::uint8_t quality_code, std::uint32_t budget, std::uint64_t seed_value)
    : quality(quality_code),
      sample_budget(budget == 0 ? quality_default_budget(quality_code) : budget),
      seed(seed_value) {}

bool operator==(const TurbidSamplingConfig& a, const TurbidSamplingConfig& b) {
    return a.quality == b.quality && a.sample_budget == b.sample_budget && a.seed == b.seed &&
           a.orientation_theta_bins == b.orientation_theta_bins && a.orientation_phi_bins == b.orientation_phi_bins &&
           a.max_samples_per_leaf_cell == b.max_samples_per_leaf_cell;
}

TurbidSamplingQuality parse_sampling_quality(const std::string& name) {
    for (std::size_t i = 0; i < quality_names.size(); ++i) {
        if (name == quality_names[i]) return static_cast<TurbidSamplingQuality>(i);
    }
    throw std::invalid_argument("unknown Turbid sampling quality: " + name);
}

DeWitLeafAngleDistribution parse_de_wit_lad(const std::string& name) {
    for (std::size_t i = 0; i < lad_names.size(); ++i) {
        if (name == lad_names[i]) return static_cast<DeWitLeafAngleDistribution>(i);
    }
    throw std::invalid_argument("unknown de Wit leaf-angle distribution: " + name);
}

void validate_sampling_config(const TurbidSamplingConfig& config) {
    if (config.quality > 2) throw std::invalid_argument("unknown Turbid quality");
    if (config.sample_budget == 0) throw std::invalid_argument("Turbid accepted sample budget must be positive");
    if (config.sample_budget > max_sample_budget) {
        throw std::overflow_error("Turbid accepted sample budget exceeds the native candidate/index limit");
    }
    if (config.orientation_theta_bins == 0 || config.orientation_phi_bins == 0) {
        throw std::invalid_argument("Turbid orientation dimensions must be positive");
    }
    if (config.max_samples_per_leaf_cell == 0) {
        throw std::invalid_argument("Turbid maximum samples per leaf cell must be positive");
    }
    // Widened before multiplying, because in 32 bits a product such as 65536 * 65536 would wrap to
    // 0 and hide the excess from the check below.
    const std::uint64_t bins =
        static_cast<std::uint64_t>(config.orientation_theta_bins) * config.orientation_phi_bins;
    require_device_index(bins, "Turbid orientation");
}

}  // namespace vorn::turbid
