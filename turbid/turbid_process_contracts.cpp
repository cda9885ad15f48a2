/*
 * Keeps the spans of three process contracts aimed at the vectors each contract owns, and checks a
 * contract against its domain descriptor. Copies and moves transfer the members through take(),
 * while refresh_spans() rebuilds pointers and counts from the vectors. The validators go from
 * revisions and descriptor, through tokens, counts and span lengths, to single values, so the
 * element loops index only buffers whose lengths have been matched. They take their arguments as
 * const, and the first violation reported through fail() ends the check with
 * std::invalid_argument.
 */
#include "turbid/turbid_process_contracts.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "module/input_bounds.h"
#include "module/buffer_checks.h"
#include "module/process_contracts.h"

namespace vorn::turbid {

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

template <class T>
TurbidSpan<T> span_of(const std::vector<T>& values) {
    // The span borrows the vector's storage, so it goes stale once the vector reallocates or is
    // destroyed. An empty vector may give a null pointer with count 0, which require_span()
    // accepts when nothing is expected.
    return {values.data(), static_cast<std::uint64_t>(values.size())};
}

// A span is missing when it has no data for a non-zero expected length or holds another length.
template <class T>
void require_span(const TurbidSpan<T>& span, std::uint64_t expected, const char* name) {
    if (span.count != expected || (expected != 0 && span.data == nullptr)) {
        fail(std::string(name) + " buffer length mismatch");
    }
}

// NaN already fails the comparison; isfinite() is needed to turn away positive infinity, which
// would pass it.
bool finite_non_negative(float v) { return std::isfinite(v) && v >= 0.0f; }
bool finite_positive(float v) { return std::isfinite(v) && v > 0.0f; }

// The contract revision must match exactly, so a newer one is refused as well as an older one.
void validate_revisions(std::uint32_t contract_revision, std::uint64_t workflow_revision) {
    if (contract_revision != turbid_process_contract_revision) fail("unsupported Turbid process contract revision");
    if (workflow_revision == 0) fail("workflow revision must be non-zero");
}

}  // namespace

// The spans point into the owned vectors, so every copy and move re-points them (and the source's, whose
// vectors a move empties). One member list per contract: take() copies or moves from `other`.
#define VORN_CONTRACT_VALUE_SEMANTICS(Contract)                                                   \
    Contract::Contract(const Contract& other) { take(other); }                                    \
    Contract& Contract::operator=(const Contract& other) {                                        \
        if (this != &other) take(other);                                                          \
        return *this;                                                                             \
    }                                                                                             \
    Contract::Contract(Contract&& other) noexcept {                                               \
        take(std::move(other));                                                                   \
        other.refresh_spans();                                                                    \
    }                                                                                             \
    Contract& Contract::operator=(Contract&& other) noexcept {                                    \
        if (this != &other) {                                                                     \
            take(std::move(other));                                                               \
            other.refresh_spans();                                                                \
        }                                                                                         \
        return *this;                                                                             \
    }

// Each line defines the four copy and move operations of one contract. A further contract that
// owns vectors needs its own line as well as a refresh_spans(). Self-assignment returns early, so
// the vectors are not moved into themselves. The moves are noexcept, so an exception inside take()
// or refresh_spans() would terminate the program.
VORN_CONTRACT_VALUE_SEMANTICS(TurbidRadiationContract)
VORN_CONTRACT_VALUE_SEMANTICS(StaticPhysiologyContract)
VORN_CONTRACT_VALUE_SEMANTICS(TurbidEnergyBalanceContract)

#undef VORN_CONTRACT_VALUE_SEMANTICS

void TurbidRadiationContract::refresh_spans() {
    // Call this again after a vector has been resized or reassigned, because neither the pointers
    // nor the counts follow by themselves.
    wavelengths = span_of(wavelength_values);
    band_widths = span_of(band_width_values);
    direct_irradiance = span_of(direct_irradiance_values);
    sky_radiance = span_of(sky_radiance_values);
    owners = span_of(owner_values);
    reflectance = span_of(reflectance_values);
    back_reflectance = span_of(back_reflectance_values);
    transmittance = span_of(transmittance_values);
    // The band count follows the wavelengths alone, so a disagreement between vectors is not
    // noticed here. With 4 wavelengths and 3 band widths it becomes 4, and the span of 3 then
    // fails in validate_radiation_contract().
    band_count = wavelength_values.size();
    owner_count = owner_values.size();
    optics_count = reflectance_values.size();
}

