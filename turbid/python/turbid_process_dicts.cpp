/*
 * Turns the Python dicts that describe a radiation, static physiology or energy balance run into
 * C++ contract structs. The three parsers follow one course: top-level values, then the owners
 * sequence entry by entry, then refresh_spans, then a validator that gets the contract and the
 * domain's descriptor. Float arrays are copied into vectors, so a contract does not rely on NumPy
 * memory staying alive. Callers get either a contract that passed its validator or an exception.
 * Owners keep the order of the Python sequence.
 */
#include "turbid/python/turbid_process_dicts.h"

#include <pybind11/numpy.h>

#include <string>
#include <vector>

#include "module/python/request_values.h"
#include "module/python/user_warnings.h"
#include "turbid/python/turbid_state_dicts.h"

namespace py = pybind11;

namespace vorn::turbid {

namespace {

// Folds an integer key to 0 or 1. Comparing with zero before narrowing matters: 256 gives 1 here,
// while a plain conversion to std::uint8_t would give 0.
std::uint8_t read_flag(const py::handle& owner, const char* key) {
    return request::value<std::int64_t>(owner, key) != 0 ? 1 : 0;
}

}  // namespace

std::vector<float> read_contract_float_array(const py::handle& value, const char* name, std::uint64_t expected) {
    using Array = py::array_t<float, py::array::c_style | py::array::forcecast>;
    // On a failed conversion, ensure clears the Python error and returns a null array, so bad
    // content and a bad shape end in the same ValueError below.
    Array array = Array::ensure(value);
    // The null test has to come first, because the shape calls need a real array. With expected at
    // 3, shape (3,) passes while (2,) and (3, 1) are refused; length 0 is refused even when
    // expected is 0.
    if (!array || array.ndim() != 1 || array.shape(0) == 0 ||
        (expected != 0 && static_cast<std::uint64_t>(array.shape(0)) != expected)) {
        throw py::value_error(std::string(name) + " must be a one-dimensional float array");
    }
    // The c_style flag makes the data contiguous, so one pointer range covers it even if the
    // caller passed a strided slice.
    return std::vector<float>(array.data(), array.data() + array.shape(0));
}

// Wavelengths are read first because their count becomes the band count that the other spectra
// must match. The per-owner spectra are flattened owner by owner: with 3 bands, the value of owner
// 1 at band 2 sits at index 1 * 3 + 2 = 5.
TurbidRadiationContract parse_turbid_radiation_contract(const py::dict& d, const TurbidDomain& domain) {
    TurbidRadiationContract c;
    c.contract_revision = request::value<std::uint32_t>(d, "contract_revision");
    c.workflow_revision = request::value<std::uint64_t>(d, "workflow_revision");
    c.wavelength_values = read_contract_float_array(d["wavelengths"], "wavelengths", 0);
    const std::uint64_t bands = c.wavelength_values.size();
    c.band_width_values = read_contract_float_array(d["band_widths"], "band_widths", bands);
    c.direct_irradiance_values = read_contract_float_array(d["direct_irradiance"], "direct_irradiance", bands);
    c.sky_radiance_values = read_contract_float_array(d["sky_radiance"], "sky_radiance", bands);
    // The required length of 3 keeps the fixed indexing in the copy loop within range.
    const std::vector<float> sun = read_contract_float_array(d["sun_direction"], "sun_direction", 3);
    for (int k = 0; k < 3; ++k) c.sun_direction[k] = sun[k];
    c.rays_per_sample = request::value<std::uint32_t>(d, "rays_per_sample");
    c.max_depth = request::value<std::uint32_t>(d, "max_depth");
    c.seed = request::value<std::uint64_t>(d, "seed");
    const py::sequence owners = request::sequence(d, "owners");
    for (const py::handle item : owners) {
        const py::dict o = request::entry_dict(item, "owners");
        TurbidRadiationOwner owner;
        owner.instance_id = request::value<std::uint64_t>(o, "instance_id");
        owner.component_id = request::value<std::uint64_t>(o, "component_id");
        owner.medium_id = request::value<std::uint64_t>(o, "medium_id");
        owner.transport_medium_id = request::value<std::int32_t>(o, "transport_medium_id");
        owner.transport_instance_id = request::value<std::int32_t>(o, "transport_instance_id");
        c.owner_values.push_back(owner);
        // Adds one owner's spectrum as the next row. Each row is held to the band count, since a
        // short row would shift the values of the owners after it.
        const auto append = [&](std::vector<float>& out, const char* key, const char* name) {
            const std::vector<float> row = read_contract_float_array(o[key], name, bands);
            out.insert(out.end(), row.begin(), row.end());
        };
        append(c.reflectance_values, "reflectance", "owner reflectance");
        append(c.back_reflectance_values, "back_reflectance", "owner back_reflectance");
        append(c.transmittance_values, "transmittance", "owner transmittance");
    }
    // Comes after the last append, because a growing vector can move its storage and leave earlier
    // views of it dangling, and before the validator looks at the contract.
    c.refresh_spans();
    validate_radiation_contract(c, domain.definition.descriptor);
    return c;
}

// One pass over the owners fills owner_values, co2_values and relative_humidity_values, so index i
// means the same owner in each of them.
StaticPhysiologyContract parse_static_physiology_contract(const py::dict& d, const TurbidDomain& domain) {
    StaticPhysiologyContract c;
    c.contract_revision = request::value<std::uint32_t>(d, "contract_revision");
    c.workflow_revision = request::value<std::uint64_t>(d, "workflow_revision");
    c.radiation_token = parse_turbid_state_token(request::dict(d, "radiation_token"));
    c.max_iterations = request::value<std::uint32_t>(d, "max_iterations");
    c.tolerance = request::value<float>(d, "tolerance");
    const py::sequence owners = request::sequence(d, "owners");
    for (const py::handle item : owners) {
        const py::dict o = request::entry_dict(item, "owners");
        StaticPhysiologyOwner p;
        p.vcmax25 = request::value<float>(o, "vcmax25");
        p.jmax25 = request::value<float>(o, "jmax25");
        p.rd25 = request::value<float>(o, "rd25");
        p.ball_berry_slope = request::value<float>(o, "ball_berry_slope");
        p.ball_berry_intercept = request::value<float>(o, "ball_berry_intercept");
        p.quantum_yield = request::value<float>(o, "quantum_yield");
        p.active = read_flag(o, "active");
        p.fluorescent = read_flag(o, "fluorescent");
        p.temperature_sunlit = request::value<float>(o, "temperature_sunlit");
        p.temperature_shaded = request::value<float>(o, "temperature_shaded");
        c.owner_values.push_back(p);
        c.co2_values.push_back(request::value<float>(o, "co2"));
        c.relative_humidity_values.push_back(request::value<float>(o, "relative_humidity"));
    }
    c.refresh_spans();
    validate_static_physiology_contract(c, domain.definition.descriptor);
    // The warning helpers take a pointer and a count, so these four fields are copied out of the
    // owner structs into plain arrays; co2_values already has that form. This runs after
    // validation, so a rejected contract raises its error without these warnings first.
    std::vector<float> quantum_yield, vcmax25, jmax25, rd25;
    for (const StaticPhysiologyOwner& p : c.owner_values) {
        quantum_yield.push_back(p.quantum_yield);
        vcmax25.push_back(p.vcmax25);
        jmax25.push_back(p.jmax25);
        rd25.push_back(p.rd25);
    }
    warn_quantum_yield(quantum_yield.data(), quantum_yield.size(), "owners quantum_yield");
    warn_co2_ppm(c.co2_values.data(), c.co2_values.size(), "owners co2");
    warn_capacity_umol(vcmax25.data(), vcmax25.size(), 1.0, "owners vcmax25");
    warn_capacity_umol(jmax25.data(), jmax25.size(), 1.0, "owners jmax25");
    warn_capacity_umol(rd25.data(), rd25.size(), 0.01, "owners rd25");
    return c;
}

// Air temperature, vapor pressure, pressure and wind are single values here, shared by the whole
// contract, while surface properties are given per owner. The source token is parsed and validated
// before the owners are read, so a bad token is reported ahead of owner errors.
TurbidEnergyBalanceContract parse_turbid_energy_balance_contract(const py::dict& d, const TurbidDomain& domain) {
    TurbidEnergyBalanceContract c;
    c.contract_revision = request::value<std::uint32_t>(d, "contract_revision");
    c.workflow_revision = request::value<std::uint64_t>(d, "workflow_revision");
    c.source_token = parse_turbid_state_token(request::dict(d, "source_token"));
    c.air_temperature = request::value<float>(d, "air_temperature");
    c.vapor_pressure = request::value<float>(d, "vapor_pressure");
    c.pressure = request::value<float>(d, "pressure");
    c.wind = request::value<float>(d, "wind");
    c.sky_lw_radiance = request::value<float>(d, "sky_lw_radiance");
    c.rays_per_sample = request::value<std::uint32_t>(d, "rays_per_sample");
    c.max_depth = request::value<std::uint32_t>(d, "max_depth");
    c.max_iterations = request::value<std::uint32_t>(d, "max_iterations");
    c.convergence_tolerance = request::value<float>(d, "convergence_tolerance");
    c.damping = request::value<float>(d, "damping");
    c.newton_max_iterations = request::value<std::int32_t>(d, "newton_max_iterations");
    c.newton_tolerance = request::value<float>(d, "newton_tolerance");
    const py::sequence owners = request::sequence(d, "owners");
    for (const py::handle item : owners) {
        const py::dict o = request::entry_dict(item, "owners");
        TurbidEnergyBalanceOwnerParameters p;
        p.transport_medium_id = request::value<std::int32_t>(o, "transport_medium_id");
        p.transport_instance_id = request::value<std::int32_t>(o, "transport_instance_id");
        p.active = read_flag(o, "active");
        p.emissivity = request::value<float>(o, "emissivity");
        p.sidedness = request::value<float>(o, "sidedness");
        p.leaf_width = request::value<float>(o, "leaf_width");
        p.stomata_sides = request::value<float>(o, "stomata_sides");
        p.sensible_derivative = request::value<float>(o, "sensible_derivative");
        p.latent_coefficient = request::value<float>(o, "latent_coefficient");
        p.ground_heat = request::value<float>(o, "ground_heat");
        c.owner_values.push_back(p);
    }
    c.refresh_spans();
    validate_energy_balance_contract(c, domain.definition.descriptor);
    return c;
}

}  // namespace vorn::turbid
