/*
 * Builds the element records of a joint solve and rejects malformed requests by throwing. Full
 * validation starts with the element rules, which establish a usable count n, then requires the
 * parallel arrays to hold n entries, and after that indexes them element by element. A table of
 * names and member pointers drives both the length and the finiteness checks, so a float array
 * listed there gets both. Nothing here changes the request or keeps state between calls.
 */
#include "module/joint_thermo_physiology.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include "module/input_bounds.h"
#include "module/process_contracts.h"

namespace vorn {

namespace {

using R = JointThermoPhysiologyRequest;

// The isfinite test is needed because infinity is above zero and NaN compares false with <=, so
// the sign test alone would let both through.
void require_positive_tolerance(float value, const char* name) {
    if (!std::isfinite(value) || value <= 0.0f) throw std::invalid_argument(std::string(name) + " must be finite and positive");
}

// Equal lengths are what let the per-element loop index these vectors without bounds checks.
template <class T>
void require_length(const std::vector<T>& values, std::uint64_t n, const char* name) {
    if (values.size() != n) throw std::invalid_argument(std::string("joint ") + name + " length mismatch");
}

}  // namespace

// A new per-element float field needs an entry here and joint_float_array_count raised with it.
// Too many entries fail to compile, but too few leave null member pointers at the end, which the
// validation loops would dereference.
const std::array<std::pair<const char*, JointFloatArray>, joint_float_array_count> joint_float_arrays = {{
    {"initial_temperature", &R::initial_temperature},
    {"initial_temperature_sunlit", &R::initial_temperature_sunlit},
    {"initial_temperature_shaded", &R::initial_temperature_shaded},
    {"sunlit_fraction", &R::sunlit_fraction},
    {"emissivity", &R::emissivity},
    {"sidedness", &R::sidedness},
    {"sensible_derivative", &R::sensible_derivative},
    {"latent_coefficient", &R::latent_coefficient},
    {"ground_heat", &R::ground_heat},
    {"absorbed_shortwave", &R::absorbed_shortwave},
    {"absorbed_shortwave_sunlit", &R::absorbed_shortwave_sunlit},
    {"absorbed_shortwave_shaded", &R::absorbed_shortwave_shaded},
    {"apar", &R::apar},
    {"apar_sunlit", &R::apar_sunlit},
    {"apar_shaded", &R::apar_shaded},
    {"leaf_width", &R::leaf_width},
    {"stomata_sides", &R::stomata_sides},
    {"vcmax25", &R::vcmax25},
    {"jmax25", &R::jmax25},
    {"rd25", &R::rd25},
    {"ball_berry_slope", &R::ball_berry_slope},
    {"ball_berry_intercept", &R::ball_berry_intercept},
    {"quantum_yield", &R::quantum_yield},
}};

// Stores its arguments unchecked; an id of 0 or a negative area comes to light when
// validate_joint_elements runs.
JointElement make_joint_element(std::uint64_t stable_id, std::uint8_t representation_code, std::uint8_t mode_code,
                                std::uint32_t local_index, std::uint32_t farquhar_index, float area,
                                bool dynamic) {
    // The empty braces apply the member defaults, which zero both reserved arrays. The fields add
    // up to 8+1+1+2+4+4+4+1+7 = 32 bytes with no padding, so no byte of the record is left
    // undetermined.
    JointElement e{};
    e.stable_id = stable_id;
    e.representation_code = representation_code;
    e.mode_code = mode_code;
    e.local_index = local_index;
    e.farquhar_index = farquhar_index;
    e.area = area;
    e.dynamic = dynamic ? 1 : 0;
    return e;
}

// Reads the `elements` view, not element_storage, so refresh_elements() must run after the storage
// is filled or reallocated and before this call.
void validate_joint_elements(const JointThermoPhysiologyRequest& r) {
    if (r.elements.data == nullptr || r.elements.count == 0) {
        throw std::invalid_argument("joint elements must be a non-empty buffer");
    }
    // 0x7FFFFFFF is 2147483647, the largest signed 32-bit value, so an index below the count fits
    // std::int32_t.
    if (r.elements.count > 0x7FFFFFFFull) throw std::invalid_argument("joint element count exceeds native device indexing");
    if (r.max_iterations <= 0) throw std::invalid_argument("max_iterations must be positive");
    require_positive_tolerance(r.convergence_tolerance, "convergence_tolerance");
    require_positive_tolerance(r.energy_tolerance, "energy_tolerance");
    require_positive_tolerance(r.physiology_tolerance, "physiology_tolerance");
    if (!std::isfinite(r.damping) || r.damping <= 0.0f || r.damping > 1.0f) {
        throw std::invalid_argument("damping must be in (0, 1]");
    }
    // Holds the ids met so far; insert reports false in .second for an id already present.
    // Reserving one slot per element avoids rehashing during the loop.
    std::unordered_set<std::uint64_t> seen;
    seen.reserve(static_cast<std::size_t>(r.elements.count));
    for (std::uint64_t i = 0; i < r.elements.count; ++i) {
        const JointElement& e = r.elements[i];
        if (e.stable_id == 0) throw std::invalid_argument("joint element stable_id must be non-zero");
        if (!seen.insert(e.stable_id).second) throw std::invalid_argument("joint element stable_id must be unique");
        if (!std::isfinite(e.area) || e.area <= 0.0f) {
            throw std::invalid_argument("joint element area must be finite and positive");
        }
        // The mode ties the model row and the dynamic flag together. Mode 3 needs a row and a
        // non-zero flag; mode 0 must have no row and a flag of 0; another code, say 7, must have
        // no row and a non-zero flag.
        if (e.mode_code == joint_farquhar) {
            if (e.farquhar_index == joint_no_model_row) throw std::invalid_argument("farquhar element requires a model row");
            if (e.dynamic == 0) throw std::invalid_argument("non-prescribed element must be dynamic");
        } else {
            if (e.farquhar_index != joint_no_model_row) {
                throw std::invalid_argument("non-farquhar element cannot reference a model row");
            }
            if (e.mode_code == joint_prescribed && e.dynamic != 0) {
                throw std::invalid_argument("prescribed temperature element cannot be dynamic");
            }
            if (e.mode_code != joint_prescribed && e.dynamic == 0) {
                throw std::invalid_argument("non-prescribed element must be dynamic");
            }
        }
    }
}

void validate_joint_thermo_physiology_request(const JointThermoPhysiologyRequest& r) {
    validate_joint_elements(r);
    const std::uint64_t n = r.elements.count;
    require_length(r.domain_ids, n, "domain_ids");
    require_length(r.owner_ids, n, "owner_ids");
    require_length(r.transport_medium_ids, n, "transport_medium_ids");
    require_length(r.transport_instance_ids, n, "transport_instance_ids");
    for (const auto& [name, member] : joint_float_arrays) require_length(r.*member, n, name);
    if (r.rays_per_element < 1 || r.max_depth < 1) throw std::invalid_argument("joint transport controls must be positive");
    // Finiteness comes first because a NaN would pass the comparisons below, such as co2 <= 0.
    for (const float v : {r.air_temperature, r.co2, r.relative_humidity, r.vapor_pressure, r.pressure, r.wind_speed,
                          r.sky_lw_radiance}) {
        if (!std::isfinite(v)) throw std::invalid_argument("joint microclimate and transport scalars must be finite");
    }
    // Zero wind is accepted, while zero CO2 or zero pressure is not. Humidity may be exactly 0 or
    // 1.
    if (r.co2 <= 0.0f || r.relative_humidity < 0.0f || r.relative_humidity > 1.0f || r.pressure <= 0.0f ||
        r.wind_speed < 0.0f) {
        throw std::invalid_argument("joint microclimate scalars are outside their domain");
    }
    const process_detail::DomainCheck scalars("joint microclimate scalars are outside their domain",
                                              process_detail::DomainCheck::kScalar);
    scalars.temperature("air_temperature", r.air_temperature);
    // The upper bound is enough here, since a co2 of 0 or below was rejected above.
    scalars.at_most("co2", r.co2, core::kMaxCo2);
    scalars.nonnegative("vapor_pressure", r.vapor_pressure);
    scalars.at_most("vapor_pressure", r.vapor_pressure, core::kMaxVaporPressure);
    scalars.nonnegative("sky_lw_radiance", r.sky_lw_radiance);
    scalars.at_most("sky_lw_radiance", r.sky_lw_radiance, core::kMaxFlux);
    // Elements are checked in index order, so a bad fraction in element 0 is reported before a NaN
    // in element 1. ground_heat has no range test after the finiteness one, so it may take either
    // sign.
    for (std::uint64_t i = 0; i < n; ++i) {
        for (const auto& entry : joint_float_arrays) {
            if (!std::isfinite((r.*entry.second)[i])) throw std::invalid_argument("joint physical arrays must be finite");
        }
        const float emissivity = r.emissivity[i];
        const float fraction = r.sunlit_fraction[i];
        // Emissivity excludes 0 but the sunlit fraction includes it: 0 is a valid fraction and an
        // invalid emissivity.
        if (!(emissivity > 0.0f && emissivity <= 1.0f) || !(fraction >= 0.0f && fraction <= 1.0f) ||
            r.sidedness[i] <= 0.0f || r.leaf_width[i] <= 0.0f) {
            throw std::invalid_argument("joint physical coefficients are outside their domain");
        }
        // Built with the element's index where the scalar check passes kScalar. The cast cannot
        // change the value, as i stays below 2147483647.
        const process_detail::DomainCheck element("joint physical coefficients are outside their domain",
                                                  static_cast<std::int64_t>(i));
        element.temperature("initial_temperature", r.initial_temperature[i]);
        element.temperature("initial_temperature_sunlit", r.initial_temperature_sunlit[i]);
        element.temperature("initial_temperature_shaded", r.initial_temperature_shaded[i]);
        // Together with the sign test above this bounds sidedness to (0, 2]; stomata_sides has no
        // earlier test and so needs both calls.
        element.at_most("sidedness", r.sidedness[i], core::kMaxLeafSides);
        element.positive("stomata_sides", r.stomata_sides[i]);
        element.at_most("stomata_sides", r.stomata_sides[i], core::kMaxLeafSides);
        element.fraction("quantum_yield", r.quantum_yield[i]);
        // std::pair deduces const char* for names of different lengths, so the entries share one
        // type and can form a single list. Zero is allowed for these coefficients.
        for (const auto& [name, value] : {std::pair{"sensible_derivative", r.sensible_derivative[i]},
                                          std::pair{"latent_coefficient", r.latent_coefficient[i]},
                                          std::pair{"ball_berry_slope", r.ball_berry_slope[i]},
                                          std::pair{"ball_berry_intercept", r.ball_berry_intercept[i]}}) {
            element.nonnegative(name, value);
            element.at_most(name, value, core::kMaxCoefficient);
        }
        // The leaf rates vcmax25, jmax25 and rd25 share the flux limits, so they too must lie in
        // [0, 1e12].
        for (const auto& [name, value] : {std::pair{"absorbed_shortwave", r.absorbed_shortwave[i]},
                                          std::pair{"absorbed_shortwave_sunlit", r.absorbed_shortwave_sunlit[i]},
                                          std::pair{"absorbed_shortwave_shaded", r.absorbed_shortwave_shaded[i]},
                                          std::pair{"apar", r.apar[i]}, std::pair{"apar_sunlit", r.apar_sunlit[i]},
                                          std::pair{"apar_shaded", r.apar_shaded[i]},
                                          std::pair{"vcmax25", r.vcmax25[i]}, std::pair{"jmax25", r.jmax25[i]},
                                          std::pair{"rd25", r.rd25[i]}}) {
            element.nonnegative(name, value);
            element.at_most(name, value, core::kMaxFlux);
        }
    }
}

}  // namespace vorn