void StaticPhysiologyContract::refresh_spans() {
    owners = span_of(owner_values);
    co2 = span_of(co2_values);
    relative_humidity = span_of(relative_humidity_values);
    owner_count = owner_values.size();
    // Taken from co2 alone; the validator compares the co2 and humidity spans with the owner count
    // instead.
    scalar_count = co2_values.size();
}

void TurbidEnergyBalanceContract::refresh_spans() {
    owners = span_of(owner_values);
    owner_count = owner_values.size();
}

// Checks shapes first and contents second: the loops at the end read raw span pointers without
// bounds checks and depend on the length tests before them.
void validate_radiation_contract(const TurbidRadiationContract& c, const TurbidDomainDescriptor& descriptor) {
    validate_revisions(c.contract_revision, c.workflow_revision);
    validate_domain_descriptor(descriptor);
    const std::uint64_t bands = c.band_count;
    if (bands == 0) fail("Turbid radiation bands cannot be empty");
    require_device_index(bands, "Turbid radiation band");
    require_span(c.wavelengths, bands, "wavelengths");
    require_span(c.band_widths, bands, "band_widths");
    require_span(c.direct_irradiance, bands, "direct_irradiance");
    require_span(c.sky_radiance, bands, "sky_radiance");
    // Owners and components are paired by position, so equal counts are what allows the loop below
    // to read components.data[o].
    if (c.owner_count != descriptor.components.count) fail("Turbid radiation owners must match domain components");
    require_span(c.owners, c.owner_count, "radiation owners");
    // Each optics buffer holds one value per owner and band, so 3 owners and 4 bands need 12. A
    // plain product that wrapped around could match a buffer that is far too short, hence the
    // checked one.
    const std::uint64_t optics = checked_extent_product({c.owner_count, bands}, "Turbid radiation optics");
    require_device_index(optics, "Turbid radiation optics");
    require_span(c.reflectance, optics, "reflectance");
    require_span(c.back_reflectance, optics, "back_reflectance");
    require_span(c.transmittance, optics, "transmittance");
    if (c.rays_per_sample == 0 || c.max_depth == 0) fail("Turbid radiation ray and depth budgets must be positive");
    for (const float v : c.sun_direction) {
        if (!std::isfinite(v)) fail("sun direction contains a non-finite value");
    }
    const float length2 = c.sun_direction[0] * c.sun_direction[0] + c.sun_direction[1] * c.sun_direction[1] +
                          c.sun_direction[2] * c.sun_direction[2];
    // The tolerance applies to the squared length, which is about 5e-5 on the length itself. (0.6,
    // 0.8, 0) gives 1 and passes; a length of 1.001 gives about 1.002 and fails. Finite components
    // whose squares overflow to infinity fail here too.
    if (!(length2 > 0.0f) || std::fabs(length2 - 1.0f) > 1e-4f) fail("Turbid radiation sun direction must be normalized");
    for (std::uint64_t b = 0; b < bands; ++b) {
        const float wavelength = c.wavelengths.data[b];
        // Wavelengths must rise strictly, so a repeated value such as 500, 500 is refused. Testing
        // b == 0 first keeps b - 1 from wrapping around to a huge unsigned index.
        const bool increasing = b == 0 || wavelength > c.wavelengths.data[b - 1];
        if (!std::isfinite(wavelength) || !increasing || !finite_positive(c.band_widths.data[b]) ||
            !finite_non_negative(c.direct_irradiance.data[b]) || !finite_non_negative(c.sky_radiance.data[b])) {
            fail("invalid Turbid radiation spectral input");
        }
        // The upper limits come after the finiteness and sign tests, so at_most() receives only
        // finite values that are not negative.
        const process_detail::DomainCheck band("Turbid radiation spectral input is outside its domain",
                                               static_cast<std::int64_t>(b));
        band.at_most("direct_irradiance", c.direct_irradiance.data[b], core::kMaxFlux);
        band.at_most("sky_radiance", c.sky_radiance.data[b], core::kMaxFlux);
    }
    for (std::uint64_t o = 0; o < c.owner_count; ++o) {
        const TurbidRadiationOwner& owner = c.owners.data[o];
        const TurbidComponent& component = descriptor.components.data[o];
        // Owner o must carry the ids of component o, so the same owners in another order fail. The
        // transport ids have no counterpart in the component and only need to be non-negative.
        if (owner.instance_id != component.instance_id || owner.component_id != component.component_id ||
            owner.medium_id != component.medium_id || owner.transport_medium_id < 0 ||
            owner.transport_instance_id < 0) {
            fail("Turbid radiation owner identity mismatch");
        }
        for (std::uint64_t b = 0; b < bands; ++b) {
            // Optics are stored owner by owner with the bands side by side: with 4 bands, owner 2
            // and band 1 are at 2 * 4 + 1 = 9.
            const std::uint64_t k = o * bands + b;
            const float r = c.reflectance.data[k];
            const float rb = c.back_reflectance.data[k];
            const float t = c.transmittance.data[k];
            // Light reflected and transmitted cannot exceed what arrives, for the front and the
            // back alike, and both sides share one transmittance. The small excess over 1 leaves
            // room for float rounding: 0.6 + 0.4 passes, 0.7 + 0.4 fails.
            if (!finite_non_negative(r) || !finite_non_negative(rb) || !finite_non_negative(t) ||
                r + t > 1.000001f || rb + t > 1.000001f) {
                fail("invalid Turbid radiation owner optics");
            }
        }
    }
}

// Inputs here are per owner with no band dimension, so the parameters, co2 and humidity are all
// compared with the same count.
void validate_static_physiology_contract(const StaticPhysiologyContract& c, const TurbidDomainDescriptor& descriptor) {
    validate_revisions(c.contract_revision, c.workflow_revision);
    validate_domain_descriptor(descriptor);
    c.radiation_token.validate();
    // Only a radiation-stage token is accepted. A static-physiology token, which
    // validate_energy_balance_contract() would take, is refused here.
    if (c.radiation_token.stage != TurbidWorkflowStage::radiation) fail("StaticPhysiology requires a radiation-stage token");
    if (c.owner_count != descriptor.components.count) fail("StaticPhysiology owners must match domain components");
    require_span(c.owners, c.owner_count, "physiology owners");
    require_span(c.co2, c.owner_count, "physiology co2");
    require_span(c.relative_humidity, c.owner_count, "physiology relative humidity");
    if (c.max_iterations == 0) fail("StaticPhysiology max_iterations must be positive");
    if (!finite_positive(c.tolerance)) fail("StaticPhysiology tolerance must be finite and positive");
    for (std::uint64_t o = 0; o < c.owner_count; ++o) {
        const StaticPhysiologyOwner& p = c.owners.data[o];
        // Rates and coefficients may be zero, but both temperatures must be above zero, and the
        // two flags are limited to 0 and 1. An inactive owner is not exempt: its parameters have
        // to pass as well.
        const bool valid = finite_non_negative(p.vcmax25) && finite_non_negative(p.jmax25) &&
                           finite_non_negative(p.rd25) && finite_non_negative(p.ball_berry_slope) &&
                           finite_non_negative(p.ball_berry_intercept) && finite_non_negative(p.quantum_yield) &&
                           p.active <= 1 && p.fluorescent <= 1 &&
                           finite_positive(p.temperature_sunlit) && finite_positive(p.temperature_shaded);
        // quantum_yield's upper bound is the argument rules', checked where the contract is read
        if (!valid) fail("invalid StaticPhysiology owner parameters");
        const process_detail::DomainCheck owner("StaticPhysiology owner is outside its domain",
                                                static_cast<std::int64_t>(o));
        owner.at_most("vcmax25", p.vcmax25, core::kMaxFlux);
        owner.at_most("jmax25", p.jmax25, core::kMaxFlux);
        owner.at_most("rd25", p.rd25, core::kMaxFlux);
        owner.at_most("ball_berry_slope", p.ball_berry_slope, core::kMaxCoefficient);
        owner.at_most("ball_berry_intercept", p.ball_berry_intercept, core::kMaxCoefficient);
        owner.at_most("temperature_sunlit", p.temperature_sunlit, core::kMaxTemperature);
        owner.at_most("temperature_shaded", p.temperature_shaded, core::kMaxTemperature);
        const float rh = c.relative_humidity.data[o];
        // Humidity is a fraction with both ends allowed, so 0.65 passes and a percentage such as
        // 65 fails. Zero co2 is refused, and its upper limit is tested only once it is known to be
        // finite.
        if (!finite_positive(c.co2.data[o]) || !finite_non_negative(rh) || rh > 1.0f) {
            fail("invalid StaticPhysiology scalar input");
        }
        owner.at_most("co2", c.co2.data[o], core::kMaxCo2);
    }
}

// Follows the same order as the other validators, with a block of scene-wide scalars between the
// count checks and the owner loop.
void validate_energy_balance_contract(const TurbidEnergyBalanceContract& c, const TurbidDomainDescriptor& descriptor) {
    validate_revisions(c.contract_revision, c.workflow_revision);
    validate_domain_descriptor(descriptor);
    c.source_token.validate();
    // Either earlier stage may supply the source, so static physiology is not required to have
    // run.
    if (c.source_token.stage != TurbidWorkflowStage::radiation &&
        c.source_token.stage != TurbidWorkflowStage::static_physiology) {
        fail("TurbidEnergyBalance requires a radiation- or static-physiology-stage token");
    }
    if (c.owner_count != descriptor.components.count) fail("TurbidEnergyBalance owners must match domain components");
    require_span(c.owners, c.owner_count, "energy-balance owners");
    if (c.rays_per_sample == 0 || c.max_depth == 0 || c.max_iterations == 0) {
        fail("TurbidEnergyBalance ray/depth/iteration budgets must be positive");
    }
    // Damping lies in (0, 1]: 1 is allowed and 0 is not. The Newton iteration limit is compared
    // with <= 0, so a negative count fails along with zero.
    if (!finite_positive(c.convergence_tolerance) || !std::isfinite(c.damping) || c.damping <= 0.0f ||
        c.damping > 1.0f || c.newton_max_iterations <= 0 || !finite_positive(c.newton_tolerance)) {
        fail("invalid TurbidEnergyBalance convergence scalars");
    }
    // The wind takes no part in the CPU or GPU balance, but it is held to the same rule as the others.
    for (const float v : {c.air_temperature, c.vapor_pressure, c.pressure, c.sky_lw_radiance, c.wind}) {
        // Finiteness has to be settled before the range test below, because NaN makes each of
        // those comparisons false and would pass as a valid value.
        if (!std::isfinite(v)) fail("TurbidEnergyBalance microclimate must be finite");
    }
    // Air temperature and pressure must be above zero, while vapor pressure, sky radiance and wind
    // may be exactly zero. A temperature of -5 therefore fails, and 268.15 passes this test.
    if (c.air_temperature <= 0.0f || c.vapor_pressure < 0.0f || c.pressure <= 0.0f || c.sky_lw_radiance < 0.0f ||
        c.wind < 0.0f) {
        fail("TurbidEnergyBalance microclimate is outside its domain");
    }
    // These are single values, so kScalar takes the place of the element index that the per-owner
    // checks pass.
    const process_detail::DomainCheck microclimate("TurbidEnergyBalance microclimate is outside its domain",
                                                   process_detail::DomainCheck::kScalar);
    microclimate.at_most("air_temperature", c.air_temperature, core::kMaxTemperature);
    microclimate.at_most("sky_lw_radiance", c.sky_lw_radiance, core::kMaxFlux);
    microclimate.at_most("vapor_pressure", c.vapor_pressure, core::kMaxVaporPressure);
    for (std::uint64_t o = 0; o < c.owner_count; ++o) {
        const TurbidEnergyBalanceOwnerParameters& p = c.owners.data[o];
        // Emissivity lies in (0, 1] and sidedness in [1, 2], both with the upper end included.
        // Leaf width and stomata sides must be above zero, while the two coefficients and the
        // ground heat may be zero. As with physiology, inactive owners are held to the same
        // ranges.
        const bool valid = p.active <= 1 && finite_positive(p.emissivity) && p.emissivity <= 1.0f &&
                           std::isfinite(p.sidedness) && p.sidedness >= 1.0f && p.sidedness <= 2.0f &&
                           finite_positive(p.leaf_width) && finite_positive(p.stomata_sides) &&
                           finite_non_negative(p.sensible_derivative) && finite_non_negative(p.latent_coefficient) &&
                           finite_non_negative(p.ground_heat);
        if (!valid) fail("invalid TurbidEnergyBalance owner parameters");
        const process_detail::DomainCheck owner("TurbidEnergyBalance owner is outside its domain",
                                                static_cast<std::int64_t>(o));
        // Emissivity and sidedness already had their upper ends tested above, so they are not
        // repeated among these limits.
        owner.at_most("stomata_sides", p.stomata_sides, core::kMaxLeafSides);
        owner.at_most("sensible_derivative", p.sensible_derivative, core::kMaxCoefficient);
        owner.at_most("latent_coefficient", p.latent_coefficient, core::kMaxCoefficient);
        owner.at_most("ground_heat", p.ground_heat, core::kMaxFlux);
    }
}

}  // namespace vorn::turbid
